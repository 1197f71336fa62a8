/*
 * Wraps Qt's event delivery in a catch-all that logs whatever an event handler throws.
 */
#include "extract_gui/application.h"

#include "lexora/core/app_logger.h"

namespace casebind::gui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        lexora::log_uncaught_exception(std::current_exception());
        // The event counts as not handled.
        return false;
    }
}

}  // namespace casebind::gui
