#pragma once
// One iTunes/Finder backup folder (or an unpacked package, which has the same layout): its
// property lists, whether it is encrypted, the one encrypted-backup reader that everything read of
// an encrypted backup goes through, the messages database (decrypted once into a private temporary
// file for an encrypted backup), file look-up by domain and relative path, and the bytes of
// message attachments. Nothing in the folder is ever written: its databases are opened read-only
// and immutable.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/byte_reader.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/datetime.h"
#include "lexora/crypto/encrypted_backup.h"
#include "lexora/crypto/passphrase.h"
#include "lexora/core/bytes.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"

namespace lexora {

// The backup's relative path of an attachment's `filename` column: a leading "~/" is dropped,
// otherwise every leading "/"; anything else is used unchanged.
std::string attachment_relative_path(const std::string& filename);

class iPhoneBackup {
public:
    static constexpr const char* NOT_DECRYPTED_MESSAGE = "Backup not decrypted - password required";

    // Reads nothing yet. The pass phrase is kept only until the encrypted-backup reader is open.
    explicit iPhoneBackup(std::filesystem::path backup_path, Passphrase pass_phrase = {});
    // Closes: the temporary files go with the object.
    ~iPhoneBackup();
    iPhoneBackup(const iPhoneBackup&) = delete;
    iPhoneBackup& operator=(const iPhoneBackup&) = delete;

    // Reads "Manifest.plist" (required: FileNotFoundError "Manifest.plist not found in {path}")
    // and "Info.plist" (optional), and opens the encrypted-backup reader for an encrypted backup
    // given a non-empty pass phrase (a reader already open stays). Parse failures and the reader's
    // failures (WrongPasswordError) reach the caller.
    void load();
    // The encrypted-backup reader: the one load() opened, or one opened now when load() has not
    // (it was not run, or refused the pass phrase, which is then refused here alike). nullptr
    // without a pass phrase.
    ThreadSafeEncryptedBackup* open_encrypted_backup_reader();

    // The messages database: the stored file of a plain backup (whether or not it exists), or
    // the decrypted copy of an encrypted one, made on the first call. When the backup also holds
    // the database's write-ahead log (its manifest lists "Library/SMS/sms.db-wal"), the database
    // and its log are copied (or decrypted) side by side into a private folder on the first call
    // and the copy is given, so that the log can be applied without touching the backup. Without
    // a reader (an encrypted backup loaded without password) throws InvalidValueError
    // "Backup not decrypted - password required".
    std::filesystem::path get_messages_db_path();
    // The private copy of the write-ahead log beside the database get_messages_db_path gave;
    // absent when the backup holds none.
    const std::optional<std::filesystem::path>& messages_db_wal_path() const { return messages_db_wal_copy_; }
    // The messages database opened read-only: immutable where it lies, or its private copy with
    // the write-ahead log applied, for one thread at a time (a message reader's own). Throws as
    // get_messages_db_path and sqlite::Database do.
    sqlite::Database open_messages_database();
    // Where the backup stores `file_hash`, whether or not it is there: <folder>/<first two
    // characters of file_hash>/<file_hash>, or <folder>/<file_hash> in a backup of iOS 9 or
    // earlier (known once load() has run).
    std::filesystem::path get_file_path(std::string_view file_hash) const;
    // The stored file of `file_hash` when it is a regular file reached without a link inside the
    // backup folder; absent otherwise. A backup's author could otherwise point us at any file the
    // user can read and have it copied into a package.
    std::optional<std::filesystem::path> stored_file(std::string_view file_hash) const;
    bool has_messages_db();
    // Modification time of the messages database file; absent when missing or on any failure.
    std::optional<LocalDateTime> get_messages_db_modified_time();
    // The backup's file manifest, whichever file holds it: the encrypted-backup reader's once it
    // is open, otherwise "Manifest.db" or an old backup's "Manifest.mbdb", read on first use and
    // kept until close(); nullptr when the backup has neither. Throws InvalidValueError for a
    // manifest reached through a link or damaged ("damaged Manifest.mbdb: ...").
    const BackupManifest* file_manifest();
    // Whether the backup keeps its files flat, as iOS 9 and earlier did ("Manifest.mbdb" without
    // "Manifest.db"); known once load() has run.
    bool has_flat_layout() const { return flat_layout_; }
    // The file ID that the manifest gives for an exact (domain, relative path); absent when it
    // lists none or the backup has no manifest.
    std::optional<std::string> lookup_file_hash(const std::string& relative_path,
                                                const std::string& domain = MEDIA_DOMAIN);
    // The bytes of an attachment by the `filename` column of the messages database ("~/Library/
    // SMS/Attachments/..."); absent when the backup does not hold the file.
    std::optional<Bytes> get_attachment_data(const std::string& attachment_filename);
    // The same bytes read in pieces (decrypted as they are read from an encrypted backup), so
    // that a video is never held whole; null when the backup does not hold the file, an error
    // (InvalidValueError, InputOutputError) when it holds it but it cannot be read. Opening
    // uses the manifest connection: one thread at a time, as every call here; the reader it
    // gives may then be read on another thread.
    std::unique_ptr<ByteReader> open_attachment(const std::string& attachment_filename);
    // Releases the manifest connection and deletes the temporary files. The object stays
    // usable; calling it again does nothing more.
    void close() noexcept;

    const std::filesystem::path& path() const { return path_; }
    const std::optional<plist::Value>& manifest() const { return manifest_; }
    bool is_encrypted() const { return is_encrypted_; }
    const std::optional<std::string>& device_name() const { return device_name_; }
    const std::optional<std::string>& product_type() const { return product_type_; }
    const std::optional<std::string>& ios_version() const { return ios_version_; }
    const std::optional<std::string>& serial_number() const { return serial_number_; }
    const std::optional<std::string>& phone_number() const { return phone_number_; }
    // As the property list stores it: the UTC wall-clock time, no zone attached.
    const std::optional<LocalDateTime>& backup_date() const { return backup_date_; }
    const std::string& udid() const { return udid_; }
    // The encrypted-backup reader; nullptr until an encrypted backup's reader is open.
    ThreadSafeEncryptedBackup* encrypted_backup() const { return encrypted_backup_.get(); }
    const std::vector<std::filesystem::path>& temp_files() const { return temp_files_; }
    const std::optional<std::filesystem::path>& decrypted_sms_db_path() const { return decrypted_sms_db_path_; }

private:
    void init_decryption();
    std::filesystem::path decrypt_file_to_temp(const std::string& relative_path,
                                               const std::optional<std::string>& domain = std::nullopt);
    // The file ID of the messages database's write-ahead log when the manifest lists one.
    std::optional<std::string> messages_db_wal_id();
    // Copies (or decrypts) the database and its log into a new private folder; the database's copy.
    std::filesystem::path copy_messages_db_with_wal(const std::string& wal_id);
    std::filesystem::path stored_relative_path(std::string_view file_hash) const;

    std::filesystem::path path_;
    Passphrase pass_phrase_;
    std::optional<plist::Value> manifest_;
    bool is_encrypted_ = false;
    std::optional<std::string> device_name_;
    std::optional<std::string> product_type_;
    std::optional<std::string> ios_version_;
    std::optional<std::string> serial_number_;
    std::optional<std::string> phone_number_;
    std::optional<LocalDateTime> backup_date_;
    std::string udid_;
    bool flat_layout_ = false;
    std::unique_ptr<BackupManifest> plain_manifest_;
    std::unique_ptr<ThreadSafeEncryptedBackup> encrypted_backup_;
    std::vector<std::filesystem::path> temp_files_;
    std::optional<std::filesystem::path> decrypted_sms_db_path_;
    // Whether the manifest was asked for the write-ahead log yet (it is asked once).
    bool wal_looked_up_ = false;
    std::optional<std::filesystem::path> messages_db_copy_folder_;
    std::optional<std::filesystem::path> messages_db_copy_;
    std::optional<std::filesystem::path> messages_db_wal_copy_;
};

}  // namespace lexora
