/*
 * Takes an update check from a worker thread to a visible notice. The worker runs the check, a
 * queued call carries a positive result to the thread of the application object, and a timer there
 * waits out what is left of the delay before the dialog is built. The window travels as a
 * QPointer, so if it is destroyed on the way the notice is dropped instead of using a dangling
 * parent. Texts and settings are copied at each hand-over because neither thread waits for the
 * other.
 */
#include "ui/update_dialog.h"

#include <exception>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "lexora/core/app_logger.h"
#include "lexora/core/version.h"
#include "lexora/core/website.h"

namespace casebind::ui {

// The parent is held weakly: if it is destroyed before show() runs, the dialog gets a null parent
// and opens as an independent top-level window.
UpdateAvailableDialog::UpdateAvailableDialog(QWidget* parent, QString app_display_name, QString app_name,
                                             QString current_version, QString latest_version,
                                             lexora::UpdateCheckSettings settings)
    : parent_(parent),
      app_display_name_(std::move(app_display_name)),
      app_name_(std::move(app_name)),
      current_version_(std::move(current_version)),
      latest_version_(std::move(latest_version)),
      settings_(std::move(settings)) {}

QDialog* UpdateAvailableDialog::show() {
    auto* dialog = new QDialog(parent_.data());
    // With this attribute accept() destroys the dialog too, so the pointer that show() returns is
    // valid only until the dialog closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Update Available");
    dialog->setFixedSize(400, 200);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* title = new QLabel(QString("A new version of %1 is available.").arg(app_display_name_), dialog);
    title->setTextFormat(Qt::PlainText);
    title->setFont(QFont(title->font().family(), 11, QFont::Bold));
    layout->addWidget(title);

    layout->addSpacing(8);
    // The version texts come from the web site; as plain text they can never become markup.
    auto* versions = new QLabel(
        QString("Version %1 is available. You are running %2.").arg(latest_version_, current_version_), dialog);
    versions->setTextFormat(Qt::PlainText);
    layout->addWidget(versions);

    layout->addSpacing(10);
    // The address sits inside a quoted attribute of rich text, so it is escaped to keep a quote or
    // ampersand from ending or altering the attribute.
    auto* link = new QLabel(QString("<a href=\"%1\" style=\"color: #2196F3; text-decoration: underline; "
                                    "font-size: 14px;\">Download Update</a>")
                                .arg(QString(lexora::DOWNLOAD_URL).toHtmlEscaped()),
                            dialog);
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    layout->addWidget(link);

    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* later = new QPushButton("Remind Me Later", dialog);
    buttons->addWidget(later);
    layout->addLayout(buttons);

    // The click handler works on copies, not on members: the background path calls show() on a
    // temporary that is gone long before the user can press the button.
    const std::string app_name = app_name_.toStdString();
    const std::string latest = latest_version_.toStdString();
    const lexora::UpdateCheckSettings settings = settings_;
    // The dialog is also the context object, so the connection ends with it and the captured
    // pointer cannot be used after its deletion.
    QObject::connect(later, &QPushButton::clicked, dialog, [dialog, app_name, latest, settings] {
        try {
            lexora::record_update_dismissed(app_name, latest, settings);
        } catch (...) {
            // A failure may not cross the event loop; it is reported like any escaped failure and
            // the dialog stays open.
            lexora::log_uncaught_exception(std::current_exception());
            return;
        }
        dialog->accept();
    });

    dialog->setModal(false);
    dialog->show();
    return dialog;
}

namespace {

// On the interface thread: shows the dialog once `due` has expired. A precise timer, because Qt's
// default for delays of two seconds and more may fire up to 5% early.
void show_dialog_when_due(QPointer<QWidget> window, QString latest, lexora::UpdateCheckSettings settings,
                          QDeadlineTimer due) {
    // Rounds up to whole milliseconds so that the timer never starts with less than the remaining
    // time: 1,500,000 ns becomes 2 ms, where plain division would give 1. An expired deadline
    // gives 0 and fires at the next turn of the event loop.
    const qint64 wait_ms = std::max<qint64>(0, (due.remainingTimeNSecs() + 999'999) / 1'000'000);
    QTimer::singleShot(wait_ms, Qt::PreciseTimer, QCoreApplication::instance(), [window, latest, settings] {
        // The window may have been closed and destroyed during the wait, so it is tested when the
        // timer fires, not when it is set.
        if (!window) return;
        UpdateAvailableDialog(window.data(), UPDATE_APP_DISPLAY_NAME, UPDATE_APP_NAME, lexora::APPLICATION_VERSION,
                              latest, settings)
            .show();
    });
}

}  // namespace

void check_for_updates_in_background(QWidget* window, lexora::UpdateCheckSettings settings) {
    QPointer<QWidget> target(window);
    // Detached: the process never waits for it, and an exit cuts it off mid-request.
    std::thread([target, settings = std::move(settings)] {
        lexora::run_thread_body("update-check", [&] {
            const std::optional<std::string> latest =
                lexora::run_update_check(UPDATE_APP_NAME, lexora::APPLICATION_VERSION, settings);
            if (!latest) return;
            // The deadline is fixed before the call is queued, so time spent in the queue counts
            // towards the delay: if the interface thread gets to it after 300 ms, the timer waits
            // only the other 1700 ms.
            const QDeadlineTimer due(UPDATE_DIALOG_DELAY_MS, Qt::PreciseTimer);
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            // Queued on the application object, the function runs in that object's thread, where
            // widgets may be created; calling it directly would build the dialog on the worker.
            QMetaObject::invokeMethod(
                app,
                [target, latest = QString::fromStdString(*latest), settings, due] {
                    show_dialog_when_due(target, latest, settings, due);
                },
                Qt::QueuedConnection);
        });
    }).detach();
}

}  // namespace casebind::ui
