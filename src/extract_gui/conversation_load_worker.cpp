#include "extract_gui/conversation_load_worker.h"

#include <span>
#include <utility>

#include "extract_gui/worker_failures.h"
#include "lexora/backup/address_book.h"
#include "lexora/backup/password_tries.h"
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
            // The one opening of the backup: the pass phrase is checked first, and the names, the
            // photos and the conversations all come from it. The pass phrase goes with it, and is
            // wiped once the keys are had.
            lexora::PasswordTries tries;
            tries.checking = [this] { emit status(lexora::CHECKING_PASSWORD_STATUS); };
            tries.ask_again = [this] { return wait_for_password(); };
            std::shared_ptr<lexora::BackupExtractor> extractor =
                lexora::load_with_password_tries<lexora::BackupExtractor>(backup_path_, std::move(pass_phrase_), tries);
            emit status("Loading contacts...");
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

void ConversationLoadWorker::answer_password(std::optional<lexora::Passphrase> pass_phrase) {
    std::lock_guard lock(answer_mutex_);
    answer_ = std::move(pass_phrase);
    answered_ = true;
    answer_given_.notify_all();
}

void ConversationLoadWorker::give_up_asking() {
    std::lock_guard lock(answer_mutex_);
    given_up_ = true;
    answer_given_.notify_all();
}

std::optional<lexora::Passphrase> ConversationLoadWorker::wait_for_password() {
    {
        std::lock_guard lock(answer_mutex_);
        if (given_up_) return std::nullopt;
        answered_ = false;
        answer_.reset();
    }
    emit password_refused();
    std::unique_lock lock(answer_mutex_);
    answer_given_.wait(lock, [this] { return answered_ || given_up_; });
    if (given_up_) return std::nullopt;
    return std::exchange(answer_, std::nullopt);
}

}  // namespace casebind::gui
