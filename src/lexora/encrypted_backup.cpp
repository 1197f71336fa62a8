/*
 * Answers the encrypted backup calls without touching disk: opening, extracting and asking for the
 * manifest database or folder throw ComponentUnavailableError whatever the arguments, while the
 * remaining queries return false or nothing.
 */
#include "lexora/encrypted_backup.h"

#include "lexora/errors.h"

namespace lexora {

// Completed before the constructor and destructor below, since make_unique and unique_ptr's
// deleter need the full type; the header only declares it.
struct EncryptedBackupReader::State {};

EncryptedBackupReader::EncryptedBackupReader() : state_(std::make_unique<State>()) {}
EncryptedBackupReader::~EncryptedBackupReader() = default;

void EncryptedBackupReader::extract_file(const std::string&, const std::filesystem::path&,
                                         const std::optional<std::string>&) {
    throw ComponentUnavailableError("Encrypted backup reading is not built yet");
}

Bytes EncryptedBackupReader::extract_bytes(const std::string&, const std::optional<std::string>&) {
    throw ComponentUnavailableError("Encrypted backup reading is not built yet");
}

const sqlite::Database& EncryptedBackupReader::manifest_db() {
    throw ComponentUnavailableError("Encrypted backup reading is not built yet");
}

// Does not go through manifest_db(), which would throw here.
bool ThreadSafeEncryptedBackup::manifest_usable() { return false; }

const std::filesystem::path& EncryptedBackupReader::folder() const {
    throw ComponentUnavailableError("Encrypted backup reading is not built yet");
}
std::optional<std::filesystem::path> EncryptedBackupReader::decrypted_manifest_path() const { return std::nullopt; }
void EncryptedBackupReader::close() {}

// Throws before constructing anything, so no caller receives a null pointer to check for.
std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const std::filesystem::path&, const std::string&) {
    throw ComponentUnavailableError("Encrypted backup reading is not built yet");
}

}  // namespace lexora
