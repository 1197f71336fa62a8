#pragma once
// The texts of the WARNING records among what a LogRecords collected.

#include <string>
#include <vector>

#include "support/log_records.h"

namespace casebind::test {

inline std::vector<std::string> warnings(LogRecords& log) {
    std::vector<std::string> texts;
    for (const auto& [level, message] : log.records())
        if (level == lexora::LogLevel::Warning) texts.push_back(message);
    return texts;
}

}  // namespace casebind::test
