#pragma once
// The window side of the update check: the non-modal "Update Available" dialog and the start-up
// trigger that runs the check on a background thread.

#include <QPointer>
#include <QString>

#include "lexora/update/update_checker.h"

class QDialog;
class QWidget;

namespace casebind::ui {

inline constexpr const char* UPDATE_APP_NAME = "extractor";
inline constexpr const char* UPDATE_APP_DISPLAY_NAME = "Casebind Extractor";
// Counted from the moment the background check decides that the dialog is due.
inline constexpr int UPDATE_DIALOG_DELAY_MS = 2000;

// Holds what the dialog shows; each show() builds a new dialog.
class UpdateAvailableDialog {
public:
    UpdateAvailableDialog(QWidget* parent, QString app_display_name, QString app_name, QString current_version,
                          QString latest_version, lexora::UpdateCheckSettings settings = {});

    // Builds and shows the dialog without blocking; it deletes itself when closed. "Remind Me
    // Later" records the dismissal and closes it; when recording fails the failure goes to the
    // uncaught-failure log and the dialog stays open.
    QDialog* show();

private:
    QPointer<QWidget> parent_;
    QString app_display_name_;
    QString app_name_;
    QString current_version_;
    QString latest_version_;
    lexora::UpdateCheckSettings settings_;
};

// Starts the check on a detached thread that touches no widget and returns at once. When the
// dialog is due, it is built on the interface thread, with `window` as parent, 2000 ms after
// the check decided. Requires a running QApplication.
void check_for_updates_in_background(QWidget* window, lexora::UpdateCheckSettings settings = {});

}  // namespace casebind::ui
