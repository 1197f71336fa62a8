// "Create Package": the input checks, the build on its worker with its progress and result, a
// failing build, and a build that outlives the extractor the window has moved on from.

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include "extract_gui/window_harness.h"
#include "lexora/core/website.h"
#include "lexora/core/datetime.h"
#include "lexora/packages/package_opening.h"
#include "support/log_records.h"
#include "support/private_temp_folder.h"
#include "support/processes.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;

// fromStdString reads the bytes as UTF-8, so the comparisons with the window's texts hold for
// paths whose narrow form is UTF-8.
QString text_of(const fs::path& path) { return QString::fromStdString(path.string()); }

// Lists direct entries only, folders included, in whatever order the iterator gives. The callers
// look at the count, emptiness or a single entry, so the order does not matter. The iterator
// throws on a missing folder, so the tests make theirs first.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

// Each row passes the checks before its own and fails the next one. "nothing ticked" also has a
// blank client and no folder, yet must name the conversations, which pins the order: backup,
// conversations, client, folder.
TEST(PackageCreation, ChecksStopAtTheFirstFailure) {
    struct Case {
        const char* name;
        bool loaded;
        bool ticked;
        QString client;
        QString output;  // "<out>" stands for an existing folder
        const char* title;
        const char* text;
    } cases[] = {
        {"nothing loaded", false, false, "", "", "No Backup", "Please select a backup first."},
        {"nothing ticked", true, false, "", "", "No Conversations", "Please select at least one conversation."},
        {"blank client", true, true, "   ", "<out>", "Client Name Required", "Please enter a client name."},
        {"no folder", true, true, "Ann", "", "Invalid Output", "Please select a valid output directory."},
        {"missing folder", true, true, "Ann", "<out>/missing", "Invalid Output", "Please select a valid output directory."},
        {"blanks around", true, true, "Ann", " <out> ", "Invalid Output", "Please select a valid output directory."},
    };
    // A fresh harness for each row starts the recorded boxes at zero, so one box after the click
    // is that row's own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness harness;
        if (c.loaded) harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
        // Made for all rows, so that "<out>/missing" lacks just its last part and files_in has a
        // folder to list at the end.
        fs::create_directories(harness.tmp / "out");
        auto window = harness.open_window();
        const auto& w = window->widgets();
        if (c.loaded) {
            ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        }
        if (c.ticked) tick(*window, 0);
        w.client_name_edit->setText(c.client);
        // The blanks in " <out> " survive the replacement and make the path invalid: the folder is
        // taken as typed, while a client name has its outer blanks removed. An empty output has no
        // "<out>" and stays empty.
        w.output_dir_edit->setText(QString(c.output).replace("<out>", text_of(harness.tmp / "out")));
        // Kept to show that a refused click leaves the status line as it was.
        const QString status = w.status_label->text();
        if (!c.loaded) {
            // Nothing to build: the button cannot even be pressed.
            EXPECT_FALSE(w.create_btn->isEnabled());
            continue;
        }

        // The checks run inside the click: the box is expected at once, without any waiting in
        // between.
        w.create_btn->click();
        ASSERT_EQ(harness.boxes.size(), 1u);
        EXPECT_EQ(harness.boxes[0].icon, QMessageBox::Warning);
        EXPECT_EQ(harness.boxes[0].title, c.title);
        EXPECT_EQ(harness.boxes[0].text, c.text);
        EXPECT_TRUE(w.create_btn->isEnabled());
        EXPECT_EQ(w.status_label->text(), status);
        EXPECT_TRUE(files_in(harness.tmp / "out").empty());
    }
}

// One full build for each answer to the closing question. The answer decides only whether a
// command to open the folder is recorded; the package and the status must be the same.
TEST(PackageCreation, BuildsOnTheWorkerReportsProgressAndOffersTheFolder) {
    for (const char* answer : {"Yes", "No"}) {
        SCOPED_TRACE(answer);
        WindowHarness harness;
        harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
        const fs::path out = harness.tmp / "out";
        fs::create_directories(out);
        auto window = harness.open_window();
        const auto& w = window->widgets();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        tick(*window, 1);  // Ann, chat 1, with the attachment
        tick(*window, 2);  // the e-mail conversation, chat 3
        w.client_name_edit->setText("  Ann Lee ");
        w.output_dir_edit->setText(text_of(out));
        std::vector<int> progress;
        std::vector<QString> transfers;  // what the line beside the status said at each step
        // Connected before the click so that no step is missed. The transfer line is read at the
        // moment the bar moves, because it is empty again by the time the build has ended.
        QObject::connect(w.progress_bar, &QProgressBar::valueChanged, [&](int value) {
            progress.push_back(value);
            transfers.push_back(w.transfer_label->text());
        });
        harness.answer = answer;

        w.create_btn->click();
        // Checked straight after the click, before wait_for_box lets the worker's result arrive
        // and enables the button again.
        EXPECT_FALSE(w.create_btn->isEnabled());
        EXPECT_EQ(w.status_label->text(), "Creating package...");
        tick(*window, 0);  // ticking now changes nothing of this package
        ASSERT_TRUE(harness.wait_for_box(1));

        const std::vector<fs::path> written = files_in(out);
        ASSERT_EQ(written.size(), 1u);
        const fs::path package = written[0];
        // "  Ann Lee " loses its outer blanks, and the inner one becomes an underscore.
        EXPECT_NE(package.filename().string().find("Ann_Lee"), std::string::npos) << package;
        EXPECT_EQ(w.status_label->text(), "Package created: " + text_of(package.filename()));
        EXPECT_TRUE(w.create_btn->isEnabled());
        EXPECT_EQ(w.progress_bar->value(), 100);
        ASSERT_FALSE(progress.empty());
        // The bar must not step back. valueChanged comes only when the value differs, so more than
        // three entries also rule out a bar that simply jumps to its end.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_GT(progress.size(), 3u);
        // The bytes written of all were shown while the members were written, and go at the end.
        EXPECT_TRUE(std::any_of(transfers.begin(), transfers.end(), [](const QString& text) {
            // Matches a text such as "0.3 of 1.2 MB". It is anchored at the start only, so more
            // may follow the unit.
            return QRegularExpression(R"(^\d+\.\d of \d+\.\d MB)").match(text).hasMatch();
        })) << transfers.size();
        EXPECT_TRUE(w.transfer_label->text().isEmpty()) << w.transfer_label->text().toStdString();
        // Row 0 was ticked after the click, yet the extractor still has just the chats of rows 1
        // and 2: the selection was handed over when the build began.
        EXPECT_EQ(window->extractor()->selected_chat_ids(), (std::set<std::int64_t>{1, 3}));

        const RecordedBox& box = harness.boxes[0];
        EXPECT_EQ(box.icon, QMessageBox::Information);
        EXPECT_EQ(box.title, "Package Created");
        // The sample's package is well below a megabyte.
        ASSERT_LT(fs::file_size(package), 1024u * 1024u);
        // The size is in units of 1024 bytes with one decimal: 2560 bytes read "2.5 KB". The
        // assertion above guards this wording, which is for packages below a megabyte.
        EXPECT_EQ(box.text, QString("Package created successfully!\n\nFile: %1\nSize: %2 KB\nLocation: %3\n\n"
                                    "Would you like to open the folder?")
                                .arg(text_of(package.filename()))
                                .arg(QString::number(fs::file_size(package) / 1024.0, 'f', 1))
                                .arg(text_of(out)));
        if (std::string(answer) == "Yes") {
            ASSERT_EQ(harness.commands.size(), 1u);
            EXPECT_EQ(harness.commands[0], (Command{"open", {out.string()}}));
        } else {
            EXPECT_TRUE(harness.commands.empty());
        }

        // The package holds the two chosen conversations.
        auto opened = lexora::open_casebind_package(package);
        // Reading the package back through the extractor checks its contents, not merely that a
        // file was written.
        lexora::BackupExtractor reader(opened.path);
        reader.load();
        EXPECT_EQ(reader.get_conversations().size(), 2u);
        // Comes after the last read, since the reader works on opened.path.
        opened.cleanup();
    }
}

TEST(PackageCreation, FolderOpensWithThePlatformsFileManager) {
    for (auto [platform, program] : {std::pair{"win32", "explorer"}, {"darwin", "open"}, {"linux", "xdg-open"}}) {
        SCOPED_TRACE(platform);
        WindowHarness harness(platform);
        harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
        // A shell would split this name at the blanks and the semicolon and expand the rest. The
        // command is compared as a program and a list of arguments, so the name must arrive whole,
        // as a single argument.
        const fs::path out = harness.tmp / "a folder; $(rm -rf ~)";
        fs::create_directories(out);
        auto window = harness.open_window();
        const auto& w = window->widgets();
        if (std::string(platform) == "linux") {
            // No standard folder: the backup is browsed to.
            harness.folders = {text_of(harness.backup_root() / "aaa")};
            // The folder set above is what the picker answers with, so it has to be in place
            // before this click.
            w.browse_backup_btn->click();
        }
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        tick(*window, 0);
        // No client name is typed here. The build gets past the checks only because the window has
        // filled one in by now; a blank name would end in a warning box.
        w.output_dir_edit->setText(text_of(out));
        harness.answer = "Yes";
        w.create_btn->click();
        ASSERT_TRUE(harness.wait_for_box(1));
        ASSERT_EQ(harness.commands.size(), 1u);
        // Explorer gets backslashes.
        std::string native = out.string();
        // Turns "a/b" into "a\b" for the expected argument; the other two programs get the path
        // unchanged.
        if (std::string(platform) == "win32") std::replace(native.begin(), native.end(), '/', '\\');
        EXPECT_EQ(harness.commands[0], (Command{program, {native}}));
    }
}

// A folder or a page that does not open is said in the status line and the log, not swallowed.
// Explorer answers 1 even when it has opened the folder, so only its failure to start counts.
TEST(PackageCreation, FolderOrPageThatDoesNotOpenIsSaid) {
    // In the expected texts a status of -2 means the program could not be run at all, while 3 and
    // 1 are what a program that did run ended with.
    struct Case {
        const char* platform;
        int status;
        const char* said;  // "" when nothing went wrong
    } cases[] = {
        {"linux", 3, "Could not open folder: xdg-open ended with status 3"},
        {"darwin", -2, "Could not open folder: open could not be run"},
        {"win32", 1, ""},
        {"win32", -2, "Could not open folder: explorer could not be run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.status));
        WindowHarness harness(c.platform);
        // Built in a folder of its own and browsed to on all the platforms, so that the same steps
        // also serve linux, which has no standard folder.
        const fs::path backup = build_backup(sample_backup("Test iPhone", utc_date(2024, 1, 1)), harness.tmp / "b");
        auto window = harness.open_window();
        const auto& w = window->widgets();
        harness.folders = {text_of(backup)};
        w.browse_backup_btn->click();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        tick(*window, 0);
        fs::create_directories(harness.tmp / "out");
        w.output_dir_edit->setText(text_of(harness.tmp / "out"));
        harness.answer = "Yes";
        harness.command_status = c.status;
        // Has to exist before the click, as the warning is looked up in its records afterwards.
        LogRecords log;
        w.create_btn->click();
        ASSERT_TRUE(harness.wait_for_box(1));
        // One command even when it fails: opening the folder is not tried a second time.
        ASSERT_EQ(harness.commands.size(), 1u);
        const QString said = c.said;
        bool logged = false;
        // Becomes true once a record has both the Warning level and exactly the text of the status
        // line. The result counts only for rows that expect a message.
        for (const auto& [level, message] : log.records())
            logged |= level == lexora::LogLevel::Warning && QString::fromStdString(message) == said;
        if (said.isEmpty()) {
            // With nothing to complain of, the build's own result stays in the status line.
            EXPECT_TRUE(w.status_label->text().startsWith("Package created: "));
        } else {
            EXPECT_EQ(w.status_label->text(), said);
            EXPECT_TRUE(logged);
        }
    }

    WindowHarness harness;
    // Makes the attempt to open a page fail; no backup is needed for this half of the test.
    harness.url_opens = false;
    auto window = harness.open_window();
    LogRecords log;
    // Relies on the first entry of the first menu being the one that opens DOCS_URL. Putting
    // another entry before it would make this trigger something else.
    window->menuBar()->actions().front()->menu()->actions().front()->trigger();
    const QString said = QString("Could not open %1 in the browser").arg(lexora::DOCS_URL);
    EXPECT_EQ(window->widgets().status_label->text(), said);
    bool logged = false;
    for (const auto& [level, message] : log.records())
        logged |= level == lexora::LogLevel::Warning && QString::fromStdString(message) == said;
    EXPECT_TRUE(logged);
}

TEST(PackageCreation, FailureInTheWorkerShowsTheErrorBox) {
    WindowHarness harness;
    harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    tick(*window, 0);
    // Exists, so the checks pass, but it is no folder.
    write_file(harness.tmp / "a-file", "x");
    // The error must therefore come from the build itself and travel back from the worker to the
    // box, the status line and the log.
    w.output_dir_edit->setText(text_of(harness.tmp / "a-file"));
    LogRecords log;

    w.create_btn->click();
    ASSERT_TRUE(harness.wait_for_box(1));
    const RecordedBox& box = harness.boxes[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, "Error");
    ASSERT_TRUE(box.text.startsWith("Failed to create package: ")) << box.text.toStdString();
    // Something must follow the prefix, so the reason for the failure is not lost on its way to
    // the window.
    EXPECT_GT(box.text.size(), QString("Failed to create package: ").size());
    EXPECT_EQ(w.status_label->text(), "Error creating package");
    // A failed build puts the bar back to 0, where a finished one leaves it at 100.
    EXPECT_EQ(w.progress_bar->value(), 0);
    EXPECT_TRUE(w.create_btn->isEnabled());
    bool logged = false;
    // The log has to carry the whole text of the box, at Error level.
    for (const auto& [level, message] : log.records())
        logged |= level == lexora::LogLevel::Error && QString::fromStdString(message) == box.text;
    EXPECT_TRUE(logged);
}

// The build keeps using the extractor loaded at the click while another backup is chosen, and
// that extractor's decrypted copies go once the build is done with it.
TEST(PackageCreation, BuildOutlivesTheExtractorTheWindowMovedOnFrom) {
    WindowHarness harness;
    BackupSpec locked = sample_backup("Locked iPhone", utc_date(2024, 1, 1));
    locked.encryption = EncryptionSpec{.pass_phrase = "right"};
    harness.add_backup("aaa", locked);
    // Expected at index 1 of the combo, behind the locked backup, which the window loads first.
    harness.add_backup("bbb", sample_backup("Plain iPhone", utc_date(2023, 1, 1)));
    harness.passwords = {QString("right")};
    const fs::path out = harness.tmp / "out";
    fs::create_directories(out);

    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    // Copied now, while the window still has the locked backup: later on, extractor() gives the
    // one for the other backup.
    const std::vector<fs::path> copies = window->extractor()->backup()->temp_files();
    // Without any copies the none_of at the end would be true from the start and prove nothing.
    ASSERT_FALSE(copies.empty());
    w.select_all_btn->click();
    w.output_dir_edit->setText(text_of(out));

    w.create_btn->click();
    // Follows the click with no events processed in between, so the window moves on before it has
    // handled the build's result.
    w.backup_combo->setCurrentIndex(1);
    ASSERT_TRUE(harness.wait_for_box(1));
    // Waits for the new extractor as well as the new selection, because the old copies can go only
    // when the window, too, has let go of the old extractor.
    ASSERT_TRUE(process_events_until([&] { return window->selected_backup()->device_name == "Plain iPhone" &&
                                                   window->extractor()->backup_path() == harness.backup_root() / "bbb"; },
                                     60000));
    EXPECT_EQ(harness.boxes[0].title, "Package Created");
    EXPECT_EQ(files_in(out).size(), 1u);
    // Once the build's worker is gone, nothing holds the old extractor any more.
    EXPECT_TRUE(process_events_until(
        [&] { return std::none_of(copies.begin(), copies.end(), [](const fs::path& p) { return fs::exists(p); }); },
        10000));
}

// Holds the package build inside the first member it reads until released, so a test can act
// while the build is certainly half-way.
class BuildHold {
public:
    // Fits the build option of that type. The member's name is ignored, so whichever member is
    // read first stops the build. The returned function and its readers refer to this object,
    // which must outlive them.
    decltype(lexora::PackageBuildOptions::member_reader_wrapper) wrapper() {
        return [this](const std::string&, std::unique_ptr<lexora::zip::ContentReader> reader)
                   -> std::unique_ptr<lexora::zip::ContentReader> {
            return std::make_unique<HeldReader>(*this, std::move(reader));
        };
    }
    // Polled from the test's thread while the worker sets the flag, hence the lock.
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // Lets the waiting read go on, and all later ones pass without a stop. The flag is set under
    // the lock so that a reader between its test and its wait cannot miss the change.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    // Owns the real reader but only refers to the hold, whose lock and flags it shares with the
    // other readers of the build.
    class HeldReader : public lexora::zip::ContentReader {
    public:
        HeldReader(BuildHold& hold, std::unique_ptr<lexora::zip::ContentReader> inner)
            : hold_(hold), inner_(std::move(inner)) {}
        // Announces itself before it waits and before a single byte is read. No notification is
        // needed for entered_, since the test polls it.
        std::size_t read(std::uint8_t* out, std::size_t capacity) override {
            std::unique_lock lock(hold_.mutex_);
            hold_.entered_ = true;
            // The condition covers spurious wake-ups, and returns at once for reads that come
            // after release().
            hold_.changed_.wait(lock, [&] { return hold_.released_; });
            // The real read runs without the lock, so entered() and other readers do not have to
            // wait for it.
            lock.unlock();
            return inner_->read(out, capacity);
        }

    private:
        BuildHold& hold_;
        std::unique_ptr<lexora::zip::ContentReader> inner_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and go only from false to true, so one object can hold up
    // one build.
    bool entered_ = false;
    bool released_ = false;
};

// Every file and folder below `folder`.
std::vector<fs::path> everything_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
    // The iterator's order is unspecified; sorted lists can be compared with == before and after a
    // build.
    std::sort(found.begin(), found.end());
    return found;
}

// A build stopped half-way, by "Cancel" or by closing the window and confirming, leaves no
// package, no working folder and no decrypted copy of its own; closing asks first, and keeps the
// build by default.
TEST(PackageCreation, StoppingABuildHalfWayLeavesNothing) {
    for (bool by_closing : {false, true}) {
        SCOPED_TRACE(by_closing ? "closing the window" : "Cancel");
        WindowHarness harness;
        // Made after the harness, whose backup must not count as left behind.
        PrivateTempFolder temp;
        BuildHold hold;
        BackupSpec locked = sample_backup("Locked iPhone", utc_date(2024, 1, 1));
        locked.encryption = EncryptionSpec{.pass_phrase = "right"};
        harness.add_backup("aaa", locked);
        harness.passwords = {QString("right")};
        harness.member_reader_wrapper = hold.wrapper();
        const fs::path out = harness.tmp / "out";
        fs::create_directories(out);
        auto window = harness.open_window();
        // The checks of isVisible below mean something only for a window that has been shown.
        window->show();
        const auto& w = window->widgets();
        ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
        w.select_all_btn->click();
        w.output_dir_edit->setText(text_of(out));
        // The load's own decrypted copies; the build must add nothing that outlives it.
        const std::vector<fs::path> before = everything_in(temp.path());
        LogRecords log;

        // isHidden asks about the button's own state, whereas isVisible would also depend on its
        // parents.
        EXPECT_TRUE(w.cancel_btn->isHidden());
        w.create_btn->click();
        EXPECT_FALSE(w.cancel_btn->isHidden());
        // From here until release() the worker is stuck in its first read, so everything in
        // between happens in the middle of the build.
        ASSERT_TRUE(process_events_until([&] { return hold.entered(); }, 60000));
        if (by_closing) {
            // The answer is still the default, which keeps the build: the close is refused and the
            // window stays.
            EXPECT_FALSE(window->close());
            ASSERT_EQ(harness.boxes.size(), 1u);
            EXPECT_EQ(harness.boxes[0].title, "Package in Progress");
            EXPECT_EQ(harness.boxes[0].text, "A package is being created. Stop creating it and close the window?");
            EXPECT_TRUE(window->isVisible());
            harness.answer = "Stop and Close";
            EXPECT_FALSE(window->close());  // it goes once the build has unwound
            EXPECT_EQ(harness.boxes.size(), 2u);
        } else {
            // The button is disabled at once, although the held worker has not stopped yet.
            w.cancel_btn->click();
            EXPECT_FALSE(w.cancel_btn->isEnabled());
        }
        // Comes after the request to stop. Released earlier, the build might finish before it was
        // told to.
        hold.release();
        if (by_closing) {
            // No further close() is made: the window has to remember the confirmed one and go by
            // itself when the build has ended.
            ASSERT_TRUE(process_events_until([&] { return !window->isVisible(); }, 60000));
        } else {
            ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Package creation cancelled"));
            EXPECT_TRUE(w.create_btn->isEnabled());
            EXPECT_TRUE(w.cancel_btn->isHidden());
            EXPECT_EQ(w.progress_bar->value(), 0);
            EXPECT_TRUE(window->isVisible());
        }
        EXPECT_EQ(harness.boxes.size(), by_closing ? 2u : 0u);  // no error, no "Package Created"
        EXPECT_EQ(w.status_label->text(), "Package creation cancelled");
        bool logged = false;
        for (const auto& [level, message] : log.records()) logged |= message == "Package creation cancelled";
        EXPECT_TRUE(logged);
        EXPECT_TRUE(files_in(out).empty());
        // The load's copies still belong to the window's extractor, so the folder must match the
        // earlier list rather than be empty.
        EXPECT_EQ(everything_in(temp.path()), before);
        // Destroying the window gives up its extractor, and with it the load's copies, so now the
        // folder has to be empty.
        window.reset();
        EXPECT_EQ(temp.files(), std::vector<fs::path>());
    }
}

// A package of the same name is there already: the window asks, "No" (the default) keeps it byte
// for byte and builds nothing, "Yes" replaces it.
TEST(PackageCreation, AsksBeforeReplacingAnEarlierPackage) {
    WindowHarness harness;
    harness.add_backup("aaa", sample_backup("Test iPhone", utc_date(2024, 1, 1)));
    const fs::path out = harness.tmp / "out";
    // The window must arrive at this same name from the client and the local date: "Ann" on 5
    // March 2024 gives "Ann_20240305.casebind".
    const fs::path earlier = out / ("Ann_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind");
    // The folder is not created separately, so this relies on write_file making the missing
    // parent.
    write_file(earlier, "the earlier package");
    auto window = harness.open_window();
    const auto& w = window->widgets();
    ASSERT_TRUE(WindowHarness::wait_for_status(*window, "Loaded 4 conversations"));
    tick(*window, 0);
    w.client_name_edit->setText("Ann");
    w.output_dir_edit->setText(text_of(out));
    const QString status = w.status_label->text();

    w.create_btn->click();
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].icon, QMessageBox::Question);
    EXPECT_EQ(harness.boxes[0].text, QString("A package named %1 already exists in %2. Replace it?")
                                         .arg(text_of(earlier.filename()), text_of(out)));
    EXPECT_TRUE(w.create_btn->isEnabled());
    EXPECT_EQ(w.status_label->text(), status);
    // The condition is never true, so this just processes events until the time limit, giving a
    // build started by mistake the chance to show itself.
    process_events_until([] { return false; }, 300);
    EXPECT_EQ(read_file(earlier), "the earlier package");
    // Also rules out an unfinished file left beside the package.
    EXPECT_EQ(files_in(out), std::vector<fs::path>{earlier});

    harness.answer = "Yes";
    w.create_btn->click();
    // Three boxes in all: the question from the first click, the same question again, and the
    // result.
    ASSERT_TRUE(harness.wait_for_box(3));
    EXPECT_EQ(harness.boxes[1].title, harness.boxes[0].title);
    EXPECT_EQ(harness.boxes[2].title, "Package Created");
    EXPECT_NE(read_file(earlier), "the earlier package");
    EXPECT_EQ(files_in(out), std::vector<fs::path>{earlier});
}

// The window's start removes the unfinished packages that killed builds left in its Save To
// folder, and none of a process that still runs.
TEST(PackageCreation, StartRemovesUnfinishedPackagesOfEndedBuilds) {
    WindowHarness harness;
    const fs::path desktop = harness.platform.home / "Desktop";
    // After ".casebind." come the process ID, a dash, a suffix and ".tmp"; the ID tells an ended
    // build's file from a running one's.
    const std::string ended = "Ann_20240101.casebind.999999999-abcdefgh.tmp";  // beyond any process ID
    // Stays in scope to the end of the test, so that its ID still belongs to a running process
    // when the window looks.
    const casebind::test::LiveProcess live;
    const std::string running = "Bo_20240101.casebind." + std::to_string(live.id()) + "-abcdefgh.tmp";
    // Both files must be there before open_window, because the removal takes place at the window's
    // start.
    write_file(desktop / ended, "decrypted bytes");
    write_file(desktop / running, "a build still running");
    auto window = harness.open_window();
    // Makes sure the desktop really is the Save To folder; otherwise the two checks below would be
    // about a folder the window does not look at.
    ASSERT_EQ(window->widgets().output_dir_edit->text(), text_of(desktop));
    EXPECT_FALSE(fs::exists(desktop / ended));
    EXPECT_TRUE(fs::exists(desktop / running));
}

}  // namespace
