#include "sync/protocol/sync2.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"
#include "sync/protocol/reconcile.hpp"
#include "sync/protocol/waiting.hpp"

namespace skiv::sync::protocol {

namespace {

enum class Side { Dialler, Acceptor };

// The threads the record exchanges wait on for their loads and stored batches.
struct RecordWaitKind {
    static constexpr std::string_view kJoiningStep = "records.joining";
};
using RecordWait = WaitingThread<RecordWaitKind>;

std::string with_kind(std::uint8_t kind, std::string_view payload) {
    std::string body;
    body.reserve(1 + payload.size());
    body.push_back(static_cast<char>(kind));
    body.append(payload);
    return body;
}

// Reads one frame of the reconciliation: its message.
asio::awaitable<Result<std::string, DataError>> read_reconcile(ByteStream& stream) {
    auto body = co_await read_frame(stream);
    if (!body) co_return fail(std::move(body.error()));
    if (body->empty() || static_cast<std::uint8_t>((*body)[0]) != kKindReconcile)
        co_return fail(DataError::other(kReconcileInvalidText));
    body->erase(0, 1);
    co_return std::move(*body);
}

// The turns of the reconciliation after the dialler's first message (the dialler starts them
// by reading, the acceptor too).
asio::awaitable<Result<void, DataError>> take_turns(ByteStream& stream, Reconciler& reconciler) {
    while (!reconciler.finished()) {
        auto message = co_await read_reconcile(stream);
        if (!message) co_return fail(std::move(message.error()));
        auto reply = reconciler.respond(*message);
        if (!reply) co_return fail(std::move(reply.error()));
        if (!*reply) break;
        const std::string body = with_kind(kKindReconcile, **reply);
        if (auto sent = co_await write_frame(stream, body); !sent) co_return sent;
    }
    co_return Result<void, DataError>{};
}

// Runs `work` on a thread of its own; when no thread is to be had, it runs when its result is
// asked for. The future waits for the work when destroyed.
template <class F>
auto beside(F work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

// Sends the records of `digests`, then the end of records. Each load of records goes out in
// frames of its own (one, unless it is over the frame limit), so that the peer can store the
// first records while later ones are still read here.
asio::awaitable<Result<void, DataError>> send_records(ByteStream& stream,
                                                      const vault::SkivStore& store,
                                                      const std::vector<Digest>& digests) {
    static constexpr std::string_view kOpen = "{\"records\":[";
    static constexpr std::string_view kClose = "]}";
    std::string body;
    std::size_t in_body = 0;
    const auto start = [&] {
        body.assign(1, static_cast<char>(kKindRecords));
        body.append(kOpen);
        in_body = 0;
    };
    start();
    // The next load is read from the store on a thread of its own while this one is sent.
    using Loaded = Result<std::vector<vault::Sealed>, DataError>;
    const auto load = [&store, &digests](std::size_t from) {
        const std::size_t to = std::min(digests.size(), from + kRecordsPerLoad);
        return beside([&store, &digests, from, to]() -> Loaded {
            return store.records_with_digests(
                std::span<const Digest>(digests.data() + from, to - from));
        });
    };
    std::future<Loaded> next;
    // Declared after `next`, so that its thread is joined before the load it waits on goes.
    RecordWait waits;
    if (!digests.empty()) next = load(0);
    for (std::size_t from = 0; from < digests.size(); from += kRecordsPerLoad) {
        co_await waits.until_ready(next);
        auto records = next.get();
        if (from + kRecordsPerLoad < digests.size()) next = load(from + kRecordsPerLoad);
        if (!records) co_return fail(std::move(records.error()));
        for (const auto& record : *records) {
            std::string json;
            try {
                json = record.json();
            } catch (const std::exception&) {
                co_return fail(InvalidError::SyncFrameEncode);
            }
            const std::size_t separator = in_body > 0 ? 1 : 0;
            if (body.size() + separator + json.size() + kClose.size() > kMaxSyncFrame) {
                if (in_body == 0) co_return fail(InvalidError::SyncFrameTooLarge);
                body.append(kClose);
                if (auto sent = co_await write_frame(stream, body); !sent) co_return sent;
                start();
            }
            if (in_body > 0) body.push_back(',');
            body.append(json);
            ++in_body;
        }
        if (in_body > 0) {
            body.append(kClose);
            if (auto sent = co_await write_frame(stream, body); !sent) co_return sent;
            start();
        }
    }
    const std::string end(1, static_cast<char>(kKindRecordsEnd));
    co_return co_await write_frame(stream, end);
}

using Merged = Result<std::vector<FetchItem>, DataError>;

// A batch of at least this many records has its fetch list made beside its merge.
constexpr std::size_t kListBesideAt = 256;

// Counts the batches of records whose storing has ended, for the receiver to wait on.
struct BatchesEnded {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

// Stores a frame's records (in their order) on a thread of its own, so that the next frame is
// read meanwhile; answers the fetch list of those records, and counts in `ended` once it has
// ended. The future's owner waits for it before the store or the list can go away (a future of
// `std::async` waits when destroyed).
std::future<Merged> start_merge(const vault::SkivStore& store, std::vector<vault::Sealed> records,
                                std::shared_ptr<BatchesEnded> ended) {
    auto stored = [&store, records = std::move(records)]() -> Merged {
        const auto list = [&store, &records] { return fetch_list(store.keys(), records); };
        // The list of a large batch is made on a thread of its own while the records are
        // stored: it needs only the group's keys, and storing leaves the processors waiting for
        // the disk's flushes much of the time.
        std::future<std::vector<FetchItem>> listing;
        if (records.size() >= kListBesideAt) listing = beside(list);
        if (auto merged = merge_records(store, records); !merged)
            return fail(std::move(merged.error()));
        return listing.valid() ? listing.get() : list();
    };
    auto work = [stored = std::move(stored), ended = std::move(ended)]() mutable -> Merged {
        auto merged = stored();
        {
            std::lock_guard lock(ended->mutex);
            ++ended->count;
        }
        ended->changed.notify_all();
        return merged;
    };
    return beside(std::move(work));
}

// How many batches of received records are stored at once. A batch spends much of its time
// waiting for the flushes of the file system that make its records durable; a second batch
// writes its records meanwhile.
constexpr std::size_t kBatchesAtOnce = 2;
// Each batch may be stored in two halves at once (see `merge_records`).
static_assert(2 * kBatchesAtOnce <= vault::kRecordWritersAtOnce);

// Reads records frames until the end of records, admitting each record against what the peer
// announced, storing the records and adding them to `list`, in the order received. Records are
// stored in batches on threads of their own while the next frames are read, up to
// `kBatchesAtOnce` batches at once: the frames that arrive while no batch can start wait and go
// together as the next batch, which starts as soon as one of the batches being stored ends.
// The batches being stored and the frames waiting hold at most one frame's worth of bytes
// between them; a frame that does not fit waits for the oldest batch first. When a frame is
// refused or the stream fails, the frames that passed before it are still stored.
asio::awaitable<Result<void, DataError>> receive_records(ByteStream& stream,
                                                         const vault::SkivStore& store,
                                                         RecordAdmission& admission, Side side,
                                                         std::vector<FetchItem>& list) {
    struct Batch {
        std::future<Merged> merged;
        std::size_t bytes = 0;
    };
    // Oldest first; their fetch lists join `list` in this order. `started` of them have begun,
    // `ended->count` have ended (a batch that has ended may wait there for the older ones).
    const auto ended = std::make_shared<BatchesEnded>();
    std::size_t started = 0;
    std::deque<Batch> merging;
    std::size_t merging_bytes = 0;
    std::vector<vault::Sealed> waiting;
    std::size_t waiting_bytes = 0;
    // The waits of the main path below run off the runtime's threads; declared after
    // `merging`, so that its thread is joined before the batches it waits on go.
    RecordWait waits;
    // Waits for the oldest batch being stored.
    const auto oldest_merged = [&]() -> Result<void, DataError> {
        auto fetch = merging.front().merged.get();
        merging_bytes -= merging.front().bytes;
        merging.pop_front();
        if (!fetch) return fail(std::move(fetch.error()));
        list.insert(list.end(), fetch->begin(), fetch->end());
        return {};
    };
    const auto all_merged = [&]() -> Result<void, DataError> {
        std::optional<DataError> failure;
        while (!merging.empty())
            if (auto done = oldest_merged(); !done && !failure) failure = std::move(done.error());
        if (failure) return fail(std::move(*failure));
        return {};
    };
    const auto running = [&] {
        std::lock_guard lock(ended->mutex);
        return started - ended->count;
    };
    // Waits until a batch may start: until fewer than may be are being stored.
    const auto may_start = [&] {
        std::unique_lock lock(ended->mutex);
        ended->changed.wait(lock, [&] { return started - ended->count < kBatchesAtOnce; });
    };
    // Starts storing the frames waiting, once a batch may start: when as many as may be are
    // being stored, once one of them has ended.
    const auto store_waiting = [&]() -> Result<void, DataError> {
        if (waiting.empty()) return {};
        may_start();
        auto merged = start_merge(store, std::move(waiting), ended);
        ++started;
        // Without a thread to be had, it is stored here and now.
        if (merged.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) merged.wait();
        merging.push_back(Batch{std::move(merged), waiting_bytes});
        merging_bytes += waiting_bytes;
        waiting.clear();
        waiting_bytes = 0;
        return {};
    };
    // A refusal or a failure of the stream ends the exchange on it, once what passed before is
    // stored (a failure to store that is not reported over it).
    const auto refuse = [&](DataError error) -> Result<void, DataError> {
        (void)store_waiting();
        (void)all_merged();
        return fail(std::move(error));
    };
    for (;;) {
        auto body = co_await read_frame(stream);
        if (!body) co_return refuse(std::move(body.error()));
        const auto kind = body->empty() ? 0 : static_cast<std::uint8_t>((*body)[0]);
        if (kind == kKindRecordsEnd && body->size() == 1) break;
        if (kind != kKindRecords) co_return refuse(InvalidError::SyncAnswerInvalid);
        const std::size_t bytes = body->size();
        auto received = read_records(std::string_view(*body).substr(1));
        if (!received) {
            co_return refuse(side == Side::Acceptor && received.error() == MessageError::Record
                                 ? DataError(InvalidError::Metadata)
                                 : DataError(InvalidError::SyncAnswerInvalid));
        }
        body->clear();
        body->shrink_to_fit();
        if (received->empty()) co_return refuse(InvalidError::SyncAnswerInvalid);
        for (const auto& record : *received)
            if (!admission.admit(record_digest(record)))
                co_return refuse(DataError::other(kRecordNotAnnouncedText));
        // Room for the frame: the frames waiting start (which frees nothing yet), then the
        // oldest batches are waited for.
        while (merging_bytes + waiting_bytes + bytes > kMaxSyncFrame &&
               (!merging.empty() || !waiting.empty())) {
            if (waiting.empty()) {
                co_await waits.until_ready(merging.front().merged);
            } else {
                co_await waits.run(may_start);
            }
            auto done = waiting.empty() ? oldest_merged() : store_waiting();
            if (!done) co_return fail(std::move(done.error()));
        }
        waiting.insert(waiting.end(), std::make_move_iterator(received->begin()),
                       std::make_move_iterator(received->end()));
        waiting_bytes += bytes;
        // Batches stored already hand over their lists; the frames waiting start when a batch
        // may start without waiting.
        while (!merging.empty() && merging.front().merged.wait_for(std::chrono::seconds(0)) ==
                                       std::future_status::ready) {
            if (auto done = oldest_merged(); !done) co_return fail(std::move(done.error()));
        }
        if (running() < kBatchesAtOnce) {
            if (auto done = store_waiting(); !done) co_return fail(std::move(done.error()));
        }
    }
    if (!waiting.empty()) co_await waits.run(may_start);
    if (auto done = store_waiting(); !done) {
        (void)all_merged();
        co_return fail(std::move(done.error()));
    }
    for (auto& batch : merging) co_await waits.until_ready(batch.merged);
    co_return all_merged();
}

// The files held here whose blob is not complete and whose winning record the peer holds as
// well. Their records are the same on both sides, so none of them travels, yet each sync must
// list them for the fetch phase again, as one that exchanges every record does: otherwise a
// blob whose transfer failed or was cut would never be asked for again.
Result<void, DataError> add_incomplete(const vault::SkivStore& store, std::vector<Digest> sent,
                                       std::vector<FetchItem>& list) {
    auto files = store.files();
    if (!files) return fail(std::move(files.error()));
    std::sort(sent.begin(), sent.end());
    std::set<std::string> listed;
    for (const auto& item : list) listed.insert(item.id.text());
    for (const auto& file : *files) {
        if (file.available || listed.count(file.metadata.id.text()) != 0) continue;
        auto found = store.find(file.metadata.id);
        if (!found) return fail(std::move(found.error()));
        if (!*found) continue;
        if (std::binary_search(sent.begin(), sent.end(), record_digest((*found)->sealed)))
            continue;
        list.push_back(FetchItem{file.metadata.id, file.metadata.size});
    }
    return {};
}

}  // namespace

asio::awaitable<Result<std::vector<FetchItem>, DataError>> request_reconciled(
    ByteStream& stream, const vault::SkivStore& store) {
    auto own = store.record_digests();
    if (!own) co_return fail(std::move(own.error()));
    Reconciler reconciler(std::move(*own));
    const std::string first = with_kind(kKindReconcile, reconciler.initiate());
    if (auto sent = co_await write_frame(stream, first); !sent)
        co_return fail(std::move(sent.error()));
    if (auto turns = co_await take_turns(stream, reconciler); !turns)
        co_return fail(std::move(turns.error()));

    const auto to_send = reconciler.take_to_send();
    if (auto sent = co_await send_records(stream, store, to_send); !sent)
        co_return fail(std::move(sent.error()));
    if (auto finished = co_await stream.finish(); !finished)
        co_return fail(std::move(finished.error()));
    std::vector<FetchItem> list;
    if (auto received = co_await receive_records(stream, store, reconciler.admission(),
                                                 Side::Dialler, list);
        !received)
        co_return fail(std::move(received.error()));
    if (auto added = add_incomplete(store, to_send, list); !added)
        co_return fail(std::move(added.error()));
    co_return list;
}

asio::awaitable<Result<std::vector<FetchItem>, DataError>> answer_reconciled(
    ByteStream& stream, const vault::SkivStore& store) {
    auto own = store.record_digests();
    if (!own) co_return fail(std::move(own.error()));
    Reconciler reconciler(std::move(*own));
    if (auto turns = co_await take_turns(stream, reconciler); !turns)
        co_return fail(std::move(turns.error()));

    const auto to_send = reconciler.take_to_send();
    std::vector<FetchItem> list;
    if (auto received = co_await receive_records(stream, store, reconciler.admission(),
                                                 Side::Acceptor, list);
        !received)
        co_return fail(std::move(received.error()));
    if (auto sent = co_await send_records(stream, store, to_send); !sent)
        co_return fail(std::move(sent.error()));
    // As on "skiv/sync/1": the dialler may close the connection as soon as it has read the end
    // of records, before this finish arrives.
    auto finished = co_await stream.finish();
    (void)finished;
    if (auto added = add_incomplete(store, to_send, list); !added)
        co_return fail(std::move(added.error()));
    co_return list;
}

}  // namespace skiv::sync::protocol
