#pragma once
// Reads a chosen backup off the interface thread: it opens the backup once, in a freshly loaded
// extractor, and reads from it the address book's names, its photos rendered as circular avatars,
// and the conversation list. An encrypted backup's pass phrase is checked first; when it is
// refused, the window is asked for another while the load waits.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QString>
#include <QThread>

#include "lexora/packages/backup_extractor.h"
#include "lexora/contacts/contact_maps.h"
#include "lexora/crypto/passphrase.h"

namespace casebind::gui {

// What one successful load hands to the window.
struct ConversationLoadResult {
    lexora::ContactMap contacts;
    // Normalised phone → 32 x 32 circular image. Images, not icons: icons belong to the
    // interface thread.
    std::map<std::string, QImage> contact_avatars;
    // Shared because a package build may still use an extractor that a later load replaces; the
    // last owner to let go closes it, and its decrypted copies go with it.
    std::shared_ptr<lexora::BackupExtractor> extractor;
    std::vector<lexora::ConversationInfo> conversations;
};

class ConversationLoadWorker : public QThread {
    Q_OBJECT
public:
    ConversationLoadWorker(std::filesystem::path backup_path, lexora::Passphrase pass_phrase,
                           QObject* parent = nullptr);

    const std::filesystem::path& backup_path() const { return backup_path_; }

    // The answer to password_refused: another pass phrase, or none to let the refusal stand.
    void answer_password(std::optional<lexora::Passphrase> pass_phrase);
    // Lets every refusal stand from now on, a question already asked included; for a window that
    // goes while its load waits for an answer.
    void give_up_asking();

signals:
    void status(const QString& text);
    // The pass phrase was refused and another may be tried: the load waits for answer_password.
    void password_refused();
    // The worker's own result, distinct from QThread's end-of-thread notification.
    void finished(std::shared_ptr<casebind::gui::ConversationLoadResult> result);
    void error(const QString& message);

protected:
    void run() override;

private:
    std::optional<lexora::Passphrase> wait_for_password();

    std::filesystem::path backup_path_;
    // Handed to the extractor when the load starts.
    lexora::Passphrase pass_phrase_;
    std::mutex answer_mutex_;  // guards the three below
    std::condition_variable answer_given_;
    bool answered_ = false;
    bool given_up_ = false;
    std::optional<lexora::Passphrase> answer_;
};

}  // namespace casebind::gui
