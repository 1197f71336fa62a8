#include "extract_gui/conversation_load_worker.h"

#include <span>

#include "extract_gui/worker_failures.h"
#include "lexora/backup/address_book.h"
#include "lexora/core/app_logger.h"
#include "lexora/crypto/key_cache.h"
#include "ui/avatars.h"

namespace casebind::gui {

ConversationLoadWorker::ConversationLoadWorker(std::filesystem::path backup_path, lexora::Passphrase pass_phrase,
                                               QObject* parent)
    : QThread(parent), backup_path_(std::move(backup_path)), pass_phrase_(std::move(pass_phrase)) {}

void ConversationLoadWorker::run() {
    lexora::run_thread_body("ConversationLoadWorker", [&] {
        // Should anything open the backup a second time, the derivation is not paid twice; what
        // is remembered is forgotten when the load ends.
        lexora::KeyCacheScope keys_for_this_load;
        run_reporting_failures([&] {
            auto result = std::make_shared<ConversationLoadResult>();
            emit status("Loading contacts...");
            // The one opening of the backup: the names, the photos and the conversations all come
            // from it. The pass phrase goes with it, and is wiped once the keys are had.
            auto extractor = std::make_shared<lexora::BackupExtractor>(backup_path_, std::move(pass_phrase_));
            extractor->load();
            lexora::iPhoneBackup& backup = *extractor->backup();
            result->contacts = lexora::extract_contacts_from_backup(backup);

            // Photos only decorate the list: a failure here costs the avatars, not the load.
            try {
                for (const auto& [phone, photo] : lexora::extract_contact_photos_from_backup(backup)) {
                    std::optional<QImage> image =
                        ui::render_circular_image(std::span<const std::uint8_t>(photo), ui::AVATAR_SIZE);
                    if (image) result->contact_avatars.emplace(phone, std::move(*image));
                }
            } catch (const std::exception& e) {
                lexora::get_logger().warning(std::string("Could not load contact photos: ") + e.what());
            }

            emit status("Loading conversations...");
            result->conversations = extractor->get_conversations();
            result->extractor = std::move(extractor);
            emit finished(std::move(result));
        }, [&](const QString& message) { emit error(message); });
    });
}

}  // namespace casebind::gui
