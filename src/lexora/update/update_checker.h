#pragma once
// Once per start the application asks the product web site which version is current. A user who
// answers "Remind Me Later" is not asked again about the same version for seven days; that
// answer is kept per application in "update_check.json" in the log folder, beside the entries of
// the family's other applications.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/datetime.h"
#include "lexora/core/json_writer.h"
#include "lexora/core/website.h"

namespace lexora {

inline constexpr int DISMISS_COOLDOWN_DAYS = 7;
inline constexpr int FETCH_TIMEOUT_SECONDS = 5;
// The whole request, however slowly the server sends, ends after this.
inline constexpr int FETCH_DEADLINE_SECONDS = 10;
// The version file is a few dozen bytes; a larger answer is refused, announced or not.
inline constexpr std::int64_t MAX_VERSION_FILE_BYTES = 64 * 1024;
// A version text longer than this is no version.
inline constexpr std::size_t MAX_VERSION_TEXT_CHARACTERS = 32;
inline constexpr const char* UPDATE_CHECK_USER_AGENT = "Casebind-UpdateCheck/1.0";
inline constexpr const char* UPDATE_STATE_FILE_NAME = "update_check.json";

// Where the check asks and keeps its state, and what time it is; the defaults are the real ones.
// Tests point these at a local server, a scratch folder and a fixed clock.
struct UpdateCheckSettings {
    std::string version_url = VERSION_URL;
    std::chrono::milliseconds deadline{FETCH_DEADLINE_SECONDS * 1000};
    std::chrono::milliseconds transfer_timeout{FETCH_TIMEOUT_SECONDS * 1000};
    // Told why a fetch gave nothing (the check itself logs nothing): for tests, which would
    // otherwise see only the absence.
    std::function<void(const std::string& reason)> on_failure;
    std::optional<std::filesystem::path> state_dir;     // absent: the log folder
    std::function<LocalDateTime()> now;                  // empty: the local clock
};

struct UpdateCheckResult {
    bool update_available = false;
    std::optional<std::string> latest_version;
};

// The version text stored under `app_name` in the site's version file; absent when the file
// cannot be fetched, decoded or parsed, is larger than MAX_VERSION_FILE_BYTES, or holds no text of
// at most MAX_VERSION_TEXT_CHARACTERS under that name. Logs nothing. One GET, redirects followed
// (never from https to http), certificate verified; 5 s without progress or the deadline
// (10 s) for the whole request ends it. Blocks the calling thread (which needs no running event
// loop of its own).
std::optional<std::string> fetch_latest_version(const std::string& app_name,
                                                const UpdateCheckSettings& settings = {});

UpdateCheckResult check_for_update(const std::string& app_name, const std::string& current_version,
                                   const UpdateCheckSettings& settings = {});

// True unless `latest_version` was dismissed less than DISMISS_COOLDOWN_DAYS ago and is no newer
// than the dismissed version. Throws when the state file is not valid UTF-8 or not a JSON
// object, or holds a non-object entry for the application.
bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version,
                               const UpdateCheckSettings& settings = {});

// Stores the dismissal of `version` at the current local time, keeping other applications'
// entries; creates the folder when needed. Throws when the state cannot be read or written.
void record_update_dismissed(const std::string& app_name, const std::string& version,
                             const UpdateCheckSettings& settings = {});

// The check that runs on the background thread: the latest version text when the dialog is due,
// otherwise absent after logging why ("Running latest version (...)", "Update available (...)
// but dialog dismissed recently", or at DEBUG "Update check failed: ..."). Never throws.
std::optional<std::string> run_update_check(const std::string& app_name, const std::string& current_version,
                                            const UpdateCheckSettings& settings = {});

namespace detail {

using VersionNumber = std::vector<std::int64_t>;

// The integers of a dotted version text; (0, 0, 0) when any part is not an integer.
VersionNumber parse_version(std::string_view version_str);

std::filesystem::path get_state_path(const UpdateCheckSettings& settings = {});
// Empty object when the file is missing, unreadable or not JSON; throws InvalidValueError when
// it is not valid UTF-8. The value may be any JSON value.
OrderedJson load_state(const UpdateCheckSettings& settings = {});
void save_state(const OrderedJson& state, const UpdateCheckSettings& settings = {});

}  // namespace detail

}  // namespace lexora
