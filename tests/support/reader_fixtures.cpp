#include "support/reader_fixtures.h"

#include <cstdlib>
#include <ctime>

#include "lexora/formats/backup_file_ids.h"
#include "support/backup_builder.h"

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

}  // namespace casebind::test
