/*
 * Checks the text codecs of the keys library, base64, base64url, base32 and hex, from both sides:
 * known bytes must encode to a fixed text, and a malformed text must fail with one particular
 * error. The tables hold pairs of input and expected result, and a loop feeds them to the encoder
 * or decoder under test. Random texts then check the rule that ties the two directions together:
 * re-encoding what a decoder accepted gives the same text back, apart from letter case in base32.
 * The tests share no mutable state, so their order does not matter.
 */
#include "keys/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skiv::keys {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// One input with its three encodings. The url64 and base32 columns carry no padding, because those
// two encoders are expected to write none; "f" is Zg== in std64 but Zg in url64.
struct Vector {
    std::string_view plain;
    std::string_view std64;
    std::string_view url64;
    std::string_view base32;
};

// RFC 4648 §10 test vectors.
constexpr Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "MY"},
    {"fo", "Zm8=", "Zm8", "MZXQ"},
    {"foo", "Zm9v", "Zm9v", "MZXW6"},
    {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
};

TEST(Base64, Rfc4648VectorsRoundTrip) {
    for (const auto& v : kVectors) {
        const auto plain = bytes_of(v.plain);
        EXPECT_EQ(base64_encode(plain), v.std64);
        EXPECT_EQ(base64url_encode(plain), v.url64);
        EXPECT_EQ(base32_encode(plain), v.base32);
        auto std_decoded = base64_decode(v.std64);
        // The assertion ends the test on a failed decode, so the dereference below never touches a
        // result without a value.
        ASSERT_TRUE(std_decoded) << v.std64;
        EXPECT_EQ(*std_decoded, plain);
        auto url_decoded = base64url_decode(v.url64);
        ASSERT_TRUE(url_decoded) << v.url64;
        EXPECT_EQ(*url_decoded, plain);
        auto b32_decoded = base32_decode(v.base32);
        ASSERT_TRUE(b32_decoded) << v.base32;
        EXPECT_EQ(*b32_decoded, plain);
    }
}

TEST(Base64, AlphabetsDiffer) {
    // These 24 bits split into the six-bit values 62, 63, 62, 63, the two positions where the
    // alphabets differ. Three bytes also fill four characters exactly, so padding plays no part.
    const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(*base64_decode("+/+/"), bytes);
    EXPECT_EQ(*base64url_decode("-_-_"), bytes);
}

struct Bad {
    std::string_view text;
    Base64Error error;
};

TEST(Base64, UrlRejections) {
    // An unused bit must be zero or several texts would name the same bytes: g is 32 (100000) and
    // leaves four zero bits after "f", while h is 33 (100001) and does not. A remainder of one
    // character, as in Zm9vY, holds six bits and cannot make a byte. The text with a NUL passes
    // its length explicitly, since a plain literal would end at the NUL.
    const Bad cases[] = {
        {"Zg==", Base64Error::Padding},       // padding is never allowed
        {"Zm8=", Base64Error::Padding},
        {"Z=g", Base64Error::Padding},
        {"Zm9v+", Base64Error::Alphabet},     // standard alphabet character
        {"Zm9v/w", Base64Error::Alphabet},
        {"Zm9v Yg", Base64Error::Alphabet},   // no blanks
        {" Zm9v", Base64Error::Alphabet},
        {"Zm9v\n", Base64Error::Alphabet},
        {std::string_view("Zm\0v", 4), Base64Error::Alphabet},
        {"\xc3\xa9", Base64Error::Alphabet},  // non-ASCII
        {"Z", Base64Error::Length},
        {"Zm9vY", Base64Error::Length},
        {"Zh", Base64Error::TrailingBits},    // "f" is Zg; Zh sets an unused bit
        {"Zm9", Base64Error::TrailingBits},   // "fo" is Zm8
    };
    for (const auto& c : cases) {
        auto decoded = base64url_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

TEST(Base64, StandardRejections) {
    // Several rows break two rules at once and so pin which error wins. Zm9v-_ has six characters
    // and no padding, yet must report Alphabet; Zm9vY must report Length, but the same text with
    // === must report Padding.
    const Bad cases[] = {
        {"Zg", Base64Error::Padding},         // padding required
        {"Zg=", Base64Error::Padding},        // padding incomplete
        {"Zm8", Base64Error::Padding},
        {"Zg===", Base64Error::Padding},
        {"Zm8==", Base64Error::Padding},      // too much padding
        {"Zm9v=", Base64Error::Padding},
        {"Zm9v====", Base64Error::Padding},
        {"====", Base64Error::Padding},
        {"=", Base64Error::Padding},
        {"Z===", Base64Error::Padding},
        {"Zg==Zg==", Base64Error::Padding},   // padding inside
        {"Z=g=", Base64Error::Padding},
        {"Zm9v-_", Base64Error::Alphabet},    // url alphabet
        {"Zm9v\n", Base64Error::Alphabet},
        {" Zm9v", Base64Error::Alphabet},
        {"Zm9vY", Base64Error::Length},
        {"Zm9vY===", Base64Error::Padding},
        {"Zh==", Base64Error::TrailingBits},
        {"Zm9=", Base64Error::TrailingBits},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

TEST(Base64, EveryLengthRoundTrips) {
    std::vector<std::uint8_t> bytes;
    // The byte is appended after the checks, so the lengths run from 0 to 69 and pass through each
    // remainder of the 3-byte base64 group and the 5-byte base32 group. The cast wraps the value:
    // n = 7 gives 270, stored as 14.
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
        EXPECT_EQ(*base32_decode(base32_encode(bytes)), bytes);
        EXPECT_EQ(*hex_decode(hex_encode(bytes)), bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    // Sizes for common key lengths: 16 bytes are five full groups (20 characters) plus one byte (2
    // more), so 22. For 32 bytes the unpadded form has 43 characters and the padded one 44.
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(16, 0)).size(), 22u);
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0)).size(), 43u);
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(64, 0)).size(), 86u);
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32, 0)).size(), 44u);
}

TEST(Base64, EveryMessageIsALowerCaseSentence) {
    for (auto e : {Base64Error::Length, Base64Error::Alphabet, Base64Error::Padding,
                   Base64Error::TrailingBits}) {
        const auto m = base64_error_message(e);
        // An empty message must stop the test here, because front() and back() need at least one
        // character.
        ASSERT_FALSE(m.empty());
        EXPECT_TRUE(m.front() >= 'a' && m.front() <= 'z');
        EXPECT_NE(m.back(), '.');
    }
}

TEST(Hex, LowerCaseOnly) {
    const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(hex_encode(bytes), "00abff10");
    EXPECT_EQ(*hex_decode("00abff10"), bytes);
    // Upper case is refused, not folded, so a byte string has a single hex spelling. The empty
    // text is valid and decodes to no bytes.
    EXPECT_EQ(hex_decode("00ABff10").error(), HexError::Alphabet);
    EXPECT_EQ(hex_decode("00abf").error(), HexError::Length);
    EXPECT_EQ(hex_decode("0g").error(), HexError::Alphabet);
    EXPECT_EQ(hex_decode(" 00").error(), HexError::Alphabet);
    EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Base32, EitherCaseStrict) {
    EXPECT_EQ(*base32_decode("mzxw6ytboi"), bytes_of("foobar"));
    EXPECT_EQ(*base32_decode("MzXw6YtBoI"), bytes_of("foobar"));
    EXPECT_EQ(base32_decode("MY======").error(), Base64Error::Padding);
    // MZ carries ten bits and a byte takes eight; Z is 25 (11001), so the two left over are 01 and
    // not zero. MY ends in 00 and is the valid form.
    EXPECT_EQ(base32_decode("MZ").error(), Base64Error::TrailingBits);
    EXPECT_EQ(base32_decode("M").error(), Base64Error::Length);
    EXPECT_EQ(base32_decode("MZX").error(), Base64Error::Length);
    // Six symbols hold 30 bits, enough for three bytes, but three bytes need just five symbols, so
    // no encoder writes this length. MZ1 below has a bad length too and must still report
    // Alphabet.
    EXPECT_EQ(base32_decode("MZXW6Y").error(), Base64Error::Length);
    EXPECT_EQ(base32_decode("MZ1").error(), Base64Error::Alphabet);
    EXPECT_EQ(base32_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 52u);
}

}  // namespace
}  // namespace skiv::keys

namespace skiv::keys {
namespace {

// Random texts over the characters that matter to the codecs: whatever a reading accepts must
// be the one canonical text of the bytes it decodes to, and no text makes a reading misbehave.
TEST(Codecs, AcceptedTextsAreCanonical) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal; without it the view would stop at the
    // embedded NUL and lose the last characters. The assertion below guards that count.
    constexpr std::string_view kChars = "AQgw09azZ+/-_=\0 \xff"sv;
    static_assert(kChars.size() == 17);
    // A fixed seed and wrapping 32-bit arithmetic give the same texts on each run, so a failure
    // can be repeated.
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    int accepted = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const std::size_t length = next() % 13;
        // The shift drops the lowest bits, which repeat with short periods in a generator whose
        // modulus is a power of two.
        for (std::size_t i = 0; i < length; ++i) text.push_back(kChars[(next() >> 8) % kChars.size()]);

        if (auto url = base64url_decode(text)) {
            EXPECT_EQ(base64url_encode(*url), text);
            ++accepted;
        }
        if (auto std64 = base64_decode(text)) {
            EXPECT_EQ(base64_encode(*std64), text);
            ++accepted;
        }
        if (auto hex = hex_decode(text)) {
            EXPECT_EQ(hex_encode(*hex), text);
        }
        if (auto b32 = base32_decode(text)) {
            // The base32 reading takes either case but the encoder writes upper case, so the text
            // is raised before comparing. The cast to unsigned char is needed because toupper is
            // undefined for negative values other than EOF.
            std::string upper = text;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(base32_encode(*b32), upper);
        }
    }
    EXPECT_GT(accepted, 100);  // the texts do reach the decoding paths
}

}  // namespace
}  // namespace skiv::keys
