/*
 * Hooks a callback into the global logger for the object's lifetime, gathers level and text under
 * a mutex, and hands tests a copy of the list.
 */
#pragma once
// Collects what the application logger records while the object lives (from any thread).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lexora/core/app_logger.h"

namespace casebind::test {

class LogRecords {
public:
    using Record = std::pair<lexora::LogLevel, std::string>;

    // The callback captures `this`, so the object cannot be copied and must unhook itself before
    // its members go.
    LogRecords() {
        lexora::get_logger().set_observer([this](lexora::LogLevel level, const std::string& message) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(level, message);
        });
    }
    ~LogRecords() { lexora::get_logger().set_observer(nullptr); }
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace casebind::test
