#pragma once
// Facts about the machine the program runs on, gathered in one place so that tests can stand in
// a Windows or macOS machine on Linux.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lexora {

struct PlatformFacts {
    // "win32", "darwin", or the system's own lower-case name ("linux").
    std::string name;
    std::filesystem::path home;
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // The Desktop as the system names it: on Windows it is often moved (into OneDrive, or by the
    // organisation's policy), on Linux the user's folder names may be in their own language.
    // Empty where the system names none. Last, so that facts written out in order keep their place.
    std::filesystem::path desktop;

    bool is_windows() const { return name == "win32"; }
    bool is_macos() const { return name == "darwin"; }
};

// The facts of the running process.
PlatformFacts current_platform();

}  // namespace lexora
