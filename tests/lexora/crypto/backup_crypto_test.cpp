#include "lexora/crypto/backup_crypto.h"

#include <gtest/gtest.h>

#include "support/encrypted_backup_writer.h"

namespace {

using namespace lexora::crypto;
using casebind::test::from_hex;

SecretBytes secret(std::string_view hex) { return SecretBytes(from_hex(hex)); }

// RFC 3394, 4.6: 256 bits of key data wrapped with a 256-bit key.
TEST(AesKeyWrap, MatchesTheRfcVectorBothWays) {
    SecretBytes kek = secret("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    SecretBytes key = secret("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    lexora::Bytes wrapped = from_hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    EXPECT_EQ(aes_key_wrap(kek, key), wrapped);
    auto unwrapped = aes_key_unwrap(kek, wrapped);
    ASSERT_TRUE(unwrapped);
    EXPECT_TRUE(*unwrapped == key);
}

TEST(AesKeyWrap, UnwrapFailsItsIntegrityCheckUnderAnotherKeyOrDamage) {
    SecretBytes kek = secret("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    lexora::Bytes wrapped = from_hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    SecretBytes other = secret("010102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    EXPECT_FALSE(aes_key_unwrap(other, wrapped));
    lexora::Bytes flipped = wrapped;
    flipped[20] ^= 1;
    EXPECT_FALSE(aes_key_unwrap(kek, flipped));
    EXPECT_FALSE(aes_key_unwrap(kek, lexora::Bytes(wrapped.begin(), wrapped.end() - 1)));
}

TEST(AesCbc, RoundTripsWithPkcs7PaddingOfAFullBlockForAWholeMultiple) {
    SecretBytes key = random_bytes(32);
    for (std::size_t size : {0u, 3u, 16u, 1000u}) {
        lexora::Bytes plain(size, 0x5A);
        lexora::Bytes cipher = aes256_cbc_encrypt_padded(key, plain);
        EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16) << size;
        lexora::Bytes decrypted = aes256_cbc_decrypt(key, cipher);
        auto length = pkcs7_unpadded_length(decrypted);
        ASSERT_TRUE(length) << size;
        decrypted.resize(*length);
        EXPECT_EQ(decrypted, plain) << size;
    }
}

TEST(Pkcs7, AcceptsOnlyValidPadding) {
    struct Case {
        lexora::Bytes block;
        std::optional<std::size_t> expected;
    };
    lexora::Bytes full(16, 0x10);
    lexora::Bytes one(16, 0xAA);
    one[15] = 0x01;
    lexora::Bytes zero(16, 0xAA);
    zero[15] = 0x00;
    lexora::Bytes too_big(16, 0x11);
    lexora::Bytes uneven(16, 0x03);
    uneven[13] = 0x04;
    const Case cases[] = {{full, 0}, {one, 15}, {zero, std::nullopt}, {too_big, std::nullopt},
                          {uneven, std::nullopt}, {lexora::Bytes{}, std::nullopt}, {lexora::Bytes(15, 1), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(pkcs7_unpadded_length(c.block), c.expected);
}

TEST(Digests, GiveTheKnownFileIdOfTheMessagesDatabase) {
    EXPECT_EQ(sha1_hex("HomeDomain-Library/SMS/sms.db"), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

TEST(SecretBytes, MovedFromIsEmpty) {
    SecretBytes a = random_bytes(32);
    SecretBytes b = std::move(a);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wiped state is what we test
}

}  // namespace
