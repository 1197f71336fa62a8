#pragma once
// Small helpers for tests of the messages database reader: a pinned local time zone (dates are
// naive local times) and a plain backup folder around a given messages database.

#include <filesystem>
#include <optional>
#include <string>

namespace casebind::test {

// Sets TZ for the life of the object (an IANA name; on Windows the C library's form of the zones
// the tests use) and restores the previous value afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    // The value TZ holds while the object lives.
    static std::string value_for(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// Builds a plain backup in `folder` whose messages database is a writable copy of `sms_db`
// (stored under its fixed file ID); returns the copy's path.
std::filesystem::path backup_around_messages_db(const std::filesystem::path& sms_db,
                                                const std::filesystem::path& folder);

// The frames of a write-ahead log as SQLite itself counts them: both files are copied into a
// scratch folder and checkpointed there. -1 when SQLite cannot read them.
std::int64_t wal_frames_by_checkpoint(const std::filesystem::path& db, const std::filesystem::path& wal);

}  // namespace casebind::test
