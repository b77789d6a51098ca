#pragma once
// SQLite's own check of a history file.

#include <filesystem>
#include <string>

#include "history/sqlite.h"

namespace k7q::test {

// PRAGMA integrity_check's answer ("ok"), or why it could not be asked.
// Opened read only, so that the next run finds what the last one left; a
// history not made yet is whole.
inline std::string historyIntegrity(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return "ok";
    SqliteDb db;
    if (std::string error = db.open(file, SQLITE_OPEN_READONLY); !error.empty()) return error;
    SqliteStatement check(db, "PRAGMA integrity_check");
    if (!check.ok()) return db.error();
    std::string answer;
    while (check.step() == SQLITE_ROW) answer += check.bytes(0);
    return answer.empty() ? db.error() : answer;
}

}  // namespace k7q::test
