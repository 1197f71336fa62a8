#pragma once
// The process's environment for tests that point the code at other folders or time zones; one
// form for every system (Windows keeps the environment as wide text, and its C library has no
// setenv).

#include <optional>
#include <string>
#include <vector>

namespace casebind::test {

std::optional<std::string> environment_value(const std::string& name);

// Sets `name` to `value` (UTF-8), or removes it when `value` is empty-handed.
void set_environment_value(const std::string& name, const std::optional<std::string>& value);

// Sets (or removes) variables for the life of the object; restores what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::vector<std::string>& names, const std::optional<std::string>& value);
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value)
        : ScopedEnvironment(std::vector<std::string>{name}, value) {}
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables the system takes its temporary folder from: TMPDIR on POSIX systems, TMP and
// TEMP on Windows.
std::vector<std::string> temp_folder_variables();

// The variable that names the user's home folder: HOME, or USERPROFILE on Windows.
std::string home_variable();

}  // namespace casebind::test
