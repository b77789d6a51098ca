/*
 * Wraps one SQLite connection and its prepared statements, reporting failures as text instead of
 * result codes. SqliteDb owns the connection handle and closes it when destroyed, moved onto or
 * reopened. SqliteStatement prepares against a SqliteDb's handle, so the connection must outlive
 * its statements. Values cross in both directions as JSON: bind maps JSON types onto SQLite types,
 * and value maps a column back.
 */
#include "history/sqlite.h"

#include <cstring>
#include <utility>

namespace k7q {

SqliteDb::~SqliteDb() { close(); }

// The source is left with a null handle, so its destructor's close does nothing.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        // Without the self check, close would release the very handle about to be kept.
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

std::string SqliteDb::open(const std::filesystem::path& path, int flags) {
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) return {};
    // sqlite3_open_v2 may hand back a handle even on failure, and its message must be read before
    // close frees it; with no handle, only the result code can be described.
    std::string reason = db_ != nullptr ? error() : sqlite3_errstr(rc);
    close();
    return reason;
}

std::string SqliteDb::exec(std::string_view sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
    std::string reason;
    // SQLite's own message is preferred to the generic text for the code.
    if (rc != SQLITE_OK) reason = withSystemError(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return reason;
}

std::string SqliteDb::error() const { return db_ != nullptr ? withSystemError(sqlite3_errmsg(db_)) : "not open"; }

std::string SqliteDb::withSystemError(std::string reason) const {
    // "disk I/O error" alone does not tell a full disk from a failing one.
    if (db_ == nullptr) return reason;
    // Masking to the low byte reduces an extended code, such as an SQLITE_IOERR variant, to its
    // primary code.
    const int code = sqlite3_errcode(db_) & 0xFF;
    const int systemError = sqlite3_system_errno(db_);
    if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && systemError != 0)
        reason += std::string(": ") + std::strerror(systemError);
    return reason;
}

std::int64_t SqliteDb::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void SqliteDb::close() {
    // sqlite3_close_v2 defers the real close while statements on the connection are still
    // unfinalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

SqliteStatement::SqliteStatement(const SqliteDb& db, std::string_view sql) {
    // A failed prepare leaves the handle null, so ok() reports false.
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        stmt_ = nullptr;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::bind(int index, const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite copy the text, so the JSON string may change or go
        // afterwards.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else if (value.is_number_float()) {
        sqlite3_bind_double(stmt_, index, value.get<double>());
    } else if (value.is_number()) {
        sqlite3_bind_int64(stmt_, index, value.get<std::int64_t>());
    } else if (value.is_boolean()) {
        sqlite3_bind_int(stmt_, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_structured()) {
        // A field that is an object of its own (who signed the image) is
        // kept as its JSON text.
        const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // The dumped text is a local, so SQLITE_TRANSIENT is needed here as well.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(stmt_, index);
    }
}

int SqliteStatement::step() { return sqlite3_step(stmt_); }

int SqliteStatement::columns() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::columnName(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
}

nlohmann::ordered_json SqliteStatement::value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, column);
    case SQLITE_NULL: return nullptr;
    // Text and blob columns both come back as their raw bytes inside a JSON string.
    default: return bytes(column);
    }
}

std::string SqliteStatement::bytes(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // A zero-length blob gives a null pointer, hence the empty string.
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace k7q
