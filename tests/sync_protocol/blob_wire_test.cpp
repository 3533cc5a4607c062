// The blob transfer between two real blob stores over in-memory streams: verified fetches,
// misbehaving providers, resuming, and the fetch phase with its per-blob lines.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "memory_pipe.hpp"
#include "sync/protocol/blob_wire.hpp"
#include "sync/protocol/fetch.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Pipe;
using testing::run;
using testing::spawn;
using VoidResult = Result<void, DataError>;

std::vector<std::uint8_t> blob_bytes(const Device& device, const keys::FileId& id) {
    return vault::testing::read_bytes(device.store.blobs().complete_path(id));
}

TEST(BlobWire, SealedSizeFollowsTheChunking) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t plaintext;
        std::optional<std::uint64_t> sealed;
    };
    for (const auto& c : {Case{0, 20}, Case{1, 21}, Case{MiB, MiB + 20}, Case{MiB + 1, MiB + 41},
                          Case{3 * MiB, 3 * MiB + 60},
                          Case{std::numeric_limits<std::uint64_t>::max(), std::nullopt}}) {
        EXPECT_EQ(sealed_size(c.plaintext), c.sealed) << c.plaintext;
    }
}

TEST(BlobWire, FetchesAVerifiedBlobAndAnswersNotHere) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{2 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        Device provider(1, 1), fetcher(1, 2);
        const auto file = provider.import("f.bin", size, 4);

        asio::io_context io;
        Pipe pipe(io.get_executor());
        auto served = std::make_shared<std::optional<VoidResult>>();
        spawn(io, serve_blob_request(pipe.b, provider.store.blobs()), served);
        auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), file.id, file.size));
        ASSERT_TRUE(fetched) << fetched.error().message();
        ASSERT_TRUE(served->has_value() && **served);
        EXPECT_TRUE(fetcher.complete(file.id));
        EXPECT_EQ(blob_bytes(fetcher, file.id), blob_bytes(provider, file.id));
    }

    Device provider(1, 1), fetcher(1, 2);
    const auto missing = fetcher.record_only("m.bin", 10, 0x42);
    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto served = std::make_shared<std::optional<VoidResult>>();
    spawn(io, serve_blob_request(pipe.b, provider.store.blobs()), served);
    auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), missing.id, 10));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), kBlobNotHereText);
    EXPECT_FALSE(fetcher.complete(missing.id));
}

// A provider that reads the request and answers with `answer` (then finishes or resets). With
// `cuts`, the answer goes in pieces ending there, each read by the fetcher before the next is
// written.
asio::awaitable<std::vector<std::uint8_t>> scripted_provider(testing::PipeEnd& end,
                                                             std::vector<std::uint8_t> answer,
                                                             bool reset,
                                                             std::vector<std::size_t> cuts = {}) {
    std::vector<std::uint8_t> request(kBlobRequestSize);
    (void)co_await read_exact(end, request);
    cuts.push_back(answer.size());
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        (void)co_await end.write_all(std::span(answer).subspan(from, cut - from));
        from = cut;
        // A fetcher that stopped reading leaves the piece where it is.
        for (int turn = 0; turn < 100 && !end.outgoing().bytes.empty(); ++turn)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (reset) {
        end.reset();
    } else {
        (void)co_await end.finish();
    }
    co_return request;
}

std::vector<std::uint8_t> here(std::uint64_t length, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{kBlobHere};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// For a large blob and a small one (held in memory until its commit, so it keeps nothing).
TEST(BlobWire, MisbehavingProviderLeavesNothingComplete) {
    for (const std::size_t size : {std::size_t{300000}, std::size_t{3000}}) {
        SCOPED_TRACE(size);
        const bool small = size <= vault::BlobStore::kSmallBlob;
        Device provider(1, 1);
        const auto file = provider.import("f.bin", size, 5);
        const auto good = blob_bytes(provider, file.id);
        const std::uint64_t length = good.size();
        auto flipped = good;
        flipped[1000] ^= 1;
        auto longer = good;
        longer.push_back(0);
        const std::span<const std::uint8_t> all(good);

        struct Case {
            const char* name;
            std::vector<std::uint8_t> answer;
            bool reset;
            std::string message;
            bool keeps_partial;  // what was received stays for a resume
            std::vector<std::size_t> cuts = {};  // the answer in pieces ending there
        };
        const std::vector<Case> cases = {
            {"not here", {kBlobNotHere}, false, kBlobNotHereText, false},
            {"refused", {kBlobRefused}, false, kBlobRefusedText, false},
            {"unknown status", {7}, false, kBlobAnswerText, false},
            {"no answer", {}, false, kStreamEndedEarly, false},
            {"length one short", here(length - 1, all.first(length - 1)), false, kBlobLengthText, false},
            {"length one long", here(length + 1, longer), false, kBlobLengthText, false},
            {"ends midway", here(length, all.first(length / 3)), false, kBlobShortText, true},
            {"breaks midway", here(length, all.first(length / 3)), true, "the stream was reset", true},
            {"sends more than announced", here(length, longer), false, kBlobLongText, false},
            {"wrong bytes", here(length, flipped), false, "the blob does not match its hash", false},
            // The same failures when the answer comes in pieces, split inside its head too.
            {"length one long, in pieces", here(length + 1, longer), false, kBlobLengthText, false, {3}},
            {"ends after the head", here(length, all.first(100)), false, kBlobShortText, true, {9}},
            {"ends inside the length", std::vector<std::uint8_t>(5, kBlobHere), false,
             kStreamEndedEarly, false, {1}},
            {"more than announced, in pieces", here(length, longer), false, kBlobLongText, false,
             {9, 9 + good.size()}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Device fetcher(1, 2);
            asio::io_context io;
            Pipe pipe(io.get_executor());
            auto request = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
            spawn(io, scripted_provider(pipe.b, c.answer, c.reset, c.cuts), request);
            auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), file.id, file.size));
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().message(), c.message);
            EXPECT_FALSE(fetcher.complete(file.id));
            const auto partial = fetcher.store.blobs().partial_path(file.id);
            EXPECT_EQ(fs::exists(partial) && fs::file_size(partial) > 0, c.keeps_partial && !small);
            for (const char* inner : {"partial", "tmp"}) {
                if (small) {
                    EXPECT_TRUE(fs::is_empty(fetcher.store.blobs().directory() / inner)) << inner;
                }
            }
            // The request names the hash, from offset 0.
            ASSERT_TRUE(request->has_value());
            EXPECT_TRUE(std::equal(file.id.bytes().begin(), file.id.bytes().end(), (*request)->begin()));
            EXPECT_EQ(std::vector<std::uint8_t>((*request)->begin() + 32, (*request)->end()),
                      std::vector<std::uint8_t>(8, 0));
        }
    }
}

// The status, the length and the body may arrive in any pieces, also split inside the status
// and the length: the fetch reads the answer as a whole (its failures in pieces are cases of the
// test above).
TEST(BlobWire, AnAnswerInPiecesIsReadAsAWhole) {
    Device provider(1, 1);
    const auto file = provider.import("f.bin", 3000, 6);
    const auto answer = here(blob_bytes(provider, file.id).size(), blob_bytes(provider, file.id));
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {1, 5}, {4}, {9}, {10, 200}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    for (const auto& cuts : splits) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        Device fetcher(1, 2);
        asio::io_context io;
        Pipe pipe(io.get_executor());
        auto request = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
        spawn(io, scripted_provider(pipe.b, answer, false, cuts), request);
        auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), file.id, file.size));
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(blob_bytes(fetcher, file.id), blob_bytes(provider, file.id));
    }
}

TEST(BlobWire, AnInterruptedFetchResumesFromWhatItKept) {
    Device provider(1, 1), fetcher(1, 2);
    const auto file = provider.import("f.bin", 300000, 6);
    const auto good = blob_bytes(provider, file.id);
    {
        asio::io_context io;
        Pipe pipe(io.get_executor());
        auto request = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
        spawn(io, scripted_provider(pipe.b, here(good.size(), std::span(good).first(123456)), false),
              request);
        ASSERT_FALSE(run(io, fetch_blob(pipe.a, fetcher.store.blobs(), file.id, file.size)));
    }
    asio::io_context io;
    Pipe pipe(io.get_executor());
    auto served = std::make_shared<std::optional<VoidResult>>();
    spawn(io, serve_blob_request(pipe.b, provider.store.blobs()), served);
    auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), file.id, file.size));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(pipe.b_to_a->written, 9 + good.size() - 123456) << "only the rest travels";
    EXPECT_EQ(blob_bytes(fetcher, file.id), good);
}

TEST(BlobWire, ProviderRefusesAnOffsetBeyondTheEnd) {
    Device provider(1, 1);
    const auto file = provider.import("f.bin", 10);
    asio::io_context io;
    Pipe pipe(io.get_executor());
    std::vector<std::uint8_t> request(file.id.bytes().begin(), file.id.bytes().end());
    for (int i = 0; i < 7; ++i) request.push_back(0);
    request.push_back(31);  // the blob has 30 bytes
    ASSERT_TRUE(run(io, pipe.a.write_all(request)));
    ASSERT_TRUE(run(io, pipe.a.finish()));
    ASSERT_TRUE(run(io, serve_blob_request(pipe.b, provider.store.blobs())));
    EXPECT_EQ(std::vector<std::uint8_t>(pipe.b_to_a->bytes.begin(), pipe.b_to_a->bytes.end()),
              std::vector<std::uint8_t>{kBlobRefused});
    EXPECT_TRUE(pipe.b_to_a->finished);
}

// --- The fetch phase ------------------------------------------------------------------------

// A connection whose one stream is an in-memory pipe to a provider serving `store`.
// A record declares the file's size; a fetch refuses a size the store cannot hold before it
// asks the peer for anything, and keeps no partial data.
TEST(BlobWire, ADeclaredSizeTheStoreCannotHoldIsRefusedBeforeTheRequest) {
    Device fetcher(1, 2);
    const auto missing = fetcher.record_only("huge.bin", 10, 0x42);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(fetcher.store.blobs().directory().c_str(), &info), 0);
    const std::uint64_t free = std::uint64_t{info.f_bavail} * info.f_frsize;
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"2^63 bytes", std::uint64_t{1} << 63},
        {"above the ceiling", kMaxBlobSize},
        {"one more than the free space", free + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Pipe pipe(io.get_executor());
        // The peer would only end its side: a fetch that asked could not wait for an answer.
        auto ended = std::make_shared<std::optional<VoidResult>>();
        spawn(io, pipe.b.finish(), ended);
        auto fetched = run(io, fetch_blob(pipe.a, fetcher.store.blobs(), missing.id, c.size));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message(), kBlobRoomText);
        EXPECT_EQ(pipe.a_to_b->written, 0u) << "nothing is asked for";
        EXPECT_FALSE(fs::exists(fetcher.store.blobs().partial_path(missing.id)));
    }
}

class PipeConnection : public BlobConnection {
public:
    PipeConnection(asio::io_context& io, const vault::BlobStore& store)
        : pipe_(std::make_shared<Pipe>(io.get_executor())) {
        asio::co_spawn(
            io,
            [pipe = pipe_, &store]() -> asio::awaitable<void> {
                (void)co_await serve_blob_request(pipe->b, store);
            },
            asio::detached);
    }
    asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> open_stream() override {
        co_return std::unique_ptr<ByteStream>(new StreamRef(pipe_));
    }
    asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> accept_stream() override {
        co_return fail(DataError::other("closed"));
    }
    void close() override {}

private:
    // The fetching end of the pipe, keeping the pipe alive.
    struct StreamRef : ByteStream {
        explicit StreamRef(std::shared_ptr<Pipe> pipe) : pipe(std::move(pipe)) {}
        asio::awaitable<Result<std::size_t, DataError>> read_some(std::span<std::uint8_t> b) override {
            co_return co_await pipe->a.read_some(b);
        }
        asio::awaitable<Result<void, DataError>> write_all(std::span<const std::uint8_t> b) override {
            co_return co_await pipe->a.write_all(b);
        }
        asio::awaitable<Result<void, DataError>> finish() override {
            co_return co_await pipe->a.finish();
        }
        std::shared_ptr<Pipe> pipe;
    };
    std::shared_ptr<Pipe> pipe_;
};

struct PhaseRun {
    VoidResult result;
    std::size_t dials;
    std::vector<std::string> lines;
};

// Runs the fetch phase of `fetcher` against `provider`; the dials listed in `failing_dials`
// (counted from 1) fail with "the peer cannot be reached".
PhaseRun phase(Device& fetcher, Device& provider, const std::vector<FetchItem>& items,
               std::set<std::size_t> failing_dials = {},
               std::function<bool(std::size_t dials)> stopped = {}) {
    asio::io_context io;
    std::size_t dials = 0;
    std::vector<std::string> lines;
    BlobDialer dial = [&](std::span<const std::uint8_t>)
        -> asio::awaitable<Result<std::unique_ptr<BlobConnection>, DataError>> {
        ++dials;
        if (failing_dials.count(dials)) co_return fail(DataError::other("the peer cannot be reached"));
        co_return std::unique_ptr<BlobConnection>(new PipeConnection(io, provider.store.blobs()));
    };
    Diagnostic diagnostic = [&](std::string_view line) { lines.emplace_back(line); };
    std::function<bool()> given_up;
    if (stopped) given_up = [&] { return stopped(dials); };
    auto result = run(io, fetch_phase(fetcher.store.blobs(), items, dial, diagnostic, given_up));
    return {std::move(result), dials, std::move(lines)};
}

TEST(FetchPhase, FetchesEachMissingBlobOnceOverItsOwnConnection) {
    Device provider(1, 1), fetcher(1, 2);
    const auto one = provider.import("one.bin", 5000, 1);
    const auto two = provider.import("two.bin", 7000, 2);
    const auto own = fetcher.import("own.bin", 10, 3);
    // `one` twice (two revisions), and a blob the fetcher holds already.
    const std::vector<FetchItem> items = {{one.id, one.size}, {own.id, own.size},
                                          {two.id, two.size}, {one.id, one.size}};
    auto first = phase(fetcher, provider, items);
    ASSERT_TRUE(first.result);
    EXPECT_EQ(first.dials, 2u);
    EXPECT_TRUE(first.lines.empty());
    EXPECT_EQ(blob_bytes(fetcher, one.id), blob_bytes(provider, one.id));
    EXPECT_EQ(blob_bytes(fetcher, two.id), blob_bytes(provider, two.id));

    auto again = phase(fetcher, provider, items);
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.dials, 0u) << "complete blobs open no connection";
}

TEST(FetchPhase, FailedFetchesWriteOneLineEachAndThePhaseGoesOn) {
    Device provider(1, 1), fetcher(1, 2);
    const auto present = provider.import("present.bin", 100, 1);
    const auto unreachable = provider.import("unreachable.bin", 100, 2);
    // A deletion record whose blob the provider does not hold either.
    const auto gone = provider.record_only("gone.bin", 50, 0x77);
    const std::vector<FetchItem> items = {
        {gone.id, gone.size}, {unreachable.id, unreachable.size}, {present.id, present.size}};
    auto run_ = phase(fetcher, provider, items, {2});
    ASSERT_TRUE(run_.result);
    EXPECT_EQ(run_.dials, 3u);
    EXPECT_EQ(run_.lines, (std::vector<std::string>{
                              gone.id.text() + ": the peer does not hold the blob",
                              unreachable.id.text() + ": the peer cannot be reached"}));
    EXPECT_FALSE(fetcher.complete(gone.id));
    EXPECT_FALSE(fetcher.complete(unreachable.id));
    EXPECT_TRUE(fetcher.complete(present.id));
    // The partial data opened while the failed dial ran is not left behind empty.
    EXPECT_FALSE(std::filesystem::exists(fetcher.store.blobs().partial_path(unreachable.id)));
}

TEST(FetchPhase, AGivenUpSyncFetchesNoMoreAndWritesNoLine) {
    Device provider(1, 1), fetcher(1, 2);
    const auto gone = provider.record_only("gone.bin", 50, 0x77);
    const auto present = provider.import("present.bin", 100, 1);
    // The sync is given up while the first fetch runs (its deadline closes the connection).
    auto result = phase(fetcher, provider, {{gone.id, gone.size}, {present.id, present.size}}, {},
                        [](std::size_t dials) { return dials >= 1; });
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.dials, 1u);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_FALSE(fetcher.complete(present.id));
}

// What the step hook of the next test sees. A blob's commit passes "blob.verified", flushes,
// passes "blob.flushed" and only then renames the blob into the store; so at every step the
// number of complete blobs can never exceed the number of flushes passed. The first commit is
// held before its flush until the phase has dialled the next blob.
struct FlushWatch {
    const Device* fetcher = nullptr;
    std::vector<keys::FileId> ids;
    std::atomic<std::size_t> dials{0};
    std::atomic<int> flushed{0};
    std::atomic<int> early{0};  // steps that saw more complete blobs than flushes
    std::atomic<bool> holding{true};
    std::atomic<bool> overlapped{false};

    void check() {
        int complete = 0;
        for (const auto& id : ids) complete += fetcher->complete(id) ? 1 : 0;
        if (complete > flushed) ++early;
    }
};
FlushWatch* flush_watch = nullptr;

void watch_flush(std::string_view step) {
    FlushWatch& watch = *flush_watch;
    if (step != "blob.verified" && step != "blob.flushed") return;
    watch.check();
    if (step == "blob.flushed") {
        ++watch.flushed;
        return;
    }
    if (!watch.holding.exchange(false)) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watch.dials < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch.overlapped = watch.dials >= 2;
    watch.check();
}

TEST(FetchPhase, ABlobIsCompleteOnlyAfterItsFlushWhileTheNextFetchOverlapsIt) {
    Device provider(1, 1), fetcher(1, 2);
    const auto one = provider.import("one.bin", 3000, 1);
    const auto two = provider.import("two.bin", 4000, 2);
    const auto three = provider.import("three.bin", 5000, 3);
    FlushWatch watch;
    watch.fetcher = &fetcher;
    watch.ids = {one.id, two.id, three.id};
    flush_watch = &watch;
    vault::set_step_hook(watch_flush);
    auto result = phase(fetcher, provider,
                        {{one.id, one.size}, {two.id, two.size}, {three.id, three.size}}, {},
                        [&](std::size_t dials) {
                            watch.dials = dials;
                            return false;
                        });
    vault::set_step_hook(nullptr);
    flush_watch = nullptr;
    ASSERT_TRUE(result.result);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_TRUE(watch.overlapped) << "the next fetch waited for the previous blob's flush";
    EXPECT_EQ(watch.early, 0) << "a blob was complete before its flush";
    EXPECT_EQ(watch.flushed, 3);
    // The phase ends only once every blob is flushed and complete.
    for (const auto& file : {one, two, three}) {
        EXPECT_TRUE(fetcher.complete(file.id));
        EXPECT_EQ(blob_bytes(fetcher, file.id), blob_bytes(provider, file.id));
    }
}

// The step hook of the next test: holds the first commit before its flush until released, and
// notes when a teardown of the phase's io_context begins to wait for the phase's threads.
struct TeardownWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, joining = false, torn_down = false, released = false;

    void set(bool TeardownWatch::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // Waits (20 s at most, so that a fault fails rather than hangs) until `done`.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), done);
    }
};
TeardownWatch* teardown_watch = nullptr;

void watch_teardown(std::string_view step) {
    TeardownWatch& watch = *teardown_watch;
    if (step == "fetch.joining") watch.set(&TeardownWatch::joining);
    if (step != "blob.verified") return;
    watch.set(&TeardownWatch::held);
    watch.wait([&] { return watch.released; });
}

// A stop tears the runtime down while a phase waits for a blob's commit on the phase's own
// threads: the teardown lets that wait end first, so that the wait's end, handed back to the
// io_context, still finds it. The held commit still completes its blob.
TEST(FetchPhase, ATeardownWhileThePhaseWaitsForACommitLetsTheWaitEndFirst) {
    Device provider(1, 1), fetcher(1, 2);
    const auto file = provider.import("f.bin", 3000, 1);
    TeardownWatch watch;
    teardown_watch = &watch;
    vault::set_step_hook(watch_teardown);
    auto io = std::make_unique<asio::io_context>();
    // However the test ends, the hold is let go and the hook removed before the io_context goes.
    struct Cleanup {
        TeardownWatch& watch;
        ~Cleanup() {
            watch.set(&TeardownWatch::released);
            vault::set_step_hook(nullptr);
        }
    } cleanup{watch};
    BlobDialer dial = [&](std::span<const std::uint8_t>)
        -> asio::awaitable<Result<std::unique_ptr<BlobConnection>, DataError>> {
        co_return std::unique_ptr<BlobConnection>(new PipeConnection(*io, provider.store.blobs()));
    };
    Diagnostic diagnostic = [](std::string_view) {};
    const std::function<bool()> given_up;
    const std::vector<FetchItem> items = {{file.id, file.size}};
    auto result = std::make_shared<std::optional<VoidResult>>();
    spawn(*io, fetch_phase(fetcher.store.blobs(), items, dial, diagnostic, given_up), result);
    // Runs the phase until its commit is held and nothing is left to run: it waits for the commit.
    const auto held = [&] {
        std::lock_guard lock(watch.mutex);
        return watch.held;
    };
    while (!held() && !result->has_value()) io->run_one_for(std::chrono::milliseconds(10));
    while (io->poll() > 0) {}
    ASSERT_FALSE(result->has_value()) << "the phase ended before its commit";

    std::thread teardown([&] {
        io.reset();
        watch.set(&TeardownWatch::torn_down);
    });
    watch.wait([&] { return watch.joining || watch.torn_down; });
    const bool gone_first = watch.torn_down;
    watch.set(&TeardownWatch::released);
    teardown.join();
    EXPECT_FALSE(gone_first) << "the io_context was gone while the phase still waited for its commit";
    EXPECT_TRUE(fetcher.complete(file.id));
}

TEST(FetchPhase, AFailingStatusQuestionEndsThePhase) {
    Device provider(1, 1), fetcher(1, 2);
    const auto file = provider.import("f.bin", 100, 1);
    // The blob store's "data" directory is replaced by a file: no status can be read.
    const auto data = fetcher.store.blobs().complete_path(file.id).parent_path();
    fs::remove_all(data);
    vault::testing::write_text(data, "x");
    auto result = phase(fetcher, provider, {{file.id, file.size}});
    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error().kind(), DataError::Kind::BlobStore);
    EXPECT_EQ(result.dials, 0u);
}

}  // namespace
}  // namespace skiv::sync::protocol
