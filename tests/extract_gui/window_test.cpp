// The window's frame and its first step: the start-up scan, the macOS permission dialog, Refresh
// and browsing to a backup folder.

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>

#include "extract_gui/window_harness.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/version.h"
#include "lexora/core/website.h"
#include "support/platform.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;

// Builds the window straight from the environment and checks it before any event runs. Desktop has
// to exist first: the harness creates a bare home folder, and the "Save To" text is read right
// after construction.
TEST(ExtractorWindow, SaveToStartsAtTheDesktopWhenThereIsOne) {
    WindowHarness harness;
    fs::create_directories(harness.platform.home / "Desktop");
    casebind::gui::ExtractorGUI window(harness.environment());
    EXPECT_EQ(window.widgets().output_dir_edit->text(),
              QDir::toNativeSeparators(QString::fromStdString((harness.platform.home / "Desktop").string())));
}

TEST(ExtractorWindow, SaveToStartsAtTheDesktopTheSystemNames) {
    // A Windows Desktop moved into OneDrive: the folder named Desktop in the home folder is not the
    // one the user sees.
    WindowHarness harness;
    fs::create_directories(harness.platform.home / "Desktop");
    harness.platform.desktop = harness.platform.home / "OneDrive" / "Desktop";
    fs::create_directories(harness.platform.desktop);
    casebind::gui::ExtractorGUI window(harness.environment());
    EXPECT_EQ(window.widgets().output_dir_edit->text(),
              QDir::toNativeSeparators(QString::fromStdString(harness.platform.desktop.string())));
}

// Constructed directly instead of through open_window(), which would run the event loop until the
// scan had filled the combo. That is why the combo is still empty and the label still announces
// the scan.
TEST(ExtractorWindow, StartsWithItsFixedTextsAndHelpMenu) {
    WindowHarness harness;
    casebind::gui::ExtractorGUI window(harness.environment());
    const auto& w = window.widgets();

    EXPECT_EQ(window.windowTitle(), "Casebind Extractor");
    // available_area is absent and the harness's settings file is new, so neither a small screen
    // nor a remembered size changes these numbers.
    EXPECT_EQ(window.size(), QSize(960, 900));
    EXPECT_EQ(window.minimumSize(), QSize(800, 860));
    EXPECT_EQ(w.backup_combo->count(), 0);
    EXPECT_EQ(w.backup_info_label->text(), "Scanning for backups...");
    EXPECT_EQ(w.selection_label->text(), "No conversations loaded");
    // Nothing loaded: the list says what to do, and there is nothing to build.
    EXPECT_EQ(w.conv_tree->row_count(), 0);
    EXPECT_EQ(w.conv_tree->placeholder_text(), "Choose a backup above, or Browse... to a backup folder");
    EXPECT_FALSE(w.create_btn->isEnabled());
    EXPECT_EQ(w.client_name_edit->text(), "Client");
    // The home folder has no Desktop folder (as on many Linux accounts): "Save To" starts at home.
    EXPECT_EQ(w.output_dir_edit->text(), QDir::toNativeSeparators(QString::fromStdString(harness.platform.home.string())));
    EXPECT_EQ(w.status_label->text(), "Ready");
    EXPECT_EQ(w.status_label->objectName(), "statusLabel");
    EXPECT_EQ(w.create_btn->objectName(), "exportButton");
    EXPECT_FALSE(window.styleSheet().isEmpty());
    // The bold, padded header texts are never cut, and no column is narrower than designed.
    QHeaderView* header = w.conv_tree->header();
    // Column 0 is held to its designed 50 alone. The other three must also reach the header's own
    // size hint, which depends on the font and so cannot be a fixed number here.
    const int designed[] = {50, 250, 80, 90};
    for (int column = 0; column < 4; ++column) {
        EXPECT_GE(w.conv_tree->columnWidth(column), designed[column]) << column;
        if (column > 0) {
            EXPECT_GE(w.conv_tree->columnWidth(column), header->sectionSizeHint(column)) << column;
        }
    }

    ASSERT_EQ(window.menuBar()->actions().size(), 1);
    QMenu* help = window.menuBar()->actions().front()->menu();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->title(), "&Help");
    QStringList items;
    // Separators are kept as "-" so that positions in this list match the action indexes triggered
    // below: 0, 2, 4 and 6 are the real entries, 1, 3 and 5 the separators.
    for (QAction* action : help->actions()) items << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(items, QStringList({"Online Documentation", "-", "Privacy Policy", "-", "Show Log File", "-",
                                  "About Casebind Extractor"}));
    help->actions()[0]->trigger();
    help->actions()[2]->trigger();
    EXPECT_EQ(harness.urls, (std::vector<QString>{lexora::DOCS_URL, lexora::PRIVACY_URL}));
    help->actions()[4]->trigger();
    ASSERT_EQ(harness.commands.size(), 1u);
    // "open" belongs to the harness's default platform, "darwin", whatever system runs the test.
    // The expected folder is computed from the same fake platform facts.
    EXPECT_EQ(harness.commands[0], (Command{"open", {lexora::get_log_dir(harness.platform).string()}}));
    help->actions()[6]->trigger();
    // The About box has to be the first one recorded. The harness answers that addresses open and
    // commands return 0, so the three earlier entries had no failure to report.
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].title, "About Casebind Extractor");
    // Compares the beginning of the text and leaves the rest free. The application and the library
    // carry separate version constants, and both must appear, in this order.
    EXPECT_TRUE(harness.boxes[0].text.startsWith(QString("Casebind Extractor\nVersion %1\nlexora library %2\n")
                                                     .arg(lexora::APPLICATION_VERSION, lexora::VERSION)))
        << harness.boxes[0].text.toStdString();
}

TEST(ExtractorWindow, WindowIconIsLookedForOnWindowsOnly) {
    // The platform is a name in the harness's facts, so all three cases run on any host. Each pass
    // has its own harness and temporary folder, and so its own icon file.
    for (const char* platform : {"win32", "darwin", "linux"}) {
        SCOPED_TRACE(platform);
        WindowHarness harness(platform);
        // Not in the application's own folder, found in its "installer" subfolder.
        write_file(harness.tmp / "app/installer/Casebind_Extractor.ico", png_photo(Qt::green));
        casebind::gui::ExtractorGUI window(harness.environment());
        // The icon file is present in all three passes, so a missing icon on "darwin" and "linux"
        // comes from the platform check and not from a missing file.
        EXPECT_EQ(!window.windowIcon().isNull(), std::string(platform) == "win32");
    }
}

// Folder names and dates disagree on purpose: "bbb" is the newest, "aaa" is older and "ccc" has no
// date. The expected order bbb, aaa, ccc can therefore not come from the folder names, and it
// places undated backups last.
TEST(ExtractorWindow, ScanListsNewestFirstAndHandsTheFirstToTheSelection) {
    WindowHarness harness;
    BackupSpec newest = sample_backup("New iPhone", utc_date(2024, 6, 1));
    newest.encryption = EncryptionSpec{.pass_phrase = "secret"};
    harness.add_backup("aaa", sample_backup("Old iPhone", utc_date(2023, 1, 1)));
    harness.add_backup("bbb", newest);
    harness.add_backup("ccc", sample_backup("Spare iPhone", std::nullopt));

    // The newest is encrypted: its prompt, cancelled, shows that it was chosen, and only once.
    auto window = harness.open_window();
    // No password was queued, so the harness's input dialog returned false, which is how a
    // cancelled prompt looks to the window.
    const auto& w = window->widgets();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"New iPhone (2024-06-01) [Encrypted]",
                                                        "Old iPhone (2023-01-01)", "Spare iPhone (Unknown date)"}));
    EXPECT_EQ(w.backup_combo->currentIndex(), 0);
    // An assertion that stops the test, because the next line reads element 0. A second selection
    // of the same entry during the scan would show up here as a second prompt.
    ASSERT_EQ(harness.prompts.size(), 1u);
    EXPECT_EQ(harness.prompts[0].label, "Enter password for 'New iPhone':");
    EXPECT_EQ(w.backup_info_label->text(), "Found 3 backup(s)");
    EXPECT_EQ(w.status_label->text(), "Password required for encrypted backup");
    // A cancelled prompt leaves the entry current in the combo while no backup counts as selected.
    EXPECT_FALSE(window->selected_backup().has_value());

    // Choosing another entry loads it.
    w.backup_combo->setCurrentIndex(1);
    // Loading ends in a later event, so the test runs the loop until the status changes. The four
    // conversations are the four chats of sample_backup().
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    EXPECT_EQ(window->selected_backup()->device_name, "Old iPhone");
    EXPECT_EQ(w.backup_info_label->text(), "iPhone12,1 - iOS 14.3 - Not encrypted");
    // Still the one prompt from the start: a backup without encryption loads without asking.
    EXPECT_EQ(harness.prompts.size(), 1u);
    EXPECT_TRUE(harness.boxes.empty());
}

TEST(ExtractorWindow, WithoutBackupsTheComboSaysSoAndItsEntrySelectsNothing) {
    WindowHarness harness("linux");
    // open_window() returns here because the "No backups found" entry itself raises the combo's
    // count to 1.
    auto window = harness.open_window();
    const auto& w = window->widgets();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"No backups found"}));
    EXPECT_EQ(w.backup_info_label->text(), "No iTunes/Finder backups found.");
    EXPECT_EQ(w.status_label->text(), "No backups found");
    // QComboBox signals an index change only when the index differs, so setting 0 while at 0 would
    // do nothing. Going through -1 makes the placeholder entry be chosen afresh.
    w.backup_combo->setCurrentIndex(-1);
    w.backup_combo->setCurrentIndex(0);
    EXPECT_FALSE(window->selected_backup().has_value());
    // A QProgressBar whose minimum and maximum are both 0 shows a busy animation. A maximum of 100
    // means the bar was not left in that state.
    EXPECT_EQ(w.progress_bar->maximum(), 100);
}

TEST(ExtractorWindow, RefusedBackupFolderOnMacOsAsksForFullDiskAccess) {
    WindowHarness harness;
    // A real backup is in place, so its absence from the combo below is due to the refused listing
    // and not to an empty folder.
    harness.add_backup("aaa", sample_backup("Old iPhone", utc_date(2023, 1, 1)));
    harness.refuse_listing = true;
    harness.answer = "Open System Settings";

    // At start: the dialog, and no scan at all.
    auto window = harness.open_window();
    // The combo stays empty in this case, so it was the recorded box that ended the wait in
    // open_window().
    const auto& w = window->widgets();
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].title, "Permission Required");
    EXPECT_EQ(harness.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(harness.boxes[0].text, "Full Disk Access Required");
    EXPECT_EQ(harness.boxes[0].informative_text,
              "macOS requires Full Disk Access permission to read iPhone backups.\n\n"
              "1. Click 'Open System Settings' below\n"
              "2. Find this app and enable the toggle\n"
              "3. Click 'Refresh' to rescan for backups");
    // The harness pressed the button whose text equals `answer`, and that click started the
    // command. It is recorded, not run.
    ASSERT_EQ(harness.commands.size(), 1u);
    EXPECT_EQ(harness.commands[0].first, "open");
    // Gives a scan that might still be queued the chance to run, so the empty combo below proves
    // that none was started.
    QApplication::processEvents();
    EXPECT_EQ(w.backup_combo->count(), 0);
    EXPECT_EQ(w.backup_info_label->text(), "Scanning for backups...");

    // Refresh: the dialog again (closed this time) and the permission entry.
    harness.answer.clear();
    // With `answer` empty the harness falls back to OK, No or Close, so the count of commands
    // stays at 1. The checks follow the click directly, because Refresh shows the dialog and fills
    // the combo before it returns.
    w.refresh_btn->click();
    EXPECT_EQ(harness.boxes.size(), 2u);
    EXPECT_EQ(harness.commands.size(), 1u);
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Permission required"}));
    EXPECT_EQ(w.backup_info_label->text(), "Full Disk Access required.");
    EXPECT_EQ(w.status_label->text(), "Permission required");
    // The combo has one entry while the list of backups has none. Entry 0 is a message here and
    // must not be used as an index into available_backups().
    EXPECT_TRUE(window->available_backups().empty());

    // Granted: Refresh finds the backup.
    harness.refuse_listing = false;
    // The window's directory listing reads refuse_listing through the harness at each call, so the
    // window already open sees the change without being rebuilt.
    w.refresh_btn->click();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Old iPhone (2023-01-01)"}));
}

// A screen lower than the designed window (a 1366 x 768 laptop; 1280 x 720) gets a window that
// fits it, with "Create Package" in view below the steps and every step within reach by scrolling.
TEST(ExtractorWindow, FitsScreensLowerThanItsDesignedSize) {
    // Both heights are below the usual minimum of 860 as well as the designed 900, so the minimum
    // has to shrink too. Both widths leave room for the designed 960.
    for (QSize screen : {QSize(1366, 768), QSize(1280, 720)}) {
        SCOPED_TRACE(screen.height());
        WindowHarness harness;
        // Has to be set before open_window(): environment() copies the value, so a later change
        // would not reach the window.
        harness.available_area = screen;
        harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
        auto window = harness.open_window();
        const auto& w = window->widgets();
        window->show();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));

        EXPECT_LE(window->frameGeometry().width(), screen.width());
        EXPECT_LE(window->frameGeometry().height(), screen.height());
        EXPECT_LE(window->minimumHeight(), screen.height());
        // Translates the button's corner into window coordinates, since its own geometry is
        // relative to its parent and could not be compared with the window's rectangle.
        const QRect create(w.create_btn->mapTo(window.get(), QPoint(0, 0)), w.create_btn->size());
        EXPECT_TRUE(window->rect().contains(create)) << create.y() << " in " << window->height();
        EXPECT_TRUE(w.create_btn->isEnabled());
        // visibleRegion() is empty for a widget that is hidden or clipped away by a parent, which
        // the rectangle test alone would miss. It also depends on the show() above.
        EXPECT_FALSE(w.create_btn->visibleRegion().isEmpty());
        for (QWidget* control : std::initializer_list<QWidget*>{
                 w.backup_combo, w.browse_backup_btn, w.conv_tree, w.select_all_btn, w.client_name_edit,
                 w.output_dir_edit, w.browse_output_btn}) {
            // These controls may start out of view and are scrolled to first. "Create Package" is
            // missing from the list because it was checked above without any scrolling.
            w.steps_area->ensureWidgetVisible(control);
            EXPECT_FALSE(control->visibleRegion().isEmpty()) << control->metaObject()->className();
        }
    }
}

// "Refresh" keeps the loaded backup chosen, and loaded, while it is still there; once it has gone,
// its list and extractor go with it, so the combo and the list never name two backups.
TEST(ExtractorWindow, RefreshKeepsTheLoadedBackupAndLetsAGoneOneTakeItsListAlong) {
    SKIP_ON_WINDOWS("a loaded backup's files are open, and Windows removes no open file");
    WindowHarness harness;
    fs::path newer = harness.add_backup("aaa", sample_backup("New iPhone", utc_date(2024, 1, 1)));
    BackupSpec old_plan = sample_backup("Old iPhone", utc_date(2023, 1, 1));
    // Drops chat 4 and its undated message, leaving three conversations. The differing counts let
    // the status text tell which of the two backups has finished loading.
    old_plan.messages->chats.pop_back();
    old_plan.messages->messages.pop_back();
    fs::path older = harness.add_backup("bbb", old_plan);
    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    w.backup_combo->setCurrentIndex(1);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 3 conversations"));
    // Kept for comparing addresses, never for access: the object goes away later in the test. An
    // equal pointer after Refresh means the backup was kept and not loaded a second time.
    const lexora::BackupExtractor* loaded = window->extractor();

    w.refresh_btn->click();
    EXPECT_EQ(w.backup_combo->currentIndex(), 1);
    EXPECT_EQ(window->extractor(), loaded);
    EXPECT_EQ(w.conv_tree->row_count(), 3);
    EXPECT_TRUE(w.create_btn->isEnabled());
    expect_one_backup(*window);

    fs::remove_all(older);
    w.refresh_btn->click();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"New iPhone (2024-01-01)"}));
    // Checked both before and after the wait. Until the remaining backup is loaded, the helper
    // accepts a missing extractor provided that the list is empty and nothing can be built.
    expect_one_backup(*window);
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    expect_one_backup(*window);

    fs::remove_all(newer);
    w.refresh_btn->click();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"No backups found"}));
    EXPECT_EQ(w.backup_info_label->text(), "No iTunes/Finder backups found.");
    // Checked by hand because expect_one_backup() needs a real entry: "No backups found" sits at
    // index 0 while available_backups() is empty, so its range check would fail.
    EXPECT_EQ(window->extractor(), nullptr);
    EXPECT_FALSE(window->selected_backup().has_value());
    EXPECT_EQ(w.conv_tree->row_count(), 0);
    EXPECT_EQ(w.selection_label->text(), "No conversations loaded");
    EXPECT_EQ(w.conv_tree->placeholder_text(), "Choose a backup above, or Browse... to a backup folder");
    EXPECT_FALSE(w.create_btn->isEnabled());
}

TEST(ExtractorWindow, BrowsingListsTheChosenFolderFirstAndRefreshKeepsIt) {
    WindowHarness harness;
    harness.add_backup("aaa", sample_backup("Old iPhone", utc_date(2023, 1, 1)));
    // Built outside the folder the scan reads, so it can enter the list by browsing alone. The
    // typographic apostrophe matters too: the client name taken from this device name is expected
    // to be "Ann".
    fs::path elsewhere = build_backup(sample_backup("Ann’s iPhone", utc_date(2020, 2, 2)), harness.tmp / "elsewhere");
    BackupSpec no_messages = sample_backup("Empty", std::nullopt);
    no_messages.messages.reset();
    fs::path empty = build_backup(no_messages, harness.tmp / "empty");
    fs::create_directories(harness.tmp / "not-a-backup");

    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));

    struct Case {
        QString folder;
        QString title;
        QString text;
    } refused[] = {
        {QString::fromStdString(empty.string()), "Invalid Backup", "No messages database found."},
        {QString::fromStdString((harness.tmp / "not-a-backup").string()), "Error",
         "Could not load backup: Manifest.plist not found in " + QString::fromStdString((harness.tmp / "not-a-backup").string())},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.title.toStdString());
        // Emptied in each pass so that the count of 1 below refers to this folder's message.
        harness.boxes.clear();
        harness.folders = {c.folder};
        w.browse_backup_btn->click();
        ASSERT_EQ(harness.boxes.size(), 1u);
        EXPECT_EQ(harness.boxes[0].title, c.title);
        EXPECT_EQ(harness.boxes[0].text, c.text);
        // A refused folder is not added; the scanned backup stays the single one in the list.
        EXPECT_EQ(window->available_backups().size(), 1u);
    }
    harness.boxes.clear();

    // The queue of folders is empty again, so the harness returns an empty path, as a cancelled
    // folder dialog does.
    w.browse_backup_btn->click();  // cancelled
    EXPECT_EQ(harness.folder_captions.back(), "Select iPhone Backup Folder");
    EXPECT_EQ(window->available_backups().size(), 1u);

    harness.folders = {QString::fromStdString(elsewhere.string())};
    w.browse_backup_btn->click();
    // The browsed backup comes first although 2020 is older than 2023: browsing outranks the
    // newest-first order of the scan.
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Ann’s iPhone (2020-02-02)", "Old iPhone (2023-01-01)"}));
    EXPECT_EQ(window->available_backups().front().path, elsewhere);
    EXPECT_EQ(w.client_name_edit->text(), "Ann");
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    // Both backups load with the same status text, so the path is what shows which one the window
    // holds.
    EXPECT_EQ(window->extractor()->backup_path(), elsewhere);

    // The browsed folder is remembered: Refresh lists it still, first, and keeps it loaded.
    const lexora::BackupExtractor* loaded = window->extractor();
    w.refresh_btn->click();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Ann’s iPhone (2020-02-02)", "Old iPhone (2023-01-01)"}));
    EXPECT_EQ(window->extractor(), loaded);
    expect_one_backup(*window);
    EXPECT_TRUE(harness.boxes.empty());
}

// Save To, the folders browsed to and the window's size come back in the next run, from the
// harness's own settings file.
TEST(ExtractorWindow, RemembersSaveToBrowsedFoldersAndItsSize) {
    // The platform's own backup folder stays empty, so whatever the second window lists can come
    // from the remembered folders alone.
    WindowHarness harness("linux");
    const fs::path elsewhere = build_backup(sample_backup("Ann’s iPhone", utc_date(2020, 2, 2)), harness.tmp / "elsewhere");
    const fs::path out = harness.tmp / "packages";
    fs::create_directories(out);
    {
        auto window = harness.open_window();
        const auto& w = window->widgets();
        // Both buttons draw from this one queue, so the order must match the clicks: the backup
        // folder first, then the output folder.
        harness.folders = {QString::fromStdString(elsewhere.string()), QString::fromStdString(out.string())};
        w.browse_backup_btn->click();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        w.browse_output_btn->click();
        // Differs from the default 960 x 900 yet stays above the minimum of 800 x 860, so the size
        // is not clamped and can be recognised in the next window.
        window->resize(880, 870);
        EXPECT_TRUE(window->close());
    }
    // QSettings may hold changes in memory for a while. Without sync() the file might not exist
    // yet when the next line looks for it.
    harness.settings->sync();
    EXPECT_TRUE(fs::exists(harness.tmp / "settings.ini"));

    auto window = harness.open_window();
    const auto& w = window->widgets();
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Ann’s iPhone (2020-02-02)"}));
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    EXPECT_EQ(window->extractor()->backup_path(), elsewhere);
    EXPECT_EQ(w.output_dir_edit->text(), QString::fromStdString(out.string()));
    EXPECT_EQ(window->size(), QSize(880, 870));

    // A remembered folder that has gone is passed over, and so is a Save To that has. The window
    // that holds the backup open closes first: Windows removes no open file.
    window.reset();
    // The widgets behind `w` went with the window, so from here on they are reached through
    // `later`.
    fs::remove_all(elsewhere);
    fs::remove_all(out);
    auto later = harness.open_window();
    EXPECT_EQ(combo_texts(later->widgets().backup_combo), QStringList({"No backups found"}));
    // The fake home has no Desktop folder, so the fallback is the home folder itself.
    EXPECT_EQ(later->widgets().output_dir_edit->text(), QString::fromStdString(harness.platform.home.string()));
}

// "Browse..." to a folder that holds backups rather than being one offers every backup in it,
// newest first and ahead of those listed before, and loads the newest.
TEST(ExtractorWindow, BrowsingToAFolderOfBackupsOffersThemAll) {
    WindowHarness harness("linux");
    const fs::path holder = harness.tmp / "copied backups";
    // The older backup has the name that sorts first, so the expected order below must come from
    // the dates and not from the folder names.
    build_backup(sample_backup("Older iPhone", utc_date(2021, 5, 5)), holder / "111");
    build_backup(sample_backup("Newer iPhone", utc_date(2022, 6, 6)), holder / "222");
    fs::create_directories(holder / "not a backup");
    auto window = harness.open_window();
    const auto& w = window->widgets();

    harness.folders = {QString::fromStdString(holder.string())};
    w.browse_backup_btn->click();
    // The subfolder that is no backup is passed over silently, whereas browsing straight to such a
    // folder brings up an error box.
    EXPECT_TRUE(harness.boxes.empty());
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Newer iPhone (2022-06-06)", "Older iPhone (2021-05-05)"}));
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    EXPECT_EQ(window->extractor()->backup_path(), holder / "222");
    expect_one_backup(*window);

    // Browsing to one of them again lists it once.
    harness.folders = {QString::fromStdString((holder / "111").string())};
    w.browse_backup_btn->click();
    // Browsing again moves "111" to the front, ahead of the newer "222", and the entry it had
    // before is gone instead of being listed twice.
    EXPECT_EQ(combo_texts(w.backup_combo), QStringList({"Older iPhone (2021-05-05)", "Newer iPhone (2022-06-06)"}));
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    // The status text is the same for both backups, so this check is what ties the combo's entry,
    // the selection and the loaded extractor to one path.
    expect_one_backup(*window);
}

}  // namespace
