#include "lexora/crypto/passphrase.h"

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace {

using lexora::Passphrase;

template <typename T>
concept Printable = requires(std::ostream& out, const T& value) { out << value; };

// One owner at a time, and no way to text: nothing can copy it into a log or a message.
static_assert(!std::is_copy_constructible_v<Passphrase> && !std::is_copy_assignable_v<Passphrase>);
static_assert(std::is_nothrow_move_constructible_v<Passphrase> && std::is_nothrow_move_assignable_v<Passphrase>);
static_assert(!Printable<Passphrase>);
static_assert(!std::is_convertible_v<Passphrase, std::string> && !std::is_convertible_v<Passphrase, std::string_view>);

// Longer than any string's inline buffer, so that the text's bytes live on the heap.
const std::string kTyped = "correct horse battery staple, typed at the prompt";

TEST(Passphrase, TakesTheTypedTextAndLeavesItEmpty) {
    std::string typed = kTyped;
    Passphrase pass_phrase(std::move(typed));
    EXPECT_EQ(pass_phrase.view(), kTyped);
    EXPECT_FALSE(pass_phrase.empty());
    EXPECT_TRUE(typed.empty());
    // Kept where the keys are kept: out of swap and core dumps.
    EXPECT_TRUE(lexora::crypto::detail::is_in_secure_heap(pass_phrase.view().data()));
}

TEST(Passphrase, NoneAndAnEmptyOneUnlockNothing) {
    EXPECT_TRUE(Passphrase().empty());
    EXPECT_TRUE(Passphrase("").empty());
    EXPECT_EQ(Passphrase().view(), "");
}

TEST(Passphrase, HandingOnMovesTheOneCopyAndEmptiesTheGiver) {
    Passphrase first{std::string(kTyped)};
    const char* bytes = first.view().data();

    Passphrase second(std::move(first));
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(first.view(), "");
    EXPECT_EQ(second.view(), kTyped);
    EXPECT_EQ(second.view().data(), bytes);  // the same bytes, not a second copy

    Passphrase third("another one");
    third = std::move(second);
    EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(third.view(), kTyped);
    EXPECT_EQ(third.view().data(), bytes);

    third = Passphrase();
    EXPECT_TRUE(third.empty());
}

}  // namespace
