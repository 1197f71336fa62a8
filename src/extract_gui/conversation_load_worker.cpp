#include "extract_gui/conversation_load_worker.h"

#include <span>

#include "extract_gui/worker_failures.h"
#include "lexora/backup/address_book.h"
#include "lexora/core/app_logger.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/crypto/key_cache.h"
#include "ui/avatars.h"

namespace casebind::gui {

ConversationLoadWorker::ConversationLoadWorker(std::filesystem::path backup_path, std::optional<std::string> password,
                                               QObject* parent)
    : QThread(parent), backup_path_(std::move(backup_path)), password_(std::move(password)) {}

void ConversationLoadWorker::run() {
    lexora::run_thread_body("ConversationLoadWorker", [&] {
        // The names, the photos and the backup model each open the backup: one derivation serves
        // them all, and is forgotten when the load ends, as is the pass phrase.
        lexora::KeyCacheScope keys_for_this_load;
        struct ForgetPassPhrase {
            std::optional<std::string>& pass_phrase;
            ~ForgetPassPhrase() {
                if (pass_phrase) lexora::crypto::cleanse(*pass_phrase);
                pass_phrase.reset();
            }
        } forget{password_};
        run_reporting_failures([&] {
            auto result = std::make_shared<ConversationLoadResult>();
            emit status("Loading contacts...");
            result->contacts = lexora::extract_contacts_from_backup(backup_path_, password_);

            // Photos only decorate the list: a failure here costs the avatars, not the load.
            try {
                for (const auto& [phone, photo] : lexora::extract_contact_photos_from_backup(backup_path_, password_)) {
                    std::optional<QImage> image =
                        ui::render_circular_image(std::span<const std::uint8_t>(photo), ui::AVATAR_SIZE);
                    if (image) result->contact_avatars.emplace(phone, std::move(*image));
                }
            } catch (const std::exception& e) {
                lexora::get_logger().warning(std::string("Could not load contact photos: ") + e.what());
            }

            emit status("Loading conversations...");
            auto extractor = std::make_shared<lexora::BackupExtractor>(backup_path_, password_);
            extractor->load();
            result->conversations = extractor->get_conversations();
            result->extractor = std::move(extractor);
            emit finished(std::move(result));
        }, [&](const QString& message) { emit error(message); });
    });
}

}  // namespace casebind::gui
