// The record exchange between two real stores over an in-memory stream, and its steps that work
// on the store: the merge and the fetch list.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "memory_pipe.hpp"
#include "sync/protocol/exchange.hpp"
#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Pipe;
using testing::run;
using testing::spawn;
using FetchResult = Result<std::vector<FetchItem>, DataError>;

struct Exchange {
    FetchResult dialler;
    FetchResult acceptor;
};

// One exchange: `dialler` requests, `acceptor` answers, both on one io_context.
Exchange exchange(Device& dialler, Device& acceptor) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto answered = std::make_shared<std::optional<FetchResult>>();
    spawn(io, answer_records(pipe.b, acceptor.store), answered);
    auto requested = run(io, request_records(pipe.a, dialler.store));
    EXPECT_TRUE(answered->has_value());
    return {std::move(requested), std::move(**answered)};
}

std::vector<keys::FileId> ids(const std::vector<FetchItem>& items) {
    std::vector<keys::FileId> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
}

TEST(Exchange, DisjointStoresHoldTheUnionAfterOneSyncDialledByEither) {
    for (const bool a_dials : {true, false}) {
        SCOPED_TRACE(a_dials ? "a dials" : "b dials");
        Device a(1, 1), b(1, 2);
        const auto a1 = a.import("a1.txt", 10, 1);
        const auto a2 = a.import("a2.txt", 2000, 2);
        const auto b1 = b.import("b1.txt", 30, 3);
        const auto before_a = a.digests(), before_b = b.digests();

        auto result = a_dials ? exchange(a, b) : exchange(b, a);
        ASSERT_TRUE(result.dialler) << result.dialler.error().message();
        ASSERT_TRUE(result.acceptor) << result.acceptor.error().message();

        const auto all = testing::sorted_union(before_a, before_b);
        EXPECT_EQ(a.digests(), all);
        EXPECT_EQ(b.digests(), all);

        // Each side's fetch list names the files of the records it received, with their sizes.
        const auto& a_list = a_dials ? *result.dialler : *result.acceptor;
        const auto& b_list = a_dials ? *result.acceptor : *result.dialler;
        // The answer carries every record of the acceptor, the dialler's own included.
        EXPECT_EQ(b_list.size(), a_dials ? 2u : 3u);
        EXPECT_NE(std::find(b_list.begin(), b_list.end(), FetchItem{a1.id, 10}), b_list.end());
        EXPECT_NE(std::find(b_list.begin(), b_list.end(), FetchItem{a2.id, 2000}), b_list.end());
        EXPECT_EQ(a_list.size(), a_dials ? 3u : 1u);
        EXPECT_NE(std::find(a_list.begin(), a_list.end(), FetchItem{b1.id, 30}), a_list.end());
    }
}

TEST(Exchange, IdenticalStoresWriteNothing) {
    Device a(1, 1), b(1, 2);
    a.import("a.txt", 5);
    b.import("b.txt", 6);
    ASSERT_TRUE(exchange(a, b).dialler);
    const auto files_a = vault::record_files(a.store.metadata_directory());
    const auto files_b = vault::record_files(b.store.metadata_directory());
    std::vector<fs::file_time_type> times;
    for (const auto& path : *files_a) times.push_back(fs::last_write_time(path));
    for (const auto& path : *files_b) times.push_back(fs::last_write_time(path));

    for (const bool a_dials : {true, false}) {
        auto again = a_dials ? exchange(a, b) : exchange(b, a);
        ASSERT_TRUE(again.dialler);
        ASSERT_TRUE(again.acceptor);
    }
    EXPECT_EQ(*vault::record_files(a.store.metadata_directory()), *files_a);
    EXPECT_EQ(*vault::record_files(b.store.metadata_directory()), *files_b);
    std::size_t i = 0;
    for (const auto& path : *files_a) EXPECT_EQ(fs::last_write_time(path), times[i++]);
    for (const auto& path : *files_b) EXPECT_EQ(fs::last_write_time(path), times[i++]);
}

TEST(Exchange, EmptyRequestIsAnsweredWithEveryRecordOfAnyKey) {
    Device empty(1, 1), full(1, 2);
    full.import("x.txt", 1);
    const auto renamed = full.import("y.txt", 2);
    ASSERT_TRUE(full.store.rename(renamed.id, *keys::FileName::parse("z.txt")));
    // A record sealed under another group's key is sent along like any other.
    Device foreign(9, 3);
    const auto stranger = foreign.import("foreign.txt", 3);
    ASSERT_TRUE(*full.store.insert(foreign.records().front()));

    auto result = exchange(empty, full);
    ASSERT_TRUE(result.dialler);
    EXPECT_EQ(empty.digests(), full.digests());
    EXPECT_EQ(empty.digests().size(), 4u);
    // The foreign record is stored but names nothing to fetch; the two revisions both count.
    const auto list = ids(*result.dialler);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(std::count(list.begin(), list.end(), renamed.id), 2);
    EXPECT_EQ(std::count(list.begin(), list.end(), stranger.id), 0);
}

// The acceptor reading a hand-written request body.
struct RawRequest {
    Result<std::vector<FetchItem>, DataError> result;
    std::size_t answered_bytes;
};
RawRequest answer_raw(Device& acceptor, std::string_view body_or_frame, bool framed = false) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    if (!framed) {
        EXPECT_TRUE(run(io, write_frame(pipe.a, body_or_frame)));
    } else {
        EXPECT_TRUE(run(io, pipe.a.write_all(testing::bytes_of(body_or_frame))));
    }
    EXPECT_TRUE(run(io, pipe.a.finish()));
    auto result = run(io, answer_records(pipe.b, acceptor.store));
    return {std::move(result), pipe.b_to_a->written};
}

TEST(Exchange, AcceptorTakesExtraMembersButAnswersNoBadRequest) {
    Device sender(1, 1), acceptor(1, 2);
    sender.import("s.txt", 4);
    acceptor.import("t.txt", 4);
    const std::string record = sender.records().front().json();

    auto extra = answer_raw(acceptor, "{\"records\":[" + record + "],\"version\":2}");
    ASSERT_TRUE(extra.result) << extra.result.error().message();
    EXPECT_GT(extra.answered_bytes, 0u);
    EXPECT_EQ(acceptor.records().size(), 2u);

    Device fresh(1, 3);
    const auto before = fresh.digests();
    struct Case {
        std::string body;
        DataError error;
    };
    const std::vector<Case> cases = {
        {"{\"records\":[],\"records\":[" + record + "]}", InvalidError::SyncAnswerInvalid},
        {"{\"records\":[" + record + "]} trailing", InvalidError::SyncAnswerInvalid},
        {"not json", InvalidError::SyncAnswerInvalid},
        {"{\"records\":[" + record + ",{\"id\":1}]}", InvalidError::Metadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto bad = answer_raw(fresh, c.body);
        ASSERT_FALSE(bad.result);
        EXPECT_EQ(bad.result.error(), c.error);
        EXPECT_EQ(bad.answered_bytes, 0u) << "no answer";
        EXPECT_EQ(fresh.digests(), before) << "nothing of a bad message is stored";
    }

    const auto too_large = encode_frame_length(kMaxSyncFrame + 1);
    auto oversized = answer_raw(fresh, std::string(too_large.begin(), too_large.end()) + "{}", true);
    ASSERT_FALSE(oversized.result);
    EXPECT_EQ(oversized.result.error(), DataError(InvalidError::SyncFrameTooLarge));
    EXPECT_EQ(oversized.answered_bytes, 0u);
}

// The dialler reading a hand-written answer.
Result<std::vector<FetchItem>, DataError> request_raw(Device& dialler, std::string_view answer) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    EXPECT_TRUE(run(io, pipe.b.write_all(testing::bytes_of(answer))));
    EXPECT_TRUE(run(io, pipe.b.finish()));
    return run(io, request_records(pipe.a, dialler.store));
}

// The acceptor's end of a connection that the dialler closes as soon as it has read the whole
// answer by its length: the close can arrive before the acceptor finishes its direction.
class ClosedAfterAnswer : public ByteStream {
public:
    explicit ClosedAfterAnswer(ByteStream& inner) : inner_(inner) {}
    asio::awaitable<Result<std::size_t, DataError>> read_some(std::span<std::uint8_t> b) override {
        co_return co_await inner_.read_some(b);
    }
    asio::awaitable<Result<void, DataError>> write_all(std::span<const std::uint8_t> b) override {
        co_return co_await inner_.write_all(b);
    }
    asio::awaitable<Result<void, DataError>> finish() override {
        co_return fail(DataError::other("the peer closed the connection (code 0: done)"));
    }

private:
    ByteStream& inner_;
};

TEST(Exchange, AcceptorWhoseFinishLosesToTheDiallersCloseStillFetches) {
    Device dialler(1, 1), acceptor(1, 2);
    const auto sent = dialler.import("d.txt", 3);
    asio::io_context io;
    Pipe pipe(io.get_executor());
    ClosedAfterAnswer closing(pipe.b);
    auto answered = std::make_shared<std::optional<FetchResult>>();
    spawn(io, answer_records(closing, acceptor.store), answered);
    auto requested = run(io, request_records(pipe.a, dialler.store));
    ASSERT_TRUE(requested) << requested.error().message();
    ASSERT_TRUE(answered->has_value());
    ASSERT_TRUE(**answered) << (*answered)->error().message();
    EXPECT_EQ(ids(***answered), std::vector<keys::FileId>{sent.id});
    EXPECT_EQ(acceptor.digests(), dialler.digests());
}

TEST(Exchange, DiallerFailsOnABadAnswerAndKeepsItsRecords) {
    Device dialler(1, 1);
    dialler.import("d.txt", 3);
    const auto before = dialler.digests();
    auto frame = [](std::string_view body) {
        const auto head = encode_frame_length(static_cast<std::uint32_t>(body.size()));
        return std::string(head.begin(), head.end()) + std::string(body);
    };
    struct Case {
        const char* name;
        std::string answer;
        std::string message;
    };
    const auto over = encode_frame_length(kMaxSyncFrame + 1);
    const std::vector<Case> cases = {
        {"length over the limit", std::string(over.begin(), over.end()) + "{\"records\":[]}",
         "the sync frame is too large"},
        {"not json", frame("{\"records\":"), "the sync answer is not valid"},
        {"records twice", frame("{\"records\":[],\"records\":[]}"), "the sync answer is not valid"},
        {"bad record", frame("{\"records\":[{}]}"), "the sync answer is not valid"},
        {"no answer", "", kStreamEndedEarly},
        {"cut short", frame("{\"records\":[]}").substr(0, 9), kStreamEndedEarly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = request_raw(dialler, c.answer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(dialler.digests(), before);
    }
}

TEST(Exchange, MergeInsertsInOrderAndStopsAtAFailingInsert) {
    Device source(1, 1), target(1, 2);
    source.import("1.txt", 1, 1);
    source.import("2.txt", 1, 2);
    source.import("3.txt", 1, 3);
    const auto received = source.records();
    ASSERT_EQ(received.size(), 3u);

    // The second record's file directory cannot be created: a plain file holds its name.
    vault::testing::write_text(target.store.metadata_directory() / received[1].id.text(), "x");
    auto merged = merge_records(target.store, received);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), DataError::Kind::FileSystem);
    EXPECT_EQ(target.digests(), std::vector<std::string>{received[0].digest()});

    fs::remove(target.store.metadata_directory() / received[1].id.text());
    auto again = merge_records(target.store, received);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 2u) << "the record already stored is not written again";
}

// The threads that wrote a record file during a merge.
std::mutex g_writers_mutex;
std::set<std::thread::id> g_writers;

void note_writer(std::string_view step) {
    if (step != "record.written") return;
    std::lock_guard lock(g_writers_mutex);
    g_writers.insert(std::this_thread::get_id());
}

// A merge of many records stores two halves of them on two threads at once: every record is
// stored once, also one received twice (its text split differently between nonce and
// ciphertext, which leaves its digest as it is), and when one record cannot be written the
// merge fails with that failure while the other half still stores all of its records.
TEST(Exchange, ALargeMergeStoresTwoHalvesAtOnce) {
    Device source(1, 1);
    vault::FileMetadata metadata = source.record_only("seed.txt", 10, 0xEE);
    // 1,200 records, two of each of 600 files, except the file of `blocked`, which has only it.
    const std::size_t blocked = 601;
    std::vector<vault::Sealed> received;
    for (std::size_t i = 0; i < 1200; ++i) {
        std::array<std::uint8_t, 32> id{};
        id[0] = static_cast<std::uint8_t>(i / 2);
        id[1] = static_cast<std::uint8_t>(i / 2 >> 8);
        if (i == blocked) id[2] = 0xB1;
        metadata.id = keys::FileId::from_bytes(id);
        metadata.revision = i % 2;
        received.push_back(*source.store.keys().seal_metadata(1, metadata));
    }
    // A record again, with the first symbol of its ciphertext moved to its nonce's end; one
    // whose nonce then ends in a symbol of the other parity, so that a split by that symbol
    // would part the two.
    const auto twice = std::find_if(received.begin(), received.end(), [](const auto& record) {
        return ((record.nonce.back() ^ record.ciphertext.front()) & 1) != 0;
    });
    ASSERT_NE(twice, received.end());
    vault::Sealed again = *twice;
    again.nonce.push_back(again.ciphertext.front());
    again.ciphertext.erase(0, 1);
    ASSERT_EQ(again.digest(), twice->digest());
    std::vector<std::string> all;
    for (const auto& record : received) all.push_back(record.digest());
    std::sort(all.begin(), all.end());

    struct Case {
        const char* name;
        bool block;
    };
    for (const Case c : {Case{"every record writable", false}, Case{"one record blocked", true}}) {
        SCOPED_TRACE(c.name);
        Device target(1, 2);
        const fs::path folder = target.store.metadata_directory() / received[blocked].id.text();
        if (c.block) vault::testing::write_text(folder, "x");
        std::vector<vault::Sealed> merging = received;
        merging.push_back(again);
        g_writers.clear();
        vault::set_step_hook(note_writer);
        auto merged = merge_records(target.store, merging);
        vault::set_step_hook(nullptr);
        // A machine of one processor stores the merge as one call, on one thread.
        const bool halves = std::thread::hardware_concurrency() >= 2;
        EXPECT_EQ(g_writers.size(), halves ? 2u : 1u) << "the threads that wrote records";

        const auto held = target.digests();
        const auto stored = [&](const vault::Sealed& record) {
            return std::binary_search(held.begin(), held.end(), record.digest());
        };
        if (!c.block) {
            ASSERT_TRUE(merged) << merged.error().message();
            EXPECT_EQ(*merged, received.size()) << "the record received twice is written once";
            EXPECT_EQ(held, all);
        } else {
            ASSERT_FALSE(merged);
            EXPECT_EQ(merged.error().kind(), DataError::Kind::FileSystem);
            EXPECT_FALSE(stored(received[blocked]));
            // Both halves stored what came before the blocked record; after it, only the half
            // without it went on (one call stops there).
            std::size_t before = 0, after = 0;
            for (std::size_t i = 0; i < received.size(); ++i) {
                if (i < blocked) before += stored(received[i]);
                if (i > blocked) after += stored(received[i]);
            }
            EXPECT_EQ(before, blocked);
            if (halves) {
                EXPECT_GT(after, 0u);
                EXPECT_LT(after, received.size() - blocked - 1);
            } else {
                EXPECT_EQ(after, 0u);
            }
            fs::remove(folder);
        }
        // Merged again (with the blocker gone), every record is there and none is written twice.
        auto second = merge_records(target.store, merging);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(*second, received.size() - held.size());
        EXPECT_EQ(target.digests(), all);
    }
}

TEST(Exchange, FetchListKeepsReceivedOrderDeletionsAndRepeats) {
    Device device(1, 1);
    const auto kept = device.import("kept.txt", 7);
    const auto gone = device.import("gone.txt", 8);
    ASSERT_TRUE(device.store.delete_file(gone.id));
    Device foreign(2, 2);
    foreign.import("foreign.txt", 9);

    std::vector<vault::Sealed> received = device.records();
    received.insert(received.begin() + 1, foreign.records().front());
    const auto list = fetch_list(device.store.keys(), received);

    std::vector<FetchItem> expected;
    for (const auto& record : received) {
        if (record.id == kept.id) expected.push_back({kept.id, 7});
        if (record.id == gone.id) expected.push_back({gone.id, 8});
    }
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace skiv::sync::protocol
