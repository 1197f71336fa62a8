#pragma once
// Writes an iTunes/Finder backup folder for tests from a short description: the two property
// lists, Manifest.db with a Files row per stored file, the messages database, the two
// address-book databases and attachment files, each stored under its file ID
// (<folder>/<first two characters>/<file ID>) as a real backup stores them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/messages/message_record.h"
#include "lexora/formats/plist.h"
#include "support/encrypted_backup_writer.h"
#include "support/messages_db_builder.h"

namespace casebind::test {

enum class PlistFormat { Xml, Binary };

// One person of the address book (ABPerson, with ABMultiValue rows for phones and e-mails).
struct ContactRow {
    std::int64_t rowid = 0;
    std::optional<std::string> first{};
    std::optional<std::string> last{};
    std::optional<std::string> organization{};
    std::vector<std::string> phones{};  // property 3, in this order
    std::vector<std::string> emails{};  // property 4: must never be read as phones
};

// One image row (ABThumbnailImage or ABFullSizeImage); absent data is stored as NULL.
struct ContactImageRow {
    std::int64_t record_id = 0;
    std::optional<std::string> data{};
};

struct AddressBookSpec {
    std::vector<ContactRow> people{};
    std::vector<ContactImageRow> thumbnails{};
    std::vector<ContactImageRow> full_size_images{};
    // Leaving a table out of the images database (older devices lack one or the other).
    bool has_thumbnail_table = true;
    bool has_full_size_table = true;
    // Whether each database is stored at all (a backup can lack either).
    bool write_address_book = true;
    bool write_images = true;
};

// Any file of the backup, stored under SHA-1("<domain>-<relative path>").
struct StoredFile {
    std::string domain = "MediaDomain";
    std::string relative_path{};
    std::string bytes{};
    bool listed = true;   // has a Files row
    bool on_disk = true;  // present under its file ID
};

// The stored file behind an attachment's `filename` column ("~/Library/SMS/Attachments/...").
StoredFile attachment_file(std::string_view filename_column, std::string bytes);

// A property list as a test wants it: written from `value` in `format`, replaced by `raw`
// bytes (to simulate damage), or left out.
struct PlistSpec {
    bool present = true;
    PlistFormat format = PlistFormat::Xml;
    std::optional<std::string> raw{};
    std::vector<lexora::plist::DictEntry> extra_keys{};  // added to (or replacing) the built keys
};

struct BackupSpec {
    // Manifest.plist
    PlistSpec manifest_plist{};
    bool is_encrypted = false;
    std::optional<lexora::plist::Date> date{};  // "Date"
    std::string manifest_product_version = "14.3";

    // Info.plist: each key is written only when set.
    PlistSpec info_plist{};
    std::optional<std::string> device_name = "Test iPhone";
    std::optional<std::string> product_type = "iPhone12,1";
    std::optional<std::string> product_version = "14.3";
    std::optional<std::string> serial_number = "F2LXK0AAAAAA";
    std::optional<std::string> phone_number = "+1 (555) 010-0000";
    std::optional<std::string> phone_number_2{};
    std::optional<lexora::plist::Date> last_backup_date{};  // "Last Backup Date"

    // Manifest.db; without it, files are still stored under their IDs.
    bool write_manifest_db = true;
    // The layout of backups made by iOS 9 and earlier instead: every file flat in the folder under
    // its file ID and listed in "Manifest.mbdb" (no Manifest.db); encrypted, its manifest stays
    // plain, each record carries its file's wrapped key, and the key bag has no iOS 10.2 stage.
    bool flat_layout = false;

    // The messages database, stored as "Library/SMS/sms.db" in "HomeDomain" when present.
    std::optional<MessagesDb> messages{};
    // The address book databases, stored in "HomeDomain" when present.
    std::optional<AddressBookSpec> address_book{};
    // Attachments and any other files.
    std::vector<StoredFile> files{};

    // Writes the backup encrypted with this pass phrase (and sets "IsEncrypted"); see
    // encrypted_backup_writer.h. Absent: a plain backup.
    std::optional<EncryptionSpec> encryption{};
};

// Writes the backup into `folder` (created when missing) and returns `folder`.
std::filesystem::path build_backup(const BackupSpec& plan, const std::filesystem::path& folder);

// The backup's file ID of a domain and relative path: lower-case hexadecimal SHA-1.
std::string file_id(std::string_view domain, std::string_view relative_path);
// <folder>/<first two characters>/<file ID> (<folder>/<file ID> in the flat layout: `flat`).
std::filesystem::path stored_path(const std::filesystem::path& folder, std::string_view domain,
                                  std::string_view relative_path, bool flat = false);

// Writes the two address-book databases (also used on their own by tests of the readers).
void write_address_book_db(const AddressBookSpec& plan, const std::filesystem::path& path);
void write_address_book_images_db(const AddressBookSpec& plan, const std::filesystem::path& path);

// Seconds since 1970 of a UTC wall-clock date, for the property lists' dates.
lexora::plist::Date utc_date(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

lexora::Bytes to_bytes(std::string_view text);

// Two chats with e-mail addresses, one message each: chat 1 with "Carol@Example.com", whom the
// address book knows as Carol Nguyen under " carol@example.COM " (newest), and chat 2 with
// "xxxxxx2015@icloud.com", whom it does not know (digits that are no phone number).
BackupSpec email_contacts_backup();

}  // namespace casebind::test
