#pragma once
// The object through which the window (and the headless tool) works on one chosen backup: it
// opens the backup, lists its conversations, holds the chosen chat IDs, finds their attachments
// and builds the package from them. It also opens an unpacked package, listing only the
// conversations chosen when the package was made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lexora/backup/iphone_backup.h"
#include "lexora/core/cancel.h"
#include "lexora/crypto/passphrase.h"
#include "lexora/formats/zip_stream.h"
#include "lexora/messages/message_reader.h"
#include "lexora/packages/package_format.h"
#include "lexora/formats/plist.h"

namespace lexora {

// Progress of a long operation: (current, total, message). The package build passes total 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

class BackupExtractor {
public:
    static constexpr const char* NOT_LOADED_MESSAGE = "Backup not loaded. Call load() first.";
    static constexpr const char* NO_SELECTION_MESSAGE =
        "No conversations selected. Call set_selected_conversations() first.";

    // Reads nothing yet. The pass phrase goes to the backup model at load, which keeps it only
    // until its keys are had; an extractor is loaded once.
    explicit BackupExtractor(std::filesystem::path backup_path, Passphrase pass_phrase = {});
    ~BackupExtractor();
    BackupExtractor(const BackupExtractor&) = delete;
    BackupExtractor& operator=(const BackupExtractor&) = delete;

    // Opens the backup model and checks that it has a messages database (FileNotFoundError "No
    // messages database found in backup"); a folder holding "manifest.json" is an unpacked
    // package whose chosen chats become the listing's filter.
    void load();
    // The conversations, newest last message first (undated ones last, ties in the reader's
    // order); for a package only its chosen ones.
    std::vector<ConversationInfo> get_conversations();
    // The chat IDs get_conversations lists, in no particular order, read without its counts and
    // dates (cheap: a selection of everything needs no more).
    std::vector<std::int64_t> listed_chat_ids();
    void set_selected_conversations(const std::vector<std::int64_t>& chat_ids);
    // The file IDs of the selected conversations' attachments that the backup's manifest lists
    // in "MediaDomain".
    std::set<std::string> collect_attachment_hashes();
    // Builds the package of the selection into `output_path` (created when needed) and returns
    // its path. Members stream from the backup into the archive, compressed on every core. The
    // working folder (metadata only) is removed whatever happens; the package appears under its
    // name only once it is complete and on disk.
    std::filesystem::path create_package(const std::filesystem::path& output_path,
                                         const std::string& client_name = "Client",
                                         const ProgressCallback& progress_callback = {});
    // Closes the backup model (its decrypted copies go with it). The selection stays.
    void close() noexcept;

    // Deflate threads of the next builds; 0 (the default) means one per core.
    void set_compression_jobs(unsigned jobs) { compression_jobs_ = jobs; }
    // Called on the building thread while members are written: uncompressed bytes written so far
    // and in all (for a throughput and a time left).
    using ByteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    void set_byte_progress(ByteProgress progress) { byte_progress_ = std::move(progress); }
    // Stops the build in progress at its next piece (from any thread); it then fails with
    // OperationCancelled, leaving nothing behind. A signal does the same (InterruptGuard).
    void cancel_package() noexcept { cancel_.cancel(); }

    // Tests wrap the readers of members to make one fail half-way: (member name, its reader).
    using MemberReaderWrapper = std::function<std::unique_ptr<zip::ContentReader>(
        const std::string& member_name, std::unique_ptr<zip::ContentReader> reader)>;
    void set_member_reader_wrapper(MemberReaderWrapper wrapper) { reader_wrapper_ = std::move(wrapper); }

    // The package's metadata, from the loaded source and the working folder of a build.
    plist::Value create_manifest_plist() const;
    void create_manifest_db(const std::filesystem::path& working_folder, const std::set<std::string>& included_hashes,
                            const std::optional<PackagedAddressBooks>& address_books = std::nullopt);
    PackageManifest create_manifest_json(const std::filesystem::path& working_folder,
                                         const std::set<std::string>& included_hashes);

    const std::filesystem::path& backup_path() const { return backup_path_; }
    iPhoneBackup* backup() const { return backup_.get(); }
    const std::set<std::int64_t>& selected_chat_ids() const { return selected_chat_ids_; }
    bool is_casebind_package() const { return is_casebind_package_; }
    const std::optional<std::set<std::int64_t>>& package_selected_chat_ids() const { return package_selected_chat_ids_; }
    // The working folder of a build in progress; absent otherwise.
    const std::optional<std::filesystem::path>& temp_dir() const { return temp_dir_; }

private:
    iPhoneBackup& loaded_backup() const;
    std::filesystem::path build_package(const std::filesystem::path& working_folder,
                                        const std::filesystem::path& output_path, const std::string& client_name,
                                        const ProgressCallback& report);
    std::optional<zip::StreamMember> address_book_member(const char* relative_path, const char* file_hash,
                                                         const char* warning_lead);
    std::vector<zip::StreamMember> attachment_members(const std::set<std::string>& hashes,
                                                      std::set<std::string>& included);
    // An opened package lists only the chats chosen when it was made.
    bool left_out_by_package(std::int64_t chat_id) const;
    // The reader's listing of the loaded source, unfiltered and in its order; read once per load.
    const std::vector<ConversationInfo>& source_listing();
    PackageManifest manifest_record(const std::set<std::string>& included_hashes, std::string sms_db_sha256,
                                    const std::vector<ConversationInfo>& listing);
    zip::StreamMember file_member(const std::string& name, const std::filesystem::path& file);
    std::unique_ptr<zip::ContentReader> wrapped(const std::string& name, std::unique_ptr<zip::ContentReader> reader) const;

    std::filesystem::path backup_path_;
    Passphrase pass_phrase_;
    std::unique_ptr<iPhoneBackup> backup_;
    std::set<std::int64_t> selected_chat_ids_;
    std::optional<std::filesystem::path> temp_dir_;
    bool is_casebind_package_ = false;
    std::optional<std::set<std::int64_t>> package_selected_chat_ids_;
    std::optional<std::vector<ConversationInfo>> listing_;
    unsigned compression_jobs_ = 0;
    ByteProgress byte_progress_;
    CancelToken cancel_;
    MemberReaderWrapper reader_wrapper_;
};

// The progress of attachment i (0-based) of n: 20 plus the whole part of 60 x (i / n).
int attachment_progress(std::size_t index, std::size_t count);

}  // namespace lexora
