/*
 * Stores run records in one SQLite table, runs, whose columns grow to match the names of the rows
 * given. Both opens first refuse a database or side file that is a link, a hard-linked file or no
 * regular file; openToWrite also insists on write-ahead logging. add and complete each write in
 * one BEGIN IMMEDIATE transaction that adds missing columns first; every failure leaves its reason
 * in error_.
 */
#include "history/run_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "files/file_mode.h"
#include "files/regular_file.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Quotes a name as an SQL identifier, doubling each double quote inside: a"b becomes "a""b", so
// any column name a row brings can go into a statement.
std::string sqlName(std::string_view name) {
    std::string text = "\"";
    for (const char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

// Callers pass lstat modes, so a symbolic link is named here; a regular file gives empty.
std::string kindOf(mode_t mode) { return S_ISLNK(mode) ? "a symbolic link" : notRegularFile(mode); }

// The database and the side files SQLite keeps beside it.
std::string refusedFiles(const fs::path& path) {
    // The first refusal wins and absent files pass; a side file's reason leads with its name, as
    // in K7qBas_SPI.history-wal is a symbolic link.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = path.string() + suffix;
        const std::string refusal = refusedHistoryFile(file);
        if (!refusal.empty()) return (*suffix != '\0' ? file.filename().string() + " is " : "") + refusal;
    }
    return {};
}

}  // namespace

// lstat judges the name itself, not a link's target; an absent name gives no refusal.
std::string refusedHistoryFile(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    const std::string kind = kindOf(st.st_mode);
    if (!kind.empty()) return kind;
    // A second name elsewhere would let a write land in a file nobody meant.
    if (st.st_nlink > 1) return "a file with " + std::to_string(st.st_nlink) + " names (hard links)";
    return {};
}

RunHistory RunHistory::openToWrite(const fs::path& path) {
    RunHistory history;
    if (const std::string refusal = refusedFiles(path); !refusal.empty()) {
        history.error_ = refusal;
        return history;
    }
    makeWithSharedMode(path);
    // Made here rather than by SQLite, so that a folder nobody may write is said as such.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // EEXIST is no failure: the file was there or makeWithSharedMode just made it; any other errno
    // is kept as the system's text.
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        history.error_ = std::strerror(errno);
        return history;
    }
    history.error_ = history.db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
    if (!history.isOpen()) return history;
    // SQLite retries a locked database for up to 2000 ms before a statement fails as busy.
    sqlite3_busy_timeout(history.db_.handle(), HistoryBusyMs);
    // Write-ahead log: readers never wait for a writer, a cut write leaves
    // the last commit whole; FULL syncs each commit, so a power cut keeps it.
    SqliteStatement mode(history.db_, "PRAGMA journal_mode=WAL");
    const int rc = mode.ok() ? mode.step() : SQLITE_ERROR;
    if (rc != SQLITE_ROW || mode.value(0) != "wal") {
        history.fail(rc == SQLITE_ROW ? "write-ahead log refused (" + mode.bytes(0) + ")" : history.db_.error());
        return history;
    }
    if (const std::string reason = history.db_.exec("PRAGMA synchronous=FULL"); !reason.empty()) history.fail(reason);
    return history;
}

RunHistory RunHistory::openToRead(const fs::path& path) {
    RunHistory history;
    std::error_code ec;
    // symlink_status keeps a dangling link from reading as missing, so it meets the refusal below.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        history.missing_ = true;
        return history;
    }
    if (const std::string refusal = refusedFiles(path); !refusal.empty()) {
        history.error_ = refusal;
        return history;
    }
    history.error_ = history.db_.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (history.isOpen()) sqlite3_busy_timeout(history.db_.handle(), HistoryBusyMs);
    return history;
}

bool RunHistory::fail(std::string reason) {
    error_ = std::move(reason);
    db_.close();
    return false;
}

// False both for no table and for a failed query; callers tell them apart by db_.error() still
// reading not an error, SQLite's text for no error.
bool RunHistory::hasTable() {
    SqliteStatement table(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'");
    if (!table.ok()) return false;
    return table.step() == SQLITE_ROW;
}

// Makes the table with only id, then adds each name of row not yet present as an untyped column, a
// repeated name once; false on any SQL failure, the rollback left to the caller.
bool RunHistory::ensureColumns(const HistoryRow& row) {
    if (!db_.exec("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY AUTOINCREMENT)").empty()) return false;
    std::vector<std::string> present;
    {
        SqliteStatement info(db_, "SELECT name FROM pragma_table_info('runs')");
        if (!info.ok()) return false;
        while (info.step() == SQLITE_ROW) present.push_back(info.bytes(0));
    }
    bool added = false;
    for (const auto& [name, value] : row) {
        if (std::find(present.begin(), present.end(), name) != present.end()) continue;
        if (!db_.exec("ALTER TABLE runs ADD COLUMN " + sqlName(name)).empty()) return false;
        present.push_back(name);
        added = true;
    }
    // The partial index is tried only in a call that added a column, once board and verdict both
    // exist.
    const auto has = [&](std::string_view name) { return std::find(present.begin(), present.end(), name) != present.end(); };
    // The next run on a board finds the rows its cut predecessors left.
    if (added && has("board") && has("verdict"))
        return db_.exec("CREATE INDEX IF NOT EXISTS runs_running ON runs (board) WHERE verdict = 'running'").empty();
    return true;
}

// BEGIN IMMEDIATE takes the write lock up front, so column check, cut, insert and trim commit
// together or not at all.
std::optional<std::int64_t> RunHistory::add(const HistoryRow& row,
                                             const std::optional<std::pair<std::string, std::string>>& cutBoard,
                                             int keep) {
    if (!isOpen()) return std::nullopt;
    if (const std::string reason = db_.exec("BEGIN IMMEDIATE"); !reason.empty()) {
        error_ = reason;
        return std::nullopt;
    }
    const auto rollBack = [&]() -> std::optional<std::int64_t> {
        error_ = db_.error();
        db_.exec("ROLLBACK");
        return std::nullopt;
    };
    if (!ensureColumns(row)) return rollBack();
    if (cutBoard) {
        // IS lets NULL match NULL: an empty board binds JSON null and so matches rows whose board
        // is NULL.
        SqliteStatement cut(db_, "UPDATE runs SET verdict = 'interrupted' WHERE verdict = 'running' AND host IS ?1 AND board IS ?2");
        if (!cut.ok()) return rollBack();
        cut.bind(1, cutBoard->first);
        cut.bind(2, cutBoard->second.empty() ? json(nullptr) : json(cutBoard->second));
        if (cut.step() != SQLITE_DONE) return rollBack();
    }
    std::string names;
    std::string places;
    for (const auto& [name, value] : row) {
        // A row of board and verdict gives INSERT INTO runs ("board", "verdict") VALUES (?, ?),
        // bound from 1 in row order.
        names += (names.empty() ? "" : ", ") + sqlName(name);
        places += places.empty() ? "?" : ", ?";
    }
    {
        SqliteStatement insert(db_, "INSERT INTO runs (" + names + ") VALUES (" + places + ")");
        if (!insert.ok()) return rollBack();
        for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i) + 1, row[i].second);
        if (insert.step() != SQLITE_DONE) return rollBack();
    }
    const std::int64_t id = db_.lastInsertId();
    {
        // Ids only grow (AUTOINCREMENT): the newest `keep` are a range of
        // them, and removing the rest is a range too, not a walk of the table.
        SqliteStatement trim(db_, "DELETE FROM runs WHERE id <= ?1");
        if (!trim.ok()) return rollBack();
        // With id 10500 and keep 10000 this removes ids up to 500, keeping at most 10000 rows.
        trim.bind(1, id - keep);
        if (trim.step() != SQLITE_DONE) return rollBack();
    }
    if (const std::string reason = db_.exec("COMMIT"); !reason.empty()) {
        db_.exec("ROLLBACK");
        error_ = reason;
        return std::nullopt;
    }
    return id;
}

// Shaped as add: new names become columns, then one UPDATE sets them, the id bound last. An id
// with no row changes nothing and still returns true.
bool RunHistory::complete(std::int64_t id, const HistoryRow& row) {
    if (!isOpen()) return false;
    if (const std::string reason = db_.exec("BEGIN IMMEDIATE"); !reason.empty()) {
        error_ = reason;
        return false;
    }
    const auto rollBack = [&] {
        error_ = db_.error();
        db_.exec("ROLLBACK");
        return false;
    };
    if (!ensureColumns(row)) return rollBack();
    std::string sets;
    for (const auto& [name, value] : row) sets += (sets.empty() ? "" : ", ") + sqlName(name) + " = ?";
    {
        SqliteStatement update(db_, "UPDATE runs SET " + sets + " WHERE id = ?");
        if (!update.ok()) return rollBack();
        for (std::size_t i = 0; i < row.size(); ++i) update.bind(static_cast<int>(i) + 1, row[i].second);
        update.bind(static_cast<int>(row.size()) + 1, id);
        if (update.step() != SQLITE_DONE) return rollBack();
    }
    if (const std::string reason = db_.exec("COMMIT"); !reason.empty()) {
        db_.exec("ROLLBACK");
        error_ = reason;
        return false;
    }
    return true;
}

std::optional<std::vector<HistoryRow>> RunHistory::newest(int count, const std::optional<std::string>& board) {
    std::vector<HistoryRow> rows;
    if (!isOpen()) return std::nullopt;
    // One read transaction: the table and its rows as of one moment.
    if (const std::string reason = db_.exec("BEGIN"); !reason.empty()) {
        error_ = reason;
        return std::nullopt;
    }
    // Every path ends the read transaction with COMMIT; rows come back only on success.
    const auto end = [&](bool good) -> std::optional<std::vector<HistoryRow>> {
        if (!good) error_ = db_.error();
        db_.exec("COMMIT");
        if (!good) return std::nullopt;
        return rows;
    };
    // No table yet is an empty list when SQLite reports no error.
    if (!hasTable()) return end(db_.error() == std::string("not an error"));
    std::string columns;
    {
        SqliteStatement info(db_, "SELECT name FROM pragma_table_info('runs')");
        if (!info.ok()) return end(false);
        while (info.step() == SQLITE_ROW) {
            const std::string name = info.bytes(0);
            // log_text is left out by naming the other columns one by one.
            if (name != LogTextColumn) columns += (columns.empty() ? "" : ", ") + sqlName(name);
        }
    }
    const std::string where = board ? " WHERE lower(board) = lower(?2)" : "";
    // The inner query takes the newest count ids, the outer orders them oldest first: ids 1 to 50
    // with count 3 give 48, 49, 50.
    SqliteStatement select(db_, "SELECT * FROM (SELECT " + columns + " FROM runs" + where +
                                    " ORDER BY id DESC LIMIT ?1) ORDER BY id");
    if (!select.ok()) return end(false);
    select.bind(1, count);
    if (board) select.bind(2, *board);
    int rc = 0;
    while ((rc = select.step()) == SQLITE_ROW) {
        HistoryRow row;
        for (int c = 0; c < select.columns(); ++c) row.emplace_back(select.columnName(c), select.value(c));
        rows.push_back(std::move(row));
    }
    return end(rc == SQLITE_DONE);
}

// No transaction here; a missing table with no error reads as no such run.
std::optional<std::optional<std::string>> RunHistory::logText(std::int64_t id) {
    if (!isOpen()) return std::nullopt;
    if (!hasTable()) {
        error_ = db_.error() == std::string("not an error") ? "no run " + std::to_string(id) : db_.error();
        return std::nullopt;
    }
    SqliteStatement select(db_, "SELECT " + sqlName(LogTextColumn) + " FROM runs WHERE id = ?1");
    if (!select.ok()) {
        error_ = db_.error();
        return std::nullopt;
    }
    select.bind(1, id);
    const int rc = select.step();
    if (rc == SQLITE_DONE) {
        error_ = "no run " + std::to_string(id);
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        error_ = db_.error();
        return std::nullopt;
    }
    // A NULL log_text gives the empty inner optional.
    if (select.value(0).is_null()) return std::optional<std::string>();
    return std::optional<std::string>(select.bytes(0));
}

}  // namespace k7q
