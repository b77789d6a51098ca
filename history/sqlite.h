#pragma once
// A thin RAII wrapper over the SQLite C interface: one connection, its
// prepared statements, errors as text.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace k7q {

class SqliteStatement;

class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // flags as sqlite3_open_v2 takes them; empty when opened, else why not.
    std::string open(const std::filesystem::path& path, int flags);
    bool isOpen() const { return db_ != nullptr; }
    // Runs statements without results; empty when done, else the reason.
    std::string exec(std::string_view sql);
    // The connection's last error in words.
    std::string error() const;
    std::int64_t lastInsertId() const;
    sqlite3* handle() const { return db_; }
    void close();

private:
    // reason, with what the system said for an I/O or open failure.
    std::string withSystemError(std::string reason) const;

    sqlite3* db_ = nullptr;
};

class SqliteStatement {
public:
    SqliteStatement(const SqliteDb& db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // index from 1; a JSON scalar (null, number, string, bool as 0/1).
    void bind(int index, const nlohmann::ordered_json& value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    int columns() const;
    std::string columnName(int column) const;
    // The column as a JSON scalar: null, integer, real or text.
    nlohmann::ordered_json value(int column) const;
    // The column's bytes as stored, for text that need not be UTF-8.
    std::string bytes(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace k7q
