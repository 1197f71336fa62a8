#pragma once
// The object through which the window (and the headless tool) works on one chosen backup: it
// opens the backup, lists its conversations, holds the chosen chat IDs and finds their
// attachments; a PackageBuild (package_build.h) makes the package of that choice. It also opens an
// unpacked package, listing only the conversations chosen when the package was made.

#include <cstdint>
#include <filesystem>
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

namespace lexora {

class BackupExtractor {
public:
    static constexpr const char* NOT_LOADED_MESSAGE = "Backup not loaded. Call load() first.";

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
    // Closes the backup model (its decrypted copies go with it). The selection stays.
    void close() noexcept;

    // The record of "manifest.json" for a package of the selection holding `included_hashes`:
    // the source's properties and the chosen chats in the listing's order.
    PackageManifest manifest_record(const std::set<std::string>& included_hashes, std::string sms_db_sha256);
    // Whether the listing that manifest_record reads is known already; a build that finds it is
    // not reads it beside its compression and hands it over, so it is read once per load.
    bool has_source_listing() const { return listing_.has_value(); }
    void keep_source_listing(std::vector<ConversationInfo> listing) { listing_ = std::move(listing); }

    const std::filesystem::path& backup_path() const { return backup_path_; }
    iPhoneBackup* backup() const { return backup_.get(); }
    const std::set<std::int64_t>& selected_chat_ids() const { return selected_chat_ids_; }
    bool is_casebind_package() const { return is_casebind_package_; }
    const std::optional<std::set<std::int64_t>>& package_selected_chat_ids() const { return package_selected_chat_ids_; }
    // The opened backup; throws WrongStateError (NOT_LOADED_MESSAGE) before load() and after
    // close().
    iPhoneBackup& loaded_backup() const;

private:
    // An opened package lists only the chats chosen when it was made.
    bool left_out_by_package(std::int64_t chat_id) const;
    // The reader's listing of the loaded source, unfiltered and in its order; read once per load.
    const std::vector<ConversationInfo>& source_listing();

    std::filesystem::path backup_path_;
    Passphrase pass_phrase_;
    std::unique_ptr<iPhoneBackup> backup_;
    std::set<std::int64_t> selected_chat_ids_;
    bool is_casebind_package_ = false;
    std::optional<std::set<std::int64_t>> package_selected_chat_ids_;
    std::optional<std::vector<ConversationInfo>> listing_;
};

}  // namespace lexora
