/*
 * Runs a job and turns whatever it throws into one call of the report function, with the failure's
 * text.
 */
#include "extract_gui/worker_failures.h"

#include <exception>

namespace casebind::gui {

void run_reporting_failures(const std::function<void()>& job, const std::function<void(const QString&)>& report) {
    try {
        job();
    } catch (const std::exception& e) {
        report(QString::fromStdString(e.what()));
    } catch (...) {
        report("Unknown error");
    }
}

}  // namespace casebind::gui
