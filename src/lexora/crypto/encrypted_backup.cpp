#include "lexora/crypto/encrypted_backup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/output_silencer.h"
#include "lexora/core/temp_registry.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/crypto/backup_keybag.h"
#include "lexora/crypto/key_cache.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/plist.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> openings{0};

constexpr std::size_t AES_BLOCK = 16;
constexpr std::size_t CHUNK = 1 << 20;
const char SQLITE_HEADER[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct DecryptResult {
    std::uint64_t length = 0;                 // bytes handed to the sink, padding included
    std::array<std::uint8_t, AES_BLOCK> last{};  // the final plaintext block
};

// A buffer for plaintext, wiped however its scope is left.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : bytes_(size) {}
    ~WipedBuffer() { crypto::cleanse(bytes_.data(), bytes_.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    std::uint8_t* data() { return bytes_.data(); }

private:
    Bytes bytes_;
};

// Whether anything (a file, a link, a folder) lies at `path`, its last part not followed.
bool anything_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A stored blob opened where it lies, with no link followed on the way (a backup's author can lay
// one to any file the user can read), and its length taken from the open file itself: every later
// read comes from this descriptor, never from the path again.
struct StoredBlob {
    os::FilePtr file;  // null: there is no blob
    std::uint64_t size = 0;
};

StoredBlob open_blob(const fs::path& folder, const fs::path& relative, const std::string& what) {
    StoredBlob blob;
    blob.file = os::open_without_links(folder, relative);
    if (!blob.file) {
        // Looked at only to tell why the open failed; nothing is read by this path.
        if (anything_at(folder / relative))
            throw InvalidValueError("Stored data of " + what + " is no regular file of the backup; it is not read");
        return blob;
    }
    const std::int64_t end = os::seek_file(blob.file.get(), 0, SEEK_END) ? os::tell_file(blob.file.get()) : -1;
    if (end < 0 || !os::seek_file(blob.file.get(), 0, SEEK_SET)) throw InputOutputError("Cannot read " + what);
    blob.size = static_cast<std::uint64_t>(end);
    return blob;
}

// Decrypts a stored blob chunk by chunk, so that a video of a gigabyte never sits in memory.
DecryptResult decrypt_stream(std::FILE* in, const crypto::SecretBytes& key, const std::string& what, const Sink& sink) {
    crypto::Aes256CbcDecryptor decryptor(key);
    Bytes cipher(CHUNK);
    WipedBuffer plain(CHUNK);
    DecryptResult result;
    while (true) {
        const std::size_t n = std::fread(cipher.data(), 1, CHUNK, in);
        if (n < CHUNK && std::ferror(in)) throw InputOutputError("Cannot read " + what);
        if (n % AES_BLOCK != 0) throw InvalidValueError("Encrypted data of " + what + " is damaged (truncated)");
        if (n == 0) break;
        decryptor.update(crypto::ByteView(cipher.data(), n), plain.data());
        sink(plain.data(), n);
        std::memcpy(result.last.data(), plain.data() + n - AES_BLOCK, AES_BLOCK);
        result.length += n;
        if (n < CHUNK) break;
    }
    return result;
}

// The length to keep. A recorded size within the last block of the decrypted data is the file's
// own length and wins: a writer that pads nothing may leave bytes at the end that look like
// padding, and stripping them would cut real data. The padding decides only when the manifest
// records no usable size; invalid padding then keeps the data whole. Every disagreement is
// logged, because evidence is better kept than silently cut short.
std::uint64_t plaintext_length(const DecryptResult& r, std::optional<std::int64_t> recorded_size,
                               const std::string& what) {
    std::optional<std::uint64_t> unpadded;
    if (r.length > 0) {
        if (auto n = crypto::pkcs7_unpadded_length(crypto::ByteView(r.last.data(), r.last.size())))
            unpadded = r.length - AES_BLOCK + *n;
    }
    if (recorded_size && *recorded_size >= 0) {
        const auto size = static_cast<std::uint64_t>(*recorded_size);
        if (size <= r.length && r.length - size <= AES_BLOCK) {
            if (r.length > 0 && unpadded != size)
                get_logger().warning("Padding of " + what + " does not match the size the manifest records (" +
                                     std::to_string(size) + " bytes); keeping that size");
            return size;
        }
    }
    std::uint64_t length = r.length;
    if (unpadded) {
        length = *unpadded;
    } else if (r.length > 0) {
        get_logger().warning("Padding of " + what + " is not valid; keeping the decrypted data whole");
    }
    if (recorded_size && *recorded_size >= 0 && static_cast<std::uint64_t>(*recorded_size) != length) {
        get_logger().warning("Decrypted " + what + " holds " + std::to_string(length) + " bytes; the manifest records " +
                             std::to_string(*recorded_size));
    }
    return length;
}

// A decrypted database is a whole number of pages; whatever follows the last page is padding
// (some writers pad with a full PKCS#7 block, others not at all). Cutting at the page boundary
// never trims a real page, as trusting padding-like bytes at the end of a page could.
std::uint64_t sqlite_length(const fs::path& path, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[18] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() != sizeof header) return length;
    std::uint32_t page = (std::uint32_t(header[16]) << 8) | header[17];
    if (page == 1) page = 65536;
    if (page < 512 || (page & (page - 1)) != 0) return length;
    return length - length % page;
}

bool starts_with_sqlite_header(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[sizeof SQLITE_HEADER] = {};
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && std::memcmp(head, SQLITE_HEADER, sizeof head) == 0;
}

// The same for an open file, which is read again from its start afterwards.
bool starts_with_sqlite_header(std::FILE* in, const std::string& what) {
    char head[sizeof SQLITE_HEADER] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, in);
    if (std::ferror(in) || !os::seek_file(in, 0, SEEK_SET)) throw InputOutputError("Cannot read " + what);
    return n == sizeof head && std::memcmp(head, SQLITE_HEADER, sizeof head) == 0;
}

std::unique_ptr<BackupManifest> open_manifest_db(sqlite::Database database) {
    try {
        return std::make_unique<ManifestDb>(std::move(database), true);
    } catch (const DatabaseError& e) {
        throw InvalidValueError(std::string("Manifest.db cannot be read: ") + e.what());
    }
}

}  // namespace

struct EncryptedBackupReader::State {
    fs::path folder;
    ClassKeys keys;
    std::optional<fs::path> decrypted_manifest;  // our private copy, deleted at close
    std::unique_ptr<BackupManifest> manifest;
    fs::path manifest_file;  // the file the manifest was read from
    bool closed = false;

    void require_open() const {
        if (closed) throw WrongStateError("Encrypted backup reader is closed");
    }

    using Located = ManifestEntry;

    Located locate(const std::string& relative_path, const std::optional<std::string>& domain) const {
        require_open();
        // Without a domain the relative path alone decides; a regular file beats a folder or
        // link of the same path.
        std::optional<ManifestEntry> entry = domain ? manifest->find(*domain, relative_path) : manifest->find_path(relative_path);
        if (!entry) throw FileNotFoundError("File not found in backup: " + relative_path);
        // The manifest is outside input: the ID becomes part of a path only in the backup's form.
        if (!is_stored_file_id(entry->file_id))
            throw InvalidValueError("Manifest entry of " + relative_path + " has a malformed file ID");
        if (!entry->is_file()) throw InvalidValueError("Not a regular file in the backup: " + relative_path);
        if (!entry->wrapped_key) throw InvalidValueError("Manifest entry of " + relative_path + " has no encryption key");
        return std::move(*entry);
    }

    // Decrypts one stored file into `sink`; returns the length to keep.
    std::uint64_t decrypt_to(const std::string& relative_path, const std::optional<std::string>& domain,
                             const Sink& sink) const {
        Located found = locate(relative_path, domain);
        StoredBlob blob = open_stored(found, relative_path);
        if (!blob.file) return 0;  // an empty file may have no blob
        crypto::SecretBytes file_key = keys.unwrap_prefixed(*found.wrapped_key);
        DecryptResult r = decrypt_stream(blob.file.get(), file_key, relative_path, sink);
        return plaintext_length(r, found.size, relative_path);
    }

    // The blob of a located file; without one, only an empty file is fine.
    StoredBlob open_stored(const Located& found, const std::string& relative_path) const {
        StoredBlob blob = open_blob(folder, found.stored_path, relative_path);
        if (!blob.file && found.size.value_or(0) != 0)
            throw FileNotFoundError("File missing from backup: " + relative_path);
        return blob;
    }

    void close() noexcept {
        if (closed) return;
        closed = true;
        manifest.reset();
        if (decrypted_manifest) {
            remove_temp_file(*decrypted_manifest);
            decrypted_manifest.reset();
        }
    }
};

EncryptedBackupReader::EncryptedBackupReader() : state_(std::make_unique<State>()) {}

EncryptedBackupReader::~EncryptedBackupReader() {
    if (state_) state_->close();
}

void EncryptedBackupReader::extract_file(const std::string& relative_path, const fs::path& output,
                                         const std::optional<std::string>& domain) {
    ScopedOutputSilencer silence;
    state_->require_open();
    os::FilePtr out = os::open_private_output(output);
    std::uint64_t keep = state_->decrypt_to(relative_path, domain, [&](const std::uint8_t* data, std::size_t size) {
        if (std::fwrite(data, 1, size, out.get()) != size) throw InputOutputError("Cannot write " + os::path_to_utf8(output));
    });
    os::truncate_open_file(out.get(), keep);
    if (std::fclose(out.release()) != 0) throw InputOutputError("Cannot write " + os::path_to_utf8(output));
}

Bytes EncryptedBackupReader::extract_bytes(const std::string& relative_path, const std::optional<std::string>& domain) {
    ScopedOutputSilencer silence;
    Bytes content;
    try {
        std::uint64_t keep = state_->decrypt_to(relative_path, domain, [&](const std::uint8_t* data, std::size_t size) {
            // Grown by hand, so that no reallocation leaves an unwiped copy behind.
            if (content.capacity() - content.size() < size) {
                Bytes larger;
                larger.reserve(std::max(content.capacity() * 2, content.size() + size));
                larger.assign(content.begin(), content.end());
                crypto::cleanse(content.data(), content.size());
                content.swap(larger);
            }
            content.insert(content.end(), data, data + size);
        });
        if (keep < content.size()) {
            crypto::cleanse(content.data() + keep, content.size() - static_cast<std::size_t>(keep));
            content.resize(static_cast<std::size_t>(keep));
        }
    } catch (...) {
        crypto::cleanse(content.data(), content.size());
        throw;
    }
    return content;
}

struct DecryptingStream::Impl {
    Impl(const crypto::SecretBytes& key) : decryptor(key) {}
    ~Impl() { crypto::cleanse(plain.data(), plain.size()); }

    std::string what;
    os::FilePtr in;
    crypto::Aes256CbcDecryptor decryptor;
    std::uint64_t blob_size = 0;
    std::uint64_t keep = 0;
    std::uint64_t cipher_read = 0;
    std::uint64_t delivered = 0;
    Bytes cipher;
    Bytes plain;
    std::size_t plain_pos = 0;
    std::size_t plain_len = 0;
};

DecryptingStream::DecryptingStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DecryptingStream::~DecryptingStream() = default;

std::uint64_t DecryptingStream::size() const { return impl_->keep; }

std::size_t DecryptingStream::read(std::uint8_t* out, std::size_t capacity) {
    Impl& s = *impl_;
    std::size_t given = 0;
    while (given < capacity && s.delivered < s.keep) {
        if (s.plain_pos == s.plain_len) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, s.blob_size - s.cipher_read));
            if (n == 0) throw InputOutputError("Cannot read " + s.what + ": the stored file is shorter than when it was opened");
            if (s.cipher.empty()) {
                s.cipher.resize(CHUNK);
                s.plain.resize(CHUNK);
            }
            if (std::fread(s.cipher.data(), 1, n, s.in.get()) != n) {
                if (std::ferror(s.in.get())) throw InputOutputError("Cannot read " + s.what);
                throw InputOutputError("Cannot read " + s.what + ": the stored file is shorter than when it was opened");
            }
            s.decryptor.update(crypto::ByteView(s.cipher.data(), n), s.plain.data());
            s.cipher_read += n;
            s.plain_pos = 0;
            s.plain_len = n;
        }
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({capacity - given, s.plain_len - s.plain_pos, s.keep - s.delivered}));
        std::memcpy(out + given, s.plain.data() + s.plain_pos, take);
        s.plain_pos += take;
        s.delivered += take;
        given += take;
    }
    return given;
}

std::unique_ptr<DecryptingStream> EncryptedBackupReader::open_stream(const std::string& relative_path,
                                                                     const std::optional<std::string>& domain) {
    State::Located found = state_->locate(relative_path, domain);
    StoredBlob blob = state_->open_stored(found, relative_path);
    crypto::SecretBytes file_key = state_->keys.unwrap_prefixed(*found.wrapped_key);
    auto impl = std::make_unique<DecryptingStream::Impl>(file_key);
    impl->what = relative_path;
    if (!blob.file) return std::unique_ptr<DecryptingStream>(new DecryptingStream(std::move(impl)));  // empty, no blob
    impl->blob_size = blob.size;
    if (impl->blob_size % AES_BLOCK != 0)
        throw InvalidValueError("Encrypted data of " + relative_path + " is damaged (truncated)");
    impl->in = std::move(blob.file);
    std::FILE* in = impl->in.get();
    // CBC: the last plaintext block is the decrypted last cipher block XOR its predecessor, so the
    // padding (and with it the length to keep) is known before streaming starts.
    DecryptResult tail;
    tail.length = impl->blob_size;
    if (impl->blob_size > 0) {
        const std::size_t span = impl->blob_size >= 2 * AES_BLOCK ? 2 * AES_BLOCK : AES_BLOCK;
        std::array<std::uint8_t, 2 * AES_BLOCK> cipher{};
        std::array<std::uint8_t, 2 * AES_BLOCK> plain{};
        if (!os::seek_file(in, static_cast<std::int64_t>(impl->blob_size - span), SEEK_SET) ||
            std::fread(cipher.data(), 1, span, in) != span)
            throw InputOutputError("Cannot read " + relative_path);
        crypto::Aes256CbcDecryptor last(file_key);
        last.update(crypto::ByteView(cipher.data(), span), plain.data());
        std::memcpy(tail.last.data(), plain.data() + span - AES_BLOCK, AES_BLOCK);
        crypto::cleanse(plain.data(), plain.size());
        if (!os::seek_file(in, 0, SEEK_SET)) throw InputOutputError("Cannot read " + relative_path);
    }
    impl->keep = plaintext_length(tail, found.size, relative_path);
    crypto::cleanse(tail.last.data(), tail.last.size());
    return std::unique_ptr<DecryptingStream>(new DecryptingStream(std::move(impl)));
}

const BackupManifest& EncryptedBackupReader::manifest() {
    state_->require_open();
    return *state_->manifest;
}

const fs::path& EncryptedBackupReader::folder() const { return state_->folder; }

std::optional<fs::path> EncryptedBackupReader::decrypted_manifest_path() const { return state_->decrypted_manifest; }

void EncryptedBackupReader::close() { state_->close(); }

bool ThreadSafeEncryptedBackup::manifest_usable() {
    if (state_->closed || !state_->manifest) return false;
    std::error_code ec;
    if (!fs::exists(state_->manifest_file, ec)) return false;
    return state_->manifest->has_entries();
}

std::unique_ptr<ThreadSafeEncryptedBackup> open_encrypted_backup(const fs::path& folder, std::string_view pass_phrase,
                                                                std::unique_ptr<BackupManifest> flat_manifest) {
    ++openings;
    fs::path manifest_plist = folder / "Manifest.plist";
    std::error_code ec;
    if (!fs::is_regular_file(manifest_plist, ec))
        throw FileNotFoundError("Manifest.plist not found in " + os::path_to_utf8(folder));
    fs::path manifest_db = folder / "Manifest.db";
    if (!flat_manifest) {
        if (!fs::is_regular_file(manifest_db, ec)) throw FileNotFoundError("Manifest.db not found in " + os::path_to_utf8(folder));
        if (!os::is_reached_without_links(folder, "Manifest.db"))
            throw InvalidValueError("Manifest.db of " + os::path_to_utf8(folder) + " is a link; it is not read");
    }

    if (!os::is_reached_without_links(folder, "Manifest.plist"))
        throw InvalidValueError("Manifest.plist of " + os::path_to_utf8(folder) + " is a link; it is not read");
    plist::Value manifest = plist::read_file(manifest_plist);
    const plist::Value* keybag = manifest.find("BackupKeyBag");
    if (!keybag || !keybag->as_data()) throw InvalidValueError("Manifest.plist has no backup key bag");

    std::unique_ptr<ThreadSafeEncryptedBackup> reader(new ThreadSafeEncryptedBackup());
    EncryptedBackupReader::State& state = *reader->state_;
    state.folder = folder;
    state.keys = unlock_backup_keys(*keybag->as_data(), pass_phrase);
    if (flat_manifest) {
        state.manifest = std::move(flat_manifest);
        state.manifest_file = folder / "Manifest.mbdb";
        return reader;
    }

    const plist::Value* manifest_key = manifest.find("ManifestKey");
    // Whether it is encrypted is read from the file that is then decrypted, never from a second
    // opening by path.
    StoredBlob blob = open_blob(folder, "Manifest.db", "Manifest.db");
    if (!blob.file) throw InputOutputError("Cannot read Manifest.db");
    if (starts_with_sqlite_header(blob.file.get(), "Manifest.db")) {
        // Before iOS 10.2 the manifest is plain and only the stored files are encrypted.
        if (manifest_key) get_logger().warning("Manifest.db of an encrypted backup is not encrypted; reading it as it is");
        state.manifest_file = manifest_db;
        state.manifest = open_manifest_db(sqlite::Database::open_read_only(manifest_db));
    } else {
        if (!manifest_key || !manifest_key->as_data())
            throw InvalidValueError("Manifest.db is encrypted but Manifest.plist has no ManifestKey");
        crypto::SecretBytes db_key = state.keys.unwrap_prefixed(*manifest_key->as_data());
        fs::path copy = create_private_temp_file(".db");
        state.decrypted_manifest = copy;  // from here on, close() removes it whatever happens
        os::FilePtr out = os::open_private_output(copy);
        DecryptResult r = decrypt_stream(blob.file.get(), db_key, "Manifest.db", [&](const std::uint8_t* data, std::size_t n) {
            if (std::fwrite(data, 1, n, out.get()) != n) throw InputOutputError("Cannot write the decrypted manifest");
        });
        if (std::fclose(out.release()) != 0) throw InputOutputError("Cannot write the decrypted manifest");
        if (!starts_with_sqlite_header(copy))
            throw InvalidValueError("Manifest.db does not decrypt with its ManifestKey: the backup is damaged");
        fs::resize_file(copy, sqlite_length(copy, r.length), ec);
        if (ec) throw InputOutputError("Cannot write the decrypted manifest: " + ec.message());
        state.manifest_file = copy;
        state.manifest = open_manifest_db(sqlite::Database::open_read_only(copy));
    }
    return reader;
}

std::uint64_t encrypted_backup_opening_count() { return openings.load(); }

}  // namespace lexora
