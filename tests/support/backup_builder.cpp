/*
 * Builds a test backup folder on disk from a BackupSpec, the way iTunes or Finder would lay one
 * out. build_backup drives the work: it writes the two property lists, picks how files will be
 * listed (Manifest.db, Manifest.mbdb records or not at all), then passes the generated databases
 * and the caller's files through store_file. That step derives the disk location from the SHA-1
 * file ID and lists the file and its parent folders through the shared ManifestWriter. The
 * manifest is finished only after the last file, and encryption comes last because it works on the
 * folder as it stands on disk.
 */
#include "support/backup_builder.h"

#include "lexora/core/datetime.h"

#include <ctime>
#include <set>

#include "lexora/crypto/backup_crypto.h"
#include "lexora/formats/sqlite.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"

namespace casebind::test {

namespace fs = std::filesystem;
using lexora::plist::Array;
using lexora::plist::Dict;
using lexora::plist::Uid;
using lexora::plist::Value;
using lexora::sqlite::Database;
using lexora::sqlite::Statement;

namespace {

constexpr const char* HOME_DOMAIN = "HomeDomain";
constexpr const char* SMS_DB_PATH = "Library/SMS/sms.db";
// Has to stay SMS_DB_PATH plus "-wal", the name under which SQLite looks for the write-ahead log
// of a database.
constexpr const char* SMS_DB_WAL_PATH = "Library/SMS/sms.db-wal";
constexpr const char* ADDRESS_BOOK_PATH = "Library/AddressBook/AddressBook.sqlitedb";
constexpr const char* ADDRESS_BOOK_IMAGES_PATH = "Library/AddressBook/AddressBookImages.sqlitedb";

// Manifest.db's `flags`: what a Files row stands for.
constexpr std::int64_t FLAG_FILE = 1;
constexpr std::int64_t FLAG_DIRECTORY = 2;

// The address book as iOS writes it, trimmed to the columns a reader might touch plus the
// name, sort and bookkeeping columns around them.
constexpr const char* ADDRESS_BOOK_SCHEMA = R"sql(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT, FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT, Note TEXT, Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT, FirstSort TEXT, LastSort TEXT, CreationDate INTEGER, ModificationDate INTEGER, CompositeNameFallback TEXT, ExternalIdentifier TEXT, ExternalModificationTag TEXT, ExternalUUID TEXT, StoreID INTEGER, DisplayName TEXT, ExternalRepresentation BLOB, FirstSortSection TEXT, LastSortSection TEXT, FirstSortLanguageIndex INTEGER DEFAULT 2147483647, LastSortLanguageIndex INTEGER DEFAULT 2147483647, PersonLink INTEGER DEFAULT -1, ImageURI TEXT, IsPreferredName INTEGER DEFAULT 1, guid TEXT, PhonemeData TEXT, AlternateBirthday TEXT, MapsData TEXT, FirstPronunciation TEXT, MiddlePronunciation TEXT, LastPronunciation TEXT, OrganizationPhonetic TEXT, OrganizationPronunciation TEXT, PreviousFamilyName TEXT, PreferredLikenessSource TEXT, PreferredPersonaIdentifier TEXT);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER, label INTEGER, value TEXT, guid TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
CREATE INDEX ABMultiValueRecordIDIndex ON ABMultiValue(record_id);
)sql";

// Phones and e-mails share the ABMultiValue table, and only this number in the property column
// tells them apart.
constexpr std::int64_t PROPERTY_PHONE = 3;
constexpr std::int64_t PROPERTY_EMAIL = 4;

// A fixed, plausible moment for the archive's file times (2021-12-03).
constexpr std::int64_t FILE_TIME = 1638501497;

// The `file` column of a Files row: an NSKeyedArchiver archive of an MBFile, as iOS writes it
// (a plain backup's has no EncryptionKey).
lexora::Bytes mbfile_archive(std::string_view relative_path, std::int64_t size, bool directory) {
    // A Uid is an index into the "$objects" array built below: 0 is "$null", 1 this dictionary, 2
    // the path string, 3 the class description. Adding or reordering an object means changing
    // "$class", "RelativePath" and the "root" entry to match.
    Dict mbfile{
        {"$class", Uid{3}},
        {"Birth", static_cast<std::int64_t>(FILE_TIME - 86400)},
        {"Flags", 0},
        {"GroupID", 501},
        {"InodeNumber", 45856},
        {"LastModified", FILE_TIME},
        {"LastStatusChange", FILE_TIME},
        {"Mode", directory ? 040755 : 0100644},
        {"ProtectionClass", directory ? 0 : 4},
        {"RelativePath", Uid{2}},
        {"Size", directory ? 0 : size},
        {"UserID", 501},
    };
    // The class description that "$class" points to. "$classes" runs from the class itself up to
    // its root class.
    Dict class_info{
        {"$classes", Array{Value("MBFile"), Value("NSObject")}},
        {"$classname", "MBFile"},
    };
    // A reader starts at "$top", follows "root" to object 1 and resolves the other Uids from
    // there.
    Dict archive{
        {"$archiver", "NSKeyedArchiver"},
        {"$objects", Array{Value("$null"), Value(std::move(mbfile)), Value(std::string(relative_path)),
                           Value(std::move(class_info))}},
        {"$top", Dict{{"root", Uid{1}}}},
        {"$version", 100000},
    };
    // The archive is built as a string and copied into Bytes, because the manifest column is bound
    // as a blob.
    std::string binary = lexora::plist::to_binary(Value(std::move(archive)));
    return lexora::Bytes(binary.begin(), binary.end());
}

// Everything the writing of stored files needs: the backup folder and, when the backup has one,
// its manifest with the statements that fill it.
struct ManifestWriter {
    fs::path folder;
    // Declared before `insert` so that it is destroyed after it: members go in reverse order, and
    // a statement must not outlive its connection, even when an exception ends the build early.
    std::optional<Database> db;
    // Set only together with `db`. An empty value makes add_row do nothing.
    std::optional<Statement> insert;
    // The (domain, relative path) pairs already listed, folders included. add_record and add_row
    // both fill it, which works because build_backup sets up at most one of `records` and
    // `insert`; with both, the first to list a pair would make the other skip it.
    std::set<std::pair<std::string, std::string>> listed;
    // The flat layout's records, in the order they are stored.
    std::optional<std::vector<lexora::MbdbRecord>> records{};

    // Appends one entry to the flat layout's list. Callers must check that `records` is set, since
    // it is dereferenced here unchecked. A repeated pair is ignored, so the size given first
    // stands.
    void add_record(const std::string& domain, const std::string& relative_path, std::int64_t flags, std::int64_t size) {
        if (!listed.emplace(domain, relative_path).second) return;
        lexora::MbdbRecord record = mbdb_file(domain, relative_path, static_cast<std::uint64_t>(size));
        // The same value as the octal 040755 in mbfile_archive: 0x4000 marks a folder and 0x1ED is
        // 0755.
        if (flags == FLAG_DIRECTORY) record.mode = 0x41ED;  // a folder, rwxr-xr-x
        records->push_back(std::move(record));
    }

    // Adds one row to Manifest.db, with the same file ID that stored_path uses on disk, so a
    // reader can go from the row to the file.
    void add_row(const std::string& domain, const std::string& relative_path, std::int64_t flags,
                 const lexora::Bytes& file) {
        // `insert` is tested first, so without a Manifest.db nothing is marked as listed. Skipping
        // a repeated pair matters because fileID is the primary key and a second row would make
        // the insert fail.
        if (!insert || !listed.emplace(domain, relative_path).second) return;
        insert->bind(1, file_id(domain, relative_path)).bind(2, domain).bind(3, relative_path).bind(4, flags);
        insert->bind_blob(5, file.data(), file.size());
        insert->run();
        // SQLite refuses new bindings on a statement that has been run and not reset, so the next
        // row depends on this.
        insert->reset();
    }

    // Real manifests list every folder above a file too.
    void add_parent_folders(const std::string& domain, const std::string& relative_path) {
        // A folder's record is made only once: fixtures with tens of thousands of files share few.
        auto add_folder = [&](const std::string& path) {
            // add_record does its own check for duplicates, and its arguments cost little.
            if (records) add_record(domain, path, FLAG_DIRECTORY, 0);
            // The set is checked here as well as in add_row because the archive argument would be
            // built before add_row could turn the folder away.
            if (insert && !listed.count({domain, path})) add_row(domain, path, FLAG_DIRECTORY, mbfile_archive(path, 0, true));
        };
        // The empty path stands for the root of the domain, which gets an entry of its own.
        add_folder("");
        // Each slash ends one parent folder: "Library/SMS/sms.db" gives "Library" and then
        // "Library/SMS". The last part has no slash after it, so the file itself is not listed as
        // a folder.
        for (std::size_t slash = relative_path.find('/'); slash != std::string::npos;
             slash = relative_path.find('/', slash + 1)) {
            add_folder(relative_path.substr(0, slash));
        }
    }
};

// The one step an encrypted backup does differently: put a file's bytes under its file ID and
// list it in the manifest.
void store_file(ManifestWriter& writer, const StoredFile& file) {
    // `on_disk` and `listed` are independent, so a test can have a row whose file is missing or a
    // stored file that no manifest mentions.
    if (file.on_disk) {
        fs::path target = stored_path(writer.folder, file.domain, file.relative_path, writer.records.has_value());
        write_file(target, file.bytes);
    }
    // Folders go in before the file. The size comes from `bytes` even when the file is not put on
    // disk.
    if (file.listed) {
        writer.add_parent_folders(file.domain, file.relative_path);
        if (writer.records) writer.add_record(file.domain, file.relative_path, FLAG_FILE, static_cast<std::int64_t>(file.bytes.size()));
        writer.add_row(file.domain, file.relative_path, FLAG_FILE,
                       mbfile_archive(file.relative_path, static_cast<std::int64_t>(file.bytes.size()), false));
    }
}

// Writes one property list. Raw bytes win over everything else: the built keys, the extra keys and
// the format are then ignored.
void write_plist(const PlistSpec& plan, Dict built, const fs::path& path) {
    if (!plan.present) return;
    if (plan.raw) {
        write_file(path, *plan.raw);
        return;
    }
    Value value(std::move(built));
    // Applied after the built keys, so an extra entry with the same key overrides the built value.
    for (const auto& entry : plan.extra_keys) value.set(entry.key, entry.value);
    write_file(path, plan.format == PlistFormat::Xml ? lexora::plist::to_xml(value) : lexora::plist::to_binary(value));
}

// The device fields fall back to fixed values when the plan leaves them unset, while info_plist
// drops the key. The product version has its own field in the plan, so a test can make the two
// lists disagree.
Dict manifest_plist(const BackupSpec& plan, const std::string& udid) {
    Dict lockdown{
        {"BuildVersion", "18C66"},
        {"DeviceName", plan.device_name.value_or("iPhone")},
        {"ProductType", plan.product_type.value_or("iPhone12,1")},
        {"ProductVersion", plan.manifest_product_version},
        {"SerialNumber", plan.serial_number.value_or("F2LXK0AAAAAA")},
        {"UniqueDeviceID", udid},
    };
    Dict manifest{
        {"Applications", Dict{}},
        {"IsEncrypted", plan.is_encrypted},
        {"Lockdown", std::move(lockdown)},
        {"SystemDomainsVersion", "24.0"},
        {"Version", "10.0"},
        {"WasPasscodeSet", false},
    };
    if (plan.date) manifest.push_back({"Date", *plan.date});
    return manifest;
}

Dict info_plist(const BackupSpec& plan, const std::string& udid) {
    Dict info{
        {"Build Version", "18C66"},
        {"GUID", "5E0B8D3A1C2F4A6B8D9E0F1A2B3C4D5E"},
        {"Target Identifier", udid},
        {"Target Type", "Device"},
        {"Unique Identifier", udid},
        {"iTunes Version", "12.12.2"},
    };
    // An unset value leaves the key out altogether, which is how a test gets an Info.plist that
    // lacks it.
    auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (value) info.push_back({key, *value});
    };
    add("Device Name", plan.device_name);
    add("Display Name", plan.device_name);
    add("Product Type", plan.product_type);
    add("Product Version", plan.product_version);
    add("Serial Number", plan.serial_number);
    add("Phone Number", plan.phone_number);
    add("Phone Number 2", plan.phone_number_2);
    if (plan.last_backup_date) info.push_back({"Last Backup Date", *plan.last_backup_date});
    return info;
}

// Takes a finished scratch file into memory. A failed removal is ignored, since the bytes have
// already been read.
std::string read_and_remove(const fs::path& path) {
    std::string bytes = read_file(path);
    std::error_code ec;
    fs::remove(path, ec);
    return bytes;
}

// Absent data becomes NULL. A string that is present but empty still goes through bind_blob, with
// length 0.
void bind_image(Statement& stmt, int index, const std::optional<std::string>& data) {
    if (data) {
        stmt.bind_blob(index, data->data(), data->size());
    } else {
        stmt.bind_null(index);
    }
}

void fresh_database_file(const fs::path& path) {
    std::error_code ec;
    // The side files must go too: SQLite could take a leftover journal or write-ahead log for part
    // of the new database and apply it.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

}  // namespace

// Turns the column's path into one relative to the domain: "~/Library/SMS/a.jpg" becomes
// "Library/SMS/a.jpg", and "/var/a.jpg" becomes "var/a.jpg". The file is listed and on disk by
// default.
StoredFile attachment_file(std::string_view filename_column, std::string bytes) {
    std::string relative(filename_column);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    if (relative.rfind("~/", 0) == 0) {
        relative.erase(0, 2);
    } else {
        // A path without a leading slash is left as it is, since 0 characters are erased. One made
        // up only of slashes ends up empty.
        relative.erase(0, relative.find_first_not_of('/'));
    }
    return StoredFile{.domain = "MediaDomain", .relative_path = relative, .bytes = std::move(bytes)};
}

// The dash is added even when the path is empty, so the root folder of HomeDomain is hashed as
// "HomeDomain-".
std::string file_id(std::string_view domain, std::string_view relative_path) {
    std::string joined(domain);
    joined += '-';
    joined += relative_path;
    return lexora::crypto::sha1_hex(joined);
}

fs::path stored_path(const fs::path& folder, std::string_view domain, std::string_view relative_path, bool flat) {
    std::string id = file_id(domain, relative_path);
    // The hash has 40 hexadecimal digits, so the two-character prefix is always there. The file
    // name keeps the full ID, prefix included.
    return flat ? folder / id : folder / id.substr(0, 2) / id;
}

void write_address_book_db(const AddressBookSpec& plan, const fs::path& path) {
    fresh_database_file(path);
    Database db = Database::open_read_write(path);
    db.exec("BEGIN");
    db.exec(ADDRESS_BOOK_SCHEMA);
    // Into an empty table these become rows 1 and 2. The value statement below hard-codes label 1,
    // so every phone and e-mail carries the Mobile label.
    db.exec("INSERT INTO ABMultiValueLabel (value) VALUES ('_$!<Mobile>!$_'), ('_$!<Home>!$_')");
    Statement person = db.prepare(
        "INSERT INTO ABPerson (ROWID, First, Last, Organization, Kind, FirstSort, LastSort, CreationDate, "
        "ModificationDate, StoreID, guid) VALUES (?, ?, ?, ?, 0, ?, ?, 650000000, 650000000, 0, ?)");
    Statement value = db.prepare(
        "INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) VALUES (?, ?, ?, 1, ?, ?)");
    for (const ContactRow& p : plan.people) {
        person.bind(1, p.rowid).bind(2, p.first).bind(3, p.last).bind(4, p.organization);
        // The sort columns repeat the plain names. Kind, both dates and StoreID are literals in
        // the SQL and take no parameter number, which is why guid is number 7.
        person.bind(5, p.first).bind(6, p.last).bind(7, "PERSON-" + std::to_string(p.rowid));
        person.run();
        person.reset();
        // Restarts for each person and runs on from phones into e-mails: two phones and one e-mail
        // of person 1 get 0, 1 and 2, and the e-mail's guid is "MV-1-2".
        std::int64_t identifier = 0;
        auto add = [&](std::int64_t property, const std::string& text) {
            value.bind(1, p.rowid).bind(2, property).bind(3, identifier).bind(4, text);
            value.bind(5, "MV-" + std::to_string(p.rowid) + "-" + std::to_string(identifier));
            value.run();
            value.reset();
            ++identifier;
        };
        for (const std::string& phone : p.phones) add(PROPERTY_PHONE, phone);
        for (const std::string& email : p.emails) add(PROPERTY_EMAIL, email);
    }
    db.exec("COMMIT");
}

void write_address_book_images_db(const AddressBookSpec& plan, const fs::path& path) {
    fresh_database_file(path);
    Database db = Database::open_read_write(path);
    db.exec("BEGIN");
    // Made whatever the plan says, so the file is a real database even when both image tables are
    // left out.
    db.exec("CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key))");
    // Without the table the plan's thumbnails are skipped as well. The full-size images below
    // follow the same rule.
    if (plan.has_thumbnail_table) {
        db.exec(
            "CREATE TABLE ABThumbnailImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER, format "
            "INTEGER, derived_from_format INTEGER, data BLOB, UNIQUE(record_id, format))");
        Statement insert = db.prepare(
            "INSERT INTO ABThumbnailImage (record_id, format, derived_from_format, data) VALUES (?, ?, 5, ?)");
        std::int64_t format = 0;  // one format per row keeps a person's several thumbnails apart
        for (const ContactImageRow& row : plan.thumbnails) {
            insert.bind(1, row.record_id).bind(2, format++);
            bind_image(insert, 3, row.data);
            insert.run();
            insert.reset();
        }
    }
    if (plan.has_full_size_table) {
        db.exec(
            "CREATE TABLE ABFullSizeImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER, crop_x "
            "INTEGER, crop_y INTEGER, crop_width INTEGER, data BLOB)");
        Statement insert = db.prepare(
            "INSERT INTO ABFullSizeImage (record_id, crop_x, crop_y, crop_width, data) VALUES (?, 0, 0, 0, ?)");
        for (const ContactImageRow& row : plan.full_size_images) {
            insert.bind(1, row.record_id);
            bind_image(insert, 2, row.data);
            insert.run();
            insert.reset();
        }
    }
    db.exec("COMMIT");
}

fs::path build_backup(const BackupSpec& plan, const fs::path& folder) {
    fs::create_directories(folder);
    // The folder's own name serves as the device identifier in both property lists. A path ending
    // in a separator would have an empty file name, so pass the folder without one.
    std::string udid = folder.filename().string();

    write_plist(plan.manifest_plist, manifest_plist(plan, udid), folder / "Manifest.plist");
    write_plist(plan.info_plist, info_plist(plan, udid), folder / "Info.plist");

    ManifestWriter writer{.folder = folder, .db = {}, .insert = {}, .listed = {}};
    // The flat layout takes precedence over `write_manifest_db`. When neither applies, the writer
    // has no list to fill and files are only put on disk.
    if (plan.flat_layout) {
        writer.records.emplace();
    } else if (plan.write_manifest_db) {
        fresh_database_file(folder / "Manifest.db");
        writer.db = Database::open_read_write(folder / "Manifest.db");
        // One transaction covers all rows, which spares SQLite a disk sync per file. It is
        // committed after the last store_file.
        writer.db->exec("BEGIN");
        writer.db->exec(
            "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "CREATE INDEX FilesDomainIdx ON Files(domain);"
            "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
            "CREATE INDEX FilesFlagsIdx ON Files(flags);"
            "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
        writer.insert = writer.db->prepare(
            "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)");
    }

    // The databases are written in a scratch folder first, so that every stored file takes the
    // same road to its file ID.
    TempDir scratch;
    if (plan.messages) {
        write_messages_db(*plan.messages, scratch / "sms.db");
        // The database is read back as plain bytes and stored like any other file, so its ID, row
        // and parent folders come from the same code.
        store_file(writer, {HOME_DOMAIN, SMS_DB_PATH, read_and_remove(scratch / "sms.db")});
        // The write-ahead log is a separate file of the backup, with its own file ID and listing.
        if (!plan.messages->wal_messages.empty())
            store_file(writer, {HOME_DOMAIN, SMS_DB_WAL_PATH, read_and_remove(scratch / "sms.db-wal")});
    }
    if (plan.address_book) {
        if (plan.address_book->write_address_book) {
            write_address_book_db(*plan.address_book, scratch / "AddressBook.sqlitedb");
            store_file(writer, {HOME_DOMAIN, ADDRESS_BOOK_PATH, read_and_remove(scratch / "AddressBook.sqlitedb")});
        }
        if (plan.address_book->write_images) {
            write_address_book_images_db(*plan.address_book, scratch / "AddressBookImages.sqlitedb");
            store_file(writer,
                       {HOME_DOMAIN, ADDRESS_BOOK_IMAGES_PATH, read_and_remove(scratch / "AddressBookImages.sqlitedb")});
        }
    }
    for (const StoredFile& file : plan.files) store_file(writer, file);

    if (writer.db) {
        // This resets the optional, which destroys the statement, unlike the Statement's own reset
        // in add_row. SQLite will not fully close a connection that still has live statements.
        writer.insert.reset();
        writer.db->exec("COMMIT");
        // Closed explicitly because the writer lives until the function returns, and the
        // encryption step below needs a finished Manifest.db.
        writer.db->close();
    }
    // Written in one go from the collected records, so it has to wait until every file has been
    // stored.
    if (writer.records) write_file(folder / "Manifest.mbdb", manifest_mbdb_bytes(*writer.records));
    if (plan.encryption) {
        // A copy, because the plan is const and the flat layout has to drop a setting.
        EncryptionSpec encryption = *plan.encryption;
        if (plan.flat_layout) encryption.dp_iterations.reset();  // the SHA-256 stage came with iOS 10.2
        encrypt_backup_folder(folder, encryption);
    }
    return folder;
}

// Because of the default arguments, a bare date means noon: utc_date(2021, 1, 1) is 1609502400.
lexora::plist::Date utc_date(int year, int month, int day, int hour, int minute, int second) {
    const lexora::LocalDateTime fields{year, month, day, hour, minute, second, 0};
    return lexora::plist::Date{fields.utc_to_unix_seconds()};
}

lexora::Bytes to_bytes(std::string_view text) { return lexora::Bytes(text.begin(), text.end()); }

BackupSpec email_contacts_backup() {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "Carol@Example.com"}, {.rowid = 2, .id = "xxxxxx2015@icloud.com"}};
    db.chats = {{.rowid = 1, .chat_identifier = "Carol@Example.com", .handles = {1}},
                {.rowid = 2, .chat_identifier = "xxxxxx2015@icloud.com", .handles = {2}}};
    // Message 1 is a day later than message 2, which makes chat 1 the newest.
    db.messages = {{.rowid = 1, .chats = {1}, .text = "Mail chat hello", .date = apple_ns(2024, 5, 2, 9), .handle_id = 1},
                   {.rowid = 2, .chats = {2}, .text = "Digits chat hello", .date = apple_ns(2024, 5, 1, 9), .handle_id = 2}};
    BackupSpec plan;
    plan.messages = db;
    // The contact's address differs from the handle in upper and lower case and in the spaces
    // around it, so a plain string comparison finds no match.
    plan.address_book =
        AddressBookSpec{.people = {{.rowid = 1, .first = "Carol", .last = "Nguyen", .emails = {" carol@example.COM "}}}};
    return plan;
}

}  // namespace casebind::test
