#include "lexora/backup/iphone_backup.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "lexora/backup/manifest_mbdb.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/output_silencer.h"
#include "lexora/core/temp_folder.h"
#include "lexora/formats/sqlite_wal.h"
#include "lexora/core/temp_registry.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Reads a stored file; nothing when it is missing or a link leads to it.
std::optional<Bytes> read_stored_file(const fs::path& folder, const fs::path& relative) {
    os::FilePtr in = os::open_without_links(folder, relative);
    if (!in) return std::nullopt;
    Bytes bytes;
    std::uint8_t buffer[64 * 1024];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    if (std::ferror(in.get())) throw InputOutputError("Cannot read " + os::path_to_utf8(folder / relative));
    return bytes;
}

// A property list that is no link and still cannot be reached: the read names the reason (a
// refused permission, say); anything else that is no regular file is refused as such.
[[noreturn]] void refuse_unreachable_property_list(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) (void)plist::read_file(path);
    throw InvalidValueError(os::path_to_utf8(path.filename()) + " of this backup is no regular file; it is not read");
}

// Copies a stored file, reached without links, into a private file of ours, keeping its
// modification time.
void copy_stored_file(const fs::path& folder, const fs::path& relative, const fs::path& target) {
    os::FilePtr in = os::open_without_links(folder, relative);
    if (!in) throw FileNotFoundError("Cannot read " + os::path_to_utf8(folder / relative));
    os::FilePtr out = os::open_private_output(target);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n) throw InputOutputError("Cannot write " + os::path_to_utf8(target));
    }
    if (std::ferror(in.get())) throw InputOutputError("Cannot read " + os::path_to_utf8(folder / relative));
    if (std::fclose(out.release()) != 0) throw InputOutputError("Cannot write " + os::path_to_utf8(target));
    std::error_code ec;
    fs::last_write_time(target, fs::last_write_time(folder / relative, ec), ec);
}

// Backups of iOS 9 and earlier list their files in "Manifest.mbdb" and keep them flat in the
// folder. What the folder holds decides, never the version a property list claims; a stray
// "Manifest.mbdx" of an older iTunes is no manifest of either kind.
bool holds_flat_layout(const fs::path& folder) {
    std::error_code ec;
    const auto present = [&](const char* name) { return fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found; };
    return !present("Manifest.db") && present("Manifest.mbdb");
}

}  // namespace

std::string attachment_relative_path(const std::string& filename) {
    if (filename.rfind("~/", 0) == 0) return filename.substr(2);
    if (filename.empty() || filename.front() != '/') return filename;
    std::size_t first = filename.find_first_not_of('/');
    return first == std::string::npos ? std::string() : filename.substr(first);
}

iPhoneBackup::iPhoneBackup(fs::path backup_path, Passphrase pass_phrase)
    : path_(std::move(backup_path)), pass_phrase_(std::move(pass_phrase)) {
    fs::path named = path_.filename().empty() ? path_.parent_path() : path_;
    udid_ = os::path_to_utf8(named.filename());
}

iPhoneBackup::~iPhoneBackup() { close(); }

void iPhoneBackup::load() {
    fs::path manifest_path = path_ / "Manifest.plist";
    if (!fs::exists(manifest_path)) throw FileNotFoundError("Manifest.plist not found in " + os::path_to_utf8(path_));

    std::error_code ec;
    flat_layout_ = holds_flat_layout(path_);

    if (!os::is_reached_without_links(path_, "Manifest.plist")) {
        if (fs::is_symlink(fs::symlink_status(manifest_path, ec)))
            throw InvalidValueError("Manifest.plist of this backup is a link; it is not read");
        refuse_unreachable_property_list(manifest_path);
    }
    manifest_ = plist::read_file(manifest_path);
    // Discovery already passes over a manifest that is no dictionary; loading refuses it alike.
    if (!manifest_->is_dict()) {
        manifest_.reset();
        throw InvalidValueError("Manifest.plist in " + os::path_to_utf8(path_) + " is not a valid property list");
    }
    is_encrypted_ = manifest_->flag_at("IsEncrypted");
    backup_date_ = manifest_->date_at("Date");

    fs::path info_path = path_ / "Info.plist";
    // A linked Info.plist is passed over like a missing one; one that is there but cannot be read
    // is a failure that says why.
    const bool info_reached = fs::exists(info_path) && os::is_reached_without_links(path_, "Info.plist");
    if (!info_reached && fs::exists(info_path, ec) && !fs::is_symlink(fs::symlink_status(info_path, ec)))
        refuse_unreachable_property_list(info_path);
    if (info_reached) {
        plist::Value info = plist::read_file(info_path);
        device_name_ = info.string_at("Device Name");
        product_type_ = info.string_at("Product Type");
        ios_version_ = info.string_at("Product Version");
        serial_number_ = info.string_at("Serial Number");
        phone_number_ = info.string_at("Phone Number");
        if (!phone_number_ || phone_number_->empty()) phone_number_ = info.string_at("Phone Number 2");
        if (!backup_date_) backup_date_ = info.date_at("Last Backup Date");
    }

    // An old manifest is read whole when the backup is opened, so that a damaged one is told now.
    if (flat_layout_ && !is_encrypted_) file_manifest();
    if (is_encrypted_) open_encrypted_backup_reader();
}

ThreadSafeEncryptedBackup* iPhoneBackup::open_encrypted_backup_reader() {
    if (!encrypted_backup_ && !pass_phrase_.empty()) init_decryption();
    return encrypted_backup_.get();
}

void iPhoneBackup::init_decryption() {
    if constexpr (!ENCRYPTION_SUPPORTED) {
        throw ComponentUnavailableError(
            "Encrypted backup support requires the encrypted backup reader, which needs OpenSSL 3. "
            "Install it with: sudo apt-get install libssl3");
    }
    std::unique_ptr<BackupManifest> flat_manifest;
    if (flat_layout_) flat_manifest = std::make_unique<ManifestMbdb>(read_manifest_mbdb(path_));
    encrypted_backup_ = open_encrypted_backup(path_, pass_phrase_.view(), std::move(flat_manifest));
    // The reader holds the keys now; the pass phrase is of no further use.
    pass_phrase_ = Passphrase();
}

fs::path iPhoneBackup::decrypt_file_to_temp(const std::string& relative_path, const std::optional<std::string>& domain) {
    if (!encrypted_backup_) throw InvalidValueError(NOT_DECRYPTED_MESSAGE);
    // Recorded before anything is written, so that the copy of a failed extraction still goes at
    // close (and, failing that, when the program ends).
    fs::path temp = create_private_temp_file(".db");
    temp_files_.push_back(temp);
    ScopedOutputSilencer quiet;
    encrypted_backup_->extract_file(relative_path, temp, domain);
    return temp;
}

fs::path iPhoneBackup::get_messages_db_path() {
    if (messages_db_copy_) return *messages_db_copy_;
    if (!is_encrypted_) {
        fs::path path = get_file_path(MESSAGES_DB_HASH);
        std::error_code ec;
        const auto kind = fs::symlink_status(path, ec).type();
        if (kind != fs::file_type::not_found && !stored_file(MESSAGES_DB_HASH))
            throw InvalidValueError("The messages database of this backup is no regular file; it is not read");
        if (kind == fs::file_type::not_found) return path;
        if (auto wal_id = messages_db_wal_id()) return copy_messages_db_with_wal(*wal_id);
        return path;
    }
    if (!encrypted_backup_) throw InvalidValueError(NOT_DECRYPTED_MESSAGE);
    if (!decrypted_sms_db_path_) {
        if (auto wal_id = messages_db_wal_id()) {
            decrypted_sms_db_path_ = copy_messages_db_with_wal(*wal_id);
        } else {
            decrypted_sms_db_path_ = decrypt_file_to_temp(EncryptedBackupReader::SMS_DB_PATH, std::string(HOME_DOMAIN));
        }
    }
    return *decrypted_sms_db_path_;
}

sqlite::Database iPhoneBackup::open_messages_database() {
    const fs::path path = get_messages_db_path();
    constexpr auto threads = sqlite::Threads::OneThreadAtATime;
    return messages_db_wal_copy_ ? sqlite::Database::open_read_only_with_wal(path, threads)
                                 : sqlite::Database::open_read_only(path, threads);
}

std::optional<std::string> iPhoneBackup::messages_db_wal_id() {
    if (wal_looked_up_) return std::nullopt;  // looked up before and found none (or copied already)
    wal_looked_up_ = true;
    std::optional<std::string> id = lookup_file_hash(MESSAGES_DB_WAL_RELATIVE_PATH, HOME_DOMAIN);
    if (!id || !is_stored_file_id(*id)) return std::nullopt;
    // A plain backup that lists the log without holding it: the database is read as it is.
    if (!is_encrypted_ && !stored_file(*id)) {
        get_logger().warning("The backup lists the messages database's write-ahead log but does not hold it; "
                             "the database is read without it");
        return std::nullopt;
    }
    return id;
}

fs::path iPhoneBackup::copy_messages_db_with_wal(const std::string& wal_id) {
    // SQLite finds a log as "<database>-wal" beside the database, so both go into one folder of
    // their own; the "-shm" index is left out, SQLite rebuilds it from the log.
    const fs::path folder = create_private_temp_dir("casebind_");
    messages_db_copy_folder_ = folder;
    const fs::path db = folder / "sms.db";
    const fs::path wal = folder / "sms.db-wal";
    try {
        if (encrypted_backup_) {
            ScopedOutputSilencer quiet;
            encrypted_backup_->extract_file(EncryptedBackupReader::SMS_DB_PATH, db, std::string(HOME_DOMAIN));
            encrypted_backup_->extract_file(MESSAGES_DB_WAL_RELATIVE_PATH, wal, std::string(HOME_DOMAIN));
        } else {
            copy_stored_file(path_, stored_relative_path(MESSAGES_DB_HASH), db);
            copy_stored_file(path_, stored_relative_path(wal_id), wal);
        }
    } catch (...) {
        // Nothing half-copied stays, and the next call tries again.
        remove_tree_quietly(folder);
        messages_db_copy_folder_.reset();
        wal_looked_up_ = false;
        throw;
    }
    messages_db_copy_ = db;
    messages_db_wal_copy_ = wal;
    get_logger().info("Applied the messages database's write-ahead log (" +
                      std::to_string(sqlite::applied_wal_frames(wal)) + " frames)");
    return db;
}

fs::path iPhoneBackup::stored_relative_path(std::string_view file_hash) const {
    if (flat_layout_) return fs::path(std::string(file_hash));
    return two_level_stored_path(std::string(file_hash));
}

fs::path iPhoneBackup::get_file_path(std::string_view file_hash) const { return path_ / stored_relative_path(file_hash); }

std::optional<fs::path> iPhoneBackup::stored_file(std::string_view file_hash) const {
    if (file_hash.size() < 2 || !os::is_reached_without_links(path_, stored_relative_path(file_hash))) return std::nullopt;
    return get_file_path(file_hash);
}

bool iPhoneBackup::has_messages_db() {
    std::error_code ec;
    if (is_encrypted_) return fs::exists(path_ / "Manifest.db", ec) || fs::exists(path_ / "Manifest.plist", ec);
    return stored_file(MESSAGES_DB_HASH).has_value();
}

std::optional<LocalDateTime> iPhoneBackup::get_messages_db_modified_time() {
    try {
        fs::path db = get_messages_db_path();
        std::error_code ec;
        auto written = fs::last_write_time(db, ec);
        if (ec) return std::nullopt;
        auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
        return LocalDateTime::from_unix_seconds(std::chrono::duration<double>(since_epoch).count());
    } catch (...) {
        return std::nullopt;
    }
}

const BackupManifest* iPhoneBackup::file_manifest() {
    if (encrypted_backup_) return &encrypted_backup_->manifest();
    if (plain_manifest_) return plain_manifest_.get();
    if (flat_layout_) {
        plain_manifest_ = std::make_unique<ManifestMbdb>(read_manifest_mbdb(path_));
        return plain_manifest_.get();
    }
    fs::path manifest_db = path_ / "Manifest.db";
    std::error_code ec;
    if (!fs::is_regular_file(manifest_db, ec)) return nullptr;
    if (!os::is_reached_without_links(path_, "Manifest.db"))
        throw InvalidValueError("Manifest.db of this backup is a link; it is not read");
    plain_manifest_ = std::make_unique<ManifestDb>(sqlite::Database::open_read_only(manifest_db), false);
    return plain_manifest_.get();
}

std::optional<std::string> iPhoneBackup::lookup_file_hash(const std::string& relative_path, const std::string& domain) {
    const BackupManifest* manifest = file_manifest();
    if (!manifest) return std::nullopt;
    std::optional<ManifestEntry> entry = manifest->find(domain, relative_path);
    // A link's record is never followed, and whatever lies under its ID is no file it names.
    if (!entry || !entry->is_file()) return std::nullopt;
    return entry->file_id;
}

std::optional<Bytes> iPhoneBackup::get_attachment_data(const std::string& attachment_filename) {
    std::string relative_path = attachment_relative_path(attachment_filename);
    if (encrypted_backup_) {
        try {
            ScopedOutputSilencer quiet;
            return encrypted_backup_->extract_bytes(relative_path);
        } catch (...) {
            return std::nullopt;
        }
    }
    std::optional<std::string> file_id = lookup_file_hash(relative_path, MEDIA_DOMAIN);
    if (!file_id || !is_stored_file_id(*file_id)) return std::nullopt;
    return read_stored_file(path_, stored_relative_path(*file_id));
}

namespace {

class DecryptedReader : public ByteReader {
public:
    explicit DecryptedReader(std::unique_ptr<DecryptingStream> stream) : stream_(std::move(stream)) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override { return stream_->read(out, capacity); }
    std::optional<std::uint64_t> size() const override { return stream_->size(); }

private:
    std::unique_ptr<DecryptingStream> stream_;
};

}  // namespace

std::unique_ptr<ByteReader> iPhoneBackup::open_attachment(const std::string& attachment_filename) {
    const std::string relative_path = attachment_relative_path(attachment_filename);
    if (encrypted_backup_) {
        // Only a file the backup does not hold is absent; one it holds that cannot be decrypted or
        // read is a failure of its own, and the caller says so rather than "not in the backup".
        try {
            ScopedOutputSilencer quiet;
            return std::make_unique<DecryptedReader>(encrypted_backup_->open_stream(relative_path));
        } catch (const FileNotFoundError&) {
            return nullptr;
        }
    }
    const std::optional<std::string> file_id = lookup_file_hash(relative_path, MEDIA_DOMAIN);
    if (!file_id || !is_stored_file_id(*file_id)) return nullptr;
    const fs::path relative = stored_relative_path(*file_id);
    os::FilePtr in = os::open_without_links(path_, relative);
    if (!in) return nullptr;
    return read_in_pieces(std::move(in), os::path_to_utf8(path_ / relative));
}

void iPhoneBackup::close() noexcept {
    plain_manifest_.reset();
    if (messages_db_copy_folder_) remove_tree_quietly(*messages_db_copy_folder_);
    messages_db_copy_folder_.reset();
    messages_db_copy_.reset();
    messages_db_wal_copy_.reset();
    wal_looked_up_ = false;
    for (const fs::path& temp : temp_files_) remove_temp_file(temp);
    temp_files_.clear();
    decrypted_sms_db_path_.reset();
}

}  // namespace lexora
