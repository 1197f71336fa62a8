// casebind android-scan: the quick summary of an Android "SMS Backup & Restore" export.

#include <ostream>

#include "cli/command.h"
#include "cli/record_output.h"
#include "lexora/android/xml_parser.h"
#include "lexora/core/json_writer.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind android-scan EXPORT.xml [--json]\n"
    "\n"
    "Summarises an Android \"SMS Backup & Restore\" export without decoding any media: the number\n"
    "of messages, their date range, the messages per month, the phone numbers met with the names\n"
    "the export gives them, and each conversation with its message and attachment counts and\n"
    "date range. Dates are local times.\n"
    "\n"
    "Options:\n"
    "  --json  print the scan as one JSON object\n";

// Builds the object key by key from the finished scan. Each container is set empty before its
// loop, so an export without months or phone numbers still prints {} or [] there instead of
// lacking the key.
lexora::OrderedJson to_json(const lexora::XmlScanResult& scan) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["total_count"] = scan.total_count;
    // Either end of the whole export's range can be missing, so both go through date_json. A
    // conversation's range below holds plain dates and is formatted directly.
    object["date_range"] = lexora::OrderedJson::array({date_json(scan.date_range.first), date_json(scan.date_range.second)});
    object["phone_numbers"] = lexora::OrderedJson::array();
    for (const auto& phone : scan.phone_numbers) object["phone_numbers"].push_back(phone);
    object["phone_names"] = lexora::OrderedJson::object();
    for (const auto& [phone, name] : scan.phone_names) object["phone_names"][phone] = name;
    object["months"] = lexora::OrderedJson::object();
    for (const auto& [month, count] : scan.months) object["months"][month] = count;
    object["conversations"] = lexora::OrderedJson::object();
    for (const auto& [key, stats] : scan.conversations) {
        lexora::OrderedJson conversation = lexora::OrderedJson::object();
        conversation["message_count"] = stats.message_count;
        conversation["attachment_count"] = stats.attachment_count;
        conversation["date_range"] =
            lexora::OrderedJson::array({stats.date_range.first.iso8601(), stats.date_range.second.iso8601()});
        // The finished object is moved into its place under the key, which spares a second copy
        // for each conversation.
        object["conversations"][key] = std::move(conversation);
    }
    return object;
}

// Adds an "s" for every count but one: 0 gives "0 messages", 1 gives "1 message", 2 gives "2
// messages".
std::string counted(std::int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Prints the same scan as to_json, for reading. The section headings are written even when their
// lists are empty.
void print_text(const lexora::XmlScanResult& scan, std::ostream& out) {
    out << "Messages: " << scan.total_count << "\n";
    // Both ends are optional and are dereferenced in the next statement, so the line is left out
    // unless both are there.
    if (scan.date_range.first && scan.date_range.second)
        out << "Date range: " << scan.date_range.first->iso8601() << " to " << scan.date_range.second->iso8601() << "\n";
    out << "\nMonths:\n";
    for (const auto& [month, count] : scan.months) out << "  " << month << "  " << count << "\n";
    out << "\nPhone numbers:\n";
    for (const auto& phone : scan.phone_numbers) {
        out << "  " << phone;
        // The lookup gives a null pointer for a number that has no name, and the number then
        // stands alone on its line.
        if (const std::string* name = scan.phone_names.find(phone)) out << "  " << *name;
        out << "\n";
    }
    out << "\nConversations:\n";
    for (const auto& [key, stats] : scan.conversations) {
        out << "  " << key << "\n    " << counted(stats.message_count, "message") << ", "
            << counted(stats.attachment_count, "attachment") << ", " << stats.date_range.first.iso8601() << " to " << stats.date_range.second.iso8601()
            << "\n";
    }
}

int run_android_scan(const std::vector<std::string>& args, CliIo& io) {
    ArgParser parser({"--json"}, {});
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one export file");

    // The scan is complete before anything is written, so one that throws leaves no partial
    // summary on standard output.
    const lexora::XmlScanResult scan = lexora::scan_xml_metadata(lexora::os::utf8_to_path(parser.positionals().front()));
    if (parser.flag("--json")) {
        io.out << lexora::to_json_text(to_json(scan)) << "\n";
    } else {
        print_text(scan, io.out);
    }
    return 0;
}

// An object at namespace scope, so its constructor runs during static initialisation. Nothing else
// here refers to run_android_scan: without this line the command could not be reached.
const CommandRegistration reg{
    Command{"android-scan", "summarise an Android SMS Backup & Restore export", USAGE, run_android_scan}};

}  // namespace

}  // namespace casebind::cli
