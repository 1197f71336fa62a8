/*
 * Collects the system's name, the home folder and an environment lookup into one PlatformFacts
 * value; the lookup reads the environment at each call and tells an unset variable (nullopt) from
 * one set to an empty string.
 */
#include "lexora/core/platform.h"

#include <cstdlib>

#include <QDir>
#include <QSysInfo>

namespace lexora {

PlatformFacts current_platform() {
    PlatformFacts facts;
#if defined(_WIN32)
    facts.name = "win32";
#elif defined(__APPLE__)
    facts.name = "darwin";
#else
    facts.name = QSysInfo::kernelType().toLower().toStdString();
    if (facts.name.empty()) facts.name = "linux";
#endif
    facts.home = std::filesystem::path(QDir::homePath().toStdString());
    facts.getenv = [](const std::string& key) -> std::optional<std::string> {
        const char* value = std::getenv(key.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return facts;
}

}  // namespace lexora
