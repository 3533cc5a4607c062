/*
 * Checks passcode and key handling: salts, master keys and passcode checks must match stored
 * answers, and passcodes and key texts must be accepted or refused by strict rules. The path under
 * test runs from a text through GroupId and Passcode to a derived value, whose text form is
 * compared with the fixture table. That table links several tests, which address its rows by
 * index, so reordering it changes what they compare. The last test makes sure that printing a
 * secret does not reveal it.
 */
#include "keys/derive.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "keys/base64.hpp"
#include "key_fixtures.hpp"

namespace skiv::keys {
namespace {

// Both helpers dereference the parse result without a check, so they are for texts known to be
// valid. A text that may be refused must go through parse or create directly, as the passcode
// length test does.
GroupId group(std::string_view text) { return *GroupId::parse(text); }
Passcode passcode(std::string_view text) { return *Passcode::create(text); }

TEST(Derive, MatchesIndependentlyComputedAnswers) {
    EXPECT_EQ(hex_encode(passcode_check_salt()), fixtures::kCheckSaltHex);
    for (const auto& answer : fixtures::kKeyAnswers) {
        // The two traces name the fixture row in a failure message, since the assertions below
        // look the same for each row.
        SCOPED_TRACE(answer.group_id);
        SCOPED_TRACE(answer.epoch);
        // The salt is compared before the derived key, so a wrong salt shows up by itself and not
        // just as a wrong key.
        EXPECT_EQ(hex_encode(master_key_salt(group(answer.group_id), answer.epoch)),
                  answer.salt_hex);
        auto key = derive_master_key(passcode(answer.passcode), group(answer.group_id),
                                     answer.epoch);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->text(), answer.master_key);
        auto check = check_passcode(passcode(answer.passcode));
        ASSERT_TRUE(check);
        EXPECT_EQ(check->text(), answer.check);
    }
}

TEST(Derive, KeysDependOnGroupAndEpochButTheCheckDoesNot) {
    // Pairs taken from the fixture table: (same passphrase, group A epoch 1 / epoch 2 /
    // group B) and the passphrase with one leading blank.
    const auto& a1 = fixtures::kKeyAnswers[0];
    const auto& a2 = fixtures::kKeyAnswers[1];
    const auto& b1 = fixtures::kKeyAnswers[2];
    const auto& blank = fixtures::kKeyAnswers[3];
    // Only stored answers are compared here, nothing is derived. The result says something about
    // the code because the test above ties those same answers to it.
    EXPECT_NE(a1.master_key, a2.master_key);
    EXPECT_NE(a1.master_key, b1.master_key);
    EXPECT_EQ(a1.check, a2.check);
    EXPECT_EQ(a1.check, b1.check);
    EXPECT_NE(a1.master_key, blank.master_key);
    EXPECT_NE(a1.check, blank.check);
}

TEST(Passcode, CountsUnicodeScalarValuesNotBytes) {
    // The minimum is twelve characters, and the rows sit on both sides of it. Six accents make 12
    // bytes and would pass a byte count, but must fail. Three four-byte symbols plus eight letters
    // make 20 bytes and still count as 11. Those literals are split because a hex escape would
    // otherwise swallow the letters a to f after it.
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string six_accents, eleven_accents, twelve_accents;
    for (int i = 0; i < 6; ++i) six_accents += e_acute;           // 12 bytes, 6 characters
    for (int i = 0; i < 11; ++i) eleven_accents += e_acute;
    for (int i = 0; i < 12; ++i) twelve_accents += e_acute;
    const Case cases[] = {
        {"abcdefghijk", false},                // 11
        {"abcdefghijkl", true},                // 12
        {six_accents, false},
        {eleven_accents, false},
        {twelve_accents, true},
        {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91" "abcdefgh", false},  // 3 + 8
        {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91" "abcdefghi", true},  // 3 + 9
        {"            ", true},                // blanks count and are kept
        {"", false},
    };
    for (const auto& c : cases) {
        auto result = Passcode::create(c.text);
        EXPECT_EQ(static_cast<bool>(result), c.accepted) << c.text;
        if (!result) {
            EXPECT_EQ(result.error(), CryptoError::PasscodeTooShort);
        }
    }
    EXPECT_EQ(crypto_error_message(CryptoError::PasscodeTooShort),
              "the passcode is shorter than the minimum length");
}

TEST(KeyText, ReadsExactly32BytesStrictly) {
    const std::string text(fixtures::kKeyAnswers[0].master_key);
    auto key = MasterKey::from_text(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text(), text);
    auto check = PasscodeCheck::from_text(fixtures::kKeyAnswers[0].check);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->text(), fixtures::kKeyAnswers[0].check);

    std::string bad_bits = text;
    // 43 characters hold 258 bits for a 256-bit key. B is 1 and C is 2, so either one sets an
    // unused bit, and choosing between them makes sure that the text really changes.
    bad_bits.back() = bad_bits.back() == 'B' ? 'C' : 'B';  // 43rd character: 2 unused bits
    const std::string rejected[] = {
        bad_bits,
        text + "=",                                   // 44 characters with padding
        base64url_encode(std::vector<std::uint8_t>(31, 7)),
        base64url_encode(std::vector<std::uint8_t>(33, 7)),
        base64_encode(std::vector<std::uint8_t>(32, 0xfb)),  // standard alphabet, padded
        text.substr(0, 42),
        "",
    };
    // Both types must refuse the same texts. Lengths on either side are covered: 31 bytes give 42
    // characters and 33 bytes give 44.
    for (const auto& bad : rejected) {
        auto master = MasterKey::from_text(bad);
        ASSERT_FALSE(master) << bad;
        EXPECT_EQ(master.error(), CryptoError::InvalidKeyText);
        EXPECT_FALSE(PasscodeCheck::from_text(bad)) << bad;
    }
    EXPECT_EQ(crypto_error_message(CryptoError::InvalidKeyText), "the key is not 32 base64 bytes");
}

TEST(Secrets, DebugFormsAreRedacted) {
    const auto secret = passcode("correct horse battery staple");
    const auto key = *MasterKey::from_text(fixtures::kKeyAnswers[0].master_key);
    std::ostringstream out;
    out << secret << " " << key;
    EXPECT_EQ(out.str(), "Passcode(redacted) MasterKey(redacted)");
    EXPECT_EQ(secret.debug(), "Passcode(redacted)");
    EXPECT_EQ(key.debug(), "MasterKey(redacted)");
    // GoogleTest prints values this way when an assertion fails, so a key must stay hidden there
    // too.
    EXPECT_EQ(::testing::PrintToString(key), "MasterKey(redacted)");
}

}  // namespace
}  // namespace skiv::keys
