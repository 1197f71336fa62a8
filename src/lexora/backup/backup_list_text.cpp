/*
 * Joins device name, day and encryption mark into one line, so two same-day backups of one device
 * can read alike.
 */
#include "lexora/backup/backup_list_text.h"

namespace lexora {

std::string backup_list_label(const BackupInfo& backup) {
    std::string text = backup.device_name + " (" +
                       (backup.backup_date ? backup.backup_date->format("%Y-%m-%d") : std::string("Unknown date")) + ")";
    if (backup.is_encrypted) text += " [Encrypted]";
    return text;
}

}  // namespace lexora
