// casebind backups: the backups the window would list, newest first.

#include <filesystem>
#include <ostream>

#include "cli/command.h"
#include "lexora/backup/backup_discovery.h"
#include "lexora/backup/backup_list_text.h"
#include "lexora/core/json_writer.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind backups [--search DIR]... [--json]\n"
    "\n"
    "Lists the iPhone backups of the platform's standard folders and of each --search folder,\n"
    "newest first: device name, backup date (\"Unknown date\" when none), \"[Encrypted]\", and\n"
    "the backup's folder.\n"
    "\n"
    "Options:\n"
    "  --search DIR  also search DIR for backup folders (repeatable)\n"
    "  --json        print a JSON array of the backups' fields\n";

// The date key is present in every object, null when the backup has none, while the serial number
// and phone number keys are left out when they are not known. A reader of the JSON has to allow
// for both forms.
lexora::OrderedJson to_json(const lexora::BackupInfo& backup) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["path"] = lexora::os::path_to_utf8(backup.path);
    object["device_name"] = backup.device_name;
    object["product_type"] = backup.product_type;
    object["ios_version"] = backup.ios_version;
    // The explicit OrderedJson gives both branches one type, so that nullptr turns into a JSON
    // null.
    object["backup_date"] = backup.backup_date ? lexora::OrderedJson(backup.backup_date->iso8601()) : nullptr;
    object["is_encrypted"] = backup.is_encrypted;
    object["udid"] = backup.udid;
    if (backup.serial_number) object["serial_number"] = *backup.serial_number;
    if (backup.phone_number) object["phone_number"] = *backup.phone_number;
    return object;
}

int run_backups(const std::vector<std::string>& args, CliIo& io) {
    ArgParser parser({"--json"}, {"--search"});
    parser.parse(args);
    // Folders are taken through --search only; a bare path is refused here rather than silently
    // ignored.
    if (!parser.positionals().empty()) throw UsageError("unexpected argument '" + parser.positionals().front() + "'");

    std::vector<std::filesystem::path> search;
    for (const auto& folder : parser.options("--search")) search.push_back(lexora::os::utf8_to_path(folder));
    std::vector<lexora::BackupInfo> backups = lexora::find_available_backups(search);
    // A backup's date is the UTC time its property lists name; the tool prints local times.
    for (lexora::BackupInfo& backup : backups) {
        // Converted in place, once, before either form of output, so the JSON and the text show
        // the same time. With a local zone two hours ahead of UTC, 12:00 becomes 14:00. A second
        // pass would shift it again. Undated backups stay undated, and the order of the list is
        // untouched.
        if (backup.backup_date) {
            backup.backup_date = lexora::LocalDateTime::from_unix_seconds(backup.backup_date->utc_to_unix_seconds());
        }
    }

    // Handled before the check for an empty list, so that --json prints a valid empty array when
    // there are no backups.
    if (parser.flag("--json")) {
        lexora::OrderedJson array = lexora::OrderedJson::array();
        for (const auto& backup : backups) array.push_back(to_json(backup));
        io.out << lexora::to_json_text(array) << "\n";
        return 0;
    }
    // Finding nothing is not a failure: the note goes to standard error, standard output stays
    // empty and the status is 0.
    if (backups.empty()) {
        io.err << "No backups found.\n";
        return 0;
    }
    // The window's combo line, then the folder.
    for (const auto& backup : backups)
        io.out << lexora::backup_list_label(backup) << "\n    " << lexora::os::path_to_utf8(backup.path) << "\n";
    return 0;
}

const CommandRegistration reg{Command{"backups", "list the iPhone backups on this computer", USAGE, run_backups}};

}  // namespace

}  // namespace casebind::cli
