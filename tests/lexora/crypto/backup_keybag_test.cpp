/*
 * Follows a backup's key bag from raw bytes to usable class keys. parse_keybag reads the records,
 * derive_keybag_key turns the pass phrase into a key, and ClassKeys::unlock unwraps the class keys
 * with it, which is where a wrong pass phrase shows. unlock_backup_keys does all of this in one
 * call and remembers results while a KeyCacheScope is open. The tests use published vectors,
 * shared fixtures and bags written on the spot, and read the derivation counter to prove when the
 * costly step ran.
 */
#include "lexora/crypto/backup_keybag.h"

#include <optional>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "lexora/crypto/key_cache.h"
#include "support/encrypted_backup_writer.h"
#include "support/fixtures.h"

namespace {

using lexora::Bytes;
using lexora::ClassKeys;
using lexora::KeyBag;
using casebind::test::from_hex;
using casebind::test::keybag_record;
using casebind::test::keybag_u32;

Bytes file_bytes(const std::filesystem::path& path) {
    std::string s = casebind::test::read_file(path);
    return Bytes(s.begin(), s.end());
}

// Published key-bag vectors ("version*WPKY*ITER*SALT*DPIC*DPSL"); each unlocks with its own pass phrase.
KeyBag vector_bag(std::string_view vector) {
    std::vector<std::string> f;
    std::string field;
    for (char c : vector) {
        if (c == '*') {
            f.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // The last field has no '*' after it, so the loop leaves it unsaved.
    f.push_back(field);
    KeyBag bag;
    bag.type = 1;
    bag.salt = from_hex(f[3]);
    bag.iterations = static_cast<std::uint32_t>(std::stoul(f[2]));
    // Version 9 vectors end after the salt. Their dp_iterations and dp_salt stay unset, which
    // marks a bag with the old one-stage derivation.
    if (f[0] == "10") {
        bag.dp_iterations = static_cast<std::uint32_t>(std::stoul(f[4]));
        bag.dp_salt = from_hex(f[5]);
    }
    // With a single record, a successful unlock gives exactly one class key.
    bag.classes.push_back({1, KeyBag::WRAP_PASSCODE, 0, from_hex(f[1])});
    return bag;
}

// The refused pass phrase differs in the case of its last letter alone. The error comes from the
// integrity check of the key wrap, since a derived key by itself does not show whether it is
// right.
void expect_unlocks_only_with_its_pass_phrase(const KeyBag& bag) {
    ClassKeys keys = ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view("hashcat")));
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_THROW(ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view("hashcaT"))),
                 lexora::WrongPasswordError);
}

TEST(KeyBagVectors, CheapTwoStageAndOldOneStageVectorsUnlockOnlyWithTheirPassword) {
    expect_unlocks_only_with_its_pass_phrase(vector_bag(
        "10*17a3b858e79bc273be43a9f113b71efe7ec8e7e401396b350180b4592ef45db67ffef7b2d64329a5*10000*"
        "2721336781705041205314422175267631184867*1000*99fafc983e732998adb9fadc162a2e382143f115"));
    expect_unlocks_only_with_its_pass_phrase(vector_bag(
        "9*ebd7f9b33293b2511f0a4139d5b213feff51476968863cef60ec38d720497b6ff39a0bb63fa9f84e*10000*"
        "2202015774208421818002001652122401871832"));
}

// The right order is HMAC-SHA256 with the dp values first and HMAC-SHA1 with salt and iterations
// second. Running the same inputs the other way round gives a key of the right size that unwraps
// nothing.
TEST(KeyBagVectors, SwappedStageOrderDoesNotUnlock) {
    KeyBag bag = vector_bag(
        "10*17a3b858e79bc273be43a9f113b71efe7ec8e7e401396b350180b4592ef45db67ffef7b2d64329a5*10000*"
        "2721336781705041205314422175267631184867*1000*99fafc983e732998adb9fadc162a2e382143f115");
    auto stage1 = lexora::crypto::pbkdf2_hmac_sha1(lexora::crypto::view("hashcat"), bag.salt, bag.iterations, 32);
    auto swapped = lexora::crypto::pbkdf2_hmac_sha256(stage1.view(), *bag.dp_salt, *bag.dp_iterations, 32);
    EXPECT_THROW(ClassKeys::unlock(bag, swapped), lexora::WrongPasswordError);
}

// Ten million rounds of HMAC-SHA256: seconds, so once only.
TEST(KeyBagVectors, RealCostVectorUnlocksWithItsPassword) {
    KeyBag bag = vector_bag(
        "10*8b715f516ff8e64442c478c2d9abb046fc6979ab079007d3dbcef3ddd84217f4c3db01362d88fa68*10000*"
        "2353363784073608264337337723324886300850*10000000*425b4bb4e200b5fd4c66979c9caca31716052063");
    ClassKeys keys = ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view("hashcat")));
    EXPECT_TRUE(keys.has(1));
}

TEST(KeyBagParsing, ReadsTheRealLayoutsOfBothFormats) {
    // The macro also declares the variable named first, which holds the fixture's path.
    SKIP_WITHOUT_SHARED_FIXTURE(modern, "ios/encrypted-vectors/MANIFEST_KEYBAG_ZEROS.bin");
    SKIP_WITHOUT_SHARED_FIXTURE(old, "ios/encrypted-vectors/MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin");
    KeyBag bag = lexora::parse_keybag(file_bytes(modern));
    EXPECT_EQ(bag.type, 1u);
    EXPECT_EQ(bag.iterations, 10000u);
    EXPECT_EQ(bag.dp_iterations, 10000000u);
    ASSERT_TRUE(bag.dp_salt);
    EXPECT_EQ(bag.dp_salt->size(), 20u);
    ASSERT_EQ(bag.classes.size(), 11u);
    EXPECT_EQ(bag.classes.front().protection_class, 11u);  // stored in descending order
    EXPECT_EQ(bag.classes.front().wrap, 3u);
    EXPECT_EQ(bag.classes.back().protection_class, 1u);
    // A 32-byte key plus the eight bytes that key wrap adds.
    EXPECT_EQ(bag.classes.back().wrapped_key.size(), 40u);

    KeyBag before = lexora::parse_keybag(file_bytes(old));
    // Both fields must be unset and not zero, as their absence is what tells the old format from
    // the new one.
    EXPECT_FALSE(before.dp_iterations);
    EXPECT_FALSE(before.dp_salt);
    EXPECT_EQ(before.classes.size(), 11u);
}

TEST(KeyBagParsing, OldFormatVectorUnlocksItsPassCodeOnlyClassKeysWithItsPassword) {
    SKIP_WITHOUT_SHARED_FIXTURE(old, "ios/encrypted-vectors/MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin");
    KeyBag bag = lexora::parse_keybag(file_bytes(old));
    ClassKeys keys = ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view("0000")));
    // Only records wrapped with the pass-phrase key alone give class keys; the others also need
    // the device's key.
    std::size_t passcode_only = 0;
    for (const auto& record : bag.classes) {
        if (record.wrap == KeyBag::WRAP_PASSCODE) {
            // Counted from the parsed records, so the expected number follows the fixture.
            ++passcode_only;
        } else {
            EXPECT_FALSE(keys.has(record.protection_class)) << record.protection_class;
        }
    }
    EXPECT_EQ(keys.size(), passcode_only);
    // Makes sure the fixture has records of the other kind too; otherwise the check in the else
    // branch would never have run.
    EXPECT_LT(passcode_only, bag.classes.size());
    EXPECT_TRUE(keys.get(4) == lexora::crypto::SecretBytes(Bytes(32, 0)));
    EXPECT_THROW(ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view("0001"))),
                 lexora::WrongPasswordError);
}

// Each case must end in InvalidValueError, so that a damaged bag is not mistaken for a wrong pass
// phrase.
TEST(KeyBagParsing, RejectsDamagedBlobs) {
    Bytes good = casebind::test::write_keybag({}).blob;
    // Valid records up to the point where ITER belongs; the three ITER cases start from this and
    // differ only in what follows.
    Bytes header;
    for (const Bytes& r : {keybag_u32("VERS", 5), keybag_record("UUID", Bytes(16, 1)), keybag_record("SALT", Bytes(20, 2))})
        header.insert(header.end(), r.begin(), r.end());
    Bytes no_iter = header;
    Bytes zero_iter = header;
    Bytes z = keybag_u32("ITER", 0);
    zero_iter.insert(zero_iter.end(), z.begin(), z.end());
    Bytes short_int = header;
    // keybag_record takes the bytes as they are, which allows an integer of two bytes where four
    // are expected.
    Bytes s = keybag_record("ITER", Bytes{0, 1});
    short_int.insert(short_int.end(), s.begin(), s.end());
    const std::pair<const char*, Bytes> cases[] = {
        {"cut inside a record", Bytes(good.begin(), good.end() - 5)},
        {"trailing bytes", [&] { Bytes b = good; b.insert(b.end(), {'W', 'P'}); return b; }()},
        {"length past the end", [&] { Bytes b = good; b[7] = 0xFF; return b; }()},
        {"no ITER", no_iter},
        {"ITER of zero", zero_iter},
        {"ITER of two bytes", short_int},
        {"empty", Bytes{}},
    };
    for (const auto& [name, blob] : cases) EXPECT_THROW(lexora::parse_keybag(blob), lexora::InvalidValueError) << name;
}

// A key bag's iteration counts come from the backup: up to four billion rounds would hold the
// process (and every other opener) for many minutes, so a bag asking for far more than iOS ever
// writes is refused before anything is derived.
TEST(KeyBagParsing, RefusesIterationCountsAndSizesFarBeyondWhatIosWrites) {
    // Builds a bag that is well formed except for what the arguments push too far, so a refusal
    // can only come from the limits. The PADS record serves to make the blob larger.
    auto with_header = [](std::uint32_t iter, std::uint32_t dpic, std::size_t padding) {
        Bytes blob;
        for (const Bytes& r : {keybag_u32("VERS", 5), keybag_u32("TYPE", 1), keybag_record("UUID", Bytes(16, 1)),
                               keybag_record("SALT", Bytes(20, 2)), keybag_u32("ITER", iter), keybag_u32("DPWT", 1),
                               keybag_u32("DPIC", dpic), keybag_record("DPSL", Bytes(20, 3)),
                               keybag_record("PADS", Bytes(padding, 0))})
            blob.insert(blob.end(), r.begin(), r.end());
        return blob;
    };
    // Both counts sit exactly on their limits and are still accepted; the cases below go one past
    // each.
    EXPECT_NO_THROW(lexora::parse_keybag(with_header(1'000'000, 100'000'000, 0)));
    const std::pair<const char*, Bytes> cases[] = {
        {"DPIC 2,000,000,000", with_header(10'000, 2'000'000'000, 0)},
        {"DPIC 100,000,001", with_header(10'000, 100'000'001, 0)},
        {"ITER 1,000,001", with_header(1'000'001, 10'000'000, 0)},
        {"over 64 KiB", with_header(10'000, 10'000'000, 64 * 1024)},
    };
    for (const auto& [name, blob] : cases) {
        const std::uint64_t before = lexora::key_derivation_count();
        // Written out in place of EXPECT_THROW because the message is checked as well; reaching
        // ADD_FAILURE means nothing was thrown.
        try {
            lexora::unlock_backup_keys(blob, "anything");
            ADD_FAILURE() << name;
        } catch (const lexora::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported key bag") << name;
        }
        // An unchanged counter proves that the refusal came before any key derivation.
        EXPECT_EQ(lexora::key_derivation_count(), before) << name;
    }
}

TEST(KeyBagParsing, UnlocksClassesByNumberInEitherOrderAndSkipsDeviceOnlyRecords) {
    casebind::test::EncryptionSpec plan;
    // With the classes stored from high to low, a reader that went by position and not by number
    // would pair keys with the wrong classes.
    plan.descending_classes = true;
    auto written = casebind::test::write_keybag(plan);
    // A device-only record (WRAP 1) with garbage must not count as a wrong pass phrase.
    Bytes blob = written.blob;
    // A UUID opens a new class record, so these five records add class 12 to the end of a valid
    // bag.
    for (const Bytes& r : {keybag_record("UUID", Bytes(16, 9)), keybag_u32("CLAS", 12), keybag_u32("WRAP", 1),
                           keybag_u32("KTYP", 0), keybag_record("WPKY", Bytes(40, 7))})
        blob.insert(blob.end(), r.begin(), r.end());
    KeyBag bag = lexora::parse_keybag(blob);
    ClassKeys keys = ClassKeys::unlock(bag, lexora::derive_keybag_key(bag, lexora::crypto::view(plan.pass_phrase)));
    // Classes 1 to 4 are wrapped with the pass-phrase key alone; 5 to 11 (WRAP 3) also need the
    // device's key, so what they unwrap to is no class key.
    EXPECT_EQ(keys.size(), 4u);
    for (std::uint32_t cls = 1; cls <= 4; ++cls) EXPECT_TRUE(keys.get(cls) == written.class_keys.at(cls)) << cls;
    // 5 and 11 are in the bag with WRAP 3, and 12 is the device-only record added above. All three
    // must be reported as missing, with the class number in the message, and not give a useless
    // key.
    for (std::uint32_t cls : {5u, 11u, 12u}) {
        EXPECT_FALSE(keys.has(cls));
        try {
            keys.get(cls);
            ADD_FAILURE() << cls;
        } catch (const lexora::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Missing class key " + std::to_string(cls));
        }
    }

    lexora::crypto::SecretBytes file_key = lexora::crypto::random_bytes(32);
    // The wrapped file key starts with the number of its class, and unwrap_prefixed picks the
    // class key by that number.
    Bytes wrapped = casebind::test::wrap_with_class(written, 3, file_key);
    EXPECT_TRUE(keys.unwrap_prefixed(wrapped) == file_key);
    wrapped[0] = 2;  // names a class whose key does not unwrap it
    EXPECT_THROW(keys.unwrap_prefixed(wrapped), lexora::InvalidValueError);
    EXPECT_THROW(keys.unwrap_prefixed(Bytes(wrapped.begin(), wrapped.end() - 1)), lexora::InvalidValueError);
}

// The counter is followed step by step: 1 after two tries with one wrong pass phrase, 2 after two
// with the right one, 3 after the other bag, 5 after two new wrong pairs, and 7 once the cache is
// cleared and two pairs are tried again.
TEST(KeyCache, DerivesOncePerKeyBagAndPassPhraseWhetherItUnlocksOrNot) {
    auto a = casebind::test::write_keybag({});
    auto b = casebind::test::write_keybag({});
    // Must be open before the first unlock, as nothing is remembered without a scope.
    lexora::KeyCacheScope one_load;
    // The counter runs on for the whole process, so the checks use the difference from here.
    std::uint64_t start = lexora::key_derivation_count();

    // A refused pass phrase is refused again without a second derivation.
    EXPECT_THROW(lexora::unlock_backup_keys(a.blob, "wrong"), lexora::WrongPasswordError);
    EXPECT_THROW(lexora::unlock_backup_keys(a.blob, "wrong"), lexora::WrongPasswordError);
    EXPECT_EQ(lexora::key_derivation_count() - start, 1u);

    ClassKeys first = lexora::unlock_backup_keys(a.blob, "fixture-pass");
    ClassKeys again = lexora::unlock_backup_keys(a.blob, "fixture-pass");
    EXPECT_EQ(lexora::key_derivation_count() - start, 2u);
    EXPECT_TRUE(again.get(4) == a.class_keys.at(4));

    lexora::unlock_backup_keys(b.blob, "fixture-pass");  // same pass phrase, another backup
    EXPECT_EQ(lexora::key_derivation_count() - start, 3u);
    // A pass phrase not tried before costs a derivation even though this bag has already been
    // unlocked.
    EXPECT_THROW(lexora::unlock_backup_keys(a.blob, "fixture-pasS"), lexora::WrongPasswordError);
    EXPECT_THROW(lexora::unlock_backup_keys(b.blob, "wrong"), lexora::WrongPasswordError);  // refused for a only
    EXPECT_EQ(lexora::key_derivation_count() - start, 5u);

    // Clearing drops refused pass phrases as well as keys, so both calls below derive again while
    // the scope stays open.
    lexora::clear_key_cache();
    lexora::unlock_backup_keys(a.blob, "fixture-pass");
    EXPECT_THROW(lexora::unlock_backup_keys(a.blob, "wrong"), lexora::WrongPasswordError);
    EXPECT_EQ(lexora::key_derivation_count() - start, 7u);
}

// Without a scope, two equal unlocks cost two derivations. With scopes open the third unlock
// derives once and the fourth not at all, and after the last scope closes the fifth has to derive
// again, which brings the count to 4.
TEST(KeyCache, RemembersNothingOutsideAScopeAndForgetsWhenTheLastScopeCloses) {
    auto bag = casebind::test::write_keybag({});
    std::uint64_t start = lexora::key_derivation_count();
    lexora::unlock_backup_keys(bag.blob, "fixture-pass");
    lexora::unlock_backup_keys(bag.blob, "fixture-pass");
    EXPECT_EQ(lexora::key_derivation_count() - start, 2u);
    EXPECT_EQ(lexora::remembered_key_count(), 0u);

    // An optional lets the test close this scope at a chosen point with reset(), after the inner
    // scope has come and gone.
    std::optional<lexora::KeyCacheScope> load;
    load.emplace();
    {
        lexora::KeyCacheScope build;  // overlapping operations share what is remembered
        lexora::unlock_backup_keys(bag.blob, "fixture-pass");
    }
    EXPECT_EQ(lexora::remembered_key_count(), 1u);  // the load still runs
    // Answered from what the inner scope's unlock left behind, so the count stays at 3.
    lexora::unlock_backup_keys(bag.blob, "fixture-pass");
    EXPECT_EQ(lexora::key_derivation_count() - start, 3u);
    // The last open scope closes here, and the remembered key must go with it.
    load.reset();
    EXPECT_EQ(lexora::remembered_key_count(), 0u);
    lexora::unlock_backup_keys(bag.blob, "fixture-pass");
    EXPECT_EQ(lexora::key_derivation_count() - start, 4u);
}

TEST(KeyCache, KeysLiveInTheSecureHeap) {
    lexora::crypto::SecretBytes key = lexora::crypto::random_bytes(32);
    // Asks about the buffer that holds the key bytes, not about the SecretBytes object, which is
    // an ordinary local variable.
    EXPECT_TRUE(lexora::crypto::detail::is_in_secure_heap(key.data()));
}

}  // namespace
