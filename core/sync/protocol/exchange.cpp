#include "sync/protocol/exchange.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <system_error>
#include <thread>

#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"

namespace skiv::sync::protocol {

namespace {

// A merge of at least `kTwoHalvesAt` records stores two halves of them at once, each on a
// thread: storing records is mostly the file system's work on one processor, which the other
// processor can share, and during a sync it is otherwise idle once the frames are in. Each half
// holds `kMinHalf` records at least, or the merge stays whole: a small half would pay the
// flushes of a batch of its own for little. A first sync of a vault of some hundreds of files
// stores their records in one batch, which the fetches of their blobs wait for: halving it
// starts them sooner.
constexpr std::size_t kTwoHalvesAt = 512;
constexpr std::size_t kMinHalf = 256;

// The symbol at a fixed place of a record's nonce and ciphertext put together: a random symbol
// of the nonce in every record sealed here. Records of one digest have the same text there,
// since the digest covers that text, however a peer splits it between the two members.
unsigned char split_symbol(const vault::Sealed& record) {
    constexpr std::size_t kAt = 10;
    if (record.nonce.size() > kAt) return static_cast<unsigned char>(record.nonce[kAt]);
    const std::size_t at = kAt - record.nonce.size();
    return at < record.ciphertext.size() ? static_cast<unsigned char>(record.ciphertext[at]) : 0;
}

}  // namespace

Result<std::size_t, DataError> merge_records(const vault::SkivStore& store,
                                             const std::vector<vault::Sealed>& received) {
    if (received.size() < kTwoHalvesAt || std::thread::hardware_concurrency() < 2)
        return store.insert_all(received);
    // Split by a random symbol of each record: the halves hold about as many records each
    // whatever the files, and a record received twice falls in one half, whose store writes it
    // once. Each half keeps the order received.
    std::array<std::vector<const vault::Sealed*>, 2> halves;
    for (const auto& record : received) halves[split_symbol(record) & 1].push_back(&record);
    if (std::min(halves[0].size(), halves[1].size()) < kMinHalf) return store.insert_all(received);
    using Inserted = Result<std::size_t, DataError>;
    std::future<Inserted> second;
    try {
        second = std::async(std::launch::async, [&store, &halves] {
            return store.insert_all(std::span<const vault::Sealed* const>(halves[1]));
        });
    } catch (const std::system_error&) {
        return store.insert_all(received);  // no thread to be had
    }
    Inserted first = store.insert_all(std::span<const vault::Sealed* const>(halves[0]));
    Inserted other = second.get();
    if (!first) return first;
    if (!other) return other;
    return *first + *other;
}

std::vector<FetchItem> fetch_list(const vault::ContentKeys& keys,
                                  const std::vector<vault::Sealed>& received) {
    std::vector<FetchItem> list;
    for (const auto& record : received) {
        auto metadata = keys.open_metadata(record);
        if (!metadata) continue;
        list.push_back(FetchItem{metadata->id, metadata->size});
    }
    return list;
}

namespace {

// Lists and encodes this store's records and writes them as one frame.
asio::awaitable<Result<void, DataError>> write_all_records(ByteStream& stream,
                                                           const vault::SkivStore& store) {
    auto records = store.records();
    if (!records) co_return fail(std::move(records.error()));
    auto body = encode_records(*records);
    if (!body) co_return fail(std::move(body.error()));
    co_return co_await write_frame(stream, *body);
}

}  // namespace

asio::awaitable<Result<std::vector<FetchItem>, DataError>> request_records(
    ByteStream& stream, const vault::SkivStore& store) {
    if (auto sent = co_await write_all_records(stream, store); !sent)
        co_return fail(std::move(sent.error()));
    if (auto finished = co_await stream.finish(); !finished)
        co_return fail(std::move(finished.error()));

    auto body = co_await read_frame(stream);
    if (!body) co_return fail(std::move(body.error()));
    auto received = read_records(*body);
    if (!received) co_return fail(InvalidError::SyncAnswerInvalid);
    body->clear();
    body->shrink_to_fit();

    if (auto merged = merge_records(store, *received); !merged)
        co_return fail(std::move(merged.error()));
    co_return fetch_list(store.keys(), *received);
}

asio::awaitable<Result<std::vector<FetchItem>, DataError>> answer_records(
    ByteStream& stream, const vault::SkivStore& store) {
    auto body = co_await read_frame(stream);
    if (!body) co_return fail(std::move(body.error()));
    auto received = read_records(*body);
    if (!received) {
        co_return fail(received.error() == MessageError::Record
                           ? DataError(InvalidError::Metadata)
                           : DataError(InvalidError::SyncAnswerInvalid));
    }
    body->clear();
    body->shrink_to_fit();

    if (auto merged = merge_records(store, *received); !merged)
        co_return fail(std::move(merged.error()));
    if (auto sent = co_await write_all_records(stream, store); !sent)
        co_return fail(std::move(sent.error()));
    // The dialler reads the answer by its length and closes the connection as soon as it has
    // it, which can reach this side before the finish does: a finish that fails after the
    // whole answer was handed over does not undo the exchange, and the fetch phase follows.
    auto finished = co_await stream.finish();
    (void)finished;
    co_return fetch_list(store.keys(), *received);
}

}  // namespace skiv::sync::protocol
