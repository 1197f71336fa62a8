/*
 * Runs BackupExtractor on small backups built in temporary folders and checks its listing,
 * selection, attachment IDs and failures. Most tests share the content of conversations_backup(),
 * and ids_of, infos and media_id reduce results to values that compare directly. The order of
 * calls matters: load() must succeed before listing, collecting or packaging, and close() ends
 * that state, while a selection can be made before load() and outlives close(). Where equal dates
 * leave the order open, iPhoneMessageParser reads the same folder for comparison.
 */
#include "lexora/packages/backup_extractor.h"

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "lexora/messages/message_reader.h"
#include "lexora/packages/package_build.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/log_records.h"
#include "support/warning_records.h"

namespace {

using namespace casebind::test;
using lexora::BackupExtractor;
namespace fs = std::filesystem;

const std::string kOne = "~/Library/SMS/Attachments/aa/01/A/one.jpg";
const std::string kShared = "~/Library/SMS/Attachments/bb/02/S/shared.jpg";
// This path starts at "/Library" instead of "~/Library", yet its file must be found like the
// others.
const std::string kSlash = "/Library/SMS/Attachments/cc/03/L/slash.heic";
const std::string kUnlisted = "~/Library/SMS/Attachments/dd/04/U/unlisted.jpg";
const std::string kOtherDomain = "~/Library/SMS/Attachments/ee/05/O/other.jpg";
const std::string kNotChosen = "~/Library/SMS/Attachments/ff/06/N/not-chosen.jpg";

// Chats 1 and 4 end on the same date, 2 is the newest, 7 the oldest dated one, 3 has only an
// undated message and 5 none at all. Chats 1 and 2 carry the attachments worth telling apart.
MessagesDb conversations_db() {
    MessagesDb db;
    // The IDs skip 6, so a chat's ID is not simply its position in the table. Each chat has one
    // handle with the same ID and phone number, for example +15550000007 for chat 7.
    for (std::int64_t id : {1, 2, 3, 4, 5, 7}) {
        std::string phone = "+1555000000" + std::to_string(id);
        db.handles.push_back({.rowid = id, .id = phone});
        db.chats.push_back({.rowid = id, .chat_identifier = phone, .handles = {id}});
    }
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "a", .date = apple_ns(2023, 5, 1), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "b", .date = apple_ns(2023, 5, 3), .handle_id = 1},
        {.rowid = 3, .chats = {2}, .text = "c", .date = apple_ns(2023, 6, 1), .handle_id = 2},
        {.rowid = 4, .chats = {3}, .text = "undated", .handle_id = 3},
        {.rowid = 5, .chats = {4}, .text = "d", .date = apple_ns(2023, 5, 3), .handle_id = 4},
        {.rowid = 6, .chats = {7}, .text = "e", .date = apple_ns(2023, 4, 1), .handle_id = 7},
    };
    // Messages 1 and 2 belong to chat 1 and message 3 to chat 2, so choosing those chats reaches
    // rows 1 to 7. Row 8 hangs on message 5 of chat 4 and must stay out.
    db.attachments = {
        {.rowid = 1, .messages = {2}, .filename = kOne},
        {.rowid = 2, .messages = {1, 3}, .filename = kShared},  // in both chats
        {.rowid = 3, .messages = {3}, .filename = kShared},     // a second row for the same file
        {.rowid = 4, .messages = {3}, .filename = kSlash},
        {.rowid = 5, .messages = {3}},                          // no file name
        {.rowid = 6, .messages = {3}, .filename = kUnlisted},
        {.rowid = 7, .messages = {3}, .filename = kOtherDomain},
        {.rowid = 8, .messages = {5}, .filename = kNotChosen},
    };
    return db;
}

BackupSpec conversations_backup() {
    BackupSpec plan;
    plan.messages = conversations_db();
    StoredFile unlisted = attachment_file(kUnlisted, "unlisted");
    // The database still names this attachment, but the backup's manifest has no entry for it, so
    // no ID may be collected.
    unlisted.listed = false;
    StoredFile other = attachment_file(kOtherDomain, "other");
    // Only the domain sets this file apart: it is listed, but not under MediaDomain, where
    // media_id() and the collection expect attachments.
    other.domain = "HomeDomain";
    plan.files = {attachment_file(kOne, "one"), attachment_file(kShared, "shared"), attachment_file(kSlash, "slash"),
                  unlisted, other, attachment_file(kNotChosen, "not chosen")};
    return plan;
}

// Gives the ID a collected attachment should have. It depends on the domain and the relative path
// alone, so the empty content passed here makes no difference.
std::string media_id(const std::string& filename) {
    return file_id("MediaDomain", attachment_file(filename, "").relative_path);
}

std::vector<std::int64_t> ids_of(const std::vector<lexora::ConversationInfo>& conversations) {
    std::vector<std::int64_t> ids;
    for (const auto& c : conversations) ids.push_back(c.chat_id);
    return ids;
}

std::vector<std::string> infos(LogRecords& log) {
    std::vector<std::string> texts;
    for (const auto& [level, message] : log.records())
        if (level == lexora::LogLevel::Info) texts.push_back(message);
    return texts;
}

// By last date the order is chat 2 (1 June), chats 1 and 4 (both 3 May), chat 7 (1 April) and then
// undated chat 3. The tie is not fixed here: positions 1 and 2 are compared with the reader's own
// order.
TEST(BackupExtractor, ListsNewestFirstUndatedLastAndTiesInTheReadersOrder) {
    TempDir tmp;
    fs::path folder = build_backup(conversations_backup(), tmp / "backup");
    BackupExtractor extractor(folder);
    extractor.load();
    EXPECT_FALSE(extractor.is_casebind_package());

    auto listed = ids_of(extractor.get_conversations());
    // Chat 5 has no message, so the reader does not list it.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed.front(), 2);
    EXPECT_EQ(listed[3], 7);
    EXPECT_EQ(listed.back(), 3);

    lexora::iPhoneBackup backup(folder);
    backup.load();
    lexora::iPhoneMessageParser reader(backup);
    // The scope is held in a named local so that it lasts through the listing below.
    auto scope = reader.scope();
    std::vector<std::int64_t> tie;
    // Only the two tied chats are picked out, which leaves their relative order in the reader's
    // listing.
    for (std::int64_t id : ids_of(reader.get_conversations()))
        if (id == 1 || id == 4) tie.push_back(id);
    EXPECT_EQ((std::vector<std::int64_t>{listed[1], listed[2]}), tie);
    // Listing again gives the same answer.
    EXPECT_EQ(ids_of(extractor.get_conversations()), listed);
}

// Seventeen chats ending at the same moment: more than a sort's small-run threshold, so an order
// that only an unstable sort happened to keep for a handful shows here. Ties list in chat order,
// in the reader's listing and in the window's.
TEST(BackupExtractor, ChatsSharingTheirLastDateListInChatOrder) {
    MessagesDb db;
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 1; id <= 20; ++id) {
        // Adding 1000 keeps every number the same length, from +15551001001 to +15551001020.
        const std::string phone = "+1555100" + std::to_string(1000 + id);
        db.handles.push_back({.rowid = id, .id = phone});
        db.chats.push_back({.rowid = id, .chat_identifier = phone, .handles = {id}});
        // Chat 1 is the newest, 19 and 20 the oldest; 2 to 18 all end on 1 May 2023 at noon.
        const std::int64_t date = id == 1    ? apple_ns(2023, 6, 1)
                                  : id >= 19 ? apple_ns(2023, 4, static_cast<int>(21 - id))
                                             : apple_ns(2023, 5, 1);
        // The earlier message of each tied chat lies in reverse chat order, so the table's own
        // order says nothing about the answer.
        db.messages.push_back({.rowid = 100 - id, .chats = {id}, .text = "first", .date = date - 1000, .handle_id = id});
        // The rows of the first messages run from 99 down to 80 and those of the last messages
        // from 101 up to 120, so the two series never share a row ID.
        db.messages.push_back({.rowid = 100 + id, .chats = {id}, .text = "last", .date = date, .handle_id = id});
        expected.push_back(id);
    }
    BackupSpec plan;
    plan.messages = db;
    TempDir tmp;
    const fs::path folder = build_backup(plan, tmp / "backup");

    BackupExtractor extractor(folder);
    extractor.load();
    EXPECT_EQ(ids_of(extractor.get_conversations()), expected);

    lexora::iPhoneBackup backup(folder);
    backup.load();
    lexora::iPhoneMessageParser reader(backup);
    auto scope = reader.scope();
    EXPECT_EQ(ids_of(reader.get_conversations()), expected);
}

// The manifest limits which chats are listed but not their order: 3 before 7 in the manifest still
// lists as 7, 3 by date. A missing, empty or unreadable selection lists everything.
TEST(BackupExtractor, PackageManifestFiltersTheListing) {
    struct Case {
        const char* name;
        std::string manifest_json;
        std::vector<std::int64_t> expected;
        // The one info line expected from the whole round, or nullopt when there must be none.
        std::optional<std::string> info;
        bool warns;
    };
    const std::vector<std::int64_t> all = {2, 1, 4, 7, 3};
    const Case cases[] = {
        {"chats 3 and 7 (9 is not there)",
         R"({"selected_conversations": [{"chat_id": 3}, {"chat_id": 7}, {"chat_id": 9}, {"chat_id": 7}]})",
         {7, 3},
         "Loaded .casebind package with 3 selected conversations",
         false},
        {"empty list", R"({"selected_conversations": []})", all,
         "Loaded .casebind package with 0 selected conversations", false},
        {"no list", R"({"format": "casebind"})", all, std::nullopt, false},
        {"entry without chat_id", R"({"selected_conversations": [{"chat_id": 3}, {"id": 7}]})", all, std::nullopt,
         true},
        {"not JSON", "{\"selected_conversations\": [", all, std::nullopt, true},
    };
    TempDir tmp;
    fs::path folder = build_backup(conversations_backup(), tmp / "package");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round overwrites the manifest in the same folder, so a new extractor is needed to
        // read it afresh.
        write_file(folder / "manifest.json", c.manifest_json);
        LogRecords log;
        BackupExtractor extractor(folder);
        extractor.load();
        // The presence of manifest.json is enough to count as a package, even when its content is
        // not JSON.
        EXPECT_TRUE(extractor.is_casebind_package());
        EXPECT_EQ(ids_of(extractor.get_conversations()), c.expected);
        auto info_lines = infos(log);
        if (c.info) {
            EXPECT_EQ(info_lines, std::vector<std::string>{*c.info});
        } else {
            EXPECT_TRUE(info_lines.empty());
        }
        auto warned = warnings(log);
        // This must be an ASSERT, because warned[0] is read below and would not exist if the
        // warning were missing.
        ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            // Matching at position 0 checks only the fixed start of the message, as the reason
            // after it differs from case to case.
            EXPECT_EQ(warned[0].rfind("Could not read manifest.json: ", 0), 0u) << warned[0];
        }
    }
}

TEST(BackupExtractor, SelectionCollapsesDuplicatesAndIsKeptOverClose) {
    TempDir tmp;
    BackupExtractor extractor(build_backup(conversations_backup(), tmp / "backup"));
    // No load() has happened yet, and chat 5 has no messages: a selection is stored without being
    // checked against the backup.
    extractor.set_selected_conversations({5, 5, 7});
    EXPECT_EQ(extractor.selected_chat_ids(), (std::set<std::int64_t>{5, 7}));
    extractor.load();
    extractor.close();
    EXPECT_EQ(extractor.selected_chat_ids(), (std::set<std::int64_t>{5, 7}));
    EXPECT_EQ(extractor.backup(), nullptr);
}

// The same rules hold when the file IDs come from an encrypted backup's decrypted manifest.
TEST(BackupExtractor, CollectsListedMediaFilesOfTheChosenChatsOnce) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir tmp;
        BackupSpec plan = conversations_backup();
        if (encrypted) plan.encryption = EncryptionSpec{};
        fs::path folder = build_backup(plan, tmp / "backup");
        BackupExtractor extractor(folder, lexora::Passphrase(encrypted ? "fixture-pass" : ""));
        extractor.load();

        // Recording starts after load(), so only the lines of the collecting calls are compared.
        LogRecords log;
        // Nothing is chosen yet. The single info line expected further down also proves that this
        // call logs none of its own.
        EXPECT_TRUE(extractor.collect_attachment_hashes().empty());
        extractor.set_selected_conversations({1, 2});
        // Seven attachment rows are reached, but three IDs remain: the shared file counts once,
        // and the row without a name, the unlisted file and the one in another domain drop out.
        EXPECT_EQ(extractor.collect_attachment_hashes(),
                  (std::set<std::string>{media_id(kOne), media_id(kShared), media_id(kSlash)}));
        EXPECT_EQ(infos(log), std::vector<std::string>{"Found 3 attachments for 2 conversations"});

        // A selection longer than any SQLite binds in one statement (32,766 at most) still works.
        std::vector<std::int64_t> many = {2};
        // With chats 2 and 1 at the two ends this makes 40,002 IDs. Losing the first would drop
        // the slash file and losing the last would drop one.jpg, so both ends must be queried.
        for (std::int64_t id = 1000; id < 41000; ++id) many.push_back(id);
        many.push_back(1);
        extractor.set_selected_conversations(many);
        EXPECT_EQ(extractor.collect_attachment_hashes(),
                  (std::set<std::string>{media_id(kOne), media_id(kShared), media_id(kSlash)}));
    }
}

TEST(BackupExtractor, EmptySelectionTouchesNoDatabase) {
    // Without its password the encrypted backup's messages database cannot be read at all.
    TempDir tmp;
    BackupSpec plan = conversations_backup();
    plan.encryption = EncryptionSpec{};
    BackupExtractor extractor(build_backup(plan, tmp / "backup"));
    // Loading an encrypted backup without a password succeeds; the refusal comes only when the
    // messages are needed.
    extractor.load();
    EXPECT_TRUE(extractor.collect_attachment_hashes().empty());
    // With one chat chosen the same call has to open the database, which shows that the empty
    // result above came from skipping it.
    extractor.set_selected_conversations({1});
    try {
        extractor.collect_attachment_hashes();
        FAIL() << "no failure";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Backup not decrypted - password required");
    }
}

TEST(BackupExtractor, RefusesWorkBeforeLoadAndAfterClose) {
    TempDir tmp;
    fs::path folder = build_backup(conversations_backup(), tmp / "backup");
    BackupExtractor extractor(folder);
    extractor.set_selected_conversations({1});
    // Makes the same three calls in both states and expects the same error, so a closed extractor
    // is indistinguishable here from one never loaded.
    auto expect_not_loaded = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { extractor.get_conversations(); }, [&] { extractor.collect_attachment_hashes(); },
                 [&] { lexora::PackageBuild(extractor).run(tmp / "out"); }}) {
            try {
                call();
                // ADD_FAILURE lets the remaining calls run, where FAIL would return from the
                // lambda at the first one.
                ADD_FAILURE() << "no failure";
            } catch (const lexora::WrongStateError& e) {
                EXPECT_STREQ(e.what(), "Backup not loaded. Call load() first.");
            }
        }
        // Packaging must refuse before it creates its output folder.
        EXPECT_FALSE(fs::exists(tmp / "out"));
    };
    expect_not_loaded("before load");
    extractor.load();
    // Proves that the extractor worked in between, so the second refusal is due to close().
    EXPECT_EQ(extractor.get_conversations().size(), 5u);
    extractor.close();
    expect_not_loaded("after close");
}

TEST(BackupExtractor, LoadFailures) {
    TempDir tmp;
    BackupSpec no_messages;  // a backup without a messages database
    BackupExtractor without_db(build_backup(no_messages, tmp / "no-messages"));
    try {
        without_db.load();
        FAIL() << "no failure";
    } catch (const lexora::FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "No messages database found in backup");
    }
    // A load that failed leaves nothing to work on.
    EXPECT_THROW(without_db.get_conversations(), lexora::WrongStateError);

    BackupSpec no_manifest = conversations_backup();
    no_manifest.manifest_plist.present = false;
    // Here the messages are present but Manifest.plist is not, and load() must fail with the same
    // error type as for a missing database.
    BackupExtractor without_manifest(build_backup(no_manifest, tmp / "no-manifest"));
    EXPECT_THROW(without_manifest.load(), lexora::FileNotFoundError);

    BackupSpec encrypted = conversations_backup();
    encrypted.encryption = EncryptionSpec{};
    BackupExtractor wrong_password(build_backup(encrypted, tmp / "encrypted"),
                                   lexora::Passphrase("not the pass phrase"));
    // A wrong password fails in load() itself, unlike a missing one, which
    // EmptySelectionTouchesNoDatabase shows surfacing later.
    EXPECT_THROW(wrong_password.load(), lexora::WrongPasswordError);
    EXPECT_THROW(wrong_password.get_conversations(), lexora::WrongStateError);
}

}  // namespace
