/*
 * Checks how load_with_password_tries spends key derivations while it opens a backup. The tests
 * hook its two callbacks, checking and ask_again, and compare lexora::key_derivation_count() with
 * a value taken just before the load, since the counter is a running total. For an encrypted
 * backup the expected path is check, one derivation, then a question if the phrase was refused, up
 * to three checks; a plain backup must trigger none of these.
 */
#include "lexora/backup/password_tries.h"

#include <deque>

#include <gtest/gtest.h>

#include "lexora/backup/iphone_backup.h"
#include "lexora/crypto/key_cache.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace {

using namespace casebind::test;
using lexora::Passphrase;

// Filled by the callbacks of a single case, counted from that case's start. With "wrong 1", "wrong
// 2", "right" the checks record 0, 1, 2 and the prompts 1, 2.
struct Attempts {
    std::vector<std::uint64_t> derivations_when_checking;  // derivations already run at each check
    std::vector<std::uint64_t> derivations_when_asked;     // likewise at each retry prompt
};

// Each pass phrase is checked by exactly one derivation, before anything else is read, and a
// refusal is followed by the retry question only after that one derivation.
TEST(PasswordTries, EachPassPhraseCostsOneDerivationBeforeTheNextIsAskedFor) {
    TempDir tmp;
    BackupSpec plan;
    plan.encryption = EncryptionSpec{.pass_phrase = "right"};
    const auto folder = build_backup(plan, tmp / "backup");

    struct Case {
        const char* name;
        std::string first;
        std::vector<std::optional<std::string>> answers;  // to the retry prompts, in turn
        bool can_ask_again;
        bool loads;
        std::size_t checks;
    };
    const Case cases[] = {
        {"right at once", "right", {}, true, true, 1},
        {"right on the second try", "wrong", {"right"}, true, true, 2},
        {"right on the third try", "wrong 1", {"wrong 2", "right"}, true, true, 3},
        {"three wrong: the refusal stands", "wrong 1", {"wrong 2", "wrong 3", "right"}, true, false, 3},
        {"the retry cancelled", "wrong", {std::nullopt}, true, false, 1},
        {"the retry left empty", "wrong", {""}, true, false, 1},
        {"cannot ask again (a file or a pipe)", "wrong", {"right"}, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scope for each case: the cases share one folder and repeat its phrases, and the
        // exact counts below hold only if no check is answered by a key kept from an earlier case.
        lexora::KeyCacheScope scope;
        std::deque<std::optional<std::string>> answers(c.answers.begin(), c.answers.end());
        Attempts seen;
        const std::uint64_t start = lexora::key_derivation_count();
        lexora::PasswordTries tries;
        tries.checking = [&] { seen.derivations_when_checking.push_back(lexora::key_derivation_count() - start); };
        // Leaving ask_again unset is how a caller says it cannot prompt. That case still lists
        // "right" as an answer, so a load that succeeded would show that a question had been
        // asked.
        if (c.can_ask_again)
            tries.ask_again = [&]() -> std::optional<Passphrase> {
                seen.derivations_when_asked.push_back(lexora::key_derivation_count() - start);
                std::optional<std::string> answer = answers.front();
                answers.pop_front();
                if (!answer) return std::nullopt;
                // An empty answer comes back as an empty Passphrase, not as nullopt, yet its case
                // expects no second check: the loader itself has to take it as giving up.
                return Passphrase(std::string(*answer));
            };

        std::unique_ptr<lexora::iPhoneBackup> backup;
        if (c.loads) {
            backup = lexora::load_with_password_tries<lexora::iPhoneBackup>(folder, Passphrase(std::string(c.first)), tries);
            EXPECT_NE(backup->encrypted_backup(), nullptr);
        } else {
            EXPECT_THROW(lexora::load_with_password_tries<lexora::iPhoneBackup>(folder, Passphrase(std::string(c.first)), tries),
                         lexora::WrongPasswordError);
        }
        ASSERT_EQ(seen.derivations_when_checking.size(), c.checks);
        for (std::size_t i = 0; i < seen.derivations_when_checking.size(); ++i)
            EXPECT_EQ(seen.derivations_when_checking[i], i) << "check " << i;
        // Prompts are counted by the answers used up. In the "three wrong" case two of three are
        // taken, "right" stays in the queue, and the third refusal ends the load without another
        // question.
        const std::size_t asked = c.can_ask_again ? c.answers.size() - answers.size() : 0;
        ASSERT_EQ(seen.derivations_when_asked.size(), asked);
        for (std::size_t i = 0; i < asked; ++i) EXPECT_EQ(seen.derivations_when_asked[i], i + 1) << "question " << i;
        EXPECT_EQ(lexora::key_derivation_count() - start, c.checks);
    }
}

// A plain backup has nothing to check: no status, no derivation, no question.
TEST(PasswordTries, PlainBackupIsNotChecked) {
    TempDir tmp;
    const auto folder = build_backup(BackupSpec{}, tmp / "backup");
    int told = 0;
    lexora::PasswordTries tries;
    tries.checking = [&] { ++told; };
    tries.ask_again = [&]() -> std::optional<Passphrase> {
        ADD_FAILURE() << "asked for a pass phrase";
        return std::nullopt;
    };
    // Read after the backup is built, so that work done by the builder cannot count against the
    // load.
    const std::uint64_t start = lexora::key_derivation_count();
    auto backup = lexora::load_with_password_tries<lexora::iPhoneBackup>(folder, Passphrase(), tries);
    EXPECT_FALSE(backup->is_encrypted());
    EXPECT_EQ(told, 0);
    EXPECT_EQ(lexora::key_derivation_count(), start);
}

}  // namespace
