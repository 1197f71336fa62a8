#pragma once
// Contact names and photos read from an opened backup (or an unpacked package): the address book
// database and its images database. An encrypted backup's databases are decrypted through the
// backup's own reader, so a load that reads the names, the photos and the messages opens the
// backup once. Both are optional extras, so these readers never throw: they log a warning and
// return what they have, even from a backup whose load failed.

#include <filesystem>
#include <optional>
#include <string>

#include "lexora/backup/iphone_backup.h"
#include "lexora/contacts/contact_maps.h"

namespace lexora {

// Contact key → name, for every phone (of seven digits or more) and every e-mail address of every
// person with a name or an organization; the first name met for a number or address wins.
ContactMap extract_contacts_from_backup(iPhoneBackup& backup);

// Contact key → photo bytes (thumbnails, or full-size images when there are no thumbnails);
// every phone and e-mail address of a person gets that person's photo; the first photo met for a
// number or address wins.
ContactPhotoMap extract_contact_photos_from_backup(iPhoneBackup& backup);

namespace detail {

struct ResolvedBackupDb {
    // The database to read; absent when the backup lacks it or it cannot be decrypted.
    std::optional<std::filesystem::path> path;
    // A decrypted copy the caller must remove when done; absent for a plain backup's own file.
    std::optional<std::filesystem::path> temp_path;
};

// One database of a backup: the stored file `file_hash` of a plain backup, or a private decrypted
// copy of `relative_path` for an encrypted one. Never throws; a failed decryption is logged.
ResolvedBackupDb resolve_backup_db(iPhoneBackup& backup, const std::optional<std::string>& relative_path,
                                   const std::string& file_hash);

}  // namespace detail

}  // namespace lexora
