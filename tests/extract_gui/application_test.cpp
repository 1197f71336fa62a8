/*
 * Checks that an exception thrown in a timer's handler is logged once as critical and that a later
 * timer still fires.
 */
#include "extract_gui/application.h"

#include <QTimer>

#include <gtest/gtest.h>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"

namespace {

TEST(Application, FailureEscapingAnEventHandlerIsLoggedAndTheLoopGoesOn) {
    // Qt keeps using argc and argv, so they must outlive app.
    int argc = 1;
    char name[] = "casebind-extractor";
    char* argv[] = {name, nullptr};
    casebind::gui::Application app(argc, argv);

    std::vector<std::pair<lexora::LogLevel, std::string>> records;
    lexora::get_logger().set_observer(
        [&](lexora::LogLevel level, const std::string& message) { records.emplace_back(level, message); });

    bool later_event_ran = false;
    QTimer::singleShot(0, &app, [] { throw lexora::InvalidValueError("handler failed"); });
    QTimer::singleShot(10, &app, [&] {
        later_event_ran = true;
        app.quit();
    });
    app.exec();
    // The observer refers to the local records, so it is removed before they go out of scope.
    lexora::get_logger().set_observer(nullptr);

    EXPECT_TRUE(later_event_ran);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, lexora::LogLevel::Critical);
    EXPECT_EQ(records[0].second, "Uncaught exception");
}

}  // namespace
