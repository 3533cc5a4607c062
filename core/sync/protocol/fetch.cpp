#include "sync/protocol/fetch.hpp"

#include <string>

#include "sync/protocol/blob_wire.hpp"
#include "vault/io.hpp"

namespace skiv::sync::protocol {

void standard_diagnostic(std::string_view text) { vault::sync_diagnostic(text); }

namespace {

asio::awaitable<Result<void, DataError>> fetch_one(const vault::BlobStore& store,
                                                   const FetchItem& item,
                                                   const BlobDialer& dial) {
    auto connection = co_await dial();
    if (!connection) co_return fail(std::move(connection.error()));
    auto stream = co_await (*connection)->open_stream();
    if (!stream) {
        (*connection)->close();
        co_return fail(std::move(stream.error()));
    }
    auto fetched = co_await fetch_blob(**stream, store, item.id, item.size);
    (*connection)->close();
    co_return fetched;
}

}  // namespace

asio::awaitable<Result<void, DataError>> fetch_phase(const vault::BlobStore& store,
                                                     const std::vector<FetchItem>& items,
                                                     const BlobDialer& dial,
                                                     const Diagnostic& diagnostic,
                                                     const std::function<bool()>& stopped) {
    const auto given_up = [&] { return stopped && stopped(); };
    for (const auto& item : items) {
        if (given_up()) break;
        auto complete = store.is_complete(item.id);
        if (!complete) co_return fail(std::move(complete.error()));
        if (*complete) continue;
        auto fetched = co_await fetch_one(store, item, dial);
        if (!fetched && !given_up()) diagnostic(item.id.text() + ": " + fetched.error().message());
    }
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
