// Reconciliation of two digest sets in memory (two `Reconciler`s passing their messages to each
// other), the readers' refusals of hostile messages, and the record exchange of "skiv/sync/2"
// between two stores over an in-memory stream, against an honest and a lying peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "forwarding_stream.hpp"
#include "memory_pipe.hpp"
#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"
#include "sync/protocol/reconcile.hpp"
#include "sync/protocol/sync2.hpp"
#include "sync_fixture.hpp"
#include "vault/io.hpp"

namespace skiv::sync::protocol {
namespace {

using testing::Device;
using testing::Pipe;
using testing::run;
using testing::spawn;
using FetchResult = Result<std::vector<FetchItem>, DataError>;

Digest digest_of(std::uint64_t n, std::uint8_t first = 0) {
    Digest digest{};
    std::uint64_t state = n * 0x9E3779B97F4A7C15ull + 17;
    for (std::size_t i = 0; i < digest.size(); i += 8) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t j = 0; j < 8; ++j) digest[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
    if (first != 0) digest[0] = first;
    return digest;
}

std::vector<Digest> sorted(std::vector<Digest> digests) {
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    return digests;
}

std::vector<Digest> minus(const std::vector<Digest>& a, const std::vector<Digest>& b) {
    std::vector<Digest> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

struct Outcome {
    std::vector<Digest> dialler_sends, acceptor_sends;
    std::size_t messages = 0, bytes = 0;
    bool dialler_admits_all = true, acceptor_admits_all = true;
};

// Runs a reconciliation between two sets to its end.
Outcome reconcile(const std::vector<Digest>& dialler_set, const std::vector<Digest>& acceptor_set,
                  std::size_t max_message = kMaxMessage) {
    Reconciler dialler(dialler_set, max_message), acceptor(acceptor_set, max_message);
    Outcome outcome;
    std::string message = dialler.initiate();
    Reconciler* receiver = &acceptor;
    Reconciler* sender = &dialler;
    for (;;) {
        ++outcome.messages;
        outcome.bytes += message.size();
        auto reply = receiver->respond(message);
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply || !*reply) break;  // that was the last message
        message = std::move(**reply);
        std::swap(receiver, sender);
    }
    EXPECT_TRUE(dialler.finished() && acceptor.finished());
    outcome.dialler_sends = dialler.take_to_send();
    outcome.acceptor_sends = acceptor.take_to_send();
    // Each side takes exactly what the other sends.
    for (const auto& digest : outcome.acceptor_sends)
        outcome.dialler_admits_all &= dialler.admission().admit(digest);
    for (const auto& digest : outcome.dialler_sends)
        outcome.acceptor_admits_all &= acceptor.admission().admit(digest);
    EXPECT_EQ(dialler.admission().remaining(), 0u);
    EXPECT_EQ(acceptor.admission().remaining(), 0u);
    return outcome;
}

struct Case {
    const char* name;
    std::vector<Digest> a, b;
};

std::vector<Digest> range(std::uint64_t from, std::uint64_t to) {
    std::vector<Digest> out;
    for (auto n = from; n < to; ++n) out.push_back(digest_of(n));
    return sorted(std::move(out));
}

TEST(Reconcile, EachSideLearnsExactlyWhatTheOtherLacks) {
    const auto base = range(0, 5000);
    auto with = [&](std::vector<Digest> extra) {
        extra.insert(extra.end(), base.begin(), base.end());
        return sorted(std::move(extra));
    };
    Digest lowest{}, highest{};
    highest.fill(0xFF);
    std::vector<Digest> middle;
    for (std::uint64_t n = 0; n < 7; ++n) middle.push_back(digest_of(100000 + n, 0x80));
    std::vector<Case> cases = {
        {"both empty", {}, {}},
        {"none differ", base, base},
        {"one side empty", base, {}},
        {"the other side empty", {}, base},
        {"small sets, one digest list each way", range(0, 20), range(10, 40)},
        {"the lowest and highest digests", with({lowest, highest}), base},
        {"the edges on both sides", with({lowest}), with({highest})},
        {"a few in the middle", with(middle), base},
        {"all differ", range(0, 3000), range(3000, 7000)},
        {"one extra on each side", with({digest_of(900001)}), with({digest_of(900002)})},
    };
    for (const auto& c : cases) {
        for (const bool a_dials : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (a_dials ? ", a dials" : ", b dials"));
            const auto& d = a_dials ? c.a : c.b;
            const auto& e = a_dials ? c.b : c.a;
            const auto outcome = reconcile(d, e);
            EXPECT_EQ(outcome.dialler_sends, minus(d, e));
            EXPECT_EQ(outcome.acceptor_sends, minus(e, d));
            EXPECT_TRUE(outcome.dialler_admits_all);
            EXPECT_TRUE(outcome.acceptor_admits_all);
        }
    }
}

TEST(Reconcile, CostFollowsTheDifference) {
    // 30,000 digests on each side, 10 different: a few kilobytes in a few round trips.
    auto a = range(0, 30000), b = a;
    for (int i = 0; i < 5; ++i) {
        a.push_back(digest_of(500000 + i));
        b.push_back(digest_of(600000 + i));
    }
    const auto outcome = reconcile(sorted(a), sorted(b));
    EXPECT_EQ(outcome.dialler_sends.size(), 5u);
    EXPECT_EQ(outcome.acceptor_sends.size(), 5u);
    EXPECT_LE(outcome.messages, 8u);
    EXPECT_LT(outcome.bytes, 64u * 1024);

    // Identical sets end after one message each way, whatever their size.
    const auto same = reconcile(a, a);
    EXPECT_EQ(same.messages, 2u);
    EXPECT_TRUE(same.dialler_sends.empty() && same.acceptor_sends.empty());
}

TEST(Reconcile, AnAnswerOverTheMessageLimitGoesOnInLaterRounds) {
    // With messages limited to 20 KiB, the digest lists of disjoint sets of 5,000 take many
    // rounds; and a few differences among many still end.
    const std::size_t limit = 20 * 1024;
    const auto a = range(0, 5000), b = range(5000, 10000);
    const auto disjoint = reconcile(a, b, limit);
    EXPECT_EQ(disjoint.dialler_sends, a);
    EXPECT_EQ(disjoint.acceptor_sends, b);
    EXPECT_GT(disjoint.messages, 10u);
    EXPECT_LT(disjoint.messages, kMaxRounds);
    auto c = range(0, 20000);
    c.erase(c.begin() + 7000);
    const auto few = reconcile(range(0, 20000), c, limit);
    EXPECT_EQ(few.dialler_sends.size(), 1u);
    EXPECT_TRUE(few.acceptor_sends.empty());
}

// A message of entries written by hand.
struct Message {
    std::string bytes;
    Message& head(std::uint8_t mode, std::string_view bound) {
        bytes.push_back(static_cast<char>(mode));
        if (bound == "end") {
            bytes.push_back(static_cast<char>(kBoundEnd));
        } else {
            bytes.push_back(static_cast<char>(bound.size()));
            bytes.append(bound);
        }
        return *this;
    }
    Message& u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
        return *this;
    }
    Message& digest(const Digest& d) {
        bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
        return *this;
    }
    Message& fingerprint(std::string_view bound, std::uint32_t count) {
        head(kModeFingerprint, bound).u32(count);
        bytes.append(16, '\x01');
        return *this;
    }
};

TEST(Reconcile, HostileMessagesAreRefused) {
    const auto own = range(0, 100);
    Digest high{};
    high.fill(0xF0);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"unknown mode", Message().head(9, "end").bytes},
        {"bound longer than 32", Message().head(kModeSkip, std::string(33, 'a')).bytes},
        {"does not end the space", Message().head(kModeSkip, "\x80").bytes},
        {"bounds not ascending",
         Message().head(kModeSkip, "\x80").head(kModeSkip, "\x40").head(kModeSkip, "end").bytes},
        {"empty first range", Message().head(kModeSkip, "").head(kModeSkip, "end").bytes},
        {"cut inside a fingerprint",
         Message().head(kModeFingerprint, "end").u32(5).bytes + "abc"},
        {"a list longer than the limit", Message().head(kModeList, "end").u32(kMaxDigestList + 1).bytes},
        {"a list count past the message", Message().head(kModeList, "end").u32(3).digest(high).bytes},
        {"a list out of order",
         Message().head(kModeList, "end").u32(2).digest(high).digest(own[0]).bytes},
        {"a listed digest outside its range",
         Message().head(kModeList, "\x10").u32(1).digest(high).head(kModeSkip, "end").bytes},
        {"a done that answers no list of ours",
         Message().head(kModeDone, "end").u32(0).u32(0).bytes},
        {"cut inside a done", Message().head(kModeDone, "end").u32(7).bytes},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        Reconciler reconciler(own);
        auto answer = reconciler.respond(message);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), kReconcileInvalidText);
    }

    // A done that names a digest the list it answers did not hold: the acceptor's first list
    // holds its 3 digests.
    const auto small = range(0, 3);
    Reconciler dialler(small);
    dialler.initiate();
    auto lying = dialler.respond(
        Message().head(kModeDone, "end").u32(0).u32(1).digest(digest_of(77)).bytes);
    ASSERT_FALSE(lying);
    EXPECT_EQ(lying.error().message(), kReconcileInvalidText);
}

TEST(Reconcile, APeerThatNeverAgreesIsCutOffAfterTheRoundLimit) {
    // Every answer of the peer is a fingerprint over the whole space that never matches.
    Reconciler reconciler(range(0, 1000));
    Result<std::optional<std::string>, DataError> answer = std::optional<std::string>();
    std::size_t answered = 0;
    for (;;) {
        answer = reconciler.respond(Message().fingerprint("end", 5).bytes);
        if (!answer) break;
        ++answered;
        ASSERT_TRUE(answer->has_value());
        ASSERT_LT(answered, kMaxRounds);
    }
    EXPECT_EQ(answer.error().message(), kReconcileLongText);
}

// One exchange on "skiv/sync/2" between two stores.
struct Exchange {
    FetchResult dialler;
    FetchResult acceptor;
};

Exchange exchange(Device& dialler, Device& acceptor) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto answered = std::make_shared<std::optional<FetchResult>>();
    spawn(io, answer_reconciled(pipe.b, acceptor.store), answered);
    auto requested = run(io, request_reconciled(pipe.a, dialler.store));
    EXPECT_TRUE(answered->has_value());
    return {std::move(requested), std::move(**answered)};
}

TEST(Sync2, StoresHoldTheUnionAndEachFetchListNamesTheRecordsReceivedAndTheBlobsStillMissing) {
    Device a(1, 1), b(1, 2);
    const auto a1 = a.import("a1.txt", 10, 1);
    const auto shared = a.import("shared.txt", 20, 2);
    for (const auto& record : a.records()) ASSERT_TRUE(b.store.insert(record));
    const auto b1 = b.import("b1.txt", 30, 3);
    const auto b2 = b.record_only("b2.txt", 40, 0x42);
    const auto all = testing::sorted_union(a.digests(), b.digests());
    const auto by_size = [](std::vector<FetchItem> items) {
        std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.size < y.size; });
        return items;
    };

    const auto a_generation = a.store.index().generation();
    const auto b_generation = b.store.index().generation();

    auto result = exchange(a, b);
    ASSERT_TRUE(result.dialler) << result.dialler.error().message();
    ASSERT_TRUE(result.acceptor) << result.acceptor.error().message();
    EXPECT_EQ(a.digests(), all);
    EXPECT_EQ(b.digests(), all);
    // The records received give A's index a new generation; B received none.
    EXPECT_NE(a.store.index().generation(), a_generation);
    EXPECT_EQ(b.store.index().generation(), b_generation);
    // Only what each lacked came over: B's two files to A, nothing to B. B still lists A's two
    // files, whose records both hold but whose blobs only A has, for its fetch phase.
    EXPECT_EQ(by_size(*result.dialler), (std::vector<FetchItem>{{b1.id, 30}, {b2.id, 40}}));
    EXPECT_EQ(by_size(*result.acceptor), (std::vector<FetchItem>{{a1.id, 10}, {shared.id, 20}}));

    // Again: no record travels, and each side lists again every blob it is still missing.
    const auto a_after = a.store.index().generation();
    auto again = exchange(b, a);
    ASSERT_TRUE(again.dialler && again.acceptor);
    EXPECT_EQ(a.store.index().generation(), a_after);
    EXPECT_EQ(b.store.index().generation(), b_generation);
    EXPECT_EQ(by_size(*again.dialler),
              (std::vector<FetchItem>{{a1.id, 10}, {shared.id, 20}, {b2.id, 40}}));
    EXPECT_EQ(by_size(*again.acceptor), (std::vector<FetchItem>{{b1.id, 30}, {b2.id, 40}}));
}

// Stores `count` records of as many files (blobs not held) in `device`; answers them.
std::vector<vault::Sealed> store_many_records(Device& device, std::size_t count) {
    const auto file_key = *vault::FileKey::random();
    const auto wrapped = *device.store.keys().wrap(file_key);
    const auto nonce = *vault::FileNonce::random();
    const auto name = *keys::FileName::parse("r.txt");
    std::vector<vault::Sealed> records;
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 32> id{};
        id[0] = static_cast<std::uint8_t>(i);
        id[1] = static_cast<std::uint8_t>(i >> 8);
        const vault::FileMetadata metadata{keys::FileId::from_bytes(id), name, i, wrapped, nonce,
                                           1700000000, vault::testing::device_key(2), 0, false};
        records.push_back(*device.store.keys().seal_metadata(1, metadata));
    }
    EXPECT_TRUE(device.store.insert_all(records));
    return records;
}

TEST(Sync2, RecordsOfSeveralLoadsAllArriveInTheOrderSent) {
    // More records than one load: they go in several frames, and the receiver holds every one
    // and lists each once, in the sender's order (its digests' order).
    Device a(1, 1), b(1, 2);
    auto records = store_many_records(b, 2 * kRecordsPerLoad + 1);
    std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) {
        return x.digest_bytes() < y.digest_bytes();
    });
    std::vector<FetchItem> expected;
    for (const auto& record : records) {
        auto metadata = b.store.keys().open_metadata(record);
        expected.push_back(FetchItem{metadata->id, metadata->size});
    }

    auto result = exchange(a, b);
    ASSERT_TRUE(result.dialler) << result.dialler.error().message();
    ASSERT_TRUE(result.acceptor) << result.acceptor.error().message();
    EXPECT_EQ(a.digests(), b.digests());
    EXPECT_EQ(*result.dialler, expected);
}

// An acceptor that reconciles honestly, then sends each of `frames` as a records frame of its
// own, whatever the reconciliation found (so it may lie). Before its records frames go out, it
// puts into `total`, when given, every byte it will have written into `out` by its last records
// frame.
asio::awaitable<Result<void, DataError>> scripted_acceptor(
    ByteStream& stream, const vault::SkivStore& store,
    std::vector<std::vector<vault::Sealed>> frames, const testing::Direction* out = nullptr,
    std::atomic<std::size_t>* total = nullptr) {
    auto own = store.record_digests();
    Reconciler reconciler(*own);
    while (!reconciler.finished()) {
        auto body = co_await read_frame(stream);
        if (!body) co_return fail(body.error());
        auto reply = reconciler.respond(std::string_view(*body).substr(1));
        if (!reply) co_return fail(reply.error());
        if (!*reply) break;
        const std::string frame = std::string(1, static_cast<char>(kKindReconcile)) + **reply;
        co_await write_frame(stream, frame);
    }
    for (;;) {
        auto body = co_await read_frame(stream);
        if (!body || (*body)[0] == static_cast<char>(kKindRecordsEnd)) break;
    }
    std::vector<std::string> bodies;
    for (const auto& records : frames)
        bodies.push_back(std::string(1, static_cast<char>(kKindRecords)) + *encode_records(records));
    if (out && total) {
        std::size_t bytes = out->written;
        for (const auto& body : bodies) bytes += 4 + body.size();
        total->store(bytes);
    }
    bodies.push_back(std::string(1, static_cast<char>(kKindRecordsEnd)));
    for (const auto& body : bodies) co_await write_frame(stream, body);
    co_return Result<void, DataError>{};
}

TEST(Sync2, ADiallerRefusesRecordsThePeerDidNotAnnounceAndStoresNoneOfTheFrame) {
    // B holds one record A lacks, and sends A another one besides it that it never announced.
    Device a(1, 1), b(1, 2), elsewhere(1, 3);
    a.import("a.txt", 10, 1);
    b.import("b.txt", 20, 2);
    elsewhere.import("c.txt", 30, 3);
    const auto a_before = a.digests();
    auto sent = b.records();
    sent.push_back(elsewhere.records().front());

    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto lied = std::make_shared<std::optional<Result<void, DataError>>>();
    spawn(io, scripted_acceptor(pipe.b, b.store, {sent}), lied);
    auto requested = run(io, request_reconciled(pipe.a, a.store));
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().message(), kRecordNotAnnouncedText);
    EXPECT_EQ(a.digests(), a_before);
}

// Counts the bytes read through it, for a thread other than the stream's to see.
class ReadCounter : public testing::ForwardingStream {
public:
    ReadCounter(ByteStream& inner, std::atomic<std::size_t>& read)
        : ForwardingStream(inner), read_(read) {}
    asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) override {
        auto got = co_await inner_.read_some(buffer);
        if (got) read_ += *got;
        co_return got;
    }

private:
    std::atomic<std::size_t>& read_;
};

// `records` (of `store`) sent two to a frame, and the fetch list they make, in their order.
struct Framed {
    std::vector<std::vector<vault::Sealed>> frames;
    std::vector<FetchItem> expected;
};
Framed in_frames_of_two(const vault::SkivStore& store, const std::vector<vault::Sealed>& records) {
    Framed framed;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i % 2 == 0) framed.frames.emplace_back();
        framed.frames.back().push_back(records[i]);
        auto metadata = store.keys().open_metadata(records[i]);
        EXPECT_TRUE(metadata);
        if (metadata) framed.expected.push_back(FetchItem{metadata->id, metadata->size});
    }
    return framed;
}

// The first record write of a test holds until the dialler has read every records frame the
// acceptor sends (or 5 s have passed), and tells whether it got there.
std::atomic<std::size_t> g_read{0};
std::atomic<std::size_t> g_total{0};
std::atomic<bool> g_held{false};
std::atomic<bool> g_all_read_while_held{false};

void hold_first_write(std::string_view step) {
    if (step != "record.written" || g_held.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t total = g_total.load();
        if (total != 0 && g_read.load() >= total) {
            g_all_read_while_held = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Sync2, FramesThatArriveWhileOneIsStoredAreReadOnAndStoredInOrder) {
    // B sends the 6 records A lacks in 3 frames of 2. The store of the first frame holds until
    // A has read all of B's records frames: A reads on meanwhile, and stores every frame, in order.
    // With a fourth frame holding a record B never announced, the sync fails on it, and the
    // frames before it are still stored.
    struct Case {
        const char* name;
        bool lie_last;
    };
    for (const auto& [name, lie_last] : {Case{"honest", false}, Case{"last frame lies", true}}) {
        SCOPED_TRACE(name);
        Device a(1, 1), b(1, 2), elsewhere(1, 3);
        for (std::uint8_t i = 0; i < 6; ++i)
            b.record_only("b" + std::to_string(i) + ".txt", 100 + i, 0x40 + i);
        elsewhere.record_only("c.txt", 300, 0x60);
        const auto records = b.records();
        auto [frames, expected] = in_frames_of_two(b.store, records);
        if (lie_last) frames.push_back({elsewhere.records().front()});

        g_read = 0;
        g_total = 0;
        g_held = false;
        g_all_read_while_held = false;
        vault::set_step_hook(hold_first_write);
        asio::io_context io;
        Pipe pipe(io.get_executor());
        ReadCounter counted(pipe.a, g_read);
        auto sent = std::make_shared<std::optional<Result<void, DataError>>>();
        spawn(io, scripted_acceptor(pipe.b, b.store, frames, pipe.b_to_a.get(), &g_total), sent);
        auto requested = run(io, request_reconciled(counted, a.store));
        vault::set_step_hook(nullptr);

        EXPECT_TRUE(g_all_read_while_held.load());
        EXPECT_EQ(a.digests(), b.digests());
        if (lie_last) {
            ASSERT_FALSE(requested);
            EXPECT_EQ(requested.error().message(), kRecordNotAnnouncedText);
        } else {
            ASSERT_TRUE(requested) << requested.error().message();
            EXPECT_EQ(*requested, expected);
        }
    }
}

// The first record write of a test holds until a record has been put into place by another
// thread (or 5 s have passed), and tells whether that happened while it held.
std::atomic<bool> g_first_held{false};
std::atomic<std::thread::id> g_holder{};
std::atomic<bool> g_placed_elsewhere{false};
std::atomic<bool> g_placed_while_held{false};

void hold_first_write_for_another(std::string_view step) {
    if (step == "record.renamed" && std::this_thread::get_id() != g_holder.load()) {
        g_placed_elsewhere = true;
        return;
    }
    if (step != "record.written" || g_first_held.exchange(true)) return;
    g_holder = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (g_placed_elsewhere.load()) {
            g_placed_while_held = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Sync2, ASecondBatchIsStoredWhileTheFirstWaitsAndTheListKeepsTheOrderReceived) {
    // B sends the 6 records A lacks in 3 frames of 2. The store of the first frame holds at its
    // first record until a record of a later frame is in place: the frames after the first are
    // stored meanwhile, and the fetch list still names them in the order received.
    Device a(1, 1), b(1, 2);
    for (std::uint8_t i = 0; i < 6; ++i)
        b.record_only("b" + std::to_string(i) + ".txt", 100 + i, 0x40 + i);
    const auto records = b.records();
    const auto [frames, expected] = in_frames_of_two(b.store, records);

    g_first_held = false;
    g_holder = std::thread::id{};
    g_placed_elsewhere = false;
    g_placed_while_held = false;
    vault::set_step_hook(hold_first_write_for_another);
    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto sent = std::make_shared<std::optional<Result<void, DataError>>>();
    spawn(io, scripted_acceptor(pipe.b, b.store, frames), sent);
    auto requested = run(io, request_reconciled(pipe.a, a.store));
    vault::set_step_hook(nullptr);

    EXPECT_TRUE(g_placed_while_held.load());
    ASSERT_TRUE(requested) << requested.error().message();
    EXPECT_EQ(*requested, expected);
    EXPECT_EQ(a.digests(), b.digests());
}

// The first step of a test's chosen name (a record write, a load of records) holds until the
// io_context has run 20 ticks of a timer (or 5 s have passed), and tells whether it did: a side
// that waited for that work by blocking the io_context's thread would let at most the tick
// already due run meanwhile.
constexpr int kTicksWhileHeld = 20;
std::atomic<int> g_ticks{0};
std::atomic<const char*> g_held_step{nullptr};
std::atomic<bool> g_step_held{false};
std::atomic<bool> g_step_released{false};
std::atomic<bool> g_ticked_while_held{false};

void hold_first_step_for_ticks(std::string_view step) {
    const char* held = g_held_step.load();
    if (!held || step != held || g_step_held.exchange(true)) return;
    const int before = g_ticks.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (g_ticks.load() - before >= kTicksWhileHeld) {
            g_ticked_while_held = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_step_released = true;
}

TEST(Sync2, BothSidesWaitForTheirLoadsAndStoredRecordsWithoutHoldingTheirThread) {
    // A (dialling) lacks B's records. While the first load B sends from, or the store of the
    // first batch A received, holds, a timer on the same single-threaded io_context still
    // ticks: the side's wait for that work runs off that thread. The exchange still ends with
    // every record stored.
    struct Case {
        const char* step;
        std::size_t records;
    };
    for (const Case& c : {
             Case{"records.loaded", 3},                    // the sender's next load
             Case{"record.written", 3},                    // the receiver's one batch
             Case{"record.written", 3 * kRecordsPerLoad},  // a third frame waits for a batch
         }) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.records));
        Device a(1, 1), b(1, 2);
        store_many_records(b, c.records);
        g_ticks = 0;
        g_held_step = c.step;
        g_step_held = false;
        g_step_released = false;
        g_ticked_while_held = false;
        vault::set_step_hook(hold_first_step_for_ticks);
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(io);
                while (!g_step_released.load()) {
                    tick.expires_after(std::chrono::milliseconds(1));
                    co_await tick.async_wait(asio::use_awaitable);
                    ++g_ticks;
                }
            },
            asio::detached);
        Pipe pipe(io.get_executor());
        auto answered = std::make_shared<std::optional<FetchResult>>();
        spawn(io, answer_reconciled(pipe.b, b.store), answered);
        auto requested = run(io, request_reconciled(pipe.a, a.store));
        vault::set_step_hook(nullptr);
        g_held_step = nullptr;

        EXPECT_TRUE(g_step_held.load());
        EXPECT_TRUE(g_ticked_while_held.load());
        ASSERT_TRUE(requested) << requested.error().message();
        ASSERT_TRUE(answered->has_value() && **answered);
        EXPECT_EQ(requested->size(), c.records);
        EXPECT_EQ(a.digests(), b.digests());
    }
}

TEST(Sync2, AnAcceptorRefusesAHostileDiallerAndStoresNothing) {
    Device b(1, 2);
    b.import("b.txt", 20, 2);
    const auto before = b.digests();
    // A dialler whose first frame is of the records kind, then one whose reconciliation lies.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"records before reconciling", std::string(1, static_cast<char>(kKindRecords)) + "{\"records\":[]}"},
        {"a done for a list never sent",
         std::string(1, static_cast<char>(kKindReconcile)) +
             Message().head(kModeDone, "end").u32(1000).u32(0).bytes},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        asio::io_context io;
        Pipe pipe(io.get_executor());
        auto answered = std::make_shared<std::optional<FetchResult>>();
        spawn(io, answer_reconciled(pipe.b, b.store), answered);
        run(io, [&]() -> asio::awaitable<int> {
            co_await write_frame(pipe.a, frame);
            co_await pipe.a.finish();
            co_return 0;
        }());
        ASSERT_TRUE(answered->has_value());
        ASSERT_FALSE(**answered);
        EXPECT_EQ((**answered).error().message(), kReconcileInvalidText);
        EXPECT_EQ(b.digests(), before);
        EXPECT_EQ(pipe.b_to_a->written, 0u);  // no answer
    }
}

}  // namespace
}  // namespace skiv::sync::protocol
