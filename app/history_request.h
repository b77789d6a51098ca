#pragma once
// --history and --history-log=ID: the workstation's runs, read while any
// job runs, answered before start-up like --list: no screen, configuration,
// image, log or board.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "device/pcie_dll.h"

namespace k7q {

inline constexpr int HistoryShownRuns = 20;

// When an argument is --history, --history=N or --history-log=ID: prints the
// newest runs (a table that fits 80 columns, or with --json one object per
// line) or one run's log, byte for byte, from the history in folder;
// /BOARD= keeps one board's runs (an index is named through the library
// that loader binds). Gives the exit status: 0 also for an empty or missing
// history, 2 when it cannot be read (said on err). Otherwise nothing.
std::optional<int> answerHistoryRequest(std::span<const std::string> args, const std::filesystem::path& folder,
                                        const LibraryLoader& loader, std::FILE* out, std::FILE* err);

// The table --history prints, 79 columns wide: when (UTC), user, board,
// job, image file, the RbfID the board ran before ("was"), verdict, seconds.
struct HistoryRowView {
    std::string when, user, board, job, image, before, verdict, seconds;
};
std::string historyTable(std::span<const HistoryRowView> rows);

}  // namespace k7q
