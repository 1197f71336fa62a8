#pragma once
// Our reader of encrypted iOS backups: opens a backup with its pass phrase and hands out decrypted
// files and a decrypted copy of the backup's file manifest.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lexora/message_record.h"
#include "lexora/sqlite.h"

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
    // `output`, an existing file. Throws FileNotFoundError when the manifest does not list it.
    void extract_file(const std::string& relative_path, const std::filesystem::path& output,
                      const std::optional<std::string>& domain = std::nullopt);
    // The decrypted content of a file.
    Bytes extract_bytes(const std::string& relative_path, const std::optional<std::string>& domain = std::nullopt);

    // The decrypted "Manifest.db" (table `Files`: `fileID`, `domain`, `relativePath`, `flags`,
    // `file`); open for the reader's life, usable from any thread (one at a time).
    const sqlite::Database& manifest_db();

protected:
    EncryptedBackupReader();
    struct State;
    std::unique_ptr<State> state_;
    friend std::unique_ptr<class ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path&,
                                                                                const std::string&);
};

// The form every call site uses: the decrypted manifest is opened once for use from any thread,
// and counts as usable only when its `Files` table has a row.
class ThreadSafeEncryptedBackup : public EncryptedBackupReader {
public:
    bool manifest_usable();

private:
    friend std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path&,
                                                                           const std::string&);
    ThreadSafeEncryptedBackup() = default;
};

// Opens an encrypted backup folder. Throws WrongPasswordError ("Incorrect password for encrypted
// backup") when the pass phrase does not unlock it, FileNotFoundError / InvalidValueError for a
// folder that is no readable encrypted backup. Key derivations are remembered per backup and pass
// phrase for the life of the process.
std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path& folder,
                                                                const std::string& pass_phrase);

}  // namespace lexora
