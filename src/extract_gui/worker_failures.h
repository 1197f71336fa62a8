#pragma once
// How a worker thread reports a failure to the window: every failure, of whatever kind, ends the
// job with one error signal, so the window never waits for a job that has stopped.

#include <functional>

#include <QString>

namespace casebind::gui {

// Runs `job`; a failure that leaves it is handed to `report` as its text ("Unknown error" for a
// failure that carries none) and goes no further.
void run_reporting_failures(const std::function<void()>& job, const std::function<void(const QString&)>& report);

}  // namespace casebind::gui
