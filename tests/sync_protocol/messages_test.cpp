// The body of `SyncRequest` and `SyncAnswer`: compact writing, strict reading, the limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <optional>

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

// Bodies a hostile peer can send: each ends in a refusal or a reading, never in a crash.
TEST(Messages, HostileBodiesEndInAnAnswer) {
    const std::string r1 = sealed(1, 1).json();
    const std::string tail = r1.substr(1);  // the record's members and its closing brace
    const auto nested = [](std::size_t depth, const std::string& inner = "0") {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const auto nested_objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
        return text + "0" + std::string(depth, '}');
    };
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::size_t> records;  // nothing: the message is refused
    };
    const std::vector<Case> cases = {
        // An unknown member nested 100,000 levels deep (about 200 KB).
        {"deep unknown member", "{\"records\":[{\"x\":" + nested(100'000) + "," + tail + "]}",
         std::nullopt},
        {"deep unknown objects",
         "{\"records\":[{\"x\":" + nested_objects(100'000) + "," + tail + "]}", std::nullopt},
        {"deep beside the records", "{\"x\":" + nested(100'000) + ",\"records\":[]}",
         std::nullopt},
        {"a full frame of opening brackets", std::string(kMaxSyncFrame, '['), std::nullopt},
        // Moderate nesting inside a record's unknown member is read and passed over.
        {"shallow unknown member", "{\"records\":[{\"x\":" + nested(40, "{}") + "," + tail + "]}",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_records(c.body);
        if (c.records) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), *c.records);
            EXPECT_EQ(read->front(), sealed(1, 1));
        } else {
            EXPECT_FALSE(read);
        }
    }
}

// The bodies of full frames are read within a small multiple of their size: each is read in a
// child process whose address space may grow by at most four frames.
TEST(Messages, FullFramesAreReadWithinFourTimesTheirSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves memory outside the limit";
#else
    const std::string record = sealed(1, 1).json();
    // {"records":[...]} with as many copies of `element` as fit in a frame, and their number.
    const auto fill_frame = [](const std::string& element) {
        std::string body = "{\"records\":[";
        std::size_t count = 0;
        while (body.size() + element.size() + 3 < kMaxSyncFrame) {
            if (body.back() != '[') body += ',';
            body += element;
            ++count;
        }
        return std::pair(body + "]}", count);
    };
    // Records whose unknown member holds many small objects in short arrays.
    std::string small;
    for (int i = 0; i < 100; ++i) small += i == 0 ? "{}" : ",{}";
    const auto [many_objects, element_count] =
        fill_frame("{\"x\":[" + small + "]," + record.substr(1));
    // As many valid records as fit, with empty nonces and ciphertexts.
    const auto [many_records, minimal_count] = fill_frame(
        "{\"id\":\"" + sealed(1, 1).id.text() + "\",\"epoch\":1,\"nonce\":\"\",\"ciphertext\":\"\"}");
    const std::string brackets(kMaxSyncFrame, '[');

    const std::uint64_t budget = 4ull * kMaxSyncFrame;
    const auto in_child = [&](const std::string& body, std::optional<std::size_t> records) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::uint64_t size_kib = 0;
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoull(line.substr(7));
            }
            const rlimit limit{size_kib * 1024 + budget, size_kib * 1024 + budget};
            if (size_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
            try {
                auto read = read_records(body);
                const bool expected = records ? (read && read->size() == *records) : !read;
                ::_exit(expected ? 0 : 1);
            } catch (...) {
                ::_exit(4);  // out of memory
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "the reading crashed (signal " << WTERMSIG(status) << ")";
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    };
    {
        SCOPED_TRACE("many small objects");
        in_child(many_objects, element_count);
    }
    {
        SCOPED_TRACE("many minimal records");
        in_child(many_records, minimal_count);
    }
    {
        SCOPED_TRACE("opening brackets");
        in_child(brackets, std::nullopt);
    }
#endif
}

// Handlers of many admitted peers may read at once; no more than `kParallelReads` readings
// hold their memory at the same time, the others wait and then read normally.
TEST(Messages, ReadingsBeyondTheLimitWaitForAPlace) {
    std::string body = "{\"records\":[";
    for (int i = 0; i < 20000; ++i) body += (i ? "," : "") + sealed(1, 1).json();
    body += "]}";
    std::vector<std::thread> readers;
    std::atomic<int> read_all{0};
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            auto read = read_records(body);
            if (read && read->size() == 20000) ++read_all;
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(read_all.load(), 6);
    EXPECT_GE(parallel_reads_peak(), 1u);
    EXPECT_LE(parallel_reads_peak(), kParallelReads);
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
