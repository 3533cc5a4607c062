// The text forms the matchmaker accepts must be exactly those a device accepts when it reads
// them back: one record a device refuses would spoil the whole presence list for its group.
#include <gtest/gtest.h>

#include "matchmaker/forms.hpp"

namespace skiv::matchmaker {
namespace {

// Checks that each text reader accepts and refuses exactly the forms listed, and that a refusal
// carries the expected message. Three tests feed tables or built strings to the readers for
// addresses, endpoint ids and base64url texts. The last compares the membership statement byte for
// byte, since a signature over it would break on any difference. No state is shared, so the tests
// may run in any order.
TEST(MatchmakerForms, SocketAddressesFollowTheDeviceRule) {
    struct Case {
        const char* text;
        const char* error;  // nullptr when accepted
    };
    const Case cases[] = {
        {"127.0.0.1:443", nullptr},
        {"[::1]:4433", nullptr},
        {"[fe80::1%en0]:1", nullptr},
        {"0.0.0.0:0", nullptr},
        {"255.255.255.255:65535", nullptr},
        {":80", "the address carries no port"},
        {"127.0.0.1", "the address carries no port"},
        {"", "the address carries no port"},
        {"[::1:4433", "the address is not a socket address"},
        {"[]:1", "the address is not a socket address"},
        {"[::1]x:1", "the address is not a socket address"},
        {"[a b]:1", "the address is not a socket address"},
        {"10.0.0.256:1", "the address is not a socket address"},
        {"1.2.3.4:65536", "the address is not a socket address"},
        {"1.2.3.4:", "the address is not a socket address"},
        {"1.2.3.4:123456", "the address is not a socket address"},
        {"1.2.3.4:+1", "the address is not a socket address"},
        {"1.2.3:1", "the address is not a socket address"},
        {"1.2.3.4.5:1", "the address is not a socket address"},
        {"1..3.4:1", "the address is not a socket address"},
        {"1.2.3.0004:1", "the address is not a socket address"},
        {"localhost:443", "the address is not a socket address"},
    };
    for (const auto& c : cases) {
        const auto read = read_socket_address(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << c.text;
            // The accepted text comes back unchanged, with no rewriting to another spelling of the
            // same address.
            EXPECT_EQ(*read, c.text);
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message, c.error) << c.text;
        }
    }
}

TEST(MatchmakerForms, EndpointIdsCarryNoWhiteSpace) {
    // The last entry is UTF-8 with two-byte letters, so bytes above 127 are accepted when they
    // form valid characters.
    for (const char* good : {"a", "0123abcdef", "\xc3\xa9t\xc3\xa9"}) {
        EXPECT_TRUE(read_endpoint_id(good)) << good;
    }
    // Trailing space, tab, no-break space, ideographic space, next line, an invalid byte.
    for (const char* bad : {"", "abc ", "a\tb", "a\xc2\xa0" "b", "a\xe3\x80\x80", "\xc2\x85", "\xff"}) {
        const auto read = read_endpoint_id(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().message, "the endpoint id is empty or carries whitespace");
    }
}

TEST(MatchmakerForms, KeyTextsAreStrictBase64url) {
    // 32 bytes need 43 characters, which hold 258 bits and leave 2 unused. 'A' stands for zero, so
    // those bits are clear; a final 'B' has value 1 and sets one of them.
    const std::string key(43, 'A');
    EXPECT_TRUE(read_device_key(key));
    EXPECT_TRUE(read_check(key));
    EXPECT_TRUE(read_group_id(std::string(22, 'A')));
    EXPECT_TRUE(read_signature(std::string(86, 'A')));
    // Non-zero unused bits, padding, a wrong length, a character of the other alphabet.
    for (const std::string& bad : {std::string(42, 'A') + "B", key + "=", key.substr(1),
                                  std::string(42, 'A') + "+"}) {
        EXPECT_FALSE(read_device_key(bad)) << bad;
    }
    EXPECT_EQ(read_check("x").error().message, "the passphrase check is not 32 base64 bytes");
    EXPECT_EQ(read_group_id(std::string(22, 'A') + "==").error().message,
              "the group id is not 16 base64 bytes");
}

TEST(MatchmakerForms, MembershipStatementSortsMembersAndEndsWithoutLineFeed) {
    // The count comes before the sorted names. With no members the text ends right after the 0.
    EXPECT_EQ(membership_statement("G", 3, "AUTH", "CHECK", {"b", "a"}),
              "skiv.members\nG\n3\nAUTH\nCHECK\n2\na\nb");
    EXPECT_EQ(membership_statement("G", 1, "AUTH", "CHECK", {}), "skiv.members\nG\n1\nAUTH\nCHECK\n0");
}

}  // namespace
}  // namespace skiv::matchmaker
