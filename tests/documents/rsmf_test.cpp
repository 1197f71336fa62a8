// RSMF files for review platforms: every kind of source gives files our validator accepts, long
// conversations split into parts that stand alone, each thing that happened to a message lands
// on its field, attachments go in hashed and streamed, and nothing is ever written over.

#include <QByteArray>
#include <QProcess>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "documents_runner.h"
#include "heic_picture.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/message_history.h"
#include "support/resource_bound.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;
using nlohmann::json;

// The path as the messages database writes it, with a leading "~/". In the backup the same file
// lies in MediaDomain under the path without "~/", which is the form stored_path takes further
// down.
const std::string kDir = "~/Library/SMS/Attachments/ab/01/X/";

// Blank lines give no path, so the size of the result is the number of files the program printed,
// and tests compare it with the number they expect.
std::vector<fs::path> lines_of(const std::string& text) {
    std::vector<fs::path> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(lexora::os::utf8_to_path(line));  // a name may be Bob_Martínez_...
    return lines;
}

// The files an rsmf run wrote, as it printed them; fails the test when the run failed.
std::vector<fs::path> rsmf(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::vector<std::string> all{"rsmf"};
    all.insert(all.end(), args.begin(), args.end());
    const DocumentsResult r = run_documents(all, stdin_text);
    // ASSERT_EQ works only in a function returning void, so a failed run is recorded here and the
    // caller goes on with whatever paths were printed. Tests that index the result assert its size
    // first when a missing file would crash them.
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
}

// Our validator's verdict on the files: its problems are the failure message.
void expect_valid(const std::vector<fs::path>& files) {
    const fs::path schema = CASEBIND_SHARED_FIXTURE("rsmf/rsmf_schema_2_0_0.json");
    if (schema.empty()) return;  // the schema lies beside the repository; the other checks still run
    // The validator is the build machine's Python, which a Windows build under Wine cannot start.
    if (on_windows) return;
    // An empty list is a failure, or a run that wrote nothing would pass with nothing checked. An
    // ASSERT in a helper leaves only the helper: the calling test carries on after it.
    ASSERT_FALSE(files.empty());
    QStringList args{CASEBIND_RSMF_VALIDATOR, "--schema", q(schema)};
    for (const fs::path& f : files) args << q(f);
    QProcess process;
    process.start(CASEBIND_PYTHON3, args);
    // The limit is in milliseconds, so five minutes. Qt returns false here when the process could
    // not be started as well, so a missing interpreter fails the test at this line.
    ASSERT_TRUE(process.waitForFinished(300000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString()
                                     << process.readAllStandardError().toStdString();
}

// One .rsmf file taken apart: the e-mail header, the manifest inside rsmf.zip, and the other
// entries of that ZIP. Tests look into the manifest through event_with_id and custom.
struct RsmfFile {
    std::map<std::string, std::string> headers;  // unfolded
    json manifest;
    // Keyed by name in the ZIP. When read_rsmf is told not to load members, each name is still
    // here with an empty value, so size() holds either way.
    std::map<std::string, std::string> members;  // rsmf.zip's files but the manifest
};

// The headers, the manifest and the attachments of an .rsmf file, read without the validator.
RsmfFile read_rsmf(const fs::path& path, const fs::path& scratch, bool with_members = true) {
    const std::string raw = read_file(path);
    RsmfFile file;
    // The header ends at the first empty line. The two extra characters taken below keep the last
    // field's own line break and leave out the empty line.
    const std::size_t head_end = raw.find("\r\n\r\n");
    std::string name;
    std::istringstream head(raw.substr(0, head_end + 2));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line starting with a space continues the field before it. The space is kept because
        // folding breaks a line in front of a space that belongs to the text: "a" then " b" gives
        // "a b" again. Encoded-words are not decoded, so a value outside ASCII stays in its
        // encoded form.
        if (!line.empty() && line.front() == ' ') {
            file.headers[name] += line;
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            name = line.substr(0, colon);
            // Skips the colon and one space, so "X-RSMF-EventCount: 10000" gives "10000". A field
            // must have something after its colon: substr throws on a line that ends there. A
            // field that occurs twice keeps its last value.
            file.headers[name] = line.substr(colon + 2);
        }
    }
    // The ZIP is found by its file name in the part's own headers; its base64 text starts after
    // the empty line that ends them and runs to the next boundary line. Standard base64 has no
    // "-", so the first line starting with "--" cannot be data.
    const std::size_t part = raw.find("filename=\"rsmf.zip\"");
    const std::size_t start = raw.find("\r\n\r\n", part) + 4;
    const std::size_t end = raw.find("\r\n--", start);
    // fromBase64 skips characters outside the alphabet by default, so the line breaks inside the
    // encoded text need not be removed first.
    const QByteArray zip = QByteArray::fromBase64(QByteArray::fromStdString(raw.substr(start, end - start)));
    // Named after the .rsmf file, so reading two files of the same name with one scratch folder
    // writes over the earlier ZIP. That does no harm, as everything needed from it has been copied
    // into the RsmfFile by then.
    const fs::path zip_path = scratch / (path.filename().string() + ".zip");
    // The stream is a temporary: it is closed at the end of this statement, which puts all bytes
    // on disk before ZipReader opens the file.
    std::ofstream(zip_path, std::ios::binary).write(zip.constData(), zip.size());
    lexora::zip::ZipReader reader(zip_path);
    for (const auto& member : reader.members()) {
        if (member.name == "rsmf_manifest.json") {
            file.manifest = json::parse(reader.read_all(member.name));
        } else {
            file.members[member.name] = with_members ? reader.read_all(member.name) : "";
        }
    }
    return file;
}

// The pointer goes into the manifest it was given, so it holds only while that json lives: keep
// the RsmfFile in a variable rather than passing a temporary. Null means no event has this id,
// which some tests expect.
const json* event_with_id(const json& manifest, const std::string& id) {
    for (const json& e : manifest["events"])
        if (e["id"] == id) return &e;
    return nullptr;
}

// The value of the first custom field with this name, or an empty string when there is none, so
// comparing with "" is how tests say that a field is absent. Values must be JSON strings, numbers
// too: the row id is compared as "9", and a JSON number would throw in the conversion.
std::string custom(const json& event, const std::string& name) {
    for (const json& c : event.value("custom", json::array()))
        if (c["name"] == name) return c["value"];
    return {};
}

// Ann's chat (chat 1, her handle 1) holding `messages` and `attachments`, with `files` stored.
fs::path ann_chat(const fs::path& folder, std::vector<MessageRow> messages, std::vector<AttachmentRow> attachments = {},
                  std::vector<StoredFile> files = {}) {
    BackupSpec plan;
    // The rows are tied together by row id: a message belongs to this chat through .chats = {1}
    // and comes from Ann through .handle_id = 1. An attachment names its message in the same way.
    plan.messages = MessagesDb{.handles = {{.rowid = 1, .id = "+15551230001"}},
                               .chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}},
                               .messages = std::move(messages),
                               .attachments = std::move(attachments)};
    plan.files = std::move(files);
    return build_backup(plan, folder);
}

// Makes the sample backup by running its own program. With a pass phrase the backup is encrypted,
// and the program reads the phrase from a file rather than from its arguments.
fs::path sample_backup(const fs::path& folder, const std::optional<std::string>& pass_phrase = std::nullopt) {
    QStringList args;
    if (pass_phrase) {
        // The file lies beside the backup folder, not in it, so it never becomes part of the
        // backup. The temporary stream is closed here, before the program that reads it starts.
        std::ofstream(folder.string() + ".pass") << *pass_phrase << "\n";
        args << "--encrypt" << q(folder.string() + ".pass");
    }
    args << q(folder);
    QProcess process;
    process.start(CASEBIND_SAMPLE_BACKUP_PROGRAM, args);
    EXPECT_TRUE(process.waitForFinished(300000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return folder;
}

// Counts every ZIP entry except the manifest. A JPEG rendering counts beside its original, so one
// HEIC picture may add two.
std::size_t attachments_in(const std::vector<fs::path>& files, const fs::path& scratch) {
    std::size_t n = 0;
    for (const fs::path& f : files) n += read_rsmf(f, scratch).members.size();
    return n;
}

TEST(Rsmf, SampleBackupAndAPackageOfItGiveValidFiles) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup");
    fs::create_directories(tmp / "from-backup");
    // Run directly rather than through rsmf(), because the summary line on the error stream is
    // checked too.
    const DocumentsResult run = run_documents({"rsmf", backup.string(), "--out", (tmp / "from-backup").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<fs::path> files = lines_of(run.out);
    EXPECT_EQ(files.size(), 5u) << "one file per conversation";
    EXPECT_TRUE(run.err.ends_with("Wrote 5 RSMF files (5 conversations)\n")) << run.err;
    expect_valid(files);
    EXPECT_GT(attachments_in(files, tmp.path()), 0u) << "the sample's photos and documents are in the files";
    const RsmfFile first = read_rsmf(files.front(), tmp.path());
    EXPECT_EQ(first.headers.at("X-RSMF-Application"), "iMessage/SMS");
    // The name used when no --owner is given; the package run below passes "Dana" and must show
    // that instead.
    EXPECT_EQ(first.headers.at("X-RSMF-Custodian"), "Me");

    const CliResult made = run_casebind({"package", backup.string(), "--all", "--client", "Doe", "--out", tmp.path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The command prints the package's path and a line break; the last character is dropped to
    // leave the path.
    const fs::path package = made.out.substr(0, made.out.size() - 1);
    // A folder of its own, since files of the same names from the first run would make this one
    // refuse to write.
    fs::create_directories(tmp / "from-package");
    const std::vector<fs::path> packaged = rsmf({package.string(), "--out", (tmp / "from-package").string(), "--owner", "Dana"});
    EXPECT_EQ(packaged.size(), files.size());
    expect_valid(packaged);
    // Going through a package must lose no attachment: both ways out of the same backup have to
    // end with equal counts.
    EXPECT_EQ(attachments_in(packaged, tmp.path()), attachments_in(files, tmp.path()));
    EXPECT_EQ(read_rsmf(packaged.front(), tmp.path()).headers.at("X-RSMF-Custodian"), "Dana");
}

TEST(Rsmf, EncryptedBackupWithItsPasswordAndAWrongOne) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup", "rsmf pass");
    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string(), "--password-stdin"}, "rsmf pass\n");
    EXPECT_EQ(files.size(), 5u);
    expect_valid(files);
    EXPECT_GT(attachments_in(files, tmp.path()), 0u) << "attachments are decrypted as they go into the ZIP";

    fs::create_directories(tmp / "wrong");
    const DocumentsResult r = run_documents({"rsmf", backup.string(), "--out", (tmp / "wrong").string(), "--password-stdin"}, "no\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "casebind-documents: error: Incorrect password for encrypted backup\n");
    // A wrong password must leave nothing behind, not even an empty or partly written file.
    EXPECT_TRUE(fs::is_empty(tmp / "wrong"));
}

TEST(Rsmf, AndroidExportGivesValidFiles) {
    // The macro also declares xml, the path of the fixture used below, and skips the test when the
    // fixture is not there.
    SKIP_WITHOUT_SHARED_FIXTURE(xml, "android/sample_mms.xml");
    TempDir tmp;
    const std::vector<fs::path> files = rsmf({xml.string(), "--out", tmp.path().string()});
    ASSERT_FALSE(files.empty());
    expect_valid(files);
    EXPECT_GT(attachments_in(files, tmp.path()), 0u) << "the export's pictures, videos and documents";
    EXPECT_EQ(read_rsmf(files.front(), tmp.path()).headers.at("X-RSMF-Application"), "Android SMS/MMS");
}

// An Android export's HEIC picture goes into rsmf.zip whole with its JPEG rendering beside it, as
// a backup's does, though Qt's own readers know no HEIC.
TEST(Rsmf, AndroidHeicPictureIsKeptAndRendered) {
    // Stays empty when the build has no libheif, and may come back empty from heic_picture when no
    // encoder is found; the check below treats both alike.
    std::string heic;
#ifdef CASEBIND_HAVE_LIBHEIF
    heic = heic_picture(64, 48);
#endif
    if (heic.empty()) GTEST_SKIP() << "no HEIC picture can be made here (libheif or its HEVC encoder is missing)";
    TempDir tmp;
    const fs::path xml = tmp / "export.xml";
    // The picture is embedded in the XML as base64, and the expression ends by closing the file,
    // so the run below reads it complete.
    std::ofstream(xml, std::ios::binary)
        << "<smses><mms date=\"1700000000000\" msg_box=\"1\" address=\"+15551230001\"><parts>"
           "<part seq=\"0\" ct=\"image/heic\" name=\"IMG_0001.HEIC\" data=\""
        << QByteArray::fromStdString(heic).toBase64().toStdString()
        << "\"/></parts><addrs><addr address=\"+15551230001\" type=\"137\"/></addrs></mms></smses>";
    const std::vector<fs::path> files = rsmf({xml.string(), "--out", tmp.path().string()});
    ASSERT_EQ(files.size(), 1u);
    expect_valid(files);
    const RsmfFile file = read_rsmf(files.front(), tmp.path());
    ASSERT_EQ(file.members.count("IMG_0001.HEIC"), 1u) << file.manifest.dump();
    // Compared byte for byte: the original must not be re-encoded on its way into the ZIP.
    EXPECT_EQ(file.members.at("IMG_0001.HEIC"), heic);
    EXPECT_EQ(file.members.at("IMG_0001.jpg").substr(0, 3), "\xFF\xD8\xFF") << "a JPEG rendering";
    EXPECT_EQ(custom(file.manifest["events"][0], "missing_attachment"), "");
}

// 25,000 messages: two full parts and a third, each valid alone; a reply whose message is in an
// earlier part keeps that message's GUID without naming an event its file lacks.
TEST(Rsmf, LongConversationSplitIntoPartsValidAlone) {
    TempDir tmp;
    std::vector<MessageRow> messages;
    for (int n = 1; n <= 25000; ++n) {
        // Message n is dated n minutes after the start of 2024 (60'000'000'000 nanoseconds each),
        // so date order, row order and GUID order agree and the part a message falls into is
        // known. Every third one is the owner's and has no handle, so both people speak in every
        // part.
        MessageRow row{.rowid = n, .chats = {1}, .text = "Message " + std::to_string(n),
                       .date = apple_ns(2024, 1, 1) + std::int64_t{n} * 60'000'000'000, .is_from_me = n % 3 == 0,
                       .handle_id = n % 3 == 0 ? 0 : 1, .guid = "G" + std::to_string(n)};
        // With 10,000 events to a part, G1 to G10000 fill the first and G10001 opens the second,
        // so this reply and the message it answers lie in different files.
        if (n == 10001) row.thread_originator_guid = "G1";
        messages.push_back(std::move(row));
    }
    const fs::path backup = ann_chat(tmp / "backup", std::move(messages));
    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string()});
    ASSERT_EQ(files.size(), 3u);
    expect_valid(files);
    // 25,000 splits into 10,000, 10,000 and the remaining 5,000. These are strings because they
    // are compared with header text.
    const std::vector<std::string> counts{"10000", "10000", "5000"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(files[i].filename().string().ends_with("_part00" + std::to_string(i + 1) + ".rsmf")) << files[i];
        const RsmfFile part = read_rsmf(files[i], tmp.path());
        EXPECT_EQ(part.headers.at("X-RSMF-EventCount"), counts[i]);
        EXPECT_EQ(part.manifest["conversations"].size(), 1u);
        EXPECT_EQ(part.manifest["participants"].size(), 2u) << "the owner and Ann in every part";
    }
    const RsmfFile second = read_rsmf(files[1], tmp.path());
    const json* reply = event_with_id(second.manifest, "G10001");
    ASSERT_NE(reply, nullptr);
    // A parent has to name an event in the same file, and G1 is not in this one, so the link is
    // kept in a custom field instead.
    EXPECT_FALSE(reply->contains("parent"));
    EXPECT_EQ(custom(*reply, "reply_to_guid"), "G1");
}

// The group chat in which everything happens to messages, with reactions to Ann's reply and a
// HEIC picture: each mapped onto its own field.
TEST(Rsmf, EachThingThatHappenedLandsOnItsField) {
    TempDir tmp;
    BackupSpec plan = message_history_backup();
    // A reference into the plan: the rows added below become part of it, so they must all be in
    // place before build_backup. Their row ids start at 20 to stay clear of the history's own,
    // such as 9 for G9.
    MessagesDb& db = *plan.messages;
    auto at = [](int minute) { return apple_ns(2023, 5, 1, 12, minute); };
    // A reaction is a message row of its own that points at its target: "p:0/G8" is a prefix
    // followed by the GUID of the message reacted to. R1 and R2 share type 2000 and must merge
    // into one heart with count 2; R3, type 2001, must become the owner's single like.
    db.messages.push_back({.rowid = 20, .chats = {1}, .text = "Loved “Sounds good”", .date = at(1), .handle_id = 2,
                           .associated_message_type = 2000, .associated_message_guid = "p:0/G8", .guid = "R1"});
    db.messages.push_back({.rowid = 21, .chats = {1}, .text = "Loved “Sounds good”", .date = at(2), .handle_id = 3,
                           .associated_message_type = 2000, .associated_message_guid = "p:0/G8", .guid = "R2"});
    db.messages.push_back({.rowid = 22, .chats = {1}, .text = "Liked “Sounds good”", .date = at(3), .is_from_me = true,
                           .associated_message_type = 2001, .associated_message_guid = "p:0/G8", .guid = "R3"});
    std::string heic;
#ifdef CASEBIND_HAVE_LIBHEIF
    heic = heic_picture(64, 48);
#endif
    const bool with_heic = !heic.empty();
    if (with_heic) {
        db.messages.push_back({.rowid = 23, .chats = {1}, .date = at(5), .handle_id = 2, .guid = "P1"});
        db.attachments = {{.rowid = 1, .messages = {23}, .filename = kDir + "IMG_0001.HEIC", .mime_type = "image/heic",
                           .transfer_name = "IMG_0001.HEIC"}};
        plan.files = {attachment_file(kDir + "IMG_0001.HEIC", heic)};
    }
    const fs::path backup = build_backup(plan, tmp / "backup");
    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string()});
    ASSERT_EQ(files.size(), 1u);
    expect_valid(files);
    const RsmfFile file = read_rsmf(files.front(), tmp.path());
    const json& m = file.manifest;

    // Reactions are grouped by value, with the people who gave them listed in order; the owner
    // appears as "owner". JSON arrays compare in order, so the heart must also come before the
    // like.
    const json heart = {{"value", "\xE2\x9D\xA4\xEF\xB8\x8F"}, {"count", 2}, {"participants", {"5551230002", "5551230003"}}};
    const json like = {{"value", "\xF0\x9F\x91\x8D"}, {"count", 1}, {"participants", {"owner"}}};
    // One row for each expectation: the event is found by its GUID, then pointer walks down from
    // it. "/edits/1/new" is the field new of the second entry in edits. A further mapping needs
    // only another row.
    struct Case {
        const char* what;
        std::string event;
        std::string pointer;  // into the event
        json expected;
    };
    const std::vector<Case> cases = {
        {"reactions go onto the message they react to", "G8", "/reactions", json::array({heart, like})},
        {"a reply names its message", "G8", "/parent", "G1"},
        {"an edit's earlier version", "G1", "/edits/0/previous", "First plan"},
        {"an edit's next version", "G1", "/edits/0/new", "Second plan"},
        {"the last edit ends at the text shown", "G1", "/edits/1/new", "Final plan"},
        {"the editor", "G1", "/edits/1/participant", "5551230001"},
        {"a wholly unsent message is deleted", "G2", "/deleted", true},
        {"a wholly unsent message has no text", "G2", "/body", ""},
        {"a message in Recently Deleted is deleted", "G10", "/deleted", true},
        {"a rename is a disclaimer", "G4", "/type", "disclaimer"},
        {"a member added joins", "G5", "/type", "join"},
        {"the member added", "G5", "/participant", "5551230003"},
        {"a member removed leaves", "G6", "/type", "leave"},
        {"the member removed", "G6", "/participant", "5551230002"},
        {"a member leaving leaves", "G7", "/type", "leave"},
        {"the member leaving", "G7", "/participant", "5551230003"},
        {"a sent message goes out", "G2", "/direction", "outgoing"},
        {"a received one comes in", "G9", "/direction", "incoming"},
    };
    for (const Case& c : cases) {
        const json* event = event_with_id(m, c.event);
        ASSERT_NE(event, nullptr) << c.what;
        // Checked first because at() throws on a path that is not there, which would end the test
        // without saying which case failed.
        ASSERT_TRUE(event->contains(json::json_pointer(c.pointer))) << c.what << ": " << event->dump();
        EXPECT_EQ(event->at(json::json_pointer(c.pointer)), c.expected) << c.what;
    }
    for (const char* reaction : {"R1", "R2", "R3"}) EXPECT_EQ(event_with_id(m, reaction), nullptr) << "no event of its own";
    EXPECT_FALSE(event_with_id(m, "G3")->contains("deleted")) << "one part unsent leaves the message";
    EXPECT_EQ(custom(*event_with_id(m, "G3"), "unsent_parts"), "1");
    EXPECT_NE(custom(*event_with_id(m, "G2"), "unsent_at"), "");
    // The time of the last edit stands in two places, and they must agree.
    EXPECT_EQ(event_with_id(m, "G1")->at("edits").at(1).at("timestamp"), custom(*event_with_id(m, "G1"), "edited_at"));
    EXPECT_NE(event_with_id(m, "G4")->at("body").get<std::string>().find("Weekend trip"), std::string::npos);
    const json& rcs = *event_with_id(m, "G9");
    EXPECT_EQ(custom(rcs, "guid"), "G9");
    EXPECT_EQ(custom(rcs, "service"), "RCS");
    EXPECT_EQ(custom(rcs, "row_id"), "9");

    // Reached only after every check that needs no picture has run. GoogleTest still reports the
    // test as failed, not skipped, if one of those checks failed.
    if (!with_heic) GTEST_SKIP() << "libheif has no HEVC encoder here: the HEIC picture was left out";
    const json& picture = *event_with_id(m, "P1");
    ASSERT_EQ(picture["attachments"].size(), 2u) << picture.dump();
    // The original comes first, with its size in bytes, and the rendering after it.
    EXPECT_EQ(picture["attachments"][0], json({{"id", "IMG_0001.HEIC"}, {"display", "IMG_0001.HEIC"}, {"size", heic.size()}}));
    EXPECT_EQ(picture["attachments"][1]["id"], "IMG_0001.jpg");
    EXPECT_EQ(file.members.at("IMG_0001.HEIC"), heic);
    EXPECT_EQ(file.members.at("IMG_0001.jpg").substr(0, 3), "\xFF\xD8\xFF") << "a JPEG rendering";
    // The digest is worked out here from the picture's own bytes, so the one in the file must be
    // that of the original and not of the JPEG.
    lexora::Sha256 sha;
    sha.update(heic.data(), heic.size());
    EXPECT_EQ(custom(picture, "SHA-256 of IMG_0001.HEIC"), sha.hex_digest());
}

TEST(Rsmf, NeverOverwritesAndNeverWritesIntoTheSource) {
    TempDir tmp;
    const fs::path backup =
        ann_chat(tmp / "backup", {{.rowid = 1, .chats = {1}, .text = "Hello", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1}});
    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string()});
    ASSERT_EQ(files.size(), 1u);
    // Swaps the written file for a known marker: a refused run must leave "earlier" in place, and
    // a run with --replace must get rid of it.
    std::ofstream(files.front(), std::ios::binary) << "earlier";

    DocumentsResult r = run_documents({"rsmf", backup.string(), "--out", (tmp / "out").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists (use --replace to replace it)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(files.front()), "earlier");
    // Comparing the returned paths also shows that the same input gets the same file names again.
    EXPECT_EQ(rsmf({backup.string(), "--out", (tmp / "out").string(), "--replace"}), files);
    EXPECT_NE(read_file(files.front()), "earlier");

    // Counts files and folders at every depth; a default-made iterator is the end. The count is
    // taken again after the refused run, so one file added anywhere in the backup would show.
    const std::size_t in_backup = std::distance(fs::recursive_directory_iterator(backup), {});
    r = run_documents({"rsmf", backup.string(), "--out", backup.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(backup), {}), static_cast<std::ptrdiff_t>(in_backup));

    r = run_documents({"rsmf", backup.string(), "--out", (tmp / "out").string(), "--split-events", "0"});
    // Status 2 is for an option value that cannot be used, apart from the 1 of a run that started
    // and failed.
    EXPECT_EQ(r.status, 2);
}

// Two group conversations whose titles and keys agree as far as a file name takes them (seven
// members, six alike): each keeps a file of its own, named alike in every run, with --replace too.
TEST(Rsmf, ConversationsAlikeInTheirFileNamesKeepFilesOfTheirOwn) {
    TempDir tmp;
    const fs::path xml = tmp / "export.xml";
    {
        // The inner block closes the stream, so the whole export is on disk before the first run.
        std::ofstream out(xml, std::ios::binary);
        out << "<smses>";
        for (const char* last : {"+15551230098", "+15551230099"}) {
            out << "<mms date=\"1700000000000\" msg_box=\"1\" address=\"+15551230001\"><parts>"
                   "<part seq=\"0\" ct=\"text/plain\" text=\"Hello from " << last << "\"/></parts><addrs>";
            // The loop gives the six members both groups share, +15551230001 to +15551230006; the
            // seventh, ending in 0098 or 0099, is all that tells the groups apart.
            for (int n = 1; n <= 6; ++n) out << "<addr address=\"+1555123000" << n << "\" type=\"" << (n == 1 ? 137 : 151) << "\"/>";
            out << "<addr address=\"" << last << "\" type=\"151\"/></addrs></mms>";
        }
        out << "</smses>";
    }
    std::vector<fs::path> first;
    // The order matters: the round without --replace fills first, and the round with it compares
    // its names against that.
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "with --replace" : "without --replace");
        const fs::path out = tmp / (replace ? "replaced" : "kept");
        fs::create_directories(out);
        std::vector<std::string> args{xml.string(), "--out", out.string()};
        if (replace) args.push_back("--replace");
        const std::vector<fs::path> files = rsmf(args);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_NE(files[0], files[1]);
        // With --replace the second conversation could write over the first and both would still
        // be printed, so the folder itself is counted.
        EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "neither file took the other's place";
        expect_valid(files);
        std::set<std::string> conversations;
        for (const fs::path& f : files) conversations.insert(read_rsmf(f, tmp.path()).manifest["conversations"][0]["id"]);
        EXPECT_EQ(conversations.size(), 2u);
        if (replace) {
            EXPECT_EQ(rsmf(args), files) << "the same names again";
            // Only the file names are compared, as each round writes into a folder of its own.
            for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].filename(), first[i].filename());
        }
        first = files;
    }
}

// An account that mail cannot carry as written (a handle with a line break, as a crafted database
// may hold) stands in the address fields as a reserved ".invalid" address, never as fields of its
// own; a plain address stays as it is.
TEST(Rsmf, AnAccountWithALineBreakStaysInsideItsMailbox) {
    TempDir tmp;
    BackupSpec plan;
    // Only the second handle holds the line break; its chat identifier is plain, so the account
    // that reaches the address fields is what is tested.
    plan.messages = MessagesDb{
        .handles = {{.rowid = 1, .id = "ann@example.com"}, {.rowid = 2, .id = "bob@example.com\r\nBcc: eve@example.com"}},
        .chats = {{.rowid = 1, .chat_identifier = "ann@example.com", .handles = {1}},
                  {.rowid = 2, .chat_identifier = "bob@example.com", .handles = {2}}},
        .messages = {{.rowid = 1, .chats = {1}, .text = "Hi", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1},
                     {.rowid = 2, .chats = {2}, .text = "Hi", .date = apple_ns(2024, 5, 1, 9), .handle_id = 2}}};
    const fs::path backup = build_backup(plan, tmp / "backup");
    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string()});
    ASSERT_EQ(files.size(), 2u);
    expect_valid(files);
    std::vector<std::string> to;
    for (const fs::path& f : files) {
        const std::string raw = read_file(f);
        // The header is searched as it stands in the file, before any parsing. A lone line feed is
        // looked for as well, since some readers take that as the end of a line too.
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        EXPECT_EQ(head.find("\r\nBcc"), std::string::npos) << head;
        EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
        to.push_back(read_rsmf(f, tmp.path()).headers.at("To"));
    }
    // Sorted so that the checks do not depend on the order in which the files were printed; Ann's
    // mailbox then comes before Bob's.
    std::sort(to.begin(), to.end());
    EXPECT_NE(to[0].find("<ann@example.com>"), std::string::npos) << to[0];
    EXPECT_NE(to[1].find("@sms.invalid>"), std::string::npos) << to[1];
}

// Attachments go from the backup into the ZIP and from the ZIP into the e-mail a piece at a time:
// two 48 MB files cost far less than one of them in memory.
// An attachment the encrypted backup holds but that cannot be decrypted is named as unreadable,
// with the reason, in the event's custom fields (and the body), not as missing from the source;
// the file stays valid and keeps the attachment that could be read.
TEST(Rsmf, AStoredFileThatCannotBeDecryptedIsSaidSo) {
    TempDir tmp;
    BackupSpec plan;
    plan.messages = MessagesDb{.handles = {{.rowid = 1, .id = "+15551230001"}},
                               .chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}},
                               .messages = {{.rowid = 1, .chats = {1}, .text = "Two files", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1}},
                               .attachments = {{.rowid = 1, .messages = {1}, .filename = kDir + "a.pdf", .mime_type = "application/pdf",
                                                .transfer_name = "a.pdf"},
                                               {.rowid = 2, .messages = {1}, .filename = kDir + "b.pdf", .mime_type = "application/pdf",
                                                .transfer_name = "b.pdf"}}};
    plan.files = {attachment_file(kDir + "a.pdf", "%PDF-1.4 first"), attachment_file(kDir + "b.pdf", "%PDF-1.4 second")};
    plan.encryption = EncryptionSpec{.pass_phrase = "rsmf pass"};
    const fs::path backup = build_backup(plan, tmp / "backup");
    const fs::path stored = stored_path(backup, "MediaDomain", "Library/SMS/Attachments/ab/01/X/b.pdf");
    ASSERT_TRUE(fs::exists(stored));
    // The stored file is still there but ends five bytes early, so it fails while being decrypted.
    // Removing it would test a missing attachment instead.
    fs::resize_file(stored, fs::file_size(stored) - 5);

    fs::create_directories(tmp / "out");
    const std::vector<fs::path> files = rsmf({backup.string(), "--out", (tmp / "out").string(), "--password-stdin"}, "rsmf pass\n");
    ASSERT_EQ(files.size(), 1u);
    expect_valid(files);
    const RsmfFile file = read_rsmf(files.front(), tmp.path());
    const json& event = file.manifest["events"][0];
    ASSERT_EQ(event["attachments"].size(), 1u);
    EXPECT_EQ(event["attachments"][0]["display"], "a.pdf");
    const std::string why = "Encrypted data of Library/SMS/Attachments/ab/01/X/b.pdf is damaged (truncated)";
    EXPECT_EQ(custom(event, "unreadable_attachment"), "b.pdf: " + why);
    // The two fields exclude each other here: a file that is present but cannot be read must not
    // also be reported as missing.
    EXPECT_EQ(custom(event, "missing_attachment"), "");
}

TEST(Rsmf, LargeAttachmentsStreamThrough) {
    TempDir tmp;
    fs::path backup;
    {
        // Lives only in this block, so its 48 MB are released before the measurement begins. The
        // bytes repeat every 251, which does not line up with buffers sized in powers of two.
        std::string bytes(48 * MEGABYTE, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        backup = ann_chat(tmp / "backup", {{.rowid = 1, .chats = {1}, .text = "Videos", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1}},
                          {{.rowid = 1, .messages = {1}, .filename = kDir + "a.mov", .mime_type = "video/quicktime"},
                           {.rowid = 2, .messages = {1}, .filename = kDir + "b.mov", .mime_type = "video/quicktime"}},
                          {attachment_file(kDir + "a.mov", bytes), attachment_file(kDir + "b.mov", bytes)});
    }
    fs::create_directories(tmp / "out");
    std::vector<fs::path> files;
    // Only the run itself is measured; read_rsmf loads the whole e-mail into memory and must stay
    // outside.
    const ResourceCost cost = measure_cost([&] { files = rsmf({backup.string(), "--out", (tmp / "out").string()}); });
    ASSERT_EQ(files.size(), 1u);
    // Member names without their contents: the count comes from the ZIP and the sizes from the
    // manifest, so the videos need not be unpacked.
    const RsmfFile file = read_rsmf(files.front(), tmp.path(), false);
    ASSERT_EQ(file.members.size(), 2u);
    for (const json& a : file.manifest["events"][0]["attachments"]) EXPECT_EQ(a["size"], 48 * MEGABYTE) << "both videos whole";
    // Heap growth is the closer figure and is used where it can be measured; elsewhere the growth
    // of the process's peak memory stands in. The limit of 40 MB lies below the 48 MB of one
    // video, so holding even one of them whole would fail.
    const std::uint64_t used = cost.heap_measured ? cost.peak_heap_growth_bytes : cost.peak_growth_bytes;
    EXPECT_LT(used, 40 * MEGABYTE) << used / MEGABYTE << " MB";
}

}  // namespace
