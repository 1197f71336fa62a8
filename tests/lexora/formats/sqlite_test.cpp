/*
 * Checks how databases from elsewhere are opened and read: the settings of the connection, the cap
 * on the size of one value, and which columns count as stored. Each test has small_database write
 * the same file into a temporary directory of its own, then opens it again read-only.
 */
#include "lexora/formats/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "support/fixtures.h"
#include "support/resource_bound.h"

namespace {

namespace fs = std::filesystem;
using lexora::sqlite::Database;
using casebind::test::MEGABYTE;

fs::path small_database(const casebind::test::TempDir& dir) {
    const fs::path path = dir / "outside.db";
    Database db = Database::open_read_write(path);
    // The tables and the view offer the same names a and b, but only in `plain` are both ordinary
    // columns.
    db.exec("CREATE TABLE plain (a TEXT, b BLOB);"
            "CREATE TABLE computed (a TEXT, b BLOB GENERATED ALWAYS AS (zeroblob(10)) VIRTUAL);"
            "CREATE TABLE stored_computed (a TEXT, b TEXT GENERATED ALWAYS AS (upper(a)) STORED);"
            "CREATE VIEW shaped AS SELECT a, b FROM plain;"
            "INSERT INTO plain VALUES ('x', x'00');");
    return path;
}

// A database from a backup or package may hold anything its author wrote, schema included.
TEST(SqliteFromOutside, ConnectionsAreDefensiveAndTrustNoSchema) {
    casebind::test::TempDir dir;
    Database db = Database::open_read_only(small_database(dir));
    // Neither setting can really be -1, so a call that wrote nothing cannot pass for an answer.
    // The -1 passed below reads a setting without changing it.
    int defensive = -1, trusted = -1;
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
    EXPECT_EQ(sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1), lexora::sqlite::MAX_VALUE_BYTES);
}

TEST(SqliteFromOutside, NoSingleValueCanCostAGigabyte) {
    casebind::test::TempDir dir;
    Database db = Database::open_read_only(small_database(dir));
    const auto cost = casebind::test::measure_cost([&] {
        // SQLite's default limit is a billion bytes, so only a lower one on the connection refuses
        // this value. Either step or get_blob may be the call that throws.
        auto query = db.prepare("SELECT zeroblob(900000000)");
        EXPECT_THROW({ if (query.step()) query.get_blob(0); }, lexora::DatabaseError);
    });
    EXPECT_LT(cost.peak_growth_bytes, 50 * MEGABYTE);
}

TEST(SqliteFromOutside, ExpectedColumnsMustBeOrdinaryStoredColumnsOfATable) {
    casebind::test::TempDir dir;
    Database db = Database::open_read_only(small_database(dir));
    struct Case {
        const char* table;
        std::vector<std::string> columns;
        bool expected;
    };
    const Case cases[] = {
        {"plain", {"a", "b"}, true},
        {"plain", {"A"}, true},  // SQLite's names ignore case
        {"plain", {"a", "c"}, false},
        {"computed", {"a"}, true},
        {"computed", {"a", "b"}, false},
        {"stored_computed", {"b"}, false},
        {"shaped", {"a"}, false},
        {"missing", {"a"}, false},
    };
    // The answer depends on the columns asked for: `computed` passes for a alone and fails once b
    // is added. A missing table gives false, not an exception.
    for (const Case& c : cases)
        EXPECT_EQ(lexora::sqlite::has_stored_columns(db, c.table, c.columns), c.expected) << c.table;
}

}  // namespace
