#pragma once
// A thin RAII layer over the SQLite C API. Values reach SQL only as bound parameters.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lexora/core/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lexora::sqlite {

// The most parameters one statement may bind on every SQLite a user may run (before 3.32 the
// limit was 999); a longer list of values is split over several statements.
inline constexpr std::size_t MAX_BOUND_PARAMETERS = 999;

class Statement;

// The storage class of a value, as SQL's typeof() names it.
enum class ValueType { Null, Integer, Real, Text, Blob };

// The longest text or blob a database from a backup or package may yield (and the longest row).
// Real message databases and address books stay far below; photos in the address book are the
// largest values, some megabytes.
inline constexpr int MAX_VALUE_BYTES = 64 * 1024 * 1024;

// Who may use a connection. Serialized, the default: any thread, several at once, SQLite taking a
// lock around every call. OneThreadAtATime: passed from thread to thread but never used by two at
// once, so without that lock, which costs a fifth of the time of a read of a million rows.
enum class Threads { Serialized, OneThreadAtATime };

class Database {
public:
    // Opens a database of the user's backup: read-only and immutable, so SQLite neither writes
    // nor creates anything beside it (no journal, no -wal/-shm files, even for a WAL database).
    // Such databases come from outside, so the connection is defensive: no schema changes, no
    // functions with side effects from the schema, no value longer than MAX_VALUE_BYTES.
    // The connection may be used from a thread other than the one that opened it (never by two
    // threads at once). Throws FileNotFoundError when the file is missing, DatabaseError when it
    // cannot be opened.
    static Database open_read_only(const std::filesystem::path& path, Threads threads = Threads::Serialized);
    // Opens our own private copy of such a database together with the write-ahead log copied
    // beside it ("<name>-wal"): read-only, but not immutable, so that SQLite reads the log's
    // committed pages (keeping its index in a "-shm" file it makes beside them). Never for a file
    // of the user's backup, only for a copy in a private folder of ours. Otherwise as above.
    static Database open_read_only_with_wal(const std::filesystem::path& path, Threads threads = Threads::Serialized);
    // Opens (creating it when missing) a database of our own: fixtures, the package's manifest.
    static Database open_read_write(const std::filesystem::path& path);

    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    bool is_open() const { return db_ != nullptr; }
    void close();

    Statement prepare(std::string_view sql) const;
    // Runs SQL without parameters (schema, transactions).
    void exec(std::string_view sql) const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    // A read-only, hardened connection to a database from outside, with these URI options.
    static Database open_from_outside(const std::filesystem::path& path, const char* uri_options, Threads threads);
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // Parameters count from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // Advances to the next row; false when there is none. Throws DatabaseError on failure.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    int column_count() const;
    // Column by name (as the query names it); throws DatabaseError for an unknown name.
    int column(std::string_view name) const;
    bool is_null(int col) const;
    ValueType type(int col) const;
    // The value as an integer, for a column whose type() was Integer: one call per value where a
    // loop reads millions of rows.
    std::int64_t int_value(int col) const;
    std::optional<std::int64_t> get_int(int col) const;  // absent when NULL
    std::optional<double> get_double(int col) const;
    std::optional<std::string> get_text(int col) const;
    std::optional<Bytes> get_blob(int col) const;
    std::optional<std::int64_t> get_int(std::string_view name) const { return get_int(column(name)); }
    std::optional<double> get_double(std::string_view name) const { return get_double(column(name)); }
    std::optional<std::string> get_text(std::string_view name) const { return get_text(column(name)); }
    std::optional<Bytes> get_blob(std::string_view name) const { return get_blob(column(name)); }
    bool is_null(std::string_view name) const { return is_null(column(name)); }

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::unordered_map<std::string, int> columns_;
};

// Whether `table` is a table (not a view) whose columns include every one of `columns` as an
// ordinary stored column (not generated, not hidden). Checked before a database from outside is
// read, so that a crafted schema fails cleanly instead of computing values.
bool has_stored_columns(const Database& db, std::string_view table, const std::vector<std::string>& columns);

// The "file:" URI of a path, with every byte that could change the URI's meaning escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace lexora::sqlite
