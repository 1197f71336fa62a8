#pragma once
// Our reader of encrypted iOS backups: opens a backup with its pass phrase and hands out decrypted
// files and a decrypted copy of the backup's file manifest.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lexora/core/bytes.h"
#include "lexora/formats/backup_manifest.h"

namespace lexora {

// This build reads encrypted backups.
inline constexpr bool ENCRYPTION_SUPPORTED = true;

class EncryptedBackupReader {
public:
    // Paths of the two databases every caller wants, both in "HomeDomain".
    static constexpr const char* HOME_DOMAIN = "HomeDomain";
    static constexpr const char* SMS_DB_PATH = "Library/SMS/sms.db";
    static constexpr const char* ADDRESS_BOOK_PATH = "Library/AddressBook/AddressBook.sqlitedb";

    virtual ~EncryptedBackupReader();
    EncryptedBackupReader(const EncryptedBackupReader&) = delete;
    EncryptedBackupReader& operator=(const EncryptedBackupReader&) = delete;

    // Decrypts the file at `relative_path` (in `domain`, or found by relative path alone) into
    // `output`: a private temporary file we made (replaced in place, never through a link) or a
    // new file, created private to the user. Throws FileNotFoundError when the manifest does not
    // list it or its stored blob is missing, InvalidValueError when it is no regular file, its
    // stored blob is reached through a link, or its data is damaged. Standard output and standard
    // error are silenced for the length of the call.
    void extract_file(const std::string& relative_path, const std::filesystem::path& output,
                      const std::optional<std::string>& domain = std::nullopt);
    // The decrypted content of a file.
    Bytes extract_bytes(const std::string& relative_path, const std::optional<std::string>& domain = std::nullopt);
    // Opens a file for decryption on the fly, in bounded chunks. Everything that can fail before
    // the first byte (the manifest entry, the file key, the stored blob, the length to keep) is
    // settled here and throws as extract_file does; the stream then only fails on a read error.
    std::unique_ptr<class DecryptingStream> open_stream(const std::string& relative_path,
                                                        const std::optional<std::string>& domain = std::nullopt);

    // The backup's file manifest: the decrypted "Manifest.db", or an old backup's "Manifest.mbdb"
    // (never encrypted); open for the reader's life, usable from any thread (one at a time).
    const BackupManifest& manifest();

    // The backup folder this reader opened.
    const std::filesystem::path& folder() const;
    // The private decrypted copy of "Manifest.db" (absent for a backup from before iOS 10.2,
    // whose manifest is not encrypted and is read where it lies).
    std::optional<std::filesystem::path> decrypted_manifest_path() const;
    // Closes the manifest and deletes the decrypted copy; later calls fail with WrongStateError.
    // Also done by the destructor; calling it twice does nothing the second time.
    void close();

protected:
    EncryptedBackupReader();
    struct State;
    std::unique_ptr<State> state_;
    friend std::unique_ptr<class ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path&,
                                                                                std::string_view,
                                                                                std::unique_ptr<BackupManifest>);
};

// One stored file of an encrypted backup, decrypted while it is read: the plaintext length is known
// before the first byte (the last cipher block is decrypted first, from its predecessor), so a
// consumer can stream it without holding it. Not thread-safe; independent of its reader's life.
class DecryptingStream {
public:
    ~DecryptingStream();
    DecryptingStream(const DecryptingStream&) = delete;
    DecryptingStream& operator=(const DecryptingStream&) = delete;

    // The number of plaintext bytes read() delivers in all.
    std::uint64_t size() const;
    // Up to `capacity` further bytes into `out`; 0 at the end. Throws InputOutputError when the
    // stored blob cannot be read (or changed since it was opened).
    std::size_t read(std::uint8_t* out, std::size_t capacity);

private:
    friend class EncryptedBackupReader;
    struct Impl;
    explicit DecryptingStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The form every call site uses: the decrypted manifest is opened once for use from any thread,
// and counts as usable only when its `Files` table has a row.
class ThreadSafeEncryptedBackup : public EncryptedBackupReader {
public:
    bool manifest_usable();

private:
    friend std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path&,
                                                                           std::string_view,
                                                                           std::unique_ptr<BackupManifest>);
    ThreadSafeEncryptedBackup() = default;
};

// Opens an encrypted backup folder. Throws WrongPasswordError ("Incorrect password for encrypted
// backup") when the pass phrase does not unlock it, FileNotFoundError / InvalidValueError for a
// folder that is no readable encrypted backup. A backup of iOS 9 or earlier keeps its files flat
// and lists them in a manifest that is not encrypted: its reader is handed that manifest
// (`flat_manifest`, read by the caller) and never looks for "Manifest.db". The key derivation is
// remembered only while a KeyCacheScope is open (see key_cache.h).
std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path& folder,
                                                                std::string_view pass_phrase,
                                                                std::unique_ptr<BackupManifest> flat_manifest = nullptr);

// How many times this process has set out to open an encrypted backup, refused ones included (for
// tests and the benchmark: a load opens its backup once).
std::uint64_t encrypted_backup_opening_count();

}  // namespace lexora
