#pragma once
// The extractor window in a test: a fake home folder holding fixture backups where the platform
// keeps them, dialogs that are recorded and answered without a modal loop, and started commands
// and opened addresses that are recorded instead of run.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QMessageBox>
#include <QUrl>
#include <gtest/gtest.h>

#include "extract_gui/extractor_gui.h"
#include "lexora/crypto/key_cache.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "ui/checkable_tree_view.h"
#include "ui/gui_test_app.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace casebind::test {

struct RecordedBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QString informative_text;
};

struct RecordedPrompt {
    QString title;
    QString label;
    QLineEdit::EchoMode echo_mode;
    // What the window showed while it asked.
    QString status;
    // Pass-phrase derivations the process had run when it asked.
    std::uint64_t key_derivations;
};

using Command = std::pair<std::string, std::vector<std::string>>;

// A PNG of one colour: a contact photo.
inline std::string png_photo(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

inline const std::string kAnn = "+15551230001";  // in the address book, with a photo
inline const std::string kBo = "+15551230002";   // in the address book, without a photo
inline const std::string kAnnMail = "ann@example.com";
inline const std::string kPhotoAttachment = "~/Library/SMS/Attachments/aa/01/A/photo.jpg";

// Four conversations, newest first: a group of five without a name (chat 2), Ann (chat 1, one
// attachment), an e-mail address (chat 3), Bo with only an undated message (chat 4).
inline BackupSpec sample_backup(std::string device_name, std::optional<lexora::plist::Date> date,
                                bool with_photo = true) {
    BackupSpec plan;
    plan.device_name = std::move(device_name);
    plan.date = date;
    MessagesDb db;
    const std::vector<std::string> phones = {kAnn, kBo, "+15551230004", "+15551230005", "+15551230006"};
    for (std::size_t i = 0; i < phones.size(); ++i)
        db.handles.push_back({.rowid = static_cast<std::int64_t>(i + 1), .id = phones[i]});
    db.handles.push_back({.rowid = 6, .id = kAnnMail});
    db.chats = {
        {.rowid = 1, .chat_identifier = kAnn, .handles = {1}},
        {.rowid = 2, .chat_identifier = "chat900", .handles = {2, 1, 3, 4, 5}},
        {.rowid = 3, .chat_identifier = kAnnMail, .handles = {6}},
        {.rowid = 4, .chat_identifier = kBo, .handles = {2}},
    };
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "hello", .date = apple_ns(2023, 3, 1), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "photo", .date = apple_ns(2023, 3, 5), .handle_id = 1},
        {.rowid = 3, .chats = {2}, .text = "group", .date = apple_ns(2024, 1, 2), .handle_id = 2},
        {.rowid = 4, .chats = {2}, .text = "again", .date = apple_ns(2024, 1, 9), .handle_id = 3},
        {.rowid = 5, .chats = {2}, .text = "more", .date = apple_ns(2024, 1, 10), .handle_id = 4},
        {.rowid = 6, .chats = {3}, .text = "mail", .date = apple_ns(2022, 7, 4), .handle_id = 6},
        {.rowid = 7, .chats = {4}, .text = "undated", .handle_id = 2},
    };
    db.attachments = {{.rowid = 1, .messages = {2}, .filename = kPhotoAttachment, .mime_type = "image/jpeg"}};
    plan.messages = db;
    AddressBookSpec book;
    book.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"+1 (555) 123-0001"}},
                   {.rowid = 2, .first = "Bo", .last = "Chan", .phones = {"555-123-0002"}}};
    if (with_photo) book.thumbnails = {{1, png_photo(Qt::red)}};
    plan.address_book = book;
    plan.files = {attachment_file(kPhotoAttachment, "not really a jpeg")};
    return plan;
}

class WindowHarness {
public:
    explicit WindowHarness(std::string platform_name = "darwin") {
        platform.name = std::move(platform_name);
        platform.home = tmp / "home";
        platform.getenv = [](const std::string&) { return std::optional<std::string>(); };
        std::filesystem::create_directories(platform.home);
    }
    ~WindowHarness() { settings.reset(); }

    // Where the platform's scan finds backups (macOS's folder unless the platform is Windows).
    std::filesystem::path backup_root() const {
        return platform.is_windows() ? platform.home / "Apple/MobileSync/Backup"
                                     : platform.home / "Library/Application Support/MobileSync/Backup";
    }
    std::filesystem::path add_backup(const std::string& udid, const BackupSpec& plan) {
        return build_backup(plan, backup_root() / udid);
    }

    gui::WindowEnvironment environment() {
        gui::WindowEnvironment env;
        env.platform = platform;
        env.list_directory = [this](const std::filesystem::path& folder) {
            if (refuse_listing) throw lexora::PermissionDeniedError("Operation not permitted");
            return lexora::list_directory(folder);
        };
        env.run_command = [this](const std::string& program, const std::vector<std::string>& arguments) {
            commands.emplace_back(program, arguments);
            return command_status;
        };
        env.application_dir = tmp / "app";
        env.available_area = available_area;
        env.settings = settings;
        env.open_url = [this](const QUrl& url) {
            urls.push_back(url.toString());
            return url_opens;
        };
        env.start_update_check = [](QWidget*) {};
        env.package_member_reader_wrapper = member_reader_wrapper;
        env.run_message_box = [this](QMessageBox& box) {
            boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.informativeText()});
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : box.buttons())
                if (!answer.isEmpty() && button->text().remove('&') == answer) chosen = button;
            if (!chosen) chosen = box.button(QMessageBox::Ok);
            if (!chosen) chosen = box.button(QMessageBox::No);
            if (!chosen) chosen = box.button(QMessageBox::Close);
            chosen->click();
        };
        env.run_input_dialog = [this](QInputDialog& dialog) {
            const auto* window = qobject_cast<const gui::ExtractorGUI*>(dialog.parentWidget());
            prompts.push_back({dialog.windowTitle(), dialog.labelText(), dialog.textEchoMode(),
                               window ? window->widgets().status_label->text() : QString(),
                               lexora::key_derivation_count()});
            std::optional<QString> reply;
            if (!passwords.empty()) {
                reply = passwords.front();
                passwords.pop_front();
            }
            if (!reply) return false;
            dialog.setTextValue(*reply);
            return true;
        };
        env.choose_folder = [this](QWidget*, const QString& caption) {
            folder_captions.push_back(caption);
            QString folder;
            if (!folders.empty()) {
                folder = folders.front();
                folders.pop_front();
            }
            return folder;
        };
        return env;
    }

    // The window, once its start-up scan has run (or the macOS permission dialog was shown).
    std::unique_ptr<gui::ExtractorGUI> open_window() {
        auto window = std::make_unique<gui::ExtractorGUI>(environment());
        const gui::ExtractorGUI::Widgets& w = window->widgets();
        const bool scanned = process_events_until(
            [&] { return w.backup_combo->count() > 0 || !boxes.empty(); }, 10000);
        EXPECT_TRUE(scanned);
        return window;
    }

    // Runs the event loop until the status line reads `status`.
    static bool wait_for_status(const gui::ExtractorGUI& window, const QString& status, int timeout_ms = 60000) {
        return process_events_until([&] { return window.widgets().status_label->text() == status; }, timeout_ms);
    }
    bool wait_for_box(std::size_t count, int timeout_ms = 60000) {
        return process_events_until([&] { return boxes.size() >= count; }, timeout_ms);
    }

    TempDir tmp;
    lexora::PlatformFacts platform;
    bool refuse_listing = false;
    // What the windows remember, in this harness's own file: never the user's settings.
    std::shared_ptr<QSettings> settings = std::make_shared<QSettings>(
        QString::fromStdString((tmp / "settings.ini").string()), QSettings::IniFormat);
    // What started commands answer, and whether the browser opens addresses.
    int command_status = 0;
    bool url_opens = true;
    // The screen's room for windows; absent: as much as the window wants.
    std::optional<QSize> available_area;
    // The text of the button to press in the next message boxes; otherwise OK, No or Close.
    QString answer;
    // Replies to the password prompts in turn; absent (or none left) cancels.
    std::deque<std::optional<QString>> passwords;
    std::deque<QString> folders;
    // Wraps the package build's member readers of windows opened afterwards.
    decltype(lexora::PackageBuildOptions::member_reader_wrapper) member_reader_wrapper;

    std::vector<RecordedBox> boxes;
    std::vector<RecordedPrompt> prompts;
    std::vector<QString> folder_captions;
    std::vector<Command> commands;
    std::vector<QString> urls;
};

inline QStringList combo_texts(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

// The combo, the list and what "Create Package" would build all name one backup: the chosen
// entry's. With nothing loaded the list is empty and nothing can be built.
inline void expect_one_backup(const gui::ExtractorGUI& window) {
    const gui::ExtractorGUI::Widgets& w = window.widgets();
    const int entry = w.backup_combo->currentIndex();
    ASSERT_GE(entry, 0);
    ASSERT_LT(entry, static_cast<int>(window.available_backups().size()));
    const std::filesystem::path shown = window.available_backups()[static_cast<std::size_t>(entry)].path;
    ASSERT_TRUE(window.selected_backup().has_value());
    EXPECT_EQ(window.selected_backup()->path, shown);
    if (window.extractor()) {
        EXPECT_EQ(window.extractor()->backup_path(), shown);
        EXPECT_EQ(w.conv_tree->row_count(), static_cast<int>(window.conversations().size()));
    } else {
        EXPECT_EQ(w.conv_tree->row_count(), 0);
        EXPECT_TRUE(window.conversations().empty());
        EXPECT_FALSE(w.create_btn->isEnabled());
    }
}

// Ticks a row as a click on its check box would.
inline void tick(const gui::ExtractorGUI& window, int row) {
    QAbstractItemModel* model = window.widgets().conv_tree->model();
    model->setData(model->index(row, 0), Qt::Checked, Qt::CheckStateRole);
}

}  // namespace casebind::test
