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

    bool is_windows() const { return name == "win32"; }
    bool is_macos() const { return name == "darwin"; }
};

// The facts of the running process.
PlatformFacts current_platform();

}  // namespace lexora
