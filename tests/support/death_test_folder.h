#pragma once
// A scratch folder that a death test shares with the process that dies. On POSIX systems the
// dying statement runs in a forked copy of the test; on Windows in a new run of the test program,
// which runs the test's body again from its start: there the folder reaches it by name through
// the environment, so both runs use the same one.

#include <filesystem>
#include <memory>

#include "lexora/system/os.h"
#include "support/environment.h"
#include "support/fixtures.h"

namespace casebind::test {

class DeathTestFolder {
public:
    DeathTestFolder() {
        if (const auto given = environment_value(VARIABLE)) {
            path_ = lexora::os::utf8_to_path(*given);
            return;
        }
        owned_ = std::make_unique<TempDir>();
        path_ = owned_->path();
        set_environment_value(VARIABLE, lexora::os::path_to_utf8(path_));
    }
    ~DeathTestFolder() {
        if (owned_) set_environment_value(VARIABLE, std::nullopt);
    }
    DeathTestFolder(const DeathTestFolder&) = delete;
    DeathTestFolder& operator=(const DeathTestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    static constexpr const char* VARIABLE = "CASEBIND_DEATH_TEST_FOLDER";
    std::unique_ptr<TempDir> owned_;
    std::filesystem::path path_;
};

}  // namespace casebind::test
