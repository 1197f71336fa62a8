/*
 * Tests writing ZIP archives, reading them back, and unpacking them without leaving the chosen
 * folder. On the writing side, members are added first and the archive takes its final place only
 * on commit, so the tests look at the output folder after failed and abandoned writes. On the
 * reading side, raw archives with awkward member names are unpacked beside links and neighbouring
 * folders, and the surroundings are then searched for stray files. The name rules are also tested
 * alone, in their Windows and POSIX forms.
 */
#include "lexora/formats/zip_archive.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <zip.h>

#include "lexora/core/errors.h"
#include "support/fixtures.h"
#include "support/package_builder.h"
#include "support/platform.h"
#include "support/symbolic_links.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::read_file;
using casebind::test::TempDir;
using casebind::test::write_file;
using lexora::zip::ZipReader;
using lexora::zip::ZipWriter;

void set_mtime(const fs::path& path, std::time_t when) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
}

// Sorted because directory iteration has no fixed order, and written with '/' on every platform,
// so the lists can be compared directly. Folders are left out.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.push_back(entry.path().lexically_relative(root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ZipWriter, FolderArchiveHasDeflatedFileMembersWithTheFilesTimes) {
    TempDir tmp;
    fs::path work = tmp / "work";
    write_file(work / "Manifest.plist", "plist");
    write_file(work / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28", std::string(100000, 'x'));
    write_file(work / "ab" / "cd" / "deep.bin", "deep");
    // Has no file in it, so it must not show up among the members expected below.
    fs::create_directories(work / "empty-folder");
    const std::time_t when = 1700000000;  // an even second: ZIP times have two-second steps
    set_mtime(work / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28", when);

    fs::path archive = tmp / "out.casebind";
    lexora::zip::write_folder_archive(work, archive);

    ZipReader reader(archive);
    std::vector<std::string> names;
    for (const auto& m : reader.members()) {
        names.push_back(m.name);
        EXPECT_EQ(m.compression_method, ZIP_CM_DEFLATE) << m.name;
    }
    // This is byte order: digits come before capitals, and capitals before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Manifest.plist",
                                               "ab/cd/deep.bin"}));
    const auto* db = reader.find("3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->mtime, when);
    // 100,000 equal bytes shrink to a tiny fraction; a member merely stored would keep its full
    // size.
    EXPECT_LT(db->compressed_size, 1000u);
    EXPECT_EQ(reader.read_all("ab/cd/deep.bin"), "deep");

    // Any standard tool reads it.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("unzip -tqq '" + archive.string() + "'").c_str()), 0);
    }
}

TEST(ZipWriter, FailedWriteKeepsTheEarlierArchiveAndLeavesNoTemporaryFile) {
    TempDir tmp;
    fs::path out = tmp / "out";
    fs::create_directories(out);
    fs::path final_path = out / "Client_20260123.casebind";
    write_file(final_path, "earlier package");
    write_file(tmp / "member.bin", "content");

    {
        // The inner block destroys the writer before the folder is listed, so anything its
        // destructor leaves behind would be found.
        ZipWriter writer(final_path);
        writer.add_file("member.bin", tmp / "member.bin");
        // The member's file vanishes before the archive is written: the write fails midway.
        fs::remove(tmp / "member.bin");
        EXPECT_THROW(writer.commit(), lexora::InputOutputError);
    }
    EXPECT_EQ(read_file(final_path), "earlier package");
    EXPECT_EQ(files_below(out), std::vector<std::string>{"Client_20260123.casebind"});

    // Abandoned without commit: nothing appears.
    write_file(tmp / "member.bin", "content");
    {
        // Leaving the block without a commit has to discard the archive.
        ZipWriter writer(out / "Other.casebind");
        writer.add_file("member.bin", tmp / "member.bin");
    }
    EXPECT_EQ(files_below(out), std::vector<std::string>{"Client_20260123.casebind"});

    // An output folder that cannot be written (its parent is a file).
    write_file(tmp / "not-a-folder", "x");
    // The constructor itself must fail, before any member is added.
    EXPECT_THROW(ZipWriter(tmp / "not-a-folder" / "p.casebind"), lexora::InputOutputError);
}

TEST(ZipWriter, RefusesNamesThatAreNotPlainRelativePaths) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    ZipWriter writer(tmp / "a.zip");
    // The writer refuses such names outright, whereas safe_member_path, used for unpacking,
    // reduces them to something usable.
    for (const char* name : {"../x", "/abs", "a/../b", "a\\b", "a//b", "a/", ""}) {
        EXPECT_THROW(writer.add_file(name, tmp / "f"), lexora::InvalidValueError) << name;
    }
}

TEST(SafeMemberPath, KeepsEveryNameInsideTheTarget) {
    struct Case {
        const char* name;
        bool windows;
        std::optional<std::string> expected;
    };
    // ".." is dropped, not resolved, so "a/../../b" becomes "a/b" and can never climb. Under
    // Windows rules a drive or a server with its share is removed, a backslash separates folders,
    // reserved characters turn into '_', and dots and spaces at the end of a part are cut. Where
    // no part remains, there is no path.
    const Case cases[] = {
        {"../x", false, "x"},
        {"/abs", false, "abs"},
        {"a/../../b", false, "a/b"},
        {"./a//b/.", false, "a/b"},
        {"C:\\x", false, "C:\\x"},  // one ordinary file name outside Windows
        {"a\\..\\b", false, "a\\..\\b"},
        {"..", false, std::nullopt},
        {"C:\\x", true, "x"},
        {"a\\..\\b", true, "a/b"},
        {"C:x", true, "x"},
        {"\\\\server\\share\\dir\\f.txt", true, "dir/f.txt"},
        {"//server/share/f", true, "f"},
        {"a/b:c?*<>|\".txt", true, "a/b_c______.txt"},
        {"dir. /name . .", true, "dir/name"},
        {"../ ../...", true, std::nullopt},
    };
    for (const Case& c : cases) {
        // POSIX's rules are only ever asked for on a POSIX system: on Windows the one ordinary
        // name "C:\\x" they keep would be a path of its own.
        if (!c.windows && casebind::test::on_windows) continue;
        auto path = lexora::zip::safe_member_path(c.name, c.windows);
        if (c.expected) {
            // Has to stop the test, because the next line dereferences the optional.
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(path->generic_string(), *c.expected) << c.name;
        } else {
            EXPECT_FALSE(path) << c.name;
        }
    }
}

TEST(ZipReader, UnpacksHostileNamesInsideTheTargetWithBothRuleSets) {
    TempDir tmp;
    fs::path archive = tmp / "evil.zip";
    casebind::test::write_raw_zip(archive, {{"../x", "1"},
                                            {"/abs", "2"},
                                            {"a/../../b", "3"},
                                            {"C:\\x", "4"},
                                            {"a\\..\\b", "5"},
                                            {"folder/", ""}});
    for (bool windows : {false, true}) {
        // The target sits one level down, so a member that climbed out through ".." would land in
        // `outer`, where the loop below finds it.
        fs::path outer = tmp / (windows ? "win" : "posix");
        fs::path target = outer / "target";
        ZipReader(archive).extract_all(target, windows);
        for (const auto& entry : fs::recursive_directory_iterator(outer)) {
            auto relative = entry.path().lexically_relative(target);
            // Seen from the target, a path outside it starts with "..".
            EXPECT_TRUE(entry.path() == target || (!relative.empty() && *relative.begin() != ".."))
                << entry.path() << " escaped";
        }
        EXPECT_TRUE(fs::is_directory(target / "folder"));
        // Several names can reduce to one path, and the later member wins. Under Windows rules
        // "C:\x" also becomes "x" and replaces the "1" from "../x"; likewise "a\..\b" replaces the
        // "3" in "a/b" with "5".
        EXPECT_EQ(read_file(target / "x"), windows ? "4" : "1");
        EXPECT_EQ(read_file(target / "abs"), "2");
        EXPECT_EQ(read_file(target / "a" / "b"), windows ? "5" : "3");
        if (!windows) {
            EXPECT_EQ(read_file(target / "C:\\x"), "4");
        }
    }
}

// A folder chosen for unpacking may already hold links. Nothing is ever written through them: a
// member below a linked folder fails the unpacking, and a member whose place is a link, or a file
// with a second hard link, gets a new file of its own while the file linked to stays as it was.
TEST(ZipReader, NeverWritesThroughLinksAlreadyInTheTarget) {
    SKIP_WITHOUT_SYMBOLIC_LINKS();
    TempDir tmp;
    fs::path outside = tmp / "outside";
    write_file(outside / "kept.txt", "outside file");
    fs::path target = tmp / "target";
    fs::create_directories(target);
    fs::create_directory_symlink(outside, target / "linked-folder");
    fs::create_symlink(outside / "kept.txt", target / "linked-file");
    // Both names share one file, so opening this one and overwriting it in place would change
    // kept.txt too.
    fs::create_hard_link(outside / "kept.txt", target / "hard-link");

    struct Case {
        const char* member;
        bool fails;
    };
    const Case cases[] = {{"linked-folder/kept.txt", true},
                          {"linked-folder/new.txt", true},
                          {"linked-folder/sub/", true},
                          {"linked-file", false},
                          {"hard-link", false}};
    // The target is not rebuilt between cases, so a link replaced by one case stays replaced for
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        fs::path archive = tmp / "links.zip";
        casebind::test::write_raw_zip(archive, {{c.member, "from the archive"}});
        if (c.fails) {
            EXPECT_THROW(ZipReader(archive).extract_all(target, false), lexora::InputOutputError);
        } else {
            ZipReader(archive).extract_all(target, false);
            // symlink_status does not follow links, so this proves that the link itself gave way
            // to a real file.
            EXPECT_EQ(fs::symlink_status(target / c.member).type(), fs::file_type::regular);
            EXPECT_EQ(read_file(target / c.member), "from the archive");
        }
        EXPECT_EQ(files_below(outside), std::vector<std::string>{"kept.txt"});
        EXPECT_EQ(read_file(outside / "kept.txt"), "outside file");
    }
}

TEST(ZipReader, FileMemberWithoutAnyNameLeftFailsAndNonArchiveIsRefused) {
    TempDir tmp;
    // Both parts are dropped, which leaves a file member with nowhere to go; that is an error and
    // not a silent skip.
    casebind::test::write_raw_zip(tmp / "dots.zip", {{"../..", "x"}});
    EXPECT_THROW(ZipReader(tmp / "dots.zip").extract_all(tmp / "t", false), lexora::InputOutputError);

    write_file(tmp / "plain.txt", "not a zip archive at all");
    EXPECT_THROW(ZipReader(tmp / "plain.txt"), lexora::InputOutputError);
    EXPECT_THROW(ZipReader(tmp / "missing.zip"), lexora::InputOutputError);
}

// A sink that gives up (a full disk, a size bound) leaves the member closed: under the leak check
// an open member is a leak per failure, and the reader goes on reading.
TEST(ZipReader, SinkThatThrowsLeavesTheMemberClosed) {
    TempDir tmp;
    casebind::test::write_raw_zip(tmp / "a.zip", {{"big", std::string(3u << 20, 'b')}});
    const ZipReader reader(tmp / "a.zip");
    // Repeated on one reader, so a member left open by an earlier failure would still be open in
    // the next round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(reader.read(reader.members()[0], [](const char*, std::size_t) { throw lexora::InputOutputError("full"); }),
                     lexora::InputOutputError);
    }
    EXPECT_EQ(reader.read_all("big"), std::string(3u << 20, 'b'));
    // The bound of 1,048,576 bytes is below the member's 3,145,728, and exceeding it raises a
    // different error type from a failed write.
    EXPECT_THROW(reader.extract_file(reader.members()[0], tmp / "out", 1u << 20), lexora::InvalidValueError);
}

}  // namespace
