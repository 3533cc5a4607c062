/*
 * Checks the value types that wrap identifiers and addresses: group, device, endpoint and file
 * ids, file names and socket addresses. Each test parses a table of texts, compares the stored
 * form of the accepted ones, and requires one fixed message for the refused ones. Most types take
 * a single spelling per value; FileId also reads base32 but gives back hex, and FileName trims its
 * ends. Rejected rows often break just one rule, so that another check cannot hide a missing one.
 */
#include "keys/identifiers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keys/base64.hpp"

namespace skiv::keys {
namespace {

// The constants are valid texts, and the rejected rows below are made by changing them slightly.
const std::string kGroup = "oKGio6SlpqeoqaqrrK2urw";  // bytes a0..af
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 00..1f
const std::string kHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(GroupId, ReadsStrictBase64UrlOf16Bytes) {
    auto id = GroupId::parse(kGroup);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), kGroup);
    EXPECT_EQ(id->bytes()[0], 0xa0);
    EXPECT_EQ(id->bytes()[15], 0xaf);
    // Going through bytes must give an equal id, so both ways of building one agree.
    EXPECT_EQ(GroupId::from_bytes(id->bytes()), *id);

    // 22 characters hold 132 bits and the id takes 128, so the last character has four unused
    // bits. The valid w is 48 (110000); x is 49 (110001) and sets one of them. The row ending in +
    // has the right length, so its alphabet alone must refuse it.
    const std::string rejected[] = {
        kGroup + "==",                 // padding
        kGroup.substr(0, 21),          // 21 characters
        kGroup + "A",                  // 23 characters
        kGroup.substr(0, 21) + "x",    // last character leaves non-zero unused bits
        "oKGio6SlpqeoqaqrrK2ur+",      // standard alphabet
        " " + kGroup,                  // nothing is trimmed
        "AAAAAAAAAAAAAAAAAAAAAAAA",    // 18 bytes
        "",
    };
    for (const auto& text : rejected) {
        auto bad = GroupId::parse(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message(), "the group id is not 16 base64 bytes");
    }
}

TEST(DeviceKey, Reads32BytesWithoutCheckingTheCurvePoint) {
    auto key = DeviceKey::parse(kKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->to_base64(), kKey);
    // y = 2 does not decompress to an Ed25519 point; reading does not look.
    std::array<std::uint8_t, 32> not_a_point{};
    not_a_point[0] = 2;
    auto off_curve = DeviceKey::parse(base64url_encode(not_a_point));
    ASSERT_TRUE(off_curve);
    EXPECT_EQ(off_curve->bytes(), not_a_point);

    // The row ending in 9 keeps the right length of 43 characters: 9 is 61 (111101), so its two
    // unused bits are 01, where the valid 8 (111100) leaves 00.
    for (const std::string& text : {kKey + "=", kKey.substr(0, 42), kKey + "AA",
                                   kKey.substr(0, 42) + "9", std::string("")}) {
        auto bad = DeviceKey::parse(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message(), "the device key is not valid base64");
    }
}

TEST(EndpointId, RejectsEmptyAndEveryWhitespace) {
    const std::string hex_id(64, 'a');
    auto id = EndpointId::parse(hex_id);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), hex_id);
    // The id need not look like hex or have 64 characters; non-ASCII text without whitespace is
    // accepted.
    EXPECT_TRUE(EndpointId::parse("some-other\xc3\xa9-form"));  // kept as given

    // Whitespace is refused inside the text as well as at its end, and not just the ASCII kind.
    // The literals are split before "cd" because c and d are hex digits and would be read as part
    // of the escape.
    const std::string rejected[] = {
        "", hex_id + " ", "ab\tcd", "ab\ncd", "ab\vcd", "ab\fcd", "ab\rcd",
        "ab\xc2\x85" "cd",        // U+0085
        "ab\xc2\xa0" "cd",        // U+00A0 no-break space
        "ab\xe1\x9a\x80" "cd",    // U+1680
        "ab\xe2\x80\x80" "cd",    // U+2000
        "ab\xe2\x80\x8a" "cd",    // U+200A
        "ab\xe2\x80\xa8" "cd",    // U+2028
        "ab\xe2\x80\xa9" "cd",    // U+2029
        "ab\xe2\x80\xaf" "cd",    // U+202F
        "ab\xe2\x81\x9f" "cd",    // U+205F
        "ab\xe3\x80\x80" "cd",    // U+3000
        "ab\xc0\xa0" "cd",        // overlong encoding of a space: not UTF-8
        "ab\xff" "cd",
    };
    for (const auto& text : rejected) {
        auto bad = EndpointId::parse(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message(), "the endpoint id is empty or carries whitespace");
    }
    // U+200B (zero width space) is not White_Space.
    EXPECT_TRUE(EndpointId::parse("ab\xe2\x80\x8b" "cd"));
}

TEST(FileId, ReadsLowerHexAndBase32) {
    auto id = FileId::parse(kHash);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), kHash);

    const auto bytes = *hex_decode(kHash);
    const std::string base32 = base32_encode(bytes);
    ASSERT_EQ(base32.size(), 52u);
    // The empty string marks the second pass, which fills it with the lower-case form of base32.
    // The loop variable is a copy, so it can be changed.
    for (std::string form : {base32, std::string()}) {
        if (form.empty())
            for (char c : base32) form.push_back(static_cast<char>(std::tolower(c)));
        auto from_base32 = FileId::parse(form);
        ASSERT_TRUE(from_base32) << form;
        EXPECT_EQ(from_base32->text(), kHash);
        // Ids read from hex and from base32 must compare equal, or one blob would count as two
        // files.
        EXPECT_EQ(*from_base32, *id);
    }

    std::string upper = kHash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::string base32_bad_bits = base32;
    // 52 symbols hold 260 bits for a 256-bit hash. B is 1 (00001), so it sets one of the four
    // unused bits; the check below makes sure that it differs from the real last symbol.
    base32_bad_bits.back() = 'B';  // the last symbol carries 4 unused bits
    ASSERT_NE(base32_bad_bits, base32);
    // The row with a leading blank drops one digit to stay at 64 characters, so the length cannot
    // be what refuses it. The row of g letters works the same way for the alphabet.
    const std::string rejected[] = {
        upper, kHash.substr(0, 63), kHash + "0", kHash.substr(0, 62), " " + kHash.substr(1),
        base32 + "====", base32_bad_bits, base32.substr(0, 51), std::string(64, 'g'), "",
    };
    for (const auto& text : rejected) {
        auto bad = FileId::parse(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message(), "the file id is not a blob hash");
    }
}

TEST(FileName, TrimsWhitespaceAndRejectsForbiddenNames) {
    struct Case {
        std::string text;
        std::string stored;  // empty: rejected
    };
    // Trimming comes before the other checks are judged: a name of blanks becomes empty and is
    // refused, and " /" is refused for its slash. Inner blanks stay, and a backslash is allowed.
    // The row with a NUL gives its length, since the literal would otherwise end after the first
    // letter.
    const Case cases[] = {
        {"  report.pdf  ", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"annual report 2024.pdf", "annual report 2024.pdf"},
        {"\t\xc2\xa0report\xe3\x80\x80\n", "report"},   // tab, U+00A0, U+3000, line feed
        {"r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
        {"a\\b", "a\\b"},
        {"   ", ""},
        {"", ""},
        {"\xe2\x80\x80", ""},
        {"a/b", ""},
        {" /", ""},
        {std::string("a\0b", 3), ""},
        {"bad\xff", ""},
    };
    for (const auto& c : cases) {
        auto name = FileName::parse(c.text);
        if (c.stored.empty()) {
            ASSERT_FALSE(name) << c.text;
            EXPECT_EQ(name.error().message(),
                      "the file name is empty or carries a forbidden character");
        } else {
            ASSERT_TRUE(name) << c.text;
            EXPECT_EQ(name->text(), c.stored);
        }
    }
}

TEST(SocketAddr, ReadsAndWritesTheStandardForms) {
    struct Case {
        std::string text;
        std::string written;  // empty: rejected
    };
    // An accepted text must be written back unchanged, which lets two addresses be compared by
    // their text. Port 0 and 65535 are the accepted limits and 65536 is refused. A scope after %
    // is a number without leading zeros, so %3 passes while %03 and %eth0 do not.
    const Case cases[] = {
        {"127.0.0.1:443", "127.0.0.1:443"},
        {"[::1]:443", "[::1]:443"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[fe80::1%3]:8080", "[fe80::1%3]:8080"},
        {"[2001:db8::7]:9", "[2001:db8::7]:9"},
        {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"},
        // Other spellings of a valid address would read back as another text: refused.
        {"1.2.3.4:080", ""},
        {"1.2.3.4:00", ""},
        {"[::0]:1", ""},
        {"[0:0:0:0:0:0:0:1]:1", ""},
        {"[::1%0]:1", ""},
        {"[fe80::1%03]:1", ""},
        {"[FE80::1]:1", ""},
        {"[FE80:0:0:0:0:0:0:1]:1", ""},
        {"[2001:db8:0:0:1:0:0:1]:1", ""},
        {"[::ffff:0102:0304]:7", ""},
        {"localhost:443", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:-1", ""},
        {"127.0.0.1:+1", ""},
        {"127.0.0.1 :443", ""},
        {" 127.0.0.1:443", ""},
        {"127.1:443", ""},
        {"127.0.0.01:443", ""},
        {"::1:443", ""},
        {"[::1]", ""},
        {"[::1:443", ""},
        {"[127.0.0.1]:443", ""},
        {"[fe80::1%]:1", ""},
        {"[fe80::1%eth0]:1", ""},
        {"[]:1", ""},
        {":443", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto addr = SocketAddr::parse(c.text);
        if (c.written.empty()) {
            ASSERT_FALSE(addr) << c.text;
            EXPECT_EQ(addr.error().message(), "the address is not a socket address");
        } else {
            ASSERT_TRUE(addr) << c.text;
            EXPECT_EQ(addr->text(), c.written);
        }
    }
}

TEST(SocketAddr, ConvertsToAndFromSockaddr) {
    // The second address has a scope number, which must survive the trip through the socket
    // structure along with the address and port.
    for (const char* text : {"192.168.1.20:5000", "[fe80::abcd%2]:7"}) {
        auto addr = SocketAddr::parse(text);
        ASSERT_TRUE(addr);
        sockaddr_storage storage;
        const socklen_t length = addr->to_sockaddr(storage);
        // The returned length goes back in with the storage, as the socket calls expect, because
        // IPv4 and IPv6 structures differ in size.
        auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *addr);
        EXPECT_EQ(back->text(), text);
    }
    // The full storage size is passed, so the address family and not a short length has to cause
    // the refusal.
    sockaddr_storage unix_address{};
    unix_address.ss_family = AF_UNIX;
    EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_address),
                                           sizeof unix_address));
}

}  // namespace
}  // namespace skiv::keys
