#include "sync/protocol/fetch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "sync/protocol/blob_wire.hpp"
#include "sync/protocol/waiting.hpp"
#include "vault/io.hpp"

namespace skiv::sync::protocol {

void standard_diagnostic(std::string_view text) { vault::sync_diagnostic(text); }

namespace {

// Threads that open the partial data of fetches and flush and rename received blobs, and how
// many blobs may wait for the flush at once (each holds an open file). Two: while one waits for
// a blob's flush, the other opens the next fetch's partial data or starts the next flush (on a
// journalled file system concurrent flushes share its commits). More threads did not make
// blobs complete sooner: they competed with the fetches for the processors.
constexpr std::size_t kCommitThreads = 2;
constexpr std::size_t kMaxWaitingCommits = 64;

// The commit threads of the fetch phases running on one io_context, joined when that
// io_context is torn down (see sync/protocol/waiting.hpp): the commits only complete verified
// data, so a phase that a stop abandons still lets them end.
struct CommitKind {
    static constexpr std::string_view kJoiningStep = "fetch.joining";
};
using CommitThreads = JoinedPools<CommitKind>;

// The durable half of each fetch (verify, flush, rename: `PartialBlob::commit`), run on threads
// of its own so that the next fetch overlaps it. A blob is complete, and so available, only
// once its commit has renamed it into the store, which happens after its flush; the phase
// waits for every commit before it ends, and for a blob's commit before it asks that blob's
// status again.
class DurableCommits {
public:
    DurableCommits(const Diagnostic& diagnostic, const std::function<bool()>& given_up,
                   CommitThreads& threads)
        : diagnostic_(diagnostic), given_up_(given_up), threads_(threads) {
        threads_.add(pool_);
    }
    // A phase abandoned while commits run still lets them end: they only complete verified data.
    ~DurableCommits() {
        pool_.join();
        threads_.remove(pool_);
    }

    bool waiting_for(const keys::FileId& id) const {
        for (const auto& commit : commits_)
            if (commit.id == id) return true;
        return false;
    }

    // Starts the commit of a received blob.
    asio::awaitable<void> start(vault::PartialBlob partial) {
        while (!commits_.empty() && commits_.front().done.wait_for(std::chrono::seconds(0)) ==
                                        std::future_status::ready)
            report_front();
        if (commits_.size() >= kMaxWaitingCommits) co_await settle(commits_.size() / 2);
        const keys::FileId id = partial.hash();
        std::packaged_task<Result<void, DataError>()> task(
            [partial = std::move(partial)]() mutable { return partial.commit(); });
        commits_.push_back({id, task.get_future()});
        asio::post(pool_, std::move(task));
    }

    // Waits for every commit of `id`.
    asio::awaitable<void> settle(const keys::FileId& id) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < commits_.size(); ++i)
            if (commits_[i].id == id) count = i + 1;
        co_await settle(count);
    }

    asio::awaitable<void> settle_all() { co_await settle(commits_.size()); }

    // The threads the commits run on, which also open the partial data of the next fetches.
    asio::thread_pool& pool() { return pool_; }

private:
    struct Commit {
        keys::FileId id;
        std::future<Result<void, DataError>> done;
    };

    // Waits for the first `count` commits (on a thread of the pool, so that the caller's
    // executor stays free) and reports their failures.
    asio::awaitable<void> settle(std::size_t count) {
        if (count == 0) co_return;
        co_await asio::co_spawn(
            pool_,
            [this, count]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < count; ++i) commits_[i].done.wait();
                co_return;
            },
            asio::use_awaitable);
        for (std::size_t i = 0; i < count; ++i) report_front();
    }

    void report_front() {
        auto result = commits_.front().done.get();
        if (!result && !(given_up_ && given_up_()))
            diagnostic_(commits_.front().id.text() + ": " + result.error().message());
        commits_.pop_front();
    }

    const Diagnostic& diagnostic_;
    const std::function<bool()>& given_up_;
    CommitThreads& threads_;
    std::deque<Commit> commits_;
    asio::thread_pool pool_{kCommitThreads};
};

// Dials a connection of its own for `item` and receives its blob over it. The blob's partial
// data is opened on a thread of `pool` while the connection is dialled: creating its file takes
// long on some file systems, and the handshake leaves this side waiting anyway. When
// no partial data is kept, the request (from offset 0) goes with the dial, so that a peer
// resumed from an earlier connection answers in its first flight.
asio::awaitable<Result<vault::PartialBlob, DataError>> fetch_one(const vault::BlobStore& store,
                                                                 const FetchItem& item,
                                                                 const BlobDialer& dial,
                                                                 asio::thread_pool& pool) {
    std::error_code code;
    const bool fresh = !std::filesystem::exists(store.partial_path(item.id), code) && !code;
    const auto request = blob_request(item.id, 0);
    std::packaged_task<Result<PreparedBlob, DataError>()> task(
        [&store, item] { return prepare_blob(store, item.id, item.size); });
    auto preparing = task.get_future();
    // A small blob with nothing kept is prepared here: that opens no file (it is held in memory
    // until its commit), and a task behind the commits on their threads would wait for them.
    if (fresh && is_small_blob(item.size)) {
        task();
    } else {
        asio::post(pool, std::move(task));
    }
    const std::span<const std::uint8_t> with_dial =
        fresh ? std::span<const std::uint8_t>(request) : std::span<const std::uint8_t>();
    auto connection = co_await dial(with_dial);
    co_await until_ready(preparing, pool);
    auto prepared = preparing.get();
    // A partial file that no byte reached goes again when the fetch cannot go on; a prefix kept
    // from an earlier fetch stays for the next one.
    auto drop = [&prepared] {
        if (prepared && prepared->partial.offset() == 0) prepared->partial.discard();
    };
    if (!connection) {
        drop();
        co_return fail(std::move(connection.error()));
    }
    if (!prepared) {
        (*connection)->close();
        co_return fail(std::move(prepared.error()));
    }
    if (auto asked = (*connection)->take_request_stream()) {
        // The request asked from offset 0: partial data that appeared since starts over.
        if (prepared->partial.offset() != 0) {
            if (auto restarted = prepared->partial.restart(); !restarted) {
                (*connection)->close();
                co_return fail(std::move(restarted.error()));
            }
        }
        auto received = co_await receive_prepared(*asked, std::move(*prepared), true);
        (*connection)->close();
        co_return received;
    }
    auto stream = co_await (*connection)->open_stream();
    if (!stream) {
        drop();
        (*connection)->close();
        co_return fail(std::move(stream.error()));
    }
    auto received = co_await receive_prepared(**stream, std::move(*prepared));
    (*connection)->close();
    co_return received;
}

}  // namespace

asio::awaitable<Result<void, DataError>> fetch_phase(const vault::BlobStore& store,
                                                     const std::vector<FetchItem>& items,
                                                     const BlobDialer& dial,
                                                     const Diagnostic& diagnostic,
                                                     const std::function<bool()>& stopped) {
    const std::function<bool()> given_up = [&] { return stopped && stopped(); };
    const auto executor = co_await asio::this_coro::executor;
    DurableCommits commits(diagnostic, given_up,
                           asio::use_service<CommitThreads>(
                               asio::query(executor, asio::execution::context)));
    for (const auto& item : items) {
        if (given_up()) break;
        if (commits.waiting_for(item.id)) co_await commits.settle(item.id);
        auto complete = store.is_complete(item.id);
        if (!complete) {
            co_await commits.settle_all();
            co_return fail(std::move(complete.error()));
        }
        if (*complete) continue;
        auto received = co_await fetch_one(store, item, dial, commits.pool());
        if (received) {
            co_await commits.start(std::move(*received));
        } else if (!given_up()) {
            diagnostic(item.id.text() + ": " + received.error().message());
        }
    }
    co_await commits.settle_all();
    co_return Result<void, DataError>{};
}

asio::awaitable<Result<void, DataError>> serve_blobs(BlobConnection& connection,
                                                     const vault::BlobStore& store) {
    for (;;) {
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return Result<void, DataError>{};  // the peer is done
        auto served = co_await serve_blob_request(**stream, store);
        if (!served) co_return served;
    }
}

}  // namespace skiv::sync::protocol
