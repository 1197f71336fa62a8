/*
 * Checks the update dialog by itself, then the background check that brings it up. The dialog
 * tests work with a temporary state folder and a fixed clock: they click or close the dialog and
 * then look at the state file or the log. The trigger tests add a local HTTP server that offers a
 * version, start the check and run the event loop until a dialog or a log record appears.
 */
#include "ui/update_dialog.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "lexora/core/version.h"
#include "lexora/core/website.h"
#include "support/fixtures.h"
#include "support/local_http_server.h"
#include "support/log_records.h"
#include "ui/gui_test_app.h"

namespace {

using casebind::test::LocalHttpServer;
using casebind::test::LogRecords;
using casebind::test::process_events_until;
using casebind::ui::UpdateAvailableDialog;

QStringList label_texts(const QDialog& dialog) {
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Gives each test its own state folder, so a dismissal recorded by one cannot affect another. The
// parent window is shown before any dialog is opened on it.
struct DialogTest : ::testing::Test {
    casebind::test::TempDir dir;
    QWidget window;
    lexora::UpdateCheckSettings settings;

    void SetUp() override {
        settings.state_dir = dir.path();
        // Fixes the clock, so the time written to the state file can be compared as text.
        settings.now = [] { return lexora::LocalDateTime{2026, 1, 23, 14, 30, 0, 0}; };
        window.resize(400, 300);
        window.show();
    }
    // The UpdateAvailableDialog is a temporary that is gone when this returns, so the QDialog has
    // to live on without it. Tests that need other settings change them before calling this.
    QDialog* show() {
        return UpdateAvailableDialog(&window, "Casebind Extractor", "extractor", "2.1.3", "2.2.0", settings).show();
    }
    std::filesystem::path state_file() const { return dir.path() / "update_check.json"; }
};

TEST_F(DialogTest, ShowsANonModalDialogWithTheVersionsAndTheDownloadLink) {
    // QPointer turns null if the dialog is deleted, so the test can still ask about it after it
    // closes.
    QPointer<QDialog> dialog = show();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->windowTitle(), "Update Available");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(dialog->minimumSize(), QSize(400, 200));
    EXPECT_EQ(dialog->maximumSize(), QSize(400, 200));

    const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
    // Stops before the indexing below if a label is missing. The checks also rely on the order of
    // the labels: heading, versions, link.
    ASSERT_EQ(labels.size(), 3);
    EXPECT_EQ(labels[0]->text(), "A new version of Casebind Extractor is available.");
    EXPECT_TRUE(labels[0]->font().bold());
    EXPECT_EQ(labels[0]->font().pointSize(), 11);
    EXPECT_EQ(labels[1]->text(), "Version 2.2.0 is available. You are running 2.1.3.");
    EXPECT_TRUE(labels[2]->openExternalLinks());
    EXPECT_EQ(labels[2]->text(), QString("<a href=\"%1\" style=\"color: #2196F3; text-decoration: underline; "
                                         "font-size: 14px;\">Download Update</a>")
                                     .arg(lexora::DOWNLOAD_URL));
    dialog->close();
}

TEST_F(DialogTest, RemindMeLaterRecordsTheDismissalAndCloses) {
    QPointer<QDialog> dialog = show();
    auto* later = dialog->findChild<QPushButton*>();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text(), "Remind Me Later");
    later->click();
    // Holds whether closing hides the dialog or deletes it.
    EXPECT_FALSE(dialog && dialog->isVisible());
    // The whole file is compared, indentation included. The version is the one offered, not the
    // one running, and the time is that of the fixed clock.
    EXPECT_EQ(casebind::test::read_file(state_file()),
              "{\n  \"extractor\": {\n    \"last_dismissed_version\": \"2.2.0\",\n"
              "    \"last_dismissed_time\": \"2026-01-23T14:30:00\"\n  }\n}");
}

TEST_F(DialogTest, ClosingOtherwiseRecordsNothing) {
    QPointer<QDialog> dialog = show();
    // reject() is what Escape leads to as well, so only the button may record a dismissal.
    dialog->reject();
    EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(DialogTest, FailedRecordingIsReportedAndTheDialogStaysOpen) {
    // A regular file stands where the state folder should be, so nothing can be created beneath it
    // and the recording fails.
    casebind::test::write_file(dir.path() / "not-a-folder", "x");
    settings.state_dir = dir.path() / "not-a-folder";
    QPointer<QDialog> dialog = show();
    // Created before the click, so that the failure is logged while it is listening.
    LogRecords log;
    dialog->findChild<QPushButton*>()->click();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].first, lexora::LogLevel::Critical);
    dialog->close();
}

// Adds a server to the dialog fixture. serve() must run before the check starts, because it sets
// the address the check reads from the settings.
struct TriggerTest : DialogTest {
    LocalHttpServer server;

    void serve(const char* version) {
        // The pieces join into a small JSON object: for 9.9.9 the body is {"extractor": "9.9.9"}.
        server.route("/version.json",
                     {200, QByteArray(R"({"extractor": ")") + version + R"("})", {}, false});
        settings.version_url = server.url("/version.json");
    }
    // Looks among the window's children, so it finds the dialog only if the window is its parent.
    QDialog* find_dialog() { return window.findChild<QDialog*>(); }
};

TEST_F(TriggerTest, NewerVersionShowsTheDialogTwoSecondsLaterOnTheWindow) {
    serve("9.9.9");
    // Started before the check, so the measured time covers the request and the delay together and
    // cannot be shorter than the delay alone.
    QElapsedTimer since_start;
    since_start.start();
    casebind::ui::check_for_updates_in_background(&window, settings);
    // 15 seconds is only the upper limit; waiting ends as soon as the dialog exists.
    ASSERT_TRUE(process_events_until([&] { return find_dialog() != nullptr; }, 15000));
    EXPECT_GE(since_start.elapsed(), casebind::ui::UPDATE_DIALOG_DELAY_MS);
    QDialog* dialog = find_dialog();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(label_texts(*dialog).contains("Version 9.9.9 is available. You are running 2.1.3."));
    EXPECT_EQ(server.requests().size(), 1);
    dialog->close();
}

TEST_F(TriggerTest, SameVersionLogsAndShowsNothing) {
    serve(lexora::APPLICATION_VERSION);
    LogRecords log;
    casebind::ui::check_for_updates_in_background(&window, settings);
    // The log record is the sign that the check has finished, so the wait for a dialog starts only
    // after that.
    ASSERT_TRUE(process_events_until([&] { return !log.records().empty(); }, 15000));
    EXPECT_EQ(log.records()[0].second, "Running latest version (2.1.3)");
    // A dialog would come only after its delay: wait well past it before saying none came.
    EXPECT_FALSE(process_events_until([&] { return find_dialog() != nullptr; },
                                      casebind::ui::UPDATE_DIALOG_DELAY_MS + 1500));
}

}  // namespace
