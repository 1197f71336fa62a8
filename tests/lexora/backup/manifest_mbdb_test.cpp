/*
 * Round-trips records through the support writer and parse_manifest_mbdb, then damages or cuts the
 * same bytes to pin down the error text, the byte position it names and the cost of failing. The
 * last test goes through read_manifest_mbdb, which takes a backup folder and so adds the rules
 * about links and missing files. Each test writes its own bytes and shares no state with the
 * others.
 */
#include "lexora/backup/manifest_mbdb.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"
#include "support/resource_bound.h"
#include "support/symbolic_links.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::manifest_mbdb_bytes;
using casebind::test::mbdb_file;
using lexora::MbdbRecord;

// One folder, one file and one link, in an order the tests rely on when they index the result. The
// high four bits of mode give the kind: 0x41ED is a directory, 0xA1ED a symbolic link, both with
// permissions 0755.
std::vector<MbdbRecord> sample_records() {
    MbdbRecord folder = mbdb_file("HomeDomain", "Library/SMS", 0);
    folder.mode = 0x41ED;
    MbdbRecord database = mbdb_file("HomeDomain", "Library/SMS/sms.db", 40960);
    database.data_hash = lexora::Bytes(20, 0xAB);
    database.key_class = 3;
    database.wrapped_key = lexora::Bytes(40, 0x5C);
    database.properties = {{"com.apple.assetsd.UUID", std::string("\x01\x02", 2)}, {"empty", ""}};
    MbdbRecord link = mbdb_file("MediaDomain", "Library/link", 0);
    link.mode = 0xA1ED;
    link.link_target = "/var/mobile/Media/DCIM";
    return {folder, database, link};
}

lexora::Bytes as_bytes(const std::string& text) { return lexora::Bytes(text.begin(), text.end()); }

TEST(ManifestMbdb, RecordsReadBackAsWritten) {
    const std::vector<MbdbRecord> written = sample_records();
    const std::vector<MbdbRecord> read = lexora::parse_manifest_mbdb(as_bytes(manifest_mbdb_bytes(written)));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(read[0].is_folder());
    const MbdbRecord& database = read[1];
    EXPECT_TRUE(database.is_file());
    EXPECT_EQ(database.domain, "HomeDomain");
    EXPECT_EQ(database.relative_path, "Library/SMS/sms.db");
    EXPECT_EQ(database.file_id(), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    EXPECT_EQ(database.size, 40960u);
    EXPECT_EQ(database.data_hash, lexora::Bytes(20, 0xAB));
    EXPECT_EQ(database.key_class, 3u);
    EXPECT_EQ(database.wrapped_key, lexora::Bytes(40, 0x5C));
    EXPECT_EQ(database.modified, 1400000000u);
    EXPECT_EQ(database.properties, written[1].properties);
    // Unset must stay unset: a target read back as an empty string would fail here.
    EXPECT_FALSE(database.link_target);
    EXPECT_TRUE(read[2].is_link());
    EXPECT_EQ(read[2].link_target, "/var/mobile/Media/DCIM");
    EXPECT_FALSE(read[2].wrapped_key);
    EXPECT_TRUE(lexora::parse_manifest_mbdb(as_bytes(manifest_mbdb_bytes({}))).empty());
}

// A file cut anywhere inside a record, a length running past the end, an absurd key: each is
// the damaged-manifest error with the place, found at once whatever the lengths claim.
TEST(ManifestMbdb, DamagedFilesFailWithTheirPlaceAndCheaply) {
    const std::string whole = manifest_mbdb_bytes(sample_records());
    std::string absurd_length = manifest_mbdb_bytes({mbdb_file("HomeDomain", "a", 1)});
    // The header fills bytes 0 to 5, so bytes 6 and 7 are the domain's length, high byte first:
    // 0xFF * 256 + 0xFE. The error names byte 8, where the domain's text starts.
    absurd_length[6] = '\xFF';  // the domain claims 65,534 bytes
    absurd_length[7] = '\xFE';
    MbdbRecord short_key = mbdb_file("HomeDomain", "a", 1);
    short_key.wrapped_key = lexora::Bytes(12, 1);
    std::string absent_domain = manifest_mbdb_bytes({mbdb_file("HomeDomain", "a", 1)});
    // 0xFFFF marks an absent string, not a length of 65,535, so the error names the marker itself
    // at byte 6 instead of the text at byte 8.
    absent_domain[6] = absent_domain[7] = '\xFF';
    // The 20-byte cut keeps the header (6), the domain's length (2), "HomeDomain" (10) and the
    // path's length (2), so the path would start at byte 20. The 12-byte key is reported as 16
    // because the stored field is four bytes longer than the wrapped key.
    const std::pair<std::string, std::string> cases[] = {
        {"", "header runs past the end of the file at byte 0"},
        {std::string("mbdb\x04\x00", 6), "no \"mbdb\" 5.0 header at byte 0"},
        {whole.substr(0, whole.size() - 1), "runs past the end of the file"},
        {whole.substr(0, 20), "path runs past the end of the file at byte 20"},
        {absurd_length, "domain runs past the end of the file at byte 8"},
        {manifest_mbdb_bytes({short_key}), "encryption key of 16 bytes at byte"},
        {absent_domain, "domain is absent at byte 6"},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(expected);
        const auto cost = casebind::test::measure_cost([&] {
            try {
                lexora::parse_manifest_mbdb(as_bytes(bytes));
                ADD_FAILURE() << "no failure";
            } catch (const lexora::InvalidValueError& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind("damaged Manifest.mbdb: ", 0), 0u) << what;
                EXPECT_NE(what.find(expected), std::string::npos) << what;
            }
        });
        EXPECT_LT(cost.cpu_seconds, 1.0);
        EXPECT_LT(cost.peak_growth_bytes, 50 * casebind::test::MEGABYTE);
    }
    // Every cut inside a record fails; a cut between records reads the records before it.
    const std::vector<MbdbRecord> records = sample_records();
    // Sizes of the manifests holding the first one, two and three records; they mark record ends
    // in whole only while a shorter manifest is a byte-for-byte prefix of a longer one.
    std::vector<std::size_t> ends;
    for (std::size_t count = 1; count <= records.size(); ++count)
        ends.push_back(manifest_mbdb_bytes({records.begin(), records.begin() + static_cast<long>(count)}).size());
    // Starts at 7 because a cut at 6 leaves the bare header, which is a valid empty manifest. A
    // cut equal to ends[0] must give one record, hence the + 1 below.
    for (std::size_t cut = 7; cut < whole.size(); ++cut) {
        const auto end = std::find(ends.begin(), ends.end(), cut);
        if (end != ends.end()) {
            EXPECT_EQ(lexora::parse_manifest_mbdb(as_bytes(whole.substr(0, cut))).size(),
                      static_cast<std::size_t>(end - ends.begin()) + 1);
        } else {
            EXPECT_THROW(lexora::parse_manifest_mbdb(as_bytes(whole.substr(0, cut))), lexora::InvalidValueError) << cut;
        }
    }
}

TEST(ManifestMbdb, ReadFromTheFolderNeverThroughALink) {
    SKIP_WITHOUT_SYMBOLIC_LINKS();
    casebind::test::TempDir tmp;
    const fs::path backup = tmp / "backup";
    casebind::test::write_file(backup / "Manifest.mbdb", manifest_mbdb_bytes(sample_records()));
    EXPECT_EQ(lexora::read_manifest_mbdb(backup).size(), 3u);

    const fs::path linked = tmp / "linked";
    fs::create_directories(linked);
    // The folder is real and the link leads to a manifest that has just been read, so only the
    // link itself can cause the refusal.
    fs::create_symlink(backup / "Manifest.mbdb", linked / "Manifest.mbdb");
    EXPECT_THROW(lexora::read_manifest_mbdb(linked), lexora::InvalidValueError);
    EXPECT_THROW(lexora::read_manifest_mbdb(tmp / "none"), lexora::FileNotFoundError);
}

}  // namespace
