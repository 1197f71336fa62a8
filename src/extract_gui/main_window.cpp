/*
 * Gives a plain main window its title and starting size.
 */
#include "extract_gui/main_window.h"

namespace casebind::gui {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Casebind Extractor");
    resize(900, 700);
}

}  // namespace casebind::gui
