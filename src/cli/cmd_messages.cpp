// casebind messages: the full message records of one chat of a backup, one JSON object per line.
// Bytes are never printed, only their size and SHA-256.

#include <charconv>
#include <ostream>

#include "cli/command.h"
#include "cli_support/opened_backup.h"
#include "cli/record_output.h"
#include "lexora/backup/address_book.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/core/json_writer.h"
#include "lexora/messages/message_reader.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

// Streams the messages of one chat to standard output as JSON lines. run_messages checks its
// arguments, opens the backup and loads the contacts, then lets the reader call back once for each
// record; write_record_json appends that record to a shared text buffer, which is written out
// whenever it has grown large enough and once more when reading ends. The backup is closed only
// after the reader and the buffer are gone.
const std::string USAGE = std::string(
    "usage: casebind messages BACKUP --chat ID [--from DATE] [--to DATE] [--owner NAME]\n"
    "                         [--password-stdin | --password-file FILE]\n"
    "\n"
    "Prints the message records of one chat of a backup folder (or an unpacked package) in date\n"
    "order, one JSON object per line, with senders named from the backup's address book.\n"
    "Messages without a date come last, in the order of their rows, with a null timestamp.\n"
    "Attachments and preview images are given by size and SHA-256.\n"
    "\n"
    "Options:\n"
    "  --chat ID             the chat, by the ID that 'casebind conversations' lists (required)\n"
    "  --from DATE           only messages at or after DATE (local time, YYYY-MM-DD[THH:MM:SS])\n"
    "  --to DATE             only messages at or before DATE\n"
    "  --owner NAME          the sender name of the owner's messages (default \"Me\")\n") + PASSWORD_USAGE;

// 1 << 20 is 1,048,576 bytes. It is a threshold and not a limit: the size is compared after a
// whole record has been added, so a piece can be larger.
constexpr std::size_t kPieceBytes = 1 << 20;

lexora::OrderedJson image_json(const lexora::ImageAttachment& image) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["type"] = image.type;
    object["filename"] = json_or_null(image.filename);
    object["size"] = byte_count_json(image.data);
    object["sha256"] = sha256_json(image.data);
    return object;
}

// Files from a backup state their size as a byte count.
lexora::OrderedJson stored_file_json(const lexora::FileAttachment& file) { return file_json(file, json_or_null(file.size)); }

// A message without a preview gives null. The keys image_type and image_size appear only when the
// preview holds image data, while the other optional values are always present, as null when
// missing.
lexora::OrderedJson preview_json(const std::optional<lexora::LinkPreview>& preview) {
    if (!preview) return nullptr;
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["url"] = preview->url;
    object["title"] = json_or_null(preview->title);
    object["summary"] = json_or_null(preview->summary);
    object["site_name"] = json_or_null(preview->site_name);
    object["image_index"] = json_or_null(preview->image_index);
    object["icon_index"] = json_or_null(preview->icon_index);
    if (preview->image_data) {
        object["image_type"] = json_or_null(preview->image_type);
        object["image_size"] = preview->image_data->size();
    }
    return object;
}

void write_record_json(lexora::JsonWriter& json, const lexora::MessageRecord& record) {
    // The timestamp of an undated record is not used; an empty optional is passed in its place.
    json.begin_object().field("timestamp", date_text(record.dated ? std::optional(record.timestamp) : std::nullopt));
    json.field("sender_name", record.sender_name).field("sender_phone", record.sender_phone);
    // Nothing of a wholly unsent message is left to show: no text, not even an empty one.
    if (lexora::is_wholly_unsent(record)) {
        json.field("text", nullptr);
    } else {
        json.field("text", record.text);
    }
    json.field("is_sent", record.is_sent).field("service", record.service);
    // A record that does not say whether it is a tapback counts as not being one.
    json.field("is_tapback", record.is_tapback.value_or(false));
    json.field("images", list_json(record.images, image_json));
    json.field("videos", list_json(record.videos, stored_file_json));
    json.field("audios", list_json(record.audios, stored_file_json));
    json.field("files", list_json(record.files, stored_file_json));
    json.field("link_preview", preview_json(record.link_preview));
    // Adds its keys to the object that is still open, so it has to come before end_object.
    write_history_json(json, record);
    json.end_object();
}

// Turns the required --chat value into a number, throwing UsageError when it is absent or not a
// whole number that fits 64 bits.
std::int64_t chat_option(const ArgParser& parser) {
    const std::optional<std::string> text = parser.option("--chat");
    if (!text) throw UsageError("option '--chat' is required");
    std::int64_t id = 0;
    const char* end = text->data() + text->size();
    auto [at, error] = std::from_chars(text->data(), end, id);
    // from_chars stops at the first character it cannot use, so success alone is not enough: "12a"
    // yields 12 with the position at "a", and only the comparison with the end rejects it. Empty
    // text, a leading space or plus sign, and a number out of range are rejected through the error
    // code.
    if (error != std::errc() || at != end) throw UsageError("option '--chat' needs a chat ID (a number), not '" + *text + "'");
    return id;
}

int run_messages(const std::vector<std::string>& args, CliIo& io) {
    // The lambda builds the extended set in place, leaving the shared PASSWORD_OPTIONS as it is.
    ArgParser parser(PASSWORD_FLAGS, [] {
        std::set<std::string> options = PASSWORD_OPTIONS;
        options.insert({"--chat", "--from", "--to", "--owner"});
        return options;
    }());
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one backup folder");
    const std::filesystem::path folder = lexora::os::utf8_to_path(parser.positionals().front());
    // The chat and the dates are checked before the backup is opened, so a mistyped option is
    // reported without that work.
    const std::int64_t chat_id = chat_option(parser);
    const std::optional<lexora::LocalDateTime> from = date_option(parser, "--from");
    const std::optional<lexora::LocalDateTime> to = date_option(parser, "--to");
    const std::string owner = parser.option("--owner").value_or("Me");

    OpenedBackup<lexora::iPhoneBackup> opened(folder, parser, io);
    lexora::iPhoneBackup& backup = *opened;
    const lexora::ContactMap contacts = lexora::extract_contacts_from_backup(backup);
    // The reader is given a pointer to this map, so it has to stay alive until the reading is
    // over.
    const lexora::PhoneMap phone_map(contacts.begin(), contacts.end());

    // Each record goes out as it is read, a long chat never sitting in memory whole: its lines
    // are gathered into pieces of about a megabyte, each written at once.
    std::size_t printed = 0;
    {
        std::string piece;
        const auto write_piece = [&] {
            io.out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            piece.clear();
        };
        // What was read goes out also when a failure ends the reading.
        struct WriteAtEnd {
            // The order of declarations matters here. This guard is declared after the buffer and
            // before the reader, so on leaving the block the reader goes first, then the guard
            // writes the remainder, and the buffer is destroyed last.
            const decltype(write_piece)& write;
            ~WriteAtEnd() { write(); }
        } at_end{write_piece};
        lexora::iPhoneMessageParser reader(backup);
        auto reading = reader.scope();
        reader.for_each_message(chat_id, from, to, &phone_map, owner, [&](lexora::MessageRecord&& record) {
            // Each record gets its own writer because each line is a separate JSON document; all
            // of them append to the same buffer.
            lexora::JsonWriter json(piece, -1);
            write_record_json(json, record);
            piece.push_back('\n');
            ++printed;
            // Checked after the newline is added, so a piece written here ends with a complete
            // line.
            if (piece.size() >= kPieceBytes) write_piece();
        });
    }
    backup.close();

    // The count is kept separately because the buffer is emptied along the way and cannot tell
    // whether anything was printed.
    if (printed == 0) io.err << "No messages found in chat " << chat_id << ".\n";
    return 0;
}

const CommandRegistration reg{
    Command{"messages", "print the message records of one chat as JSON lines", USAGE, run_messages}};

}  // namespace

}  // namespace casebind::cli
