/*
 * Holds the cryptographic building blocks of encrypted backups against published answers and
 * against damaged input. Key wrap, AES-CBC and both PBKDF2 variants are compared with standard
 * vectors, so an error made the same way in both directions would still show. The remaining tests
 * cover what vectors do not: refusal of wrong keys and bad padding, round trips at block
 * boundaries, and the state of a secret after it is moved from.
 */
#include "lexora/crypto/backup_crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/encrypted_backup_writer.h"

namespace {

using namespace lexora::crypto;
using casebind::test::from_hex;

SecretBytes secret(std::string_view hex) { return SecretBytes(from_hex(hex)); }

// RFC 3394, 4.6: 256 bits of key data wrapped with a 256-bit key.
TEST(AesKeyWrap, MatchesTheRfcVectorBothWays) {
    SecretBytes kek = secret("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397");
    SecretBytes key = secret("001CCEB1A9D9508B145DAB8E6A8B78028970D741ECDF870688E0188A4CF317CC");
    // The wrapped form is 40 bytes for a key of 32: key wrap adds eight bytes, against which
    // unwrapping checks its result.
    lexora::Bytes wrapped = from_hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    EXPECT_EQ(aes_key_wrap(kek, key), wrapped);
    auto unwrapped = aes_key_unwrap(kek, wrapped);
    ASSERT_TRUE(unwrapped);
    EXPECT_TRUE(*unwrapped == key);
}

// Published known answers, so that the primitives every encrypted fixture is made with are held
// against the world's and not only against each other (the key wrap's is above). The backups' AES runs with an all-zero IV;
// a published CBC vector's IV is folded into its first block (encrypting) or out of it
// (decrypting), which leaves every ciphertext block the standard's.
TEST(PublishedVectors, EveryPrimitiveGivesTheKnownAnswer) {
    const std::string nist_key = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
    const std::string nist_iv = "000102030405060708090A0B0C0D0E0F";
    const std::string nist_plain =
        "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
        "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
    const std::string nist_cipher =
        "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
        "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B";
    // CBC combines the IV with the first block alone, so 16 bytes are changed and the other blocks
    // stay as they are. The argument is taken by value, which leaves the caller's bytes untouched.
    auto fold_iv = [&](lexora::Bytes blocks) {
        const lexora::Bytes iv = from_hex(nist_iv);
        for (std::size_t i = 0; i < iv.size(); ++i) blocks[i] ^= iv[i];
        return blocks;
    };
    // The derivation function is a parameter, so that the SHA-1 and SHA-256 cases share one path
    // from text to hex.
    auto pbkdf2 = [](auto derive, std::string_view password, std::string_view salt, std::uint32_t rounds,
                     std::size_t length) {
        return to_hex(derive(view(password), view(salt), rounds, length).view());
    };
    struct Case {
        const char* source;
        // Runs when the loop reaches the case, so a failure is reported beside its own source.
        std::function<std::string()> computed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"NIST SP 800-38A F.2.5 CBC-AES256.Encrypt",
         [&] {
             // The plain text is 64 bytes, a whole multiple of 16, so padding adds a fifth block
             // and the result is 80 bytes long.
             lexora::Bytes cipher = aes256_cbc_encrypt_padded(secret(nist_key), fold_iv(from_hex(nist_plain)));
             cipher.resize(64);  // the block of padding after the vector's four
             return to_hex(cipher);
         },
         nist_cipher},
        {"NIST SP 800-38A F.2.6 CBC-AES256.Decrypt",
         [&] { return to_hex(fold_iv(aes256_cbc_decrypt(secret(nist_key), from_hex(nist_cipher)))); }, nist_plain},
        {"RFC 6070 PBKDF2-HMAC-SHA1, 1 round", [&] { return pbkdf2(pbkdf2_hmac_sha1, "password", "salt", 1, 20); },
         "0C60C80F961F0E71F3A9B524AF6012062FE037A6"},
        {"RFC 6070 PBKDF2-HMAC-SHA1, 2 rounds", [&] { return pbkdf2(pbkdf2_hmac_sha1, "password", "salt", 2, 20); },
         "EA6C014DC72D6F8CCD1ED92ACE1D41F0D8DE8957"},
        {"RFC 6070 PBKDF2-HMAC-SHA1, 4096 rounds",
         [&] { return pbkdf2(pbkdf2_hmac_sha1, "password", "salt", 4096, 20); },
         "4B007901B765489ABEAD49D926F721D065A429C1"},
        {"RFC 6070 PBKDF2-HMAC-SHA1, long password and salt, 25 bytes",
         [&] {
             return pbkdf2(pbkdf2_hmac_sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
                           25);
         },
         "3D2EEC4FE41C849B80C8D83662C0E44A8B291A964CF2F07038"},
        {"RFC 7914 section 11 PBKDF2-HMAC-SHA256, 1 round",
         [&] { return pbkdf2(pbkdf2_hmac_sha256, "passwd", "salt", 1, 64); },
         "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC"
         "49CA9CCCF179B645991664B39D77EF317C71B845B1E30BD509112041D3A19783"},
        {"RFC 7914 section 11 PBKDF2-HMAC-SHA256, 80000 rounds",
         [&] { return pbkdf2(pbkdf2_hmac_sha256, "Password", "NaCl", 80000, 64); },
         "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56"
         "A1D425A1225833549ADB841B51C9B3176A272BDEBBA1D078478F62B397F33C8D"},
    };
    for (const Case& c : cases) {
        std::string expected = c.expected;
        // The vectors are written in upper case and to_hex gives lower case. The cast to unsigned
        // char is needed because tolower is undefined for negative values other than EOF.
        for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(c.computed(), expected) << c.source;
    }
}

// An unwrap that fails gives an empty result and not a wrong key, which is how callers can tell a
// bad key from a good one.
TEST(AesKeyWrap, UnwrapFailsItsIntegrityCheckUnderAnotherKeyOrDamage) {
    SecretBytes kek = secret("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397");
    lexora::Bytes wrapped = from_hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    // Differs from the right key in its first byte alone.
    SecretBytes other = secret("010B225D086EA93A129599652A108A68CEF22AD9770589F361F40BAA467E89F4");
    EXPECT_FALSE(aes_key_unwrap(other, wrapped));
    lexora::Bytes flipped = wrapped;
    // One changed bit anywhere in the wrapped bytes must be noticed.
    flipped[20] ^= 1;
    EXPECT_FALSE(aes_key_unwrap(kek, flipped));
    // 39 bytes are no multiple of the eight-byte units that key wrap works in.
    EXPECT_FALSE(aes_key_unwrap(kek, lexora::Bytes(wrapped.begin(), wrapped.end() - 1)));
}

// The sizes sit around the block boundary: 0 and 3 bytes give 16, 16 bytes give 32, and 1000 bytes
// give 1008.
TEST(AesCbc, RoundTripsWithPkcs7PaddingOfAFullBlockForAWholeMultiple) {
    SecretBytes key = random_bytes(32);
    for (std::size_t size : {0u, 3u, 16u, 1000u}) {
        lexora::Bytes plain(size, 0x5A);
        lexora::Bytes cipher = aes256_cbc_encrypt_padded(key, plain);
        EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16) << size;
        lexora::Bytes decrypted = aes256_cbc_decrypt(key, cipher);
        // Decryption leaves the padding in place, so the true length has to be asked for and the
        // buffer cut to it before the comparison.
        auto length = pkcs7_unpadded_length(decrypted);
        ASSERT_TRUE(length) << size;
        decrypted.resize(*length);
        EXPECT_EQ(decrypted, plain) << size;
    }
}

// The last byte gives the number of padding bytes, from 1 to 16, and that many bytes at the end
// must all hold the same value.
TEST(Pkcs7, AcceptsOnlyValidPadding) {
    struct Case {
        lexora::Bytes block;
        std::optional<std::size_t> expected;
    };
    // Sixteen bytes of 0x10 are padding throughout, so the unpadded length is 0, which is valid
    // and differs from no result.
    lexora::Bytes full(16, 0x10);
    lexora::Bytes one(16, 0xAA);
    one[15] = 0x01;
    lexora::Bytes zero(16, 0xAA);
    zero[15] = 0x00;
    // 0x11 asks for 17 bytes of padding, more than a block holds.
    lexora::Bytes too_big(16, 0x11);
    lexora::Bytes uneven(16, 0x03);
    // The last byte asks for three bytes of padding, but the first of those, at index 13, is not
    // 3.
    uneven[13] = 0x04;
    // The 15 bytes of value 1 end like valid padding and are refused for their length, which is no
    // whole number of blocks.
    const Case cases[] = {{full, 0}, {one, 15}, {zero, std::nullopt}, {too_big, std::nullopt},
                          {uneven, std::nullopt}, {lexora::Bytes{}, std::nullopt}, {lexora::Bytes(15, 1), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(pkcs7_unpadded_length(c.block), c.expected);
}

// A backup names a file by the SHA-1 of its domain, a hyphen and its relative path.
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
