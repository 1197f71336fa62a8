#pragma once
// The fixed file IDs and paths of the files every part of the library looks for in a backup. By
// the backup format's rule a file ID is the SHA-1 of "<domain>-<relative path>"; these are kept as
// constants and never computed.

#include <string_view>

namespace lexora {

inline constexpr const char* HOME_DOMAIN = "HomeDomain";
inline constexpr const char* MEDIA_DOMAIN = "MediaDomain";

// "Library/SMS/sms.db" in "HomeDomain".
inline constexpr const char* MESSAGES_DB_HASH = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
inline constexpr const char* MESSAGES_DB_RELATIVE_PATH = "Library/SMS/sms.db";
// "Library/SMS/sms.db-wal" in "HomeDomain": the messages database's write-ahead log, which a
// backup holds only when the device had not checkpointed it.
inline constexpr const char* MESSAGES_DB_WAL_HASH = "cd47480f213dba9bc38ee792775d17e3f5a73a59";
inline constexpr const char* MESSAGES_DB_WAL_RELATIVE_PATH = "Library/SMS/sms.db-wal";
// "Library/AddressBook/AddressBook.sqlitedb" in "HomeDomain".
inline constexpr const char* CONTACTS_DB_HASH = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
inline constexpr const char* CONTACTS_DB_RELATIVE_PATH = "Library/AddressBook/AddressBook.sqlitedb";
// "Library/AddressBook/AddressBookImages.sqlitedb" in "HomeDomain".
inline constexpr const char* CONTACTS_IMAGES_DB_HASH = "cd6702cea29fe89cf280a76794405adb17f9a0ee";
inline constexpr const char* CONTACTS_IMAGES_RELATIVE_PATH = "Library/AddressBook/AddressBookImages.sqlitedb";

// True for a file ID of the form the backup format makes (hexadecimal digits, at least two). An ID
// read from a manifest is used as a path only when it passes, so that a crafted manifest cannot
// point outside a folder ("../..", "/etc/...").
inline bool is_stored_file_id(std::string_view file_id) {
    if (file_id.size() < 2) return false;
    for (char c : file_id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace lexora
