// Choosing a backup: the password prompt, the load on its worker, the list and its summary, and
// what happens to the extractor (and its decrypted copies) that a later load replaces.

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>

#include "extract_gui/window_harness.h"
#include "extract_gui/window_texts.h"
#include "lexora/crypto/encrypted_backup.h"
#include "support/log_records.h"
#include "support/reader_fixtures.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;

QString cell(const casebind::gui::ExtractorGUI& window, int row, int column) {
    return window.widgets().conv_tree->model()->index(row, column).data().toString();
}

QImage icon_image(const casebind::gui::ExtractorGUI& window, int row) {
    const QIcon icon = window.widgets().conv_tree->model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>();
    return icon.pixmap(QSize(32, 32)).toImage();
}

bool has_icon(const casebind::gui::ExtractorGUI& window, int row) {
    return !window.widgets().conv_tree->model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>().isNull();
}

std::vector<fs::path> decrypted_copies(const casebind::gui::ExtractorGUI& window) {
    return window.extractor()->backup()->temp_files();
}

TEST(ConversationList, ListsTitlesCountsDatesAndAvatarsAndSumsTheTicked) {
    for (bool with_photo : {true, false}) {
        SCOPED_TRACE(with_photo ? "with a photo" : "without photos");
        WindowHarness harness;
        harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1), with_photo));
        auto window = harness.open_window();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        const auto& w = window->widgets();

        struct Row {
            QString title, messages, attachments, dates;
            bool icon;
        } expected[] = {
            {"Ann Lee, Bo Chan, +15551230004 +2", "3", "0", "2024-01-02 to 2024-01-10", with_photo},
            {"Ann Lee", "2", "1", "2023-03-01 to 2023-03-05", with_photo},
            {"ann@example.com", "1", "0", "2022-07-04 to 2022-07-04", false},
            {"Bo Chan", "1", "0", "Unknown", false},
        };
        ASSERT_EQ(w.conv_tree->row_count(), 4);
        for (int row = 0; row < 4; ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(cell(*window, row, 0), "");
            EXPECT_EQ(cell(*window, row, 1), expected[row].title);
            EXPECT_EQ(cell(*window, row, 2), expected[row].messages);
            EXPECT_EQ(cell(*window, row, 3), expected[row].attachments);
            EXPECT_EQ(cell(*window, row, 4), expected[row].dates);
            EXPECT_EQ(has_icon(*window, row), expected[row].icon);
        }
        EXPECT_EQ(w.conv_tree->columnWidth(0), with_photo ? 74 : 50);
        if (with_photo) {
            // The group shows its own picture on the theme colour, not its member Ann's red photo.
            EXPECT_EQ(icon_image(*window, 0).pixelColor(16, 2), QColor("#1B5E20"));
            EXPECT_EQ(icon_image(*window, 1).pixelColor(16, 2).red(), 255);
        }
        EXPECT_EQ(window->contacts().size(), 2u);
        EXPECT_EQ(w.selection_label->text(), "Selected: 0 conversations, 0 messages, 0 attachments");

        tick(*window, 0);
        tick(*window, 1);
        EXPECT_EQ(w.selection_label->text(), "Selected: 2 conversations, 5 messages, 1 attachments");
        w.select_all_btn->click();
        EXPECT_EQ(w.selection_label->text(), "Selected: 4 conversations, 7 messages, 1 attachments");
        w.select_none_btn->click();
        EXPECT_EQ(w.selection_label->text(), "Selected: 0 conversations, 0 messages, 0 attachments");
        EXPECT_EQ(w.progress_bar->minimum(), 0);
        EXPECT_EQ(w.progress_bar->maximum(), 100);
    }
}

QStringList titles(const casebind::gui::ExtractorGUI& window, bool shown_only = false) {
    QStringList texts;
    for (int row = 0; row < window.widgets().conv_tree->row_count(); ++row)
        if (!shown_only || !window.widgets().conv_tree->isRowHidden(row, QModelIndex())) texts << cell(window, row, 1);
    return texts;
}

int row_of(const casebind::gui::ExtractorGUI& window, const QString& title) {
    return static_cast<int>(titles(window).indexOf(title));
}

// A header click sorts by its column (counts as numbers, dates as dates); the filter finds
// conversations by name, identifier or participant; ticks survive both, and the ticked rows that
// the filter hides are still packaged, as the summary says.
TEST(ConversationList, SortsByAnyColumnAndFiltersKeepingTheTicks) {
    WindowHarness harness;
    BackupSpec plan = sample_backup("Test iPhone", utc_date(2024, 1, 1));
    for (int i = 0; i < 9; ++i)  // ten messages in the e-mail chat: "10" sorts before "2" as text
        plan.messages->messages.push_back(
            {.rowid = 100 + i, .chats = {3}, .text = "more mail", .date = apple_ns(2022, 7, 5), .handle_id = 6});
    harness.add_backup("aaa", plan);
    const fs::path out = harness.tmp / "out";
    fs::create_directories(out);
    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    const QString group = "Ann Lee, Bo Chan, +15551230004 +2";
    tick(*window, row_of(*window, "Ann Lee"));

    struct Sort {
        int column;
        Qt::SortOrder order;
        QStringList titles;
    } sorts[] = {
        {2, Qt::AscendingOrder, {"Bo Chan", "Ann Lee", group, "ann@example.com"}},
        {2, Qt::DescendingOrder, {"ann@example.com", group, "Ann Lee", "Bo Chan"}},
        {4, Qt::AscendingOrder, {"Bo Chan", "ann@example.com", "Ann Lee", group}},
        {1, Qt::AscendingOrder, {"Ann Lee", group, "ann@example.com", "Bo Chan"}},
        {3, Qt::DescendingOrder, {"Ann Lee", group, "ann@example.com", "Bo Chan"}},
        {0, Qt::AscendingOrder, {"Ann Lee", group, "ann@example.com", "Bo Chan"}},
    };
    for (const Sort& s : sorts) {
        SCOPED_TRACE(s.column);
        w.conv_tree->header()->setSortIndicator(s.column, s.order);  // what a header click does
        EXPECT_EQ(titles(*window), s.titles);
        EXPECT_EQ(w.conv_tree->get_checked_ids(), QList<QVariant>({QVariant::fromValue<qint64>(1)}));
    }

    struct Filter {
        QString text;
        QStringList shown;
    } filters[] = {
        {"  BO ", {group, "Bo Chan"}},              // a name, and a participant's name
        {"example.COM", {"ann@example.com"}},       // an identifier
        {"5551230005", {group}},                     // a participant's number
        {"", {"Ann Lee", group, "ann@example.com", "Bo Chan"}},
    };
    for (const Filter& f : filters) {
        SCOPED_TRACE(f.text.toStdString());
        w.filter_edit->setText(f.text);
        EXPECT_EQ(titles(*window, true), f.shown);
    }

    // Select All ticks the rows in view; the hidden tick stays, is counted and is packaged.
    w.filter_edit->setText("bo");
    w.select_all_btn->click();
    EXPECT_EQ(w.selection_label->text(),
              "Selected: 3 conversations, 6 messages, 1 attachments (1 hidden by the filter, still included)");
    w.output_dir_edit->setText(QString::fromStdString(out.string()));
    w.create_btn->click();
    ASSERT_TRUE(harness.wait_for_box(1));
    EXPECT_EQ(harness.boxes[0].title, "Package Created");
    EXPECT_EQ(window->extractor()->selected_chat_ids(), (std::set<std::int64_t>{1, 2, 4}));
    w.filter_edit->clear();
    EXPECT_EQ(w.selection_label->text(), "Selected: 3 conversations, 6 messages, 1 attachments");
}

// Ann's e-mail address in the address book names and pictures the chat with that address, as her
// number does hers.
TEST(ConversationList, EmailAddressInTheAddressBookNamesAndPicturesItsChat) {
    WindowHarness harness;
    BackupSpec plan = sample_backup("Ann’s iPhone", utc_date(2024, 1, 1));
    plan.address_book->people[0].emails = {" ANN@Example.com"};
    harness.add_backup("aaa", plan);
    auto window = harness.open_window();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    ASSERT_EQ(window->widgets().conv_tree->row_count(), 4);
    EXPECT_EQ(cell(*window, 2, 1), "Ann Lee");
    EXPECT_TRUE(has_icon(*window, 2));
}

TEST(ConversationList, RealMessagesDatabaseFillsTheList) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    WindowHarness harness;
    backup_around_messages_db(sms_db, harness.backup_root() / "real");
    auto window = harness.open_window();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 7 conversations"));
    window->widgets().select_all_btn->click();
    EXPECT_EQ(window->widgets().selection_label->text(), "Selected: 7 conversations, 105 messages, 7 attachments");
}

TEST(ConversationList, EncryptedBackupLoadsWithTheGivenPassword) {
    WindowHarness harness;
    BackupSpec plan = sample_backup("Ann’s iPhone", utc_date(2024, 1, 1));
    plan.encryption = EncryptionSpec{.pass_phrase = "open sesame"};
    harness.add_backup("aaa", plan);
    harness.passwords = {QString("open sesame")};
    LogRecords log;
    const std::uint64_t openings = lexora::encrypted_backup_opening_count();

    auto window = harness.open_window();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    // The names, the photos and the conversations all came through one opening of the backup.
    EXPECT_EQ(lexora::encrypted_backup_opening_count() - openings, 1u);
    ASSERT_EQ(harness.prompts.size(), 1u);
    EXPECT_EQ(harness.prompts[0].title, "Encrypted Backup");
    EXPECT_EQ(harness.prompts[0].label, "Enter password for 'Ann’s iPhone':");
    EXPECT_EQ(harness.prompts[0].echo_mode, QLineEdit::Password);
    EXPECT_EQ(window->widgets().backup_info_label->text(), "iPhone12,1 - iOS 14.3 - Encrypted");
    EXPECT_EQ(window->widgets().client_name_edit->text(), "Ann");
    EXPECT_EQ(cell(*window, 1, 1), "Ann Lee");
    EXPECT_TRUE(has_icon(*window, 1));
    // The load had what it needed; the window keeps no pass phrase.
    EXPECT_FALSE(window->holds_pass_phrase());
    for (const auto& [level, message] : log.records())
        EXPECT_EQ(message.find("open sesame"), std::string::npos) << message;
}

// A cancelled or empty password puts the combo back on the backup whose list is shown. A wrong
// password fails in the worker: the failed backup is the chosen one, so nothing of the backup
// loaded before may stay (its list, its summary, its extractor); choosing it again tries again.
TEST(ConversationList, CancelledPasswordGoesBackToTheLoadedEntryAndAFailedLoadEmptiesTheList) {
    WindowHarness harness;
    harness.add_backup("aaa", sample_backup("Plain iPhone", utc_date(2024, 1, 1)));
    BackupSpec locked = sample_backup("Locked iPhone", utc_date(2023, 1, 1), false);
    locked.encryption = EncryptionSpec{.pass_phrase = "right"};
    harness.add_backup("bbb", locked);
    auto window = harness.open_window();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    const auto& w = window->widgets();
    const lexora::BackupExtractor* plain = window->extractor();

    harness.passwords = {std::nullopt, QString(""), QString("wrong")};
    LogRecords log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        w.backup_combo->setCurrentIndex(1);
        EXPECT_EQ(w.status_label->text(), "Password required for encrypted backup");
        EXPECT_EQ(w.backup_combo->currentIndex(), 0);
        EXPECT_EQ(window->extractor(), plain);
        EXPECT_TRUE(w.create_btn->isEnabled());
        expect_one_backup(*window);
    }
    tick(*window, 0);
    w.backup_combo->setCurrentIndex(1);
    ASSERT_TRUE(harness.wait_for_box(1));
    EXPECT_EQ(harness.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(harness.boxes[0].title, "Error");
    EXPECT_EQ(harness.boxes[0].text, "Failed to load conversations: Incorrect password for encrypted backup");
    EXPECT_EQ(w.status_label->text(), "Error loading backup");
    EXPECT_EQ(w.progress_bar->maximum(), 100);
    EXPECT_EQ(window->extractor(), nullptr);
    EXPECT_EQ(w.conv_tree->row_count(), 0);
    EXPECT_EQ(w.selection_label->text(), "No conversations loaded");
    EXPECT_EQ(window->selected_backup()->device_name, "Locked iPhone");
    // "Create Package" has nothing to pack.
    EXPECT_FALSE(w.create_btn->isEnabled());
    expect_one_backup(*window);

    // The same entry chosen again asks again, and the right password loads it.
    harness.passwords = {QString("right")};
    emit w.backup_combo->activated(1);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    ASSERT_NE(window->extractor(), nullptr);
    EXPECT_EQ(w.conv_tree->row_count(), 4);
    // The wrong one was asked again once; that question went unanswered.
    ASSERT_EQ(harness.prompts.size(), 5u);
    EXPECT_EQ(harness.prompts[3].label, "Incorrect password. Try again:");
    expect_one_backup(*window);
    bool logged = false;
    for (const auto& [level, message] : log.records())
        logged |= level == lexora::LogLevel::Error &&
                  message == "Failed to load conversations: Incorrect password for encrypted backup";
    EXPECT_TRUE(logged);
}

// From the moment another backup is chosen until its list is there, nothing of the one before is
// shown and nothing can be built; the list and Step 3 wait.
TEST(ConversationList, WhileALoadRunsTheListStepThreeAndCreateWait) {
    WindowHarness harness;
    harness.add_backup("aaa", sample_backup("First iPhone", utc_date(2024, 1, 1)));
    BackupSpec second = sample_backup("Second iPhone", utc_date(2023, 1, 1));
    second.messages->chats.pop_back();
    second.messages->messages.pop_back();
    harness.add_backup("bbb", second);
    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    tick(*window, 0);
    EXPECT_TRUE(w.create_btn->isEnabled());

    // The result arrives through the event loop, so the load is still running here.
    w.backup_combo->setCurrentIndex(1);
    EXPECT_EQ(w.status_label->text(), "Loading conversations...");
    EXPECT_FALSE(w.conversation_group->isEnabled());
    EXPECT_FALSE(w.output_group->isEnabled());
    EXPECT_FALSE(w.create_btn->isEnabled());
    EXPECT_EQ(w.conv_tree->placeholder_text(), "Loading conversations...");
    expect_one_backup(*window);

    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 3 conversations"));
    EXPECT_TRUE(w.conversation_group->isEnabled());
    EXPECT_TRUE(w.output_group->isEnabled());
    EXPECT_TRUE(w.create_btn->isEnabled());
    EXPECT_EQ(w.selection_label->text(), "Selected: 0 conversations, 0 messages, 0 attachments");
    expect_one_backup(*window);
}

// A wrong pass phrase is known after one key derivation, while the window says it checks the
// password; it is then asked for again in place, three pass phrases in all, before the failure.
TEST(ConversationList, WrongPasswordIsCheckedOnceAndAskedAgainInPlace) {
    struct Case {
        const char* name;
        std::deque<std::optional<QString>> answers;
        bool loads;
    };
    const Case cases[] = {
        {"right on the third try", {QString("wrong 1"), QString("wrong 2"), QString("right")}, true},
        {"three wrong", {QString("wrong 1"), QString("wrong 2"), QString("wrong 3"), QString("right")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness harness;
        BackupSpec locked = sample_backup("Locked iPhone", utc_date(2024, 1, 1), false);
        locked.encryption = EncryptionSpec{.pass_phrase = "right"};
        harness.add_backup("aaa", locked);
        harness.passwords = c.answers;
        const std::uint64_t before = lexora::key_derivation_count();

        auto window = harness.open_window();
        if (c.loads) {
            ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
            EXPECT_EQ(window->widgets().conv_tree->row_count(), 4);
        } else {
            ASSERT_TRUE(harness.wait_for_box(1));
            EXPECT_EQ(harness.boxes[0].text, "Failed to load conversations: Incorrect password for encrypted backup");
            EXPECT_EQ(window->widgets().status_label->text(), "Error loading backup");
        }
        ASSERT_EQ(harness.prompts.size(), 3u);
        EXPECT_EQ(harness.prompts[0].label, "Enter password for 'Locked iPhone':");
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(harness.prompts[i].title, "Encrypted Backup");
            EXPECT_EQ(harness.prompts[i].label, "Incorrect password. Try again:");
            EXPECT_EQ(harness.prompts[i].echo_mode, QLineEdit::Password);
            EXPECT_EQ(harness.prompts[i].status, "Checking password...");
            // One derivation per pass phrase tried so far, and none more before the question.
            EXPECT_EQ(harness.prompts[i].key_derivations - before, i);
        }
        EXPECT_EQ(lexora::key_derivation_count() - before, 3u);
    }
}

// Decrypted copies of the user's messages must not outlive the extractor that made them: not when
// another backup replaces it, and not when the window goes.
TEST(ConversationList, ReplacedExtractorTakesItsDecryptedCopiesAlong) {
    WindowHarness harness;
    BackupSpec locked = sample_backup("Locked iPhone", utc_date(2024, 1, 1));
    locked.encryption = EncryptionSpec{.pass_phrase = "right"};
    harness.add_backup("aaa", locked);
    harness.add_backup("bbb", sample_backup("Plain iPhone", utc_date(2023, 1, 1)));
    harness.passwords = {QString("right"), QString("right")};

    auto window = harness.open_window();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    const std::vector<fs::path> first = decrypted_copies(*window);
    ASSERT_FALSE(first.empty());
    for (const fs::path& copy : first) EXPECT_TRUE(fs::exists(copy)) << copy;

    window->widgets().backup_combo->setCurrentIndex(1);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    EXPECT_EQ(window->selected_backup()->device_name, "Plain iPhone");
    for (const fs::path& copy : first) EXPECT_FALSE(fs::exists(copy)) << copy;

    window->widgets().backup_combo->setCurrentIndex(0);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    const std::vector<fs::path> second = decrypted_copies(*window);
    ASSERT_FALSE(second.empty());
    window.reset();
    for (const fs::path& copy : second) EXPECT_FALSE(fs::exists(copy)) << copy;
}

// Choosing again before a load ends: only the newest choice fills the list, whichever load
// finishes first, and the superseded load's extractor is closed rather than kept.
TEST(ConversationList, OnlyTheNewestLoadFillsTheList) {
    WindowHarness harness;
    // The first load is slowed by a costly pass phrase, so it ends after the second one.
    BackupSpec first = sample_backup("First iPhone", utc_date(2024, 1, 1));
    first.encryption = EncryptionSpec{.pass_phrase = "slow", .dp_iterations = 300'000};
    harness.add_backup("aaa", first);
    harness.passwords = {QString("slow")};
    LogRecords log;
    BackupSpec second = sample_backup("Second iPhone", utc_date(2023, 1, 1));
    second.messages->chats.pop_back();
    second.messages->messages.pop_back();
    harness.add_backup("bbb", second);

    auto window = harness.open_window();
    // The start-up load of the first backup runs (or has ended but not yet reported).
    ASSERT_EQ(window->selected_backup()->device_name, "First iPhone");
    window->widgets().backup_combo->setCurrentIndex(1);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 3 conversations"));
    EXPECT_EQ(window->extractor()->backup_path(), harness.backup_root() / "bbb");
    ASSERT_TRUE(process_events_until(
        [&] {
            for (const auto& [level, message] : log.records())
                if (message.find("superseded load") != std::string::npos) return true;
            return false;
        },
        60000));
    EXPECT_EQ(window->widgets().status_label->text(), "Loaded 3 conversations");
    EXPECT_EQ(window->widgets().conv_tree->row_count(), 3);
    EXPECT_TRUE(harness.boxes.empty());
}

TEST(WindowTexts, ClientNameFromTheDeviceName) {
    struct Case {
        const char* device;
        std::optional<std::string> client;
    } cases[] = {
        {"Ann’s iPhone", "Ann"},
        {"Bob's iPhone", "Bob"},
        {"Bob's Ann’s iPhone", "Bob's Ann"},  // the typographic one decides
        {"Ann’s Bob's Ann’s iPhone", "Ann"},
        {"Ann’sPhone", std::nullopt},  // the blank belongs to the possessive
        {"iPhone", std::nullopt},
        {"Unknown Device", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(casebind::gui::client_name_from_device_name(c.device), c.client);
    }
}

TEST(WindowTexts, GroupInitials) {
    struct Case {
        std::vector<std::string> members;
        const char* initials;
    } cases[] = {
        {{"Bo Chan", "Ann Lee", "Cy Dee"}, "BA"},
        {{"+15551230004", "ann@example.com", "Bo"}, "AB"},  // a bare number has no letter
        {{"élodie"}, "É"},
        {{"+15551230004", "+15551230005"}, "#"},
        {{}, "#"},
    };
    for (const Case& c : cases) EXPECT_EQ(casebind::gui::group_initials(c.members), c.initials) << c.initials;
}

TEST(WindowTexts, NumbersAndPackageSizes) {
    using casebind::gui::with_thousands_separators;
    EXPECT_EQ(with_thousands_separators(0), "0");
    EXPECT_EQ(with_thousands_separators(999), "999");
    EXPECT_EQ(with_thousands_separators(1239), "1,239");
    EXPECT_EQ(with_thousands_separators(1234567), "1,234,567");
    EXPECT_EQ(casebind::gui::selection_summary_text(2, 1239, 1000),
              "Selected: 2 conversations, 1,239 messages, 1,000 attachments");

    struct Case {
        std::uintmax_t bytes;
        const char* size;
    } sizes[] = {{1572864, "1.5 MB"}, {1024 * 1024, "1.0 MB"}, {10 * 1024 * 1024, "10.0 MB"},
                 {1024 * 1024 - 1, "1024.0 KB"}, {12800, "12.5 KB"}, {100, "0.1 KB"}, {0, "0.0 KB"}};
    for (const Case& c : sizes)
        EXPECT_EQ(casebind::gui::package_created_text("p.casebind", c.bytes, "/out"),
                  QString("Package created successfully!\n\nFile: p.casebind\nSize: %1\nLocation: /out\n\n"
                          "Would you like to open the folder?")
                      .arg(c.size));
}

}  // namespace
