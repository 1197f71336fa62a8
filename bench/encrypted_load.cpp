// What opening an encrypted backup costs. One pass-phrase derivation of a real backup (ten
// million rounds of HMAC-SHA256, then ten thousand of HMAC-SHA1) takes seconds, and one load in
// the window reads the contact names, the two photo databases and the conversations, all through
// the one opening of the backup model. This times one real-cost derivation and a whole load
// (backup model, names, photos, conversation listing) of a fixture encrypted with real iteration
// counts; the load must cost at most 1.2 derivations, and nothing may stay remembered after it.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "lexora/backup/address_book.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/crypto/backup_keybag.h"
#include "lexora/crypto/encrypted_backup.h"
#include "lexora/crypto/key_cache.h"
#include "support/backup_builder.h"
#include "support/encrypted_backup_writer.h"
#include "support/fixtures.h"

namespace {

using namespace casebind::test;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t REAL_DPIC = 10'000'000;
constexpr std::uint32_t REAL_ITER = 10'000;
constexpr int kChats = 200;
constexpr int kMessages = 20'000;
constexpr int kPeople = 300;
constexpr const char* kPassPhrase = "correct horse battery staple";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

BackupSpec fixture() {
    BackupSpec plan;
    plan.messages = synthetic_messages_db({.chats = kChats, .messages = kMessages});
    AddressBookSpec book;
    for (int i = 1; i <= kPeople; ++i) {
        book.people.push_back({.rowid = i, .first = "Person", .last = std::to_string(i), .phones = {synthetic_phone(i)}});
        book.thumbnails.push_back({.record_id = i, .data = std::string(4000, static_cast<char>(i))});
    }
    plan.address_book = std::move(book);
    plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase, .iterations = REAL_ITER, .dp_iterations = REAL_DPIC};
    return plan;
}

}  // namespace

int main() {
    TempDir dir;
    auto t0 = Clock::now();
    std::filesystem::path folder = build_backup(fixture(), dir / "backup");
    std::printf("built an encrypted backup (DPIC %u, ITER %u): %d messages, %d chats, %d contacts with photos in %.2f s\n",
                REAL_DPIC, REAL_ITER, kMessages, kChats, kPeople, seconds_since(t0));

    // One derivation on its own, from the backup's own key bag.
    lexora::plist::Value manifest = lexora::plist::read_file(folder / "Manifest.plist");
    lexora::KeyBag bag = lexora::parse_keybag(*manifest.find("BackupKeyBag")->as_data());
    auto t1 = Clock::now();
    lexora::crypto::SecretBytes kek = lexora::derive_keybag_key(bag, lexora::crypto::view(kPassPhrase));
    double derivation = seconds_since(t1);
    std::printf("one key derivation: %.3f s\n", derivation);

    // A whole load as the window's loader does it, with nothing remembered beforehand; the
    // remembered key lives as long as the load.
    std::optional<lexora::KeyCacheScope> one_load;
    one_load.emplace();
    std::uint64_t derivations_before = lexora::key_derivation_count();
    const std::uint64_t openings_before = lexora::encrypted_backup_opening_count();
    auto t2 = Clock::now();
    lexora::BackupExtractor extractor(folder, lexora::Passphrase(kPassPhrase));
    extractor.load();
    double after_model = seconds_since(t2);
    auto names = lexora::extract_contacts_from_backup(*extractor.backup());
    double after_names = seconds_since(t2);
    auto photos = lexora::extract_contact_photos_from_backup(*extractor.backup());
    double after_photos = seconds_since(t2);
    auto conversations = extractor.get_conversations();
    double load = seconds_since(t2);
    extractor.close();
    one_load.reset();
    std::uint64_t derivations = lexora::key_derivation_count() - derivations_before;
    const std::uint64_t openings = lexora::encrypted_backup_opening_count() - openings_before;
    const std::size_t remembered_after = lexora::remembered_key_count();

    std::printf("whole encrypted load: %.3f s (model %.3f s, names %.3f s, photos %.3f s, conversations %.3f s)\n",
                load, after_model, after_names - after_model, after_photos - after_names, load - after_photos);
    std::printf("  %zu names, %zu photos, %zu conversations; %llu opening(s), %llu key derivation(s)\n", names.size(),
                photos.size(), conversations.size(), static_cast<unsigned long long>(openings),
                static_cast<unsigned long long>(derivations));
    std::printf("  keys remembered once the load ended: %zu\n", remembered_after);
    double ratio = load / derivation;
    std::printf("load / derivation: %.2f (limit 1.20)\n", ratio);
    bool complete = names.size() == kPeople && photos.size() == kPeople && conversations.size() == kChats;
    if (!complete) std::printf("the load did not read everything\n");
    return ratio <= 1.2 && complete && remembered_after == 0 ? 0 : 1;
}
