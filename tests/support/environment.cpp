/*
 * Reads, sets and removes environment variables as UTF-8 text, with a Windows or a POSIX
 * implementation chosen at compile time. An absent variable is nullopt in both directions: reading
 * reports it so, and setting takes it as a request to remove. The scoped class relies on this to
 * put back variables that did not exist before.
 */
#include "support/environment.h"
#include "support/windows_api.h"

#include <cstdlib>

namespace casebind::test {

#if defined(_WIN32)
namespace {

std::wstring wide(const std::string& text) {
    // The conversion call treats a length of 0 as an error, so empty text never reaches it.
    if (text.empty()) return {};
    // The first call only measures. Because the length is passed explicitly, the size includes no
    // terminator.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::optional<std::string> environment_value(const std::string& name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (!value) return std::nullopt;
    return narrow(value);
}

// _wputenv keeps the C library's copies and the system's block (which GetTempPathW and child
// processes read) in step; "NAME=" removes the variable.
void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring entry = wide(name) + L"=" + (value ? wide(*value) : std::wstring());
    _wputenv(entry.c_str());
}

std::vector<std::string> temp_folder_variables() { return {"TMP", "TEMP"}; }

std::string home_variable() { return "USERPROFILE"; }

#else

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        // The 1 overwrites an existing value. An empty string leaves the variable set but empty,
        // unlike nullopt.
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

std::vector<std::string> temp_folder_variables() { return {"TMPDIR"}; }

std::string home_variable() { return "HOME"; }

#endif

ScopedEnvironment::ScopedEnvironment(const std::vector<std::string>& names, const std::optional<std::string>& value) {
    for (const std::string& name : names) {
        // The old value must be read before it is replaced.
        saved_.emplace_back(name, environment_value(name));
        set_environment_value(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // Reverse order matters when a name is listed twice: the second entry saved the new value, the
    // first the original, and the original must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_environment_value(it->first, it->second);
}

}  // namespace casebind::test
