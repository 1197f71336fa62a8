/*
 * Points the document commands at outputs that collide with something on disk: the source under
 * another name, an earlier document, or a folder that does not exist. Each test builds its sources
 * in a temporary folder, runs a command through run_documents and checks the exit status and the
 * words on standard error. What is on disk is then compared with bytes, names or a tree snapshot,
 * so a refusal must also be shown to have changed nothing.
 */
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/package_builder.h"
#include "support/symbolic_links.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// Binary mode keeps line ends untranslated on Windows, so two results compare byte for byte. A
// file that cannot be opened gives an empty string and no failure, so compare with content known
// not to be empty.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The rows hang together by number: message 1 lies in chat 1 and comes from handle 1, whose id is
// also the chat's identifier.
BackupSpec one_message_backup() {
    BackupSpec plan;
    plan.messages = MessagesDb{
        .handles = {{.rowid = 1, .id = "+15551230001"}},
        .chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}},
        .messages = {{.rowid = 1, .chats = {1}, .text = "Evidence", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1}}};
    return plan;
}

// What is in a folder, to show that a refused or failed write left nothing behind.
std::set<std::string> names_in(const fs::path& folder) {
    // Looks at the top level only. The set makes the result independent of the order in which the
    // directory is listed, which the standard leaves open.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Every way an output can be its source, with --replace or not: refused before anything is
// read, the source byte for byte as it was, nothing left beside it.
TEST(DocumentOutput, NeverWritesOverItsSource) {
    TempDir tmp;
    const fs::path backup = build_backup(one_message_backup(), tmp / "backup");
    const TestPackage package = build_test_package(tmp / "pkg.casebind");
    const fs::path export_xml = tmp / "export.xml";
    {
        std::ofstream out(export_xml, std::ios::binary);
        out << "<smses><sms date=\"1700000000000\" address=\"5551230001\" type=\"1\" body=\"Android evidence\"/></smses>";
    }
    // Some systems or accounts cannot create symbolic links; there the two linked cases are left
    // out and the others still run.
    const bool linked = symbolic_links_possible();
    if (linked) {
        fs::create_symlink(export_xml, tmp / "link.pdf");
        fs::create_symlink(backup, tmp / "backup-link");
    }
    // A hard link is the same file under an unrelated name, so comparing or resolving paths cannot
    // reveal it; only the file's identity can.
    fs::create_hard_link(export_xml, tmp / "hard.pdf");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message is the part of the error that tells the two refusals apart: the output is the
    // source file itself, or lies within a backup folder. An existing file such as Manifest.db and
    // a new name in the backup are both refused.
    std::vector<Case> cases = {
        {{"pdf", export_xml.string(), "--out", export_xml.string()}, " is the source "},
        {{"pdf", export_xml.string(), "--out", (tmp / "." / "export.xml").string(), "--replace"}, " is the source "},
        {{"pdf", export_xml.string(), "--out", (tmp / "hard.pdf").string(), "--replace"}, " is the source "},
        {{"pdf", backup.string(), "--out", (backup / "Manifest.db").string(), "--replace"}, " is inside the backup folder "},
        {{"pdf", backup.string(), "--out", (backup / "new.pdf").string()}, " is inside the backup folder "},
        {{"verification-report", package.path.string(), "--out", package.path.string(), "--replace"}, " is the source "},
    };
    if (linked) {
        // Both paths lead to the source only once the links are followed: link.pdf is export.xml,
        // and the path through backup-link does not begin with the backup's own path.
        cases.push_back({{"pdf", export_xml.string(), "--out", (tmp / "link.pdf").string(), "--replace"}, " is the source "});
        cases.push_back({{"pdf", backup.string(), "--out", (tmp / "backup-link" / "3d" / "new.pdf").string()},
                         " is inside the backup folder "});
    }
    // Taken after the sources and links exist and before the first run, so a difference can only
    // come from the runs.
    const TreeSnapshot backup_before = snapshot_tree(backup);
    const std::string export_before = bytes_of(export_xml);
    const std::string package_before = bytes_of(package.path);
    const std::set<std::string> names_before = names_in(tmp.path());
    for (const Case& c : cases) {
        const DocumentsResult r = run_documents(c.args);
        // In every case args[3] is the path after --out, which names the failing case.
        EXPECT_EQ(r.status, 1) << c.args[3];
        EXPECT_NE(r.err.find("casebind-documents: error: The output "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Reading"), std::string::npos) << "refused before anything is read: " << r.err;
    }
    EXPECT_EQ(snapshot_tree(backup), backup_before);
    EXPECT_EQ(bytes_of(export_xml), export_before);
    EXPECT_EQ(bytes_of(package.path), package_before);
    // Catches a leftover temporary file beside the sources; the snapshot above covers the inside
    // of the backup.
    EXPECT_EQ(names_in(tmp.path()), names_before);
}

// An existing file stays unless --replace is given; with it, the new document takes its place.
TEST(DocumentOutput, ReplacesAnExistingFileOnlyWhenAsked) {
    TempDir tmp;
    const fs::path backup = build_backup(one_message_backup(), tmp / "backup");
    const TestPackage package = build_test_package(tmp / "pkg.casebind");
    const fs::path out = tmp / "out" / "document.pdf";
    // The folder is made first so that the existing file is the one reason to refuse, and it holds
    // nothing else, so names_in can later expect exactly one name.
    fs::create_directories(out.parent_path());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pdf", backup.string(), "--out", out.string()},
             {"verification-report", package.path.string(), "--out", out.string()}}) {
        {
            // Written anew for each command, because the round before has left a finished PDF
            // under this name.
            std::ofstream earlier(out, std::ios::binary | std::ios::trunc);
            earlier << "an earlier document";
        }
        DocumentsResult r = run_documents(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("casebind-documents: error: " + out.string() + " already exists (use --replace to replace it)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(bytes_of(out), "an earlier document");

        std::vector<std::string> replacing = args;
        replacing.push_back("--replace");
        r = run_documents(replacing);
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind from position 0 can match only at the very start, so this tests the prefix: 0 when
        // the file begins with the PDF signature, npos otherwise.
        EXPECT_EQ(bytes_of(out).rfind("%PDF-", 0), 0u) << "the document took the name";
        EXPECT_EQ(names_in(out.parent_path()), std::set<std::string>{"document.pdf"}) << "no unfinished file left";
    }
}

// A folder that cannot take the document fails before the source is read: an encrypted
// backup's pass phrase is never asked for.
TEST(DocumentOutput, UnwritableFolderFailsBeforeReading) {
    TempDir tmp;
    BackupSpec plan = one_message_backup();
    // Encryption makes the order of the checks visible: the run gets --password-stdin with an
    // empty standard input, so reading the source first would end in a different error from the
    // one about the folder.
    plan.encryption = EncryptionSpec{.pass_phrase = "fixture-pass"};
    const fs::path backup = build_backup(plan, tmp / "backup");
    const DocumentsResult r =
        run_documents({"pdf", backup.string(), "--out", (tmp / "missing" / "out.pdf").string(), "--password-stdin"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("casebind-documents: error: Output folder does not exist: " + (tmp / "missing").string()),
              std::string::npos)
        << r.err;
}

}  // namespace
