#include <cstdio>
#include <iostream>

#include <QMessageBox>

#include "extract_gui/application.h"
#include "extract_gui/extractor_gui.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/interrupts.h"
#include "lexora/core/private_home.h"
#include "lexora/core/temp_registry.h"
#include "lexora/core/version.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    // Before any thread starts: an interrupt removes every decrypted copy before the process ends,
    // and what a killed or crashed run left behind goes now.
    lexora::install_interrupt_handling();
    lexora::remove_abandoned_private_homes();
    try {
        lexora::get_logger();
    } catch (const std::exception& e) {
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr, "Casebind Extractor", QString("Cannot open the log file: %1").arg(e.what()));
        return 1;
    }
    lexora::install_failure_handlers();
    lexora::log_startup_info(lexora::APPLICATION_VERSION);

    casebind::gui::Application app(argc, argv);
    QApplication::setStyle("Fusion");
    casebind::ui::apply_light_palette(app);
    casebind::gui::ExtractorGUI window;
    window.show();
    int code = app.exec();
    // Decrypted copies of the user's databases never outlive the program, whichever worker made them.
    lexora::remove_registered_temp_files();
    lexora::remove_private_home();
    lexora::get_logger().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
