#pragma once
// The workstation's history of runs: one SQLite table, a row per job, that
// the next run adds to instead of rewriting. Columns come from the rows
// given, so that a field the run's record gains becomes a column of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/sqlite.h"

namespace k7q {

inline constexpr std::string_view HistoryFileName = "K7qBas_SPI.history";
// Older rows go in the transaction that adds a row.
inline constexpr int HistoryKeptRuns = 10000;
// How long a write waits for another copy's transaction.
inline constexpr int HistoryBusyMs = 2000;
// A row's verdict while its job runs, and once a later run found it cut.
inline constexpr std::string_view RunningVerdict = "running";
inline constexpr std::string_view InterruptedVerdict = "interrupted";
// Columns of the row that are not the record's.
inline constexpr std::string_view IdColumn = "id";
inline constexpr std::string_view LogTextColumn = "log_text";

// Column names and values (JSON scalars), in order.
using HistoryRow = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

class RunHistory {
public:
    // The history at path, made when absent (group-writable in a folder its
    // group may write). What is there and is no history (a link, a FIFO, a
    // folder, a file of another kind) is refused before SQLite opens it and
    // left as it is.
    static RunHistory openToWrite(const std::filesystem::path& path);
    // An existing history, only read; missing() when there is none.
    static RunHistory openToRead(const std::filesystem::path& path);

    bool isOpen() const { return db_.isOpen(); }
    bool missing() const { return missing_; }
    // Why the last step failed.
    const std::string& error() const { return error_; }

    // Adds row, keeping the newest `keep` rows. With `cutBoard` (host,
    // board; an empty board for a library that names none) the rows of that
    // board still "running" become "interrupted" in the same transaction. The new row's id, or none.
    std::optional<std::int64_t> add(const HistoryRow& row,
                                    const std::optional<std::pair<std::string, std::string>>& cutBoard = std::nullopt,
                                    int keep = HistoryKeptRuns);
    // Sets the columns of row on the row with that id.
    bool complete(std::int64_t id, const HistoryRow& row);

    // The newest `count` rows, oldest first, without the log text; only
    // those of board (an address, letter case aside) when given.
    std::optional<std::vector<HistoryRow>> newest(int count, const std::optional<std::string>& board = std::nullopt);
    // The log a run wrote: none (with error()) when there is no such run,
    // an empty optional inside when it wrote none.
    std::optional<std::optional<std::string>> logText(std::int64_t id);

private:
    bool fail(std::string reason);
    bool ensureColumns(const HistoryRow& row);
    bool hasTable();

    SqliteDb db_;
    bool missing_ = false;
    std::string error_;
};

// What is at path, when it is no history file SQLite may open: "a symbolic
// link", "a FIFO, not a regular file", ...; empty when it is a regular file
// or absent.
std::string refusedHistoryFile(const std::filesystem::path& path);

}  // namespace k7q
