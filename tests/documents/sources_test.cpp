/*
 * Checks end to end that the documents tool turns each kind of source into a PDF: plain and
 * encrypted backups, a packed selection of chats, and Android exports. Each test builds or finds a
 * source, runs the tool through run_documents, then searches the PDF's text layer for what must
 * and must not be there. The exit status separates two kinds of failure: 1 when the work itself
 * fails, 2 when the command line is refused. Output goes to a folder owned by the test, and the
 * temporary-folder check also redirects the environment, so tests can run side by side.
 */
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "documents/verification.h"
#include "documents_runner.h"
#include "lexora/crypto/encrypted_backup.h"
#include "support/environment.h"
#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer, which must not be deleted here; the variable exists
// only to make the call happen.
[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;
using nlohmann::json;

// Returns the plan rather than a built folder, so a test can still change it, for example by
// adding encryption, before build_backup. Only chat 1 has a person in the address book, and that
// number is stored as 555-123-0001 while the handle is +15551230001, so finding "Ann Lee" means
// the two spellings were matched.
BackupSpec small_backup() {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}},
                {.rowid = 2, .chat_identifier = "+15551230002", .service_name = "SMS", .handles = {2}}};
    // Each text names its chat, so a search can tell which conversation reached the page. Message
    // 2 is outgoing and therefore has no handle_id.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "First chat hello", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "First chat reply", .date = apple_ns(2024, 5, 1, 10), .is_from_me = true},
        {.rowid = 3, .chats = {2}, .text = "Second chat text", .date = apple_ns(2024, 5, 2, 9), .service = "SMS",
         .handle_id = 2},
    };
    BackupSpec plan;
    plan.messages = db;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"555-123-0001"}}}};
    return plan;
}

// Keeps the reader's white space, and pages are joined with nothing between them. A caller looking
// for something that may wrap across lines has to pass both sides through without_space.
std::string all_text(const fs::path& pdf) {
    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    return text;
}

// Looks only at direct entries of the current temporary folder; rfind with position 0 is a prefix
// test. The folder is looked up on each call, so a changed environment takes effect on the next
// count.
std::size_t casebind_temp_folders() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().rfind("casebind_", 0) == 0) ++n;
    }
    return n;
}

TEST(TranscriptSources, EncryptedBackupWithItsPasswordAndAWrongOne) {
    TempDir tmp;
    BackupSpec plan = small_backup();
    plan.encryption = EncryptionSpec{.pass_phrase = "fixture-pass"};
    const fs::path backup = build_backup(plan, tmp / "backup");
    const fs::path pdf = tmp / "out.pdf";

    // The counter is compared as a difference, so openings made earlier in this process do not
    // matter.
    const std::uint64_t openings = lexora::encrypted_backup_opening_count();
    DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--password-stdin"}, "fixture-pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lexora::encrypted_backup_opening_count() - openings, 1u) << "names and messages from one opening";
    const std::string text = all_text(pdf);
    EXPECT_NE(text.find("First chat hello"), std::string::npos);
    EXPECT_NE(text.find("Second chat text"), std::string::npos);
    EXPECT_NE(text.find("Ann Lee"), std::string::npos) << "names come from the encrypted address book";
    EXPECT_NE(text.find("Encrypted iPhone backup folder"), std::string::npos);

    // A wrong password fails as the casebind tool fails, and writes nothing.
    const fs::path wrong = tmp / "wrong.pdf";
    r = run_documents({"pdf", backup.string(), "--out", wrong.string(), "--password-stdin"}, "not it\n");
    // The same wrong password goes through both tools. The errors are compared whole, so they may
    // differ only in the program name at the front, and no extra line may appear on stderr.
    const CliResult tool = run_casebind({"messages", backup.string(), "--chat", "1", "--password-stdin"}, "not it\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tool.status, 1);
    EXPECT_EQ(r.err, "casebind-documents: error: Incorrect password for encrypted backup\n");
    EXPECT_EQ(tool.err, "casebind: error: Incorrect password for encrypted backup\n");
    EXPECT_FALSE(fs::exists(wrong));
}

// The address book's e-mail addresses name their chats and senders in documents too, and an
// address is never taken for the number made of its digits.
TEST(TranscriptSources, EmailAddressesAreNamedFromTheAddressBook) {
    TempDir tmp;
    const fs::path backup = build_backup(email_contacts_backup(), tmp / "backup");
    const fs::path pdf = tmp / "out.pdf";

    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", "classic"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = all_text(pdf);
    EXPECT_NE(text.find("Carol Nguyen"), std::string::npos) << text;
    // Every "2015" is inside the address: no title or subtitle shows the address's digits alone.
    auto count = [&text](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // Without this check the next one could pass as 0 equals 0. If the address is printed three
    // times, both counts are 3; a title showing a bare 2015 would make the first count 4 and fail.
    EXPECT_GT(count("xxxxxx2015@icloud.com"), 0u) << text;
    EXPECT_EQ(count("2015"), count("xxxxxx2015@icloud.com")) << text;
}

TEST(TranscriptSources, PackageIsUnpackedIntoATemporaryFolderThatGoesAway) {
    TempDir tmp;
    const fs::path backup = build_backup(small_backup(), tmp / "backup");
    fs::create_directories(tmp / "out");
    const CliResult made = run_casebind({"package", backup.string(), "--chat", "2", "--client", "Doe", "--out", (tmp / "out").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The tool prints the package's path followed by a newline, and the last character is cut off
    // to get a usable path. Standard output must therefore hold nothing else.
    const fs::path package = made.out.substr(0, made.out.size() - 1);

    // A temporary folder of this test's own, so that other tests running beside it do not count.
    fs::create_directories(tmp / "private-tmp");
    const casebind::test::ScopedEnvironment private_tmp(casebind::test::temp_folder_variables(),
                                                        lexora::os::path_to_utf8(tmp / "private-tmp"));
    const std::size_t folders_before = casebind_temp_folders();
    EXPECT_EQ(folders_before, 0u);
    const fs::path pdf = tmp / "package.pdf";
    const DocumentsResult r = run_documents({"pdf", package.string(), "--out", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = all_text(pdf);
    EXPECT_NE(text.find("Second chat text"), std::string::npos);
    // Only chat 2 was packed, so text from chat 1 would mean the selection was lost.
    EXPECT_EQ(text.find("First chat hello"), std::string::npos) << "only the package's chosen chats";
    EXPECT_NE(text.find(".casebind package"), std::string::npos);
    EXPECT_NE(without_space(text).find(casebind::documents::compute_file_hash(package)), std::string::npos)
        << "the cover gives the package's SHA-256";
    // Compared after a successful run here and again after a failed one below, since the unpacked
    // folder has to go away on both paths.
    EXPECT_EQ(casebind_temp_folders(), folders_before);

    // A chat the package does not hold is a failure, not an empty document.
    const DocumentsResult missing = run_documents({"pdf", package.string(), "--out", (tmp / "x.pdf").string(), "--chat", "1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No conversation with chat ID 1"), std::string::npos) << missing.err;
    EXPECT_EQ(casebind_temp_folders(), folders_before);
}

TEST(TranscriptSources, AndroidExportWithItsContactNames) {
    SKIP_WITHOUT_SHARED_FIXTURE(xml, "android/sms_small.xml");
    TempDir tmp;
    const fs::path pdf = tmp / "android.pdf";
    DocumentsResult r = run_documents({"pdf", xml.string(), "--out", pdf.string(), "--style", "ios"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = without_space(all_text(pdf));
    for (int i = 1; i <= 5; ++i) EXPECT_NE(text.find("Bodytext" + std::to_string(i)), std::string::npos) << i;
    EXPECT_NE(text.find("ContactA"), std::string::npos) << "titles from the export's contact names";
    EXPECT_NE(text.find("AndroidSMSBackup&Restoreexport"), std::string::npos);

    // One conversation by its key; --chat belongs to backups.
    r = run_documents({"pdf", xml.string(), "--out", pdf.string(), "--conversation", "5550000003", "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    text = without_space(all_text(pdf));
    EXPECT_NE(text.find("Bodytext4"), std::string::npos);
    // The earlier run wrote Bodytext1 to this same path, so its absence shows both that the filter
    // worked and that the old file was really replaced.
    EXPECT_EQ(text.find("Bodytext1"), std::string::npos);
    // The output file already exists and --replace is not given, yet the expected complaint is
    // about --chat: the refused option is reported first, with the usage status 2.
    r = run_documents({"pdf", xml.string(), "--out", pdf.string(), "--chat", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("casebind-documents pdf: error: option '--chat'"), std::string::npos) << r.err;
}

// Every attachment of an export is on the page under its own name and hashed, videos too; what
// could not be decoded says so, and is never said to be missing from the source.
TEST(TranscriptSources, AndroidAttachmentsNamedHashedOrUndecodable) {
    SKIP_WITHOUT_SHARED_FIXTURE(media, "android/sample_mms.xml");
    SKIP_WITHOUT_SHARED_FIXTURE(corrupt, "android/corrupt_attachments.xml");
    TempDir tmp;
    ASSERT_EQ(run_documents({"pdf", media.string(), "--out", (tmp / "media.pdf").string()}).status, 0);
    // Names and 64-digit hashes can be broken across lines, so white space is removed here and
    // from each expected line. For the picture, the hash belongs to the original bytes although
    // the page holds a reduced copy.
    const std::string text = without_space(all_text(tmp / "media.pdf"));
    for (const std::string line : {
             "Picture: image.png - image/png - 70 bytes - reduced copy; SHA-256 of the original "
             "6b7fa434f92a8b80aab02d9bf1a12e49ffcae424e4013a1c4f68b67e3d2bbcd0",
             "Video: video.mp4 - video/mp4 - 42 bytes - SHA-256 ec42d5f9eb16842754f87d5631e2344e68cee031606433c9aeee7704aa1db9f8",
             "Attachment: document.pdf - application/pdf"}) {
        EXPECT_NE(text.find(without_space(line)), std::string::npos) << line << "\n" << text;
    }

    ASSERT_EQ(run_documents({"pdf", corrupt.string(), "--out", (tmp / "corrupt.pdf").string()}).status, 0);
    const std::string broken = without_space(all_text(tmp / "corrupt.pdf"));
    // The parenthesis is left open on purpose: only the start of the decoder's reason is matched,
    // and whatever detail follows is free to vary.
    const std::string why = "could not be decoded (Invalid base64-encoded string";
    EXPECT_NE(broken.find(without_space("Picture: corrupt_image.png - image/png - " + why)), std::string::npos) << broken;
    EXPECT_NE(broken.find(without_space("Attachment: corrupt.file - application/x-corrupt - " + why)), std::string::npos)
        << broken;
    // Written without spaces because broken has had its white space removed; the normal spelling
    // could never match and the check would prove nothing.
    EXPECT_EQ(broken.find("notinthesource"), std::string::npos) << broken;
}

TEST(TranscriptSources, WrongUsage) {
    TempDir tmp;
    const fs::path backup = build_backup(small_backup(), tmp / "backup");
    // The message is a fragment searched for in stderr, not the whole text.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The backup is real, so the argument under test is the only thing to object to. In the
    // --bates cases the part before the colon is the prefix: ":5" leaves it empty, and "ACME
    // CORP:5" puts a space in it.
    const std::vector<Case> cases = {
        {{"pdf", backup.string()}, "option '--out' is required"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--style", "fancy"}, "option '--style' must be ios or classic"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--bates", ":5"}, "option '--bates' needs PREFIX"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--bates", "ACME CORP:5"}, "the prefix may not hold spaces"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--timezone", "Mars/Olympus"}, "option '--timezone' needs an IANA"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--from", "May 1"}, "option '--from' needs a date"},
        {{"pdf", backup.string(), "--out", "x.pdf", "--chat", "abc"}, "option '--chat' needs a chat ID"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        const DocumentsResult r = run_documents(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_documents({"pdf", "--help"}).status, 0);
    // These arguments are well formed, so the run gets as far as looking for the source and ends
    // with status 1 instead of 2.
    const DocumentsResult missing = run_documents({"pdf", (tmp / "nothing").string(), "--out", (tmp / "x.pdf").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("casebind-documents: error: Source not found"), std::string::npos) << missing.err;
}

}  // namespace
