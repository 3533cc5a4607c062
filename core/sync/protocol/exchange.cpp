#include "sync/protocol/exchange.hpp"

#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"

namespace skiv::sync::protocol {

Result<std::size_t, DataError> merge_records(const vault::SkivStore& store,
                                             const std::vector<vault::Sealed>& received) {
    return store.insert_all(received);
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
