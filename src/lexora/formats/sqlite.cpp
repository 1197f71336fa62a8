/*
 * Opens SQLite databases, runs statements on them and reads columns, turning SQLite's error codes
 * into exceptions and NULL columns into empty optionals. Both read-only openers share one path
 * that hardens the connection before handing it out; open_read_write skips that step. A Database
 * owns its connection, and prepare hands out a Statement that owns its compiled query and keeps
 * the connection pointer for error texts. A Statement is bound, stepped row by row and read
 * between steps; reset readies it for another round.
 */
#include "lexora/formats/sqlite.h"

#include <sqlite3.h>

#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace lexora::sqlite {

namespace fs = std::filesystem;

namespace {

int thread_flag(Threads threads) { return threads == Threads::Serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX; }

// SQLite keeps the message on the connection until a later call replaces it, so call this straight
// after the failing call. Being [[noreturn]], it also lets step() end without a return.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Databases of a backup or package come from outside. Defensive mode refuses what could damage
// or reshape a database; an untrusted schema may not run functions with side effects in views,
// triggers or generated columns; and no single value may grow past what a real message database,
// address book or manifest holds (a generated column could otherwise build a gigabyte per row).
void harden(sqlite3* db) {
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
        fail(db, "Cannot configure database");
    // The limit covers strings, blobs and whole rows. A query that exceeds it fails in step() as a
    // DatabaseError.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, MAX_VALUE_BYTES);
}

}  // namespace

// Percent-encodes the path so that a '?', '#' or '%' in a file name is not taken as URI syntax;
// callers may then append their own "?..." options. For example, "/a b?" becomes "file:/a%20b%3F".
std::string file_uri(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file:";
    // The bytes must be unsigned: 0xC3 has to give hex[12] and hex[3], while a negative char would
    // index outside the table.
    for (unsigned char c : os::path_to_utf8(fs::absolute(path))) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0xF]);
        }
    }
    return uri;
}

Database Database::open_from_outside(const fs::path& path, const char* uri_options, Threads threads) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined is reported as not found
    // instead of throwing a filesystem error.
    if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("Database not found: " + os::path_to_utf8(path));
    std::string uri = file_uri(path) + uri_options;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | thread_flag(threads), nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle that must be closed. The message is copied
        // first because its memory belongs to that handle.
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError("Cannot open database " + os::path_to_utf8(path) + ": " + message);
    }
    // Takes ownership before the configuration steps, so the connection is closed if one of them
    // throws.
    Database opened(db);
    harden(db);
    // The listing looks messages up chat by chat, all over the table: with SQLite's default 2 MB
    // cache it reads most pages many times over. The cache only grows as pages are read.
    if (sqlite3_exec(db, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "Cannot configure database");
    return opened;
}


// immutable=1 makes SQLite skip locking and change detection and ignore a "-wal" file, so the
// database must not change while it is open.
Database Database::open_read_only(const fs::path& path, Threads threads) {
    return open_from_outside(path, "?mode=ro&immutable=1", threads);
}

// Without immutable=1, SQLite takes its locks and also reads committed changes that are still in
// the "-wal" file.
Database Database::open_read_only_with_wal(const fs::path& path, Threads threads) {
    return open_from_outside(path, "?mode=ro", threads);
}

// Creates the file when it is missing, and always opens in serialized mode.
Database Database::open_read_write(const fs::path& path) {
    std::string uri = file_uri(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError("Cannot open database " + os::path_to_utf8(path) + ": " + message);
    }
    return Database(db);
}

Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
    // Without this check, self-assignment would close the connection and leave db_ null.
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() {
    if (db_) {
        // The v2 close puts off the real closing until the last statement is finalized, so a
        // Statement that outlives its Database still has a valid db_. Clearing db_ makes a second
        // close() harmless.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Statement Database::prepare(std::string_view sql) const {
    if (!db_) throw WrongStateError("Database is closed");
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so `sql` needs no terminating zero. Only the first statement in
    // the text is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) fail(db_, "Cannot prepare query");
    return Statement(db_, stmt);
}

void Database::exec(std::string_view sql) const {
    if (!db_) throw WrongStateError("Database is closed");
    // sqlite3_exec needs zero-terminated text, which a string_view does not promise. It runs
    // several statements in turn and stops at the first that fails.
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError("Query failed: " + message);
    }
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// A view of that name gives false, and an empty `columns` gives true once the table exists. Column
// names are compared without regard to ASCII case.
bool has_stored_columns(const Database& db, std::string_view table, const std::vector<std::string>& columns) {
    Statement kind = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    kind.bind(1, table);
    if (!kind.step()) return false;
    // table_xinfo lists hidden and generated columns too, marking them in its `hidden` column
    // (0: an ordinary stored column).
    Statement info = db.prepare("SELECT name, hidden FROM pragma_table_xinfo(?1)");
    info.bind(1, table);
    std::vector<std::string> plain;
    while (info.step()) {
        if (info.get_int(1).value_or(1) == 0) plain.push_back(info.get_text(0).value_or(""));
    }
    for (const std::string& wanted : columns) {
        bool found = false;
        for (const std::string& name : plain) found = found || sqlite3_stricmp(name.c_str(), wanted.c_str()) == 0;
        if (!found) return false;
    }
    return true;
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name) columns_.emplace(name, i);  // the first column of a name wins
    }
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), columns_(std::move(other.columns_)) {
    // Finalizing a null statement does nothing, so the moved-from object can be destroyed.
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        columns_ = std::move(other.columns_);
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "Cannot bind parameter");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "Cannot bind parameter");
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's text may go away
    // before step(). Parameter indexes start at 1.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(db_, "Cannot bind parameter");
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A null pointer would bind NULL, so an empty blob is passed as "" with size 0.
    if (sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "Cannot bind parameter");
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "Cannot bind parameter");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "Query failed");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; clearing them makes any parameter not bound again
    // NULL.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column(std::string_view name) const {
    auto it = columns_.find(std::string(name));
    if (it == columns_.end()) throw DatabaseError("No column named " + std::string(name));
    return it->second;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

ValueType Statement::type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ValueType::Integer;
    case SQLITE_FLOAT: return ValueType::Real;
    case SQLITE_TEXT: return ValueType::Text;
    case SQLITE_BLOB: return ValueType::Blob;
    default: return ValueType::Null;
    }
}

// NULL reads as 0 here; get_int tells the two apart.
std::int64_t Statement::int_value(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::int64_t> Statement::get_int(int col) const {
    // The type is asked before the value is read, because a converting read can leave the reported
    // type undefined.
    if (is_null(col)) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
}

std::optional<double> Statement::get_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return sqlite3_column_double(stmt_, col);
}

std::optional<std::string> Statement::get_text(int col) const {
    if (is_null(col)) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // Must follow sqlite3_column_text, which may convert the value and so change its byte count.
    // Using the count keeps embedded zero bytes.
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(text ? text : "", text ? static_cast<std::size_t>(n) : 0);
}

std::optional<Bytes> Statement::get_blob(int col) const {
    if (is_null(col)) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob, which becomes empty Bytes, distinct
    // from the nullopt of NULL.
    return data ? Bytes(data, data + n) : Bytes{};
}

}  // namespace lexora::sqlite
