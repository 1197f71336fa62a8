// casebind android-messages: the full read of an Android "SMS Backup & Restore" export, one JSON
// object per message record. Bytes are never printed, only their size and SHA-256; the messages are
// read one at a time, so an export of any size is printed with the media of one message in memory.

#include <ostream>
#include <set>

#include "cli/command.h"
#include "cli/record_output.h"
#include "lexora/android/xml_parser.h"
#include "lexora/core/json_writer.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind android-messages EXPORT.xml [--conversation KEY]... [--month YYYY-MM]\n"
    "                                 [--from DATE] [--to DATE] [--owner NAME]\n"
    "\n"
    "Reads an Android \"SMS Backup & Restore\" export in full and prints each message record as\n"
    "one line of JSON, with its conversation key and month. Attachments are given by size and\n"
    "SHA-256 (videos included, with their byte count as \"size\"); an attachment whose data could\n"
    "not be read carries its \"error\".\n"
    "\n"
    "Options:\n"
    "  --conversation KEY  only this conversation (a key as android-scan lists them; repeatable)\n"
    "  --month YYYY-MM     only this month\n"
    "  --from DATE         only messages at or after DATE (local time, YYYY-MM-DD[THH:MM:SS])\n"
    "  --to DATE           only messages at or before DATE\n"
    "  --owner NAME        the sender name of the owner's messages (default \"Me\")\n";

lexora::OrderedJson image_json(const lexora::ImageAttachment& image) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["type"] = image.type;
    object["size"] = byte_count_json(image.data);
    object["sha256"] = sha256_json(image.data);
    if (image.error) object["error"] = *image.error;
    return object;
}

// Files from an export state their size as a text ("audio", the content location...); a video
// gives its decoded byte count when it has data.
lexora::OrderedJson export_file_json(const lexora::FileAttachment& file) {
    lexora::OrderedJson object = file_json(file, file.size ? lexora::OrderedJson(*file.size) : json_or_null(file.size_text));
    if (file.error) object["error"] = *file.error;
    return object;
}

// Records of an export carry no service, tapback flag or link preview, so those keys are left out;
// what happened to a message after it was sent (edits, unsends, events) is null throughout.
// The text is moved, not copied: a body can be a quarter gigabyte. It goes in last, into the place
// its key already holds, since every key added after it would grow the object and copy it.
lexora::OrderedJson record_json(const std::string& conversation, const std::string& month,
                                lexora::MessageRecord& record) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["conversation"] = conversation;
    object["month"] = month;
    object["timestamp"] = record.timestamp.iso8601();
    object["sender_name"] = record.sender_name;
    object["sender_phone"] = json_or_null(record.sender_phone);
    object["text"] = nullptr;
    object["is_sent"] = record.is_sent;
    object["images"] = list_json(record.images, image_json);
    object["videos"] = list_json(record.videos, export_file_json);
    object["audios"] = list_json(record.audios, export_file_json);
    object["files"] = list_json(record.files, export_file_json);
    add_history_json(object, record);
    object["text"] = std::move(record.text);
    return object;
}

int run_android_messages(const std::vector<std::string>& args, CliIo& io) {
    ArgParser parser({}, {"--conversation", "--month", "--from", "--to", "--owner"});
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one export file");

    lexora::XmlParseOptions options;
    options.preview_month = parser.option("--month");
    if (options.preview_month) {
        const std::string& month = *options.preview_month;
        if (month.size() != 7 || month[4] != '-' || !lexora::parse_local_date_time(month + "-01"))
            throw UsageError("option '--month' needs a month YYYY-MM, not '" + month + "'");
    }
    options.start_date = date_option(parser, "--from");
    options.end_date = date_option(parser, "--to");
    if (auto owner = parser.option("--owner")) options.owner_name = *owner;
    options.extract_videos = true;  // every attachment's bytes are counted and hashed
    const std::vector<std::string> wanted_list = parser.options("--conversation");
    const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());

    // One read of the export: each line is made as the pass meets its message.
    lexora::XmlMessageIndex::write_each(
        lexora::os::utf8_to_path(parser.positionals().front()), options, wanted,
        [](std::ostream& text, const std::string& key, const std::string& month, lexora::MessageRecord& record) {
            lexora::write_json_text(text, record_json(key, month, record), -1);
            text << "\n";
        },
        io.out);
    return 0;
}

const CommandRegistration reg{Command{"android-messages", "print the message records of an Android export as JSON lines",
                                      USAGE, run_android_messages}};

}  // namespace

}  // namespace casebind::cli
