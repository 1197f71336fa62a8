#include "lexora/formats/backup_manifest.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using lexora::ManifestDb;
using lexora::sqlite::Database;

// An encrypted backup's manifest of 200 folders and one file whose record is missing.
fs::path manifest_with_a_damaged_entry(const casebind::test::TempDir& dir) {
    const fs::path path = dir / "Manifest.db";
    Database db = Database::open_read_write(path);
    db.exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "INSERT INTO Files VALUES ('0000000000000000000000000000000000000bad', 'HomeDomain', 'damaged', 1, x'');");
    auto insert = db.prepare("INSERT INTO Files VALUES (?1, 'HomeDomain', ?2, 2, NULL)");
    for (int i = 0; i < 200; ++i) {
        char id[41];
        std::snprintf(id, sizeof id, "%040d", i);
        insert.reset();
        insert.bind(1, std::string(id)).bind(2, "folder" + std::to_string(i)).run();
    }
    return path;
}

// The look-ups keep their statements between calls: a look-up that fails halfway, a miss, and
// look-ups from several threads at once (as the package build opens an encrypted backup's members)
// must each leave them ready for the next.
TEST(ManifestDb, LookUpsStayCorrectAfterFailuresAndFromSeveralThreads) {
    casebind::test::TempDir dir;
    const ManifestDb manifest(Database::open_read_only(manifest_with_a_damaged_entry(dir)), true);

    EXPECT_THROW(manifest.find("HomeDomain", "damaged"), lexora::InvalidValueError);
    EXPECT_EQ(manifest.find("HomeDomain", "folder7")->file_id, std::string(33, '0') + "0000007");
    EXPECT_FALSE(manifest.find_path("nowhere"));
    EXPECT_THROW(manifest.find_path("damaged"), lexora::InvalidValueError);
    EXPECT_EQ(manifest.find_path("folder8")->relative_path, "folder8");
    EXPECT_THROW(manifest.find_id("0000000000000000000000000000000000000bad"), lexora::InvalidValueError);
    EXPECT_EQ(manifest.find_id(std::string(33, '0') + "0000009")->relative_path, "folder9");

    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                const int i = (round * 7 + t * 13) % 200;
                const std::string name = "folder" + std::to_string(i);
                try {
                    const auto entry = (round % 2 == 0) ? manifest.find("HomeDomain", name) : manifest.find_path(name);
                    if (!entry || entry->relative_path != name) ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
