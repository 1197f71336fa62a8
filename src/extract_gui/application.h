#pragma once

#include <QApplication>

namespace casebind::gui {

// The application object. A failure that escapes an event handler is logged as one CRITICAL
// "Uncaught exception" record and the event loop goes on, instead of ending the program.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace casebind::gui
