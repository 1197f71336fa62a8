// casebind conversations: the conversations of a backup as the window lists them, newest first.

#include <cstdio>
#include <ostream>

#include "cli/command.h"
#include "cli_support/opened_backup.h"
#include "cli/record_output.h"
#include "lexora/backup/address_book.h"
#include "lexora/core/json_writer.h"
#include "lexora/messages/conversation_list_text.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

// Reads the conversation list and the address book of one backup, then prints them as a single
// JSON array or as an aligned table. run_conversations does all its reading first and closes the
// backup before it prints, so write_json and table_line work only from values already in memory.
// Both outputs take their title from the same call, with the same contacts. The registration at
// the end hands the command to the tool during static initialization.
const std::string USAGE = std::string(
    "usage: casebind conversations BACKUP [--json] [--password-stdin | --password-file FILE]\n"
    "\n"
    "Opens a backup folder (or an unpacked package) and lists its conversations newest first,\n"
    "as the window lists them: chat ID, message count, attachment count, date range and title\n"
    "(with names from the backup's address book). Only the conversations chosen for a package\n"
    "are listed for a package.\n"
    "\n"
    "Options:\n"
    "  --json                print a JSON array of the conversations' fields\n") + PASSWORD_USAGE;

// Appends one object to an array the caller has already opened. The title comes in ready-made
// because it depends on the contacts, which this function does not see; display_name is the
// conversation's own field and is written beside it.
void write_json(lexora::JsonWriter& json, const lexora::ConversationInfo& c, const std::string& title) {
    json.begin_object()
        .field("chat_id", c.chat_id)
        .field("chat_identifier", c.chat_identifier)
        .field("display_name", c.display_name)
        .field("service", c.service)
        .field("title", title)
        .field("message_count", c.message_count)
        .field("attachment_count", c.attachment_count)
        .field("first_date", date_text(c.date_range.first))
        .field("last_date", date_text(c.date_range.second))
        .field("is_group", c.is_group)
        .key("participants")
        .begin_array();
    for (const std::string& participant : c.participants) json.value(participant);
    json.end_array()
        .field("recently_deleted_count", c.recently_deleted_count)
        .field("missing_message_rows", c.missing_message_rows)
        .end_object();
}

// One aligned line per conversation; the title goes last, since names vary in width.
std::string table_line(const std::string& chat, const std::string& messages, const std::string& attachments,
                       const std::string& dates, const std::string& title) {
    // The widths are minimums: 7, 8, 11 and 24 with two spaces after each make 58 characters, so a
    // longer value shifts the title instead of being cut. snprintf stops at the buffer's size, and
    // the title, which has no length limit, is appended outside it.
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%7s  %8s  %11s  %-24s  ", chat.c_str(), messages.c_str(),
                  attachments.c_str(), dates.c_str());
    return numbers + title + "\n";
}

int run_conversations(const std::vector<std::string>& args, CliIo& io) {
    // A copy, so that --json is added for this command alone.
    std::set<std::string> flags = PASSWORD_FLAGS;
    flags.insert("--json");
    ArgParser parser(flags, PASSWORD_OPTIONS);
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one backup folder");
    const std::filesystem::path folder = lexora::os::utf8_to_path(parser.positionals().front());

    OpenedBackup<lexora::BackupExtractor> opened(folder, parser, io);
    const std::vector<lexora::ConversationInfo> conversations = opened->get_conversations();
    const lexora::ContactMap contacts = lexora::extract_contacts_from_backup(*opened->backup());
    opened->close();

    // Handled before the check for an empty list, so a reader of the JSON gets an empty array and
    // not a blank output.
    if (parser.flag("--json")) {
        std::string text;
        lexora::JsonWriter json(text);
        json.begin_array();
        for (const auto& c : conversations) write_json(json, c, lexora::conversation_list_title(c, contacts));
        json.end_array();
        io.out << text << "\n";
        return 0;
    }
    // The note goes to the error stream, which leaves standard output empty, and the status is
    // still 0.
    if (conversations.empty()) {
        io.err << "No conversations found.\n";
        return 0;
    }
    // The headings pass through the same formatting as the rows, which keeps the columns in line.
    io.out << table_line("CHAT", "MESSAGES", "ATTACHMENTS", "DATE RANGE", "CONVERSATION");
    for (const auto& c : conversations) {
        io.out << table_line(std::to_string(c.chat_id), std::to_string(c.message_count),
                             std::to_string(c.attachment_count), lexora::conversation_date_range_text(c),
                             lexora::conversation_list_title(c, contacts));
    }
    return 0;
}

const CommandRegistration reg{
    Command{"conversations", "list the conversations of a backup", USAGE, run_conversations}};

}  // namespace

}  // namespace casebind::cli
