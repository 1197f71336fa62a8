#include "lexora/system/os.h"
#include "lexora/system/platform_facts.h"

#include <cstdlib>

#include <QDir>
#include <QStandardPaths>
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
    facts.home = os::utf8_to_path(QDir::homePath().toStdString());
    // Windows answers from its known-folder table, Linux from the user's folder names.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty()) facts.desktop = os::utf8_to_path(desktop.toStdString());
    facts.getenv = [](const std::string& key) -> std::optional<std::string> {
        // Qt reads the environment as the system keeps it (wide on Windows) and gives UTF-8.
        const char* name = key.c_str();
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qEnvironmentVariable(name).toStdString();
    };
    return facts;
}

}  // namespace lexora
