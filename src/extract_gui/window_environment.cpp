/*
 * Fills the window's environment with the real machine: platform facts, process and folder
 * functions, per-user settings, and lambdas around Qt's dialogs and browser call. The window then
 * calls these members instead of the system directly.
 */
#include "extract_gui/window_environment.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include "extract_gui/window_texts.h"
#include "ui/update_dialog.h"

namespace casebind::gui {

WindowEnvironment WindowEnvironment::system() {
    WindowEnvironment environment;
    environment.platform = lexora::current_platform();
    environment.list_directory = lexora::list_directory;
    environment.run_command = lexora::run_command_and_wait;
    // Without a primary screen the area stays absent, which means no limit.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        environment.available_area = screen->availableGeometry().size();
    // IniFormat keeps the settings in a per-user file on every platform, so on Windows they do not
    // go to the registry.
    environment.settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Casebind",
                                                       "Casebind Extractor");
    environment.application_dir = to_path(QCoreApplication::applicationDirPath());
    environment.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    environment.start_update_check = [](QWidget* window) { ui::check_for_updates_in_background(window); };
    environment.run_message_box = [](QMessageBox& box) { box.exec(); };
    environment.run_input_dialog = [](QInputDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    environment.choose_folder = [](QWidget* parent, const QString& caption) {
        return QFileDialog::getExistingDirectory(parent, caption);
    };
    return environment;
}

}  // namespace casebind::gui
