#include "support/reader_fixtures.h"

#include <cstdlib>
#include <ctime>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace casebind::test {

namespace fs = std::filesystem;

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (saved_) {
        setenv("TZ", saved_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

fs::path backup_around_messages_db(const fs::path& sms_db, const fs::path& folder) {
    build_backup(BackupSpec{}, folder);
    fs::path stored = folder / "3d" / lexora::MESSAGES_DB_HASH;
    fs::create_directories(stored.parent_path());
    fs::copy_file(sms_db, stored, fs::copy_options::overwrite_existing);
    fs::permissions(stored, fs::perms::owner_read | fs::perms::owner_write);
    return stored;
}

std::int64_t wal_frames_by_checkpoint(const fs::path& db, const fs::path& wal) {
    TempDir scratch;
    fs::copy_file(db, scratch / "copy.db");
    fs::copy_file(wal, scratch / "copy.db-wal");
    fs::permissions(scratch / "copy.db", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(scratch / "copy.db-wal", fs::perms::owner_read | fs::perms::owner_write);
    lexora::sqlite::Database copy = lexora::sqlite::Database::open_read_write(scratch / "copy.db");
    // busy, frames in the log, frames moved into the database
    lexora::sqlite::Statement checkpoint = copy.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    return checkpoint.step() && checkpoint.get_int(0) == 0 ? checkpoint.get_int(1).value_or(-1) : -1;
}

}  // namespace casebind::test
