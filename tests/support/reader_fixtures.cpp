/*
 * Pins the process's time zone for a scope, lays out a backup folder around a given messages
 * database, and asks SQLite for the frame count of a write-ahead log. The two file helpers work on
 * copies, so the databases passed in are not written to. ScopedTimeZone changes TZ for the whole
 * process, so nested objects must end in reverse order.
 */
#include "support/reader_fixtures.h"

#include <ctime>
#include <utility>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/environment.h"

namespace casebind::test {

namespace fs = std::filesystem;

namespace {

// Windows' C library reads TZ only in the POSIX form "EST5EDT" (with the US rules for summer
// time); the zones the tests pin are given it in that form.
std::string c_library_zone(const std::string& zone) {
#if defined(_WIN32)
    static const std::pair<const char*, const char*> forms[] = {
        {"UTC", "UTC0"}, {"America/New_York", "EST5EDT"}, {"Pacific/Pago_Pago", "SST11"}};
    for (const auto& [name, form] : forms)
        if (zone == name) return form;
#endif
    return zone;
}

void reset_zone() {
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
}

}  // namespace

std::string ScopedTimeZone::value_for(const std::string& zone) { return c_library_zone(zone); }

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : saved_(environment_value("TZ")) {
    set_environment_value("TZ", c_library_zone(zone));
    // The C library keeps the zone it has already read, so a changed TZ needs this call to take
    // effect.
    reset_zone();
}

ScopedTimeZone::~ScopedTimeZone() {
    set_environment_value("TZ", saved_);
    reset_zone();
}

fs::path backup_around_messages_db(const fs::path& sms_db, const fs::path& folder) {
    build_backup(BackupSpec{}, folder);
    fs::path stored = folder / "3d" / lexora::MESSAGES_DB_HASH;
    fs::create_directories(stored.parent_path());
    fs::copy_file(sms_db, stored, fs::copy_options::overwrite_existing);
    // The copy can inherit read-only permissions from the source, and callers are promised a
    // writable one.
    fs::permissions(stored, fs::perms::owner_read | fs::perms::owner_write);
    return stored;
}

std::int64_t wal_frames_by_checkpoint(const fs::path& db, const fs::path& wal) {
    // Declared first, so it is destroyed last, after the statement and the database have let go of
    // the files in it.
    TempDir scratch;
    fs::copy_file(db, scratch / "copy.db");
    // SQLite finds a log by its name, the database's file name followed by "-wal", so both copies
    // must share the stem.
    fs::copy_file(wal, scratch / "copy.db-wal");
    fs::permissions(scratch / "copy.db", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(scratch / "copy.db-wal", fs::perms::owner_read | fs::perms::owner_write);
    lexora::sqlite::Database copy = lexora::sqlite::Database::open_read_write(scratch / "copy.db");
    // busy, frames in the log, frames moved into the database
    lexora::sqlite::Statement checkpoint = copy.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    return checkpoint.step() && checkpoint.get_int(0) == 0 ? checkpoint.get_int(1).value_or(-1) : -1;
}

}  // namespace casebind::test
