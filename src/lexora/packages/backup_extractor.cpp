/*
 * Holds one opened backup and answers questions about its conversations and their attachments.
 * load() sets up the model and, for an unpacked package, the filter; the other queries reach the
 * model through loaded_backup(), which throws while nothing is loaded. The reader's full listing
 * is cached unfiltered in listing_, and the package filter is applied to copies of it. The
 * selection is kept apart from both: collect_attachment_hashes and manifest_record read it, so it
 * has to be set before either is called.
 */
#include "lexora/packages/backup_extractor.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

BackupExtractor::BackupExtractor(fs::path backup_path, Passphrase pass_phrase)
    : backup_path_(std::move(backup_path)), pass_phrase_(std::move(pass_phrase)) {}

BackupExtractor::~BackupExtractor() { close(); }

iPhoneBackup& BackupExtractor::loaded_backup() const {
    if (!backup_) throw WrongStateError(NOT_LOADED_MESSAGE);
    return *backup_;
}

void BackupExtractor::load() {
    // A failed load leaves no half-opened model behind: later calls report "not loaded" instead
    // of working on a backup whose checks did not pass.
    close();
    // close() drops the model and the listing but not the package state, so a filter from an
    // earlier load is cleared here.
    is_casebind_package_ = false;
    package_selected_chat_ids_.reset();
    // The pass phrase is moved out of the member, so a second load would not have it. The model
    // stays in a local until both checks pass; an exception destroys it and leaves backup_ empty.
    auto backup = std::make_unique<iPhoneBackup>(backup_path_, std::move(pass_phrase_));
    backup->load();
    if (!backup->has_messages_db()) throw FileNotFoundError("No messages database found in backup");
    backup_ = std::move(backup);

    const fs::path manifest_json = backup_path_ / PACKAGE_MANIFEST_NAME;
    std::error_code ec;
    // With the error_code form, a path that cannot be examined counts as absent, and the folder is
    // treated as a plain backup.
    if (!fs::exists(manifest_json, ec)) return;
    is_casebind_package_ = true;
    try {
        std::ifstream in(manifest_json, std::ios::binary);
        if (!in) throw InputOutputError("Cannot read " + os::path_to_utf8(manifest_json));
        nlohmann::json doc = nlohmann::json::parse(in);
        if (doc.is_object() && doc.contains("selected_conversations")) {
            std::set<std::int64_t> ids;
            // The IDs gather in a local set, so an entry without a numeric "chat_id" throws before
            // the filter is assigned, and no half-read filter comes into use.
            for (const auto& entry : doc.at("selected_conversations")) ids.insert(entry.at("chat_id").get<std::int64_t>());
            package_selected_chat_ids_ = std::move(ids);
            get_logger().info("Loaded .casebind package with " + std::to_string(package_selected_chat_ids_->size()) +
                              " selected conversations");
        }
    } catch (const std::exception& e) {
        // An unreadable manifest does not fail the load: the backup stays open and marked as a
        // package, but without a filter, so its whole listing is shown.
        package_selected_chat_ids_.reset();
        get_logger().warning(std::string("Could not read manifest.json: ") + e.what());
    }
}

// An absent or empty filter leaves nothing out. With the filter {3, 7}, chat 5 is left out and
// chat 3 stays.
bool BackupExtractor::left_out_by_package(std::int64_t chat_id) const {
    return is_casebind_package_ && package_selected_chat_ids_ && !package_selected_chat_ids_->empty() &&
           !package_selected_chat_ids_->count(chat_id);
}

// The returned reference points into listing_, so it ends with close() or when keep_source_listing
// replaces the listing.
const std::vector<ConversationInfo>& BackupExtractor::source_listing() {
    iPhoneBackup& backup = loaded_backup();
    // The source is read-only evidence: what it lists cannot change while it stays loaded.
    if (!listing_) {
        iPhoneMessageParser parser(backup);
        auto reading = parser.scope();
        listing_ = parser.get_conversations();
    }
    return *listing_;
}

std::vector<ConversationInfo> BackupExtractor::get_conversations() {
    // This is a copy: erasing and sorting must not touch the cached listing, whose order and full
    // extent manifest_record relies on.
    std::vector<ConversationInfo> conversations = source_listing();
    std::erase_if(conversations, [&](const ConversationInfo& c) { return left_out_by_package(c.chat_id); });
    // Newest first; an absent last date counts as the earliest possible, so those come last.
    std::stable_sort(conversations.begin(), conversations.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
        const auto& la = a.date_range.second;
        const auto& lb = b.date_range.second;
        // Two absent dates compare false both ways, as a strict ordering requires, and so keep the
        // reader's order. The dates none, May, June come out as June, May, none.
        if (!lb) return la.has_value();
        if (!la) return false;
        return *la > *lb;
    });
    return conversations;
}

std::vector<std::int64_t> BackupExtractor::listed_chat_ids() {
    iPhoneBackup& backup = loaded_backup();
    std::vector<std::int64_t> ids;
    // A cached listing saves the query; without one only the IDs are read, and listing_ stays
    // empty.
    if (listing_) {
        for (const ConversationInfo& c : *listing_) ids.push_back(c.chat_id);
    } else {
        iPhoneMessageParser parser(backup);
        auto reading = parser.scope();
        ids = parser.listed_chat_ids();
    }
    std::erase_if(ids, [&](std::int64_t id) { return left_out_by_package(id); });
    return ids;
}

// Replaces the earlier selection as a whole, and repeated IDs collapse. The IDs are not checked
// against the listing; manifest_record passes over those it does not find there.
void BackupExtractor::set_selected_conversations(const std::vector<std::int64_t>& chat_ids) {
    selected_chat_ids_ = std::set<std::int64_t>(chat_ids.begin(), chat_ids.end());
}

std::set<std::string> BackupExtractor::collect_attachment_hashes() {
    iPhoneBackup& backup = loaded_backup();
    std::set<std::string> hashes;
    if (selected_chat_ids_.empty()) return hashes;

    // A file shared by chats of different batches is named twice; the hashes form a set.
    std::vector<std::string> filenames;
    {
        sqlite::Database db = backup.open_messages_database();
        const std::vector<std::int64_t> ids(selected_chat_ids_.begin(), selected_chat_ids_.end());
        // SQLite limits the parameters of one statement, so the IDs go in batches. Were the limit
        // 1000, 2500 IDs would make queries of 1000, 1000 and 500.
        for (std::size_t from = 0; from < ids.size(); from += sqlite::MAX_BOUND_PARAMETERS) {
            const std::size_t n = std::min(sqlite::MAX_BOUND_PARAMETERS, ids.size() - from);
            std::string sql =
                "SELECT DISTINCT a.filename FROM attachment a "
                "JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
                "JOIN chat_message_join cmj ON maj.message_id = cmj.message_id "
                "WHERE cmj.chat_id IN (";
            // Three IDs give "?,?,?". The values are bound below, counting from 1 as SQLite
            // numbers its parameters.
            for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
            sql += ") AND a.filename IS NOT NULL";
            sqlite::Statement stmt = db.prepare(sql);
            int index = 1;
            for (std::size_t i = 0; i < n; ++i) stmt.bind(index++, ids[from + i]);
            while (stmt.step()) {
                if (auto name = stmt.get_text(0)) filenames.push_back(std::move(*name));
            }
        }
    }
    for (const std::string& filename : filenames) {
        // The build copies each file by its ID; a crafted manifest's "../.." is never a path.
        auto id = backup.lookup_file_hash(attachment_relative_path(filename), MEDIA_DOMAIN);
        if (id && is_stored_file_id(*id)) hashes.insert(*id);
    }
    get_logger().info("Found " + std::to_string(hashes.size()) + " attachments for " +
                      std::to_string(selected_chat_ids_.size()) + " conversations");
    return hashes;
}

// May be called repeatedly, as load() and the destructor do: a second call finds nothing to close.
// The listing goes too, since it describes the source being closed.
void BackupExtractor::close() noexcept {
    listing_.reset();
    if (backup_) {
        backup_->close();
        backup_.reset();
    }
}

PackageManifest BackupExtractor::manifest_record(const std::set<std::string>& included_hashes, std::string sms_db_sha256) {
    iPhoneBackup& backup = loaded_backup();
    PackageManifest manifest;
    // Walks the unfiltered listing, so the selection alone decides what is named here, in the
    // reader's order and not in the newest-first order of get_conversations.
    for (const ConversationInfo& c : source_listing()) {
        if (!selected_chat_ids_.count(c.chat_id)) continue;
        manifest.selected_conversations.push_back(
            {c.chat_id, c.chat_identifier, c.display_name, c.message_count, c.attachment_count});
    }
    manifest.source_backup.device_name = backup.device_name();
    manifest.source_backup.serial_number = backup.serial_number();
    manifest.source_backup.udid = backup.udid();
    manifest.source_backup.product_type = backup.product_type();
    manifest.source_backup.ios_version = backup.ios_version();
    manifest.source_backup.backup_date = backup.backup_date();
    manifest.source_backup.was_encrypted = backup.is_encrypted();
    manifest.source_backup.phone_number = backup.phone_number();
    // Counts distinct stored files: one that several messages share counts once.
    manifest.attachment_count = static_cast<std::int64_t>(included_hashes.size());
    manifest.sms_db_sha256 = std::move(sms_db_sha256);
    manifest.created = LocalDateTime::now();
    return manifest;
}

}  // namespace lexora
