/*
 * Checks how many frames of a SQLite write-ahead log count as applied, using SQLite itself as the
 * reference. A helper builds a database with two committed transactions and copies it together
 * with its log while the log is still full. The tests then compare applied_wal_frames with what a
 * checkpoint reports, damage copies of that log byte by byte, and repeat the comparison on a
 * shared fixture whose row count differs with and without its log.
 */
#include "lexora/formats/sqlite_wal.h"

#include <gtest/gtest.h>

#include "lexora/formats/sqlite.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::read_file;
using casebind::test::TempDir;
using casebind::test::wal_frames_by_checkpoint;
using casebind::test::write_file;
using lexora::sqlite::applied_wal_frames;
using lexora::sqlite::Database;

// Each frame is a 24-byte header followed by one page. This holds only while the page size set in
// write_two_commit_log stays 4096.
constexpr std::size_t kFrameBytes = 24 + 4096;  // SQLite's default page size

// A database whose log holds two transactions, kept as it was before any checkpoint: "db" and
// "db-wal" in `dir`. Returns the frames of the first transaction.
std::size_t write_two_commit_log(const fs::path& dir) {
    const fs::path live = dir / "live.db";
    Database db = Database::open_read_write(live);
    // The page size has to be set before WAL mode, which fixes it. Without automatic checkpoints
    // the frames stay in the log.
    db.exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    db.exec("CREATE TABLE t (v BLOB)");
    // The log opens with a 32-byte header, so 8272 bytes would be (8272 - 32) / 4120 = 2 frames.
    const std::size_t first = (fs::file_size(dir / "live.db-wal") - 32) / kFrameBytes;
    // A 6000-byte blob does not fit one 4096-byte page, so this transaction spreads over several.
    db.exec("INSERT INTO t VALUES (zeroblob(6000))");
    // Copied while `db` is still open: closing the last connection would checkpoint the log and
    // delete it.
    fs::copy_file(live, dir / "db");
    fs::copy_file(dir / "live.db-wal", dir / "db-wal");
    return first;
}

TEST(AppliedWalFrames, CountsWhatSqliteApplies) {
    TempDir dir;
    write_two_commit_log(dir.path());
    const std::int64_t frames = wal_frames_by_checkpoint(dir / "db", dir / "db-wal");
    ASSERT_GT(frames, 2);
    EXPECT_EQ(applied_wal_frames(dir / "db-wal"), static_cast<std::uint64_t>(frames));
}

// A torn or damaged log ends where SQLite's recovery ends it: at the last commit before the damage.
TEST(AppliedWalFrames, DamageEndsTheLogAtTheCommitBeforeIt) {
    TempDir dir;
    const std::size_t first = write_two_commit_log(dir.path());
    const std::string wal = read_file(dir / "db-wal");
    ASSERT_GT(applied_wal_frames(dir / "db-wal"), first);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t frames;
    } cases[] = {
        {"last frame cut short", wal.substr(0, wal.size() - 10), first},
        {"a page byte of the second transaction changed",
         [&] {
             std::string changed = wal;
             // Offset 100 lies past the 24-byte frame header, at byte 76 of the page in the second
             // transaction's first frame.
             changed[32 + first * kFrameBytes + 100] ^= 0x01;
             return changed;
         }(),
         first},
        {"a page byte of the first transaction changed",
         [&] {
             std::string changed = wal;
             // Frame checksums build on each other, so damage in the very first frame leaves no
             // valid commit at all.
             changed[32 + 100] ^= 0x01;
             return changed;
         }(),
         0},
        {"header magic", "\x37\x7f\x06\x84" + wal.substr(4), 0},
        {"header only", wal.substr(0, 32), 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        write_file(dir / "damaged-wal", c.bytes);
        EXPECT_EQ(applied_wal_frames(dir / "damaged-wal"), c.frames) << c.name;
    }
}

TEST(AppliedWalFrames, RealLogWithItsDatabase) {
    SKIP_WITHOUT_SHARED_FIXTURE(fixture, "sqlite-wal");
    TempDir dir;
    fs::copy_file(fixture / "wal_database.db", dir / "wal_database.db");
    fs::copy_file(fixture / "wal_database.db-wal", dir / "wal_database.db-wal");
    const std::int64_t frames = wal_frames_by_checkpoint(dir / "wal_database.db", dir / "wal_database.db-wal");
    ASSERT_GT(frames, 0);
    EXPECT_EQ(applied_wal_frames(dir / "wal_database.db-wal"), static_cast<std::uint64_t>(frames));

    // Opened with its log, the copy holds what the log adds; immutable, it does not.
    auto count = [](const Database& db) {
        auto stmt = db.prepare("SELECT COUNT(*) FROM MyTable");
        // A missing row or a NULL gives -1, which matches neither expected count.
        return stmt.step() ? stmt.get_int(0).value_or(-1) : -1;
    };
    EXPECT_EQ(count(Database::open_read_only_with_wal(dir / "wal_database.db")), 11);
    EXPECT_EQ(count(Database::open_read_only(dir / "wal_database.db")), 10);
}

}  // namespace
