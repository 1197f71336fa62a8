#pragma once
// What the main window takes from the world around it: the platform's facts, the backup folder
// listing, started commands, the browser, the update check and the modal dialogs. The window
// builds its dialogs itself and only hands them here to be run, so tests can read what a dialog
// says and answer it without a modal loop, and can stand in a Windows or macOS machine on Linux.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QSize>
#include <QString>

#include "lexora/backup/backup_discovery.h"
#include "lexora/packages/package_build.h"
#include "lexora/system/platform_facts.h"

class QInputDialog;
class QMessageBox;
class QSettings;
class QUrl;
class QWidget;

namespace casebind::gui {

struct WindowEnvironment {
    lexora::PlatformFacts platform;
    lexora::DirectoryLister list_directory;
    // Runs a program with its arguments (no shell) and waits: the file manager, System Settings.
    lexora::CommandRunner run_command;
    // The room the screen leaves for windows (without task bars and docks); absent: no limit.
    std::optional<QSize> available_area;
    // What the window remembers between runs (Save To, browsed backup folders, its size); absent:
    // nothing is remembered.
    std::shared_ptr<QSettings> settings;
    // The folder holding the application's own files.
    std::filesystem::path application_dir;
    // Opens an address in the default browser; false when nothing could open it.
    std::function<bool(const QUrl&)> open_url;
    // Starts the update check; returns at once.
    std::function<void(QWidget* window)> start_update_check;

    // Wraps the package build's reader of each member; empty in the program. Tests hold a build
    // half-way with it.
    decltype(lexora::PackageBuildOptions::member_reader_wrapper) package_member_reader_wrapper;

    // Runs a message box the window has built; the answer is the box's clicked button.
    std::function<void(QMessageBox& box)> run_message_box;
    // Runs an input dialog the window has built; true when it was accepted.
    std::function<bool(QInputDialog& dialog)> run_input_dialog;
    // Asks for a folder; an empty text means cancelled.
    std::function<QString(QWidget* parent, const QString& caption)> choose_folder;

    // The real machine: the running platform, modal dialogs, the default browser and the update
    // check against the product web site. Needs a QApplication.
    static WindowEnvironment system();
};

}  // namespace casebind::gui
