// A worker's job reports every failure that leaves it, of whatever kind, so the window is never
// left waiting for a job that has stopped.

#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "extract_gui/worker_failures.h"
#include "lexora/core/errors.h"

namespace {

using casebind::gui::run_reporting_failures;

TEST(WorkerFailures, EveryKindOfFailureIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<void()> job;
        std::vector<QString> reports;
    };
    const Case cases[] = {
        {"no failure", [] {}, {}},
        {"library failure", [] { throw lexora::InvalidValueError("Damaged"); }, {"Damaged"}},
        {"standard failure", [] { throw std::runtime_error("Broken"); }, {"Broken"}},
        {"failure of another kind", [] { throw 42; }, {"Unknown error"}},
        {"text thrown", [] { throw "text"; }, {"Unknown error"}},
    };
    for (const Case& c : cases) {
        std::vector<QString> reports;
        run_reporting_failures(c.job, [&](const QString& text) { reports.push_back(text); });
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

}  // namespace
