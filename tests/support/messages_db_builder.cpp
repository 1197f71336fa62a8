/*
 * Writes a messages database in SQLite from a plan of plain rows, and makes such plans in bulk for
 * large tests. The writer creates the base tables, inserts the rows, then adds or drops columns to
 * suit the wanted schema, and builds the indexes last. Messages meant for the write-ahead log go
 * in through a second connection once the main file is finished and closed. Row ids come from the
 * plan, as the join rows refer to them, so handles, chats, messages and attachments must agree on
 * their numbers before anything is written.
 */
#include "support/messages_db_builder.h"

#include <algorithm>

#include <unordered_set>

#include "lexora/core/datetime.h"
#include "lexora/formats/sqlite.h"

namespace casebind::test {

namespace fs = std::filesystem;
using lexora::sqlite::Database;
using lexora::sqlite::Statement;

namespace {

// The tables as an iOS 13 device writes them (copied column for column from a real sms.db), so
// queries that work here work on a phone's database. The triggers are left out: they call
// functions that only the phone registers, and one of them would overwrite
// cache_has_attachments, which tests set on purpose.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service) );
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered INTEGER, successful_query INTEGER, engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT, last_read_message_timestamp INTEGER DEFAULT 0, sr_server_change_token TEXT, sr_ck_sync_state INTEGER DEFAULT 0, cloudkit_record_id TEXT, sr_cloudkit_record_id TEXT, last_addressed_sim_id TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0, is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0, was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0, date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0, share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0, message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0, associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB, expressive_send_style_id TEXT, associated_message_range_location INTEGER DEFAULT 0, associated_message_range_length INTEGER DEFAULT 0, time_expressive_send_played INTEGER, message_summary_info BLOB, ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT, ck_record_change_tag TEXT, destination_caller_id TEXT, sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_record_id TEXT, sr_ck_record_change_tag TEXT, is_corrupt INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB, hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL, sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_server_change_token_blob BLOB, sr_ck_record_id TEXT);
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));
)sql";

// What later devices added, as an iOS 16 device declares it.
constexpr const char* LATER_SCHEMA = R"sql(
ALTER TABLE message ADD COLUMN thread_originator_guid TEXT;
ALTER TABLE message ADD COLUMN thread_originator_part TEXT;
ALTER TABLE message ADD COLUMN date_retracted INTEGER DEFAULT 0;
ALTER TABLE message ADD COLUMN date_edited INTEGER DEFAULT 0;
CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0));
)sql";

// The phone's indexes; built after the rows go in, which is much faster for big databases.
constexpr const char* INDEXES = R"sql(
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_handle_id ON message(handle_id);
CREATE INDEX message_idx_is_sent_is_from_me_error ON message(is_sent, is_from_me, error);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX message_idx_associated_message ON message(associated_message_guid);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id);
CREATE INDEX message_idx_cache_has_attachments ON message(cache_has_attachments);
CREATE INDEX chat_idx_chat_room_name_service_name ON chat(room_name, service_name);
CREATE INDEX chat_idx_chat_identifier_service_name ON chat(chat_identifier, service_name);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
)sql";

void bind_bytes(Statement& stmt, int index, const std::optional<lexora::Bytes>& bytes) {
    if (bytes) {
        stmt.bind_blob(index, bytes->data(), bytes->size());
    } else {
        stmt.bind_null(index);
    }
}

// One statement serves all rows: bind, run, reset. The table demands unique pairs of id and
// service, so the same number may appear twice only under different services.
void insert_handles(const Database& db, const std::vector<HandleRow>& handles) {
    Statement stmt = db.prepare("INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id) VALUES (?, ?, ?, ?, ?)");
    for (const HandleRow& h : handles) {
        stmt.bind(1, h.rowid).bind(2, h.id).bind(3, "us").bind(4, h.service).bind_null(5);
        stmt.run();
        stmt.reset();
    }
}

void insert_chats(const Database& db, const std::vector<ChatRow>& chats) {
    Statement chat = db.prepare(
        "INSERT INTO chat (ROWID, guid, style, state, chat_identifier, service_name, display_name, is_filtered, "
        "successful_query) VALUES (?, ?, ?, 3, ?, ?, ?, 0, 1)");
    Statement join = db.prepare("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
    for (const ChatRow& c : chats) {
        // The guid column is unique and not null, so a missing one is put together from what the
        // row has. A chat with row id 7 and no guid, service or identifier becomes
        // "iMessage;-;chat7". Two chats with the same service and identifier need guids of their
        // own in the plan, or the second insert breaks the unique rule.
        std::string guid = c.guid.value_or(c.service_name.value_or("iMessage") + ";-;" +
                                           c.chat_identifier.value_or("chat" + std::to_string(c.rowid)));
        // 43 marks a group chat, 45 a one-to-one chat.
        chat.bind(1, c.rowid).bind(2, guid).bind(3, c.handles.size() > 1 ? 43 : 45);
        chat.bind(4, c.chat_identifier).bind(5, c.service_name).bind(6, c.display_name);
        chat.run();
        chat.reset();
        // The pair of chat and handle is unique in the table, so a chat must not list a handle
        // twice.
        for (std::int64_t handle : c.handles) {
            join.bind(1, c.rowid).bind(2, handle);
            join.run();
            join.reset();
        }
    }
}

// The columns of later devices, set after the row is in.
void update_later_columns(const Database& db, const std::vector<MessageRow>& messages) {
    // The table must have the later columns by now, or preparing the statement fails.
    // message_summary_info is in the base table already, yet it is filled here, so a summary in
    // the plan reaches the database only with the current schema. Missing dates become 0, the
    // default of their columns, while missing texts and blobs become NULL.
    Statement update = db.prepare(
        "UPDATE message SET date_edited = ?, date_retracted = ?, message_summary_info = ?, thread_originator_guid = ?, "
        "thread_originator_part = ? WHERE ROWID = ?");
    for (const MessageRow& m : messages) {
        update.bind(1, m.date_edited.value_or(0)).bind(2, m.date_retracted.value_or(0));
        bind_bytes(update, 3, m.message_summary_info);
        update.bind(4, m.thread_originator_guid).bind(5, m.thread_originator_part).bind(6, m.rowid);
        update.run();
        update.reset();
    }
}

void insert_recoverable(const Database& db, const MessagesDb& plan) {
    Statement recoverable =
        db.prepare("INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) VALUES (?, ?, ?)");
    // The table refuses a delete_date of 0 and a repeated pair of chat and message. Nothing here
    // takes the message out of its chat: a plan that wants it gone from there must leave the
    // message's own list of chats empty.
    for (const RecoverableRow& r : plan.recoverable) {
        recoverable.bind(1, r.chat_id).bind(2, r.message_id).bind(3, r.delete_date);
        recoverable.run();
        recoverable.reset();
    }
}

void insert_messages(const Database& db, const std::vector<MessageRow>& messages,
                     const std::unordered_set<std::int64_t>& with_attachments) {
    // is_finished and is_delivered are the constant 1 in the statement and take no parameter, so
    // the numbers of the bound values run behind the column list from there on: payload_data is
    // 12, is_sent 13, is_read 14. A new column has to be added to the names, the values and the
    // bind calls alike.
    Statement msg = db.prepare(
        "INSERT INTO message (ROWID, guid, text, handle_id, attributedBody, service, date, is_from_me, "
        "cache_has_attachments, associated_message_type, associated_message_guid, payload_data, is_finished, "
        "is_sent, is_delivered, is_read, account, item_type, group_action_type, other_handle, group_title) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 1, ?, ?, ?, ?, ?, ?)");
    Statement join = db.prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
    for (const MessageRow& m : messages) {
        // A value in the plan wins, even where it contradicts the join table, so tests can set the
        // flag wrongly on purpose. Otherwise it is 1 exactly when the given set holds the
        // message's row id.
        std::int64_t has_attachments = m.cache_has_attachments.value_or(with_attachments.count(m.rowid) ? 1 : 0);
        msg.bind(1, m.rowid).bind(2, m.guid.value_or("MSG-" + std::to_string(m.rowid))).bind(3, m.text);
        msg.bind(4, m.handle_id);
        bind_bytes(msg, 5, m.attributed_body);
        msg.bind(6, m.service).bind(7, m.date).bind(8, m.is_from_me ? 1 : 0).bind(9, has_attachments);
        msg.bind(10, m.associated_message_type).bind(11, m.associated_message_guid);
        bind_bytes(msg, 12, m.payload_data);
        // The owner's messages count as sent and not read, received ones as read and not sent.
        msg.bind(13, m.is_from_me ? 1 : 0).bind(14, m.is_from_me ? 0 : 1);
        // Only "SMS" gets the first form; every other service, and a missing one, gets the second.
        msg.bind(15, m.service && *m.service == "SMS" ? "p:0" : "e:");
        msg.bind(16, m.item_type).bind(17, m.group_action_type).bind(18, m.other_handle).bind(19, m.group_title);
        msg.run();
        msg.reset();
        // The join row repeats the message's date, with 0 standing in for a missing one. A message
        // with no chats gets no join row and is left in the message table alone, as a deleted
        // message is; one with several chats gets a row for each.
        for (std::int64_t chat : m.chats) {
            join.bind(1, chat).bind(2, m.rowid).bind(3, m.date.value_or(0));
            join.run();
            join.reset();
        }
    }
}

void insert_attachments(const Database& db, const std::vector<AttachmentRow>& attachments) {
    Statement att = db.prepare(
        "INSERT INTO attachment (ROWID, guid, original_guid, filename, uti, mime_type, transfer_state, transfer_name, "
        "total_bytes) VALUES (?, ?, ?, ?, NULL, ?, 5, ?, ?)");
    Statement join = db.prepare("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
    for (const AttachmentRow& a : attachments) {
        // The same guid fills guid and original_guid, both of which the table wants unique and not
        // null. Attachment 4 without a guid of its own gets "ATT-4" in both.
        std::string guid = a.guid.value_or("ATT-" + std::to_string(a.rowid));
        att.bind(1, a.rowid).bind(2, guid).bind(3, guid).bind(4, a.filename).bind(5, a.mime_type);
        att.bind(6, a.transfer_name).bind(7, a.total_bytes.value_or(0));
        att.run();
        att.reset();
        // An attachment can hang on several messages, or on none, in which case its row stands
        // alone.
        for (std::int64_t message : a.messages) {
            join.bind(1, message).bind(2, a.rowid);
            join.run();
            join.reset();
        }
    }
}

// Adds the plan's WAL messages and keeps them in the log: the file and its log are copied while
// the connection still holds the log (its close would move them into the file).
void write_wal_messages(const MessagesDb& plan, const fs::path& path) {
    const fs::path wal = path.string() + "-wal";
    const fs::path kept_db = path.string() + ".kept";
    const fs::path kept_wal = path.string() + ".kept-wal";
    {
        Database db = Database::open_read_write(path);
        // By default SQLite moves the log into the database file by itself once a commit leaves it
        // long enough. With a big plan that would empty the log of the very messages it should
        // keep, so the automatic step is turned off.
        db.exec("PRAGMA wal_autocheckpoint = 0");
        db.exec("BEGIN");
        // The set of messages with attachments is empty here, so cache_has_attachments is 0 unless
        // the row sets it.
        insert_messages(db, plan.wal_messages, {});
        if (plan.schema == MessagesSchema::Current) update_later_columns(db, plan.wal_messages);
        // The copies have to wait for this commit: readers ignore log entries that no commit
        // closes. Both have to be made before the block ends, because that closes the connection.
        db.exec("COMMIT");
        fs::copy_file(path, kept_db, fs::copy_options::overwrite_existing);
        fs::copy_file(wal, kept_wal, fs::copy_options::overwrite_existing);
    }
    std::error_code ec;
    // The shared memory file is an index of the log that SQLite rebuilds when it is missing, so a
    // leftover must not stay beside the restored log. The error code keeps a failed removal from
    // throwing.
    fs::remove(path.string() + "-shm", ec);
    // The renames replace what the closed connection left behind. File and log were copied at the
    // same moment and belong together, so both must be put back.
    fs::rename(kept_db, path);
    fs::rename(kept_wal, wal);
}

}  // namespace

void write_messages_db(const MessagesDb& plan, const fs::path& path) {
    std::error_code ec;
    // Leftovers of an earlier database at this path have to go along with the file itself: SQLite
    // could take an old journal or log as belonging to the new file and apply it. Files that do
    // not exist are no error here.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    Database db = Database::open_read_write(path);
    // Without a journal and without waiting for the disk the build is much faster, at the price
    // that a failed build cannot be rolled back. The file is then unusable and has to be written
    // anew, which starts by deleting it.
    db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    db.exec("BEGIN");
    db.exec(SCHEMA);
    db.exec("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', '14006')");

    // Gathered up front, because the messages go in before the attachments, yet their flag depends
    // on which of them the attachments name.
    std::unordered_set<std::int64_t> with_attachments;
    for (const AttachmentRow& a : plan.attachments) with_attachments.insert(a.messages.begin(), a.messages.end());

    // Rows that others refer to go in first: handles before the chats that list them, chats before
    // the messages that join them, messages before their attachments.
    insert_handles(db, plan.handles);
    insert_chats(db, plan.chats);
    insert_messages(db, plan.messages, with_attachments);
    insert_attachments(db, plan.attachments);
    {
        // The date is 0, as there is no message to take it from. The pair must not repeat one that
        // a message has already joined, since the two ids are the primary key. The block ends the
        // statement well before the connection is closed.
        Statement orphan = db.prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, 0)");
        for (const OrphanJoinRow& o : plan.orphan_joins) {
            orphan.bind(1, o.chat_id).bind(2, o.message_id);
            orphan.run();
            orphan.reset();
        }
    }
    if (plan.schema == MessagesSchema::Current) {
        // The base tables lack these columns and the recoverable table, so the schema has to be
        // extended before the two calls that fill them. A plan with another schema leaves those
        // values out of the file.
        db.exec(LATER_SCHEMA);
        update_later_columns(db, plan.messages);
        insert_recoverable(db, plan);
    }
    if (plan.schema == MessagesSchema::Ios9) {
        // The rows were inserted with the full base table, and dropping the columns afterwards
        // spares a second insert statement for the old layout. It has to happen before the indexes
        // are built, since SQLite refuses to drop a column that an index uses.
        for (const char* column : {"associated_message_guid", "associated_message_type", "payload_data",
                                   "associated_message_range_location", "associated_message_range_length",
                                   "message_summary_info"}) {
            db.exec(std::string("ALTER TABLE message DROP COLUMN ") + column);
        }
        std::string indexes = INDEXES;
        // This text must match its line in the index list to the letter, line break included. If
        // it does not, find returns npos and erase throws std::out_of_range.
        const std::string reactions_index = "CREATE INDEX message_idx_associated_message ON message(associated_message_guid);\n";
        indexes.erase(indexes.find(reactions_index), reactions_index.size());
        db.exec(indexes);
    } else {
        db.exec(INDEXES);
    }
    // The transaction has to end before the next step, as SQLite does not switch to WAL inside
    // one.
    db.exec("COMMIT");
    // A phone keeps its messages database in WAL mode; so do we, so that a reader that would add
    // -wal/-shm files beside the user's database shows it in tests.
    if (plan.wal_mode || !plan.wal_messages.empty()) db.exec("PRAGMA journal_mode=WAL");
    // Closing first leaves the next step's connection as the only one on the file. It also folds
    // this connection's own log, if it has one, into the file, so that later only the plan's WAL
    // messages are in the log.
    db.close();
    if (!plan.wal_messages.empty()) write_wal_messages(plan, path);
}

std::int64_t apple_ns(int year, int month, int day, int hour, int minute, int second) {
    // The date is read in the time zone of the machine, so the same arguments give different
    // numbers elsewhere. Where local time is UTC, 2001-01-02 00:00 lies 86,400 seconds after the
    // epoch and gives 86,400,000,000,000. Dates before 2001 come out negative.
    lexora::LocalDateTime local{year, month, day, hour, minute, second, 0};
    double unix_seconds = local.to_unix_seconds();
    return (static_cast<std::int64_t>(unix_seconds) - lexora::APPLE_EPOCH_OFFSET) * 1'000'000'000LL;
}

std::int64_t apple_seconds(int year, int month, int day, int hour, int minute, int second) {
    // The division leaves no remainder, since the nanoseconds were made from whole seconds.
    return apple_ns(year, month, day, hour, minute, second) / 1'000'000'000LL;
}

// Adding 1000000 keeps the last part at seven digits for any index from 0 to 8,999,999: 1 gives
// +15551000001. Different indexes give different numbers.
std::string synthetic_phone(int i) { return "+1555" + std::to_string(1000000 + i); }

// Everything follows from the counters, with no random values, so the same plan in the same time
// zone gives the same rows. The chat count must be above 0 when there are messages, because it is
// used as a divisor.
MessagesDb synthetic_messages_db(const SyntheticMessagesSpec& plan) {
    MessagesDb db;
    db.handles.reserve(static_cast<std::size_t>(plan.chats));
    for (int i = 1; i <= plan.chats; ++i) db.handles.push_back({i, synthetic_phone(i), "iMessage"});
    for (int i = 1; i <= plan.chats; ++i) {
        // A group_every of 0 turns groups off and also keeps the remainder from dividing by zero;
        // with 10, chats 10, 20, 30 and so on are groups.
        const bool group = plan.group_every > 0 && i % plan.group_every == 0;
        ChatRow chat{.rowid = i,
                     .chat_identifier = group ? "chat" + std::to_string(900000 + i) : synthetic_phone(i),
                     .handles = {i}};
        // The other two members sit 8 and 14 places further on, wrapping round at the end: of 50
        // chats, chat 10 gets handles 10, 18 and 24, and chat 45 gets 45, 3 and 9. As a chat may
        // list a handle only once, groups call for a chat count that divides none of 6, 8 and 14.
        if (group) chat.handles = {i, 1 + (i + 7) % plan.chats, 1 + (i + 13) % plan.chats};
        db.chats.push_back(std::move(chat));
    }
    const std::int64_t start = apple_ns(plan.start_year, 1, 1);
    db.messages.reserve(static_cast<std::size_t>(plan.messages));
    for (int m = 1; m <= plan.messages; ++m) {
        // Deals the messages out in turn: with 50 chats, message 1 goes to chat 2, message 49 to
        // chat 50 and message 50 to chat 1.
        const int chat = 1 + m % plan.chats;
        // Messages are one minute apart, and even ones are the owner's, with handle 0. With an
        // even number of chats the turn and the sender keep step, so a chat holds only sent or
        // only received messages; an odd number mixes them. In a group, received messages come
        // from its first handle alone.
        db.messages.push_back({.rowid = m,
                               .chats = {chat},
                               .text = "message number " + std::to_string(m),
                               .date = start + std::int64_t(m) * 60'000'000'000LL,
                               .is_from_me = m % 2 == 0,
                               .handle_id = m % 2 == 0 ? 0 : chat});
    }
    // Spreads the attachments evenly: 1000 messages and 300 attachments give a step of 3, so
    // messages 3, 6 and on to 900 get one each. With more attachments than messages the division
    // gives 0 and the step is raised to 1; the minimum below then puts the surplus on the last
    // message.
    const int every = plan.attachments > 0 ? std::max(1, plan.messages / plan.attachments) : 1;
    for (int a = 1; a <= plan.attachments; ++a) {
        const std::string name = "IMG_" + std::to_string(a) + ".jpg";
        db.attachments.push_back({.rowid = a,
                                  .messages = {std::min(plan.messages, a * every)},
                                  .filename = "~/Library/SMS/Attachments/00/00/A" + std::to_string(a) + "/" + name,
                                  .mime_type = "image/jpeg",
                                  .transfer_name = name,
                                  .total_bytes = 100'000});
    }
    return db;
}

}  // namespace casebind::test
