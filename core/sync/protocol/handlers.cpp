/*
 * Runs syncs and blob serving over the endpoint by wrapping its connections and streams in the
 * interfaces that the exchange and fetch code is written against. Both sides of a sync take the
 * same path: they exchange records on one stream of the sync connection, get a fetch list from
 * that, and fetch the blobs over separate connections from a shared dialer builder. Serving is the
 * opposite role, on a connection that the peer dialled. A failed exchange closes the sync
 * connection with the failure's text.
 */
#include "sync/protocol/handlers.hpp"

#include <string_view>

#include "sync/protocol/blob_wire.hpp"
#include "sync/protocol/exchange.hpp"
#include "sync/protocol/sync2.hpp"

namespace skiv::sync::protocol {

// The two constants are declared in different namespaces, so they could drift apart. Comparing
// them as string views compares their characters, and a mismatch stops the build.
static_assert(std::string_view(sync::kBlobAlpn) == kBlobAlpn,
              "the router registers the blob service under the blob-transfer ALPN");

namespace {

// The application code of a connection ended by a failure of this side.
constexpr std::uint64_t kFailureCode = 1;

}  // namespace

asio::awaitable<Result<std::size_t, DataError>> EndpointStream::read_some(
    std::span<std::uint8_t> buffer) {
    co_return co_await stream_.read_some(buffer);
}

asio::awaitable<Result<void, DataError>> EndpointStream::write_all(
    std::span<const std::uint8_t> bytes) {
    co_return co_await stream_.write_all(bytes);
}

asio::awaitable<Result<void, DataError>> EndpointStream::finish() {
    co_return co_await stream_.finish();
}

asio::awaitable<Result<void, DataError>> EndpointStream::write_last(
    std::span<const std::uint8_t> bytes) {
    co_return co_await stream_.write_last(bytes);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>>
EndpointBlobConnection::open_stream() {
    auto stream = co_await connection_.open_stream();
    if (!stream) co_return fail(std::move(stream.error()));
    co_return std::unique_ptr<ByteStream>(new EndpointStream(std::move(*stream)));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>>
EndpointBlobConnection::accept_stream() {
    auto stream = co_await connection_.accept_stream();
    // `serve_blobs` takes a failure here as the peer being done, so it ends the serving loop
    // without becoming an error.
    if (!stream) co_return fail(std::move(stream.error()));
    co_return std::unique_ptr<ByteStream>(new EndpointStream(std::move(*stream)));
}

void EndpointBlobConnection::close() { connection_.close(0, "done"); }

std::unique_ptr<ByteStream> EndpointBlobConnection::take_request_stream() {
    if (!request_stream_) return nullptr;
    auto stream = std::make_unique<EndpointStream>(std::move(*request_stream_));
    // Moving out of an optional leaves it engaged, so without the reset a second call would hand
    // out a stream that was already moved from.
    request_stream_.reset();
    return stream;
}

namespace {

// Dials the peer on the blob-transfer ALPN, telling `track` of each connection.
BlobDialer blob_dialer(SyncState& state, PublicKey key, std::vector<keys::SocketAddr> addresses,
                       std::function<void(const Connection&)> track,
                       std::chrono::steady_clock::time_point deadline) {
    // The dialer outlives this call, so it owns the key, the addresses and the tracker. The state
    // is held by reference only and has to outlive the dialer and every dial still running.
    return [&state, key, addresses = std::move(addresses), track = std::move(track), deadline](
               std::span<const std::uint8_t> request)
               -> asio::awaitable<Result<std::unique_ptr<BlobConnection>, DataError>> {
        std::string alpn(kBlobAlpn);
        // A request takes the path that sends it with the dial, and the stream it went on is kept
        // for `take_request_stream`. An empty request takes the plain dial below, after which
        // `take_request_stream` gives nothing and the fetch opens a stream itself.
        if (!request.empty()) {
            std::vector<std::uint8_t> bytes(request.begin(), request.end());
            auto exchange = co_await state.endpoint.request(key, addresses, alpn,
                                                            std::move(bytes), deadline);
            if (!exchange) co_return fail(std::move(exchange.error()));
            if (track) track(exchange->connection);
            co_return std::unique_ptr<BlobConnection>(
                new EndpointBlobConnection(std::move(*exchange)));
        }
        auto connection = co_await state.endpoint.dial(key, addresses, alpn, deadline);
        if (!connection) co_return fail(std::move(connection.error()));
        // Reported before the caller receives the connection, so a deadline can close it during
        // the whole transfer.
        if (track) track(*connection);
        co_return std::unique_ptr<BlobConnection>(new EndpointBlobConnection(std::move(*connection)));
    };
}

// The record exchange of the protocol the connection's ALPN names, on either side.
asio::awaitable<Result<std::vector<FetchItem>, DataError>> exchange_by_alpn(
    const std::string& alpn, bool dialler, ByteStream& stream, const vault::SkivStore& store) {
    // Both ends pass the ALPN of the same connection, so they pick matching exchanges. Any name
    // other than `kSync2Alpn` falls through to the full record exchange below.
    if (alpn == kSync2Alpn) {
        if (dialler) co_return co_await request_reconciled(stream, store);
        co_return co_await answer_reconciled(stream, store);
    }
    if (dialler) co_return co_await request_records(stream, store);
    co_return co_await answer_records(stream, store);
}

}  // namespace

asio::awaitable<Result<void, DataError>> peer_sync(SyncState& state, const PublicKey& key,
                                                   std::vector<keys::SocketAddr> addresses,
                                                   const PeerSyncHooks& hooks) {
    // Arguments of awaited calls are named values rather than temporaries: g++ 12 can destroy a
    // temporary of a co_await expression twice.
    std::vector<std::string> alpns = hooks.sync_alpns;
    // The addresses are passed without a move because the blob dialer further down still needs
    // them.
    auto connection = co_await state.endpoint.dial(key, addresses, alpns, hooks.deadline);
    if (!connection) co_return fail(std::move(connection.error()));
    if (hooks.track) hooks.track(*connection);
    const auto end_with = [&](const DataError& error) {
        connection->close(kFailureCode, error.message());
    };

    auto stream = co_await connection->open_stream();
    if (!stream) {
        // Closing reads the error's text, so it has to come before the error is moved into the
        // result.
        end_with(stream.error());
        co_return fail(std::move(stream.error()));
    }
    EndpointStream view(std::move(*stream));
    auto list = co_await exchange_by_alpn(connection->alpn(), true, view, state.store);
    if (!list) {
        end_with(list.error());
        co_return fail(std::move(list.error()));
    }

    const BlobDialer dial =
        blob_dialer(state, key, std::move(addresses), hooks.track, hooks.deadline);
    // The sync connection stays open while the blobs are fetched and is closed only after the
    // phase. Single blobs that fail do not show up here; the phase fails only when the blob store
    // cannot tell whether a blob is complete.
    auto fetched = co_await fetch_phase(state.store.blobs(), *list, dial, hooks.diagnostic,
                                        hooks.abandoned);
    if (!fetched) {
        end_with(fetched.error());
        co_return fetched;
    }
    connection->close(0, "done");
    co_return Result<void, DataError>{};
}

// The shared pointer lives in the coroutine's frame and keeps the state alive across every
// suspension, which the dialer's reference to it relies on. The hooks are only referenced, so the
// caller has to keep them until this ends.
asio::awaitable<void> answer_sync(std::shared_ptr<SyncState> state, Connection connection,
                                  std::vector<keys::SocketAddr> addresses,
                                  const PeerSyncHooks& hooks) {
    if (hooks.track) hooks.track(connection);
    auto stream = co_await connection.accept_stream();
    if (!stream) {
        connection.close(kFailureCode, stream.error().message());
        co_return;
    }
    EndpointStream view(std::move(*stream));
    auto list = co_await exchange_by_alpn(connection.alpn(), false, view, state->store);
    if (!list) {
        connection.close(kFailureCode, list.error().message());
        co_return;
    }
    // Blobs are fetched by dialling the peer back under the key of the accepted connection, not
    // over that connection.
    const BlobDialer dial = blob_dialer(*state, connection.remote_key(), std::move(addresses),
                                        hooks.track, hooks.deadline);
    auto fetched = co_await fetch_phase(state->store.blobs(), *list, dial, hooks.diagnostic,
                                        hooks.abandoned);
    // Asked again after the phase, so that giving up while it ran also silences the line. Without
    // an `abandoned` hook a failure is always written.
    const bool given_up = hooks.abandoned && hooks.abandoned();
    if (!fetched && !given_up) hooks.diagnostic(fetched.error().message());
}

asio::awaitable<void> serve_blob_connection(std::shared_ptr<SyncState> state,
                                            Connection connection) {
    // The wrapper gets its own copy because its `close` can only send code 0; the failure below is
    // sent through the original, with its own code and text.
    EndpointBlobConnection blobs(connection);
    auto served = co_await serve_blobs(blobs, state->store.blobs());
    if (!served) connection.close(kFailureCode, served.error().message());
}

}  // namespace skiv::sync::protocol
