#pragma once
// One QApplication for a widget test program, made before the first test and removed after the
// last. The tests run on the offscreen platform unless the caller chose another.

#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace casebind::test {

class GuiApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "casebind_ui_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QApplication* app_ = nullptr;
};

inline ::testing::Environment* const gui_application_environment =
    ::testing::AddGlobalTestEnvironment(new GuiApplicationEnvironment);

// Runs the event loop until `done()` holds or `timeout_ms` passes; returns whether it held.
template <typename Done>
bool process_events_until(Done done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace casebind::test
