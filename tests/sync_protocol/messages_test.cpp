// The body of `SyncRequest` and `SyncAnswer`: compact writing, strict reading, the limit.
#include <gtest/gtest.h>

#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

vault::Sealed sealed(std::uint8_t id_fill, std::uint64_t epoch, std::string ciphertext = "AAAA") {
    std::array<std::uint8_t, 32> id{};
    id.fill(id_fill);
    return vault::Sealed{keys::FileId::from_bytes(id), epoch, "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j",
                         std::move(ciphertext)};
}

TEST(Messages, WritesCompactlyAndReadsBack) {
    EXPECT_EQ(*encode_records({}), "{\"records\":[]}");

    const std::vector<vault::Sealed> records = {sealed(1, 1), sealed(2, 7, "QkJC")};
    auto body = encode_records(records);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"records\":[" + records[0].json() + "," + records[1].json() + "]}");
    EXPECT_EQ(body->find_first_of(" \n\t"), std::string::npos);
    auto back = read_records(*body);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, records);
}

TEST(Messages, ReadingAcceptsTheseForms) {
    const std::string r1 = sealed(1, 1).json();
    const std::string r2 = sealed(2, 3).json();
    struct Case {
        std::string body;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"{\"records\":[]}", 0},
        {"{\"records\":[" + r1 + "," + r2 + "]}", 2},
        {"{\"note\":1,\"records\":[" + r1 + "],\"more\":{\"records\":[]}}", 1},  // other members
        {"[[" + r1 + "," + r2 + "]]", 2},                                          // array form
        {"[[]]", 0},
        {" \n{ \"records\" : [ " + r1 + " ] }\n ", 1},  // whitespace around tokens
        // A record's own unknown members are the record reading's matter: ignored.
        {"{\"records\":[{\"x\":0," + r1.substr(1) + "]}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = read_records(c.body);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), c.count);
    }
}

TEST(Messages, ReadingRejectsTheWholeMessage) {
    const std::string r1 = sealed(1, 1).json();
    const std::string id = sealed(1, 1).id.text();
    struct Case {
        std::string body;
        MessageError error;
    };
    const std::vector<Case> cases = {
        {"", MessageError::Json},
        {"records", MessageError::Json},
        {"{\"records\":[]}x", MessageError::Json},                           // trailing text
        {"{\"records\":[]}{\"records\":[]}", MessageError::Json},            // two documents
        {"{\"records\":[],\"records\":[" + r1 + "]}", MessageError::Json},   // records twice
        {"{\"records\":[" + r1.substr(0, r1.size() - 1) + ",\"epoch\":2}]}",  // member twice
         MessageError::Json},
        {"{\"records\":[" + r1, MessageError::Json},  // cut short
        {"{}", MessageError::Shape},
        {"{\"Records\":[]}", MessageError::Shape},
        {"{\"records\":{}}", MessageError::Shape},
        {"{\"records\":null}", MessageError::Shape},
        {"[]", MessageError::Shape},
        {"[[],[]]", MessageError::Shape},
        {"[{\"records\":[]}]", MessageError::Shape},
        {"\"records\"", MessageError::Shape},
        {"{\"records\":[1]}", MessageError::Record},
        {"{\"records\":[" + r1 + ",[]]}", MessageError::Record},
        {"{\"records\":[{\"id\":\"" + id + "\",\"epoch\":1,\"nonce\":\"a\"}]}",  // no ciphertext
         MessageError::Record},
        {"{\"records\":[{\"id\":\"abc\",\"epoch\":1,\"nonce\":\"a\",\"ciphertext\":\"b\"}]}",
         MessageError::Record},
        {"{\"records\":[{\"id\":\"" + id + "\",\"epoch\":-1,\"nonce\":\"a\",\"ciphertext\":\"b\"}]}",
         MessageError::Record},
        {"{\"records\":[{\"id\":\"" + id + "\",\"epoch\":1.5,\"nonce\":\"a\",\"ciphertext\":\"b\"}]}",
         MessageError::Record},
        {"{\"records\":[{\"id\":\"" + id + "\",\"epoch\":\"1\",\"nonce\":\"a\",\"ciphertext\":\"b\"}]}",
         MessageError::Record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = read_records(c.body);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(Messages, BodyOverTheFrameLimitIsNotEncoded) {
    // Records with 1 MiB ciphertexts: 16 of them fit, 17 do not.
    const std::string big(1024 * 1024 - 200, 'A');
    std::vector<vault::Sealed> records;
    for (std::uint8_t i = 0; i < 16; ++i) records.push_back(sealed(i, 1, big));
    auto fits = encode_records(records);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_LE(fits->size(), kMaxSyncFrame);
    records.push_back(sealed(16, 1, big));
    auto refused = encode_records(records);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DataError(InvalidError::SyncFrameTooLarge));
}

}  // namespace
}  // namespace skiv::sync::protocol
