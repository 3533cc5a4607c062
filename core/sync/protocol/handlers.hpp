// The record exchange and the blob exchange on the session's endpoint: the dialling side's peer
// sync, the accepting side's answer, and the serving of blobs to admitted peers. The admission
// of an incoming connection (the presence-map lookup) is the router handler's; these functions
// start after it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "sync/endpoint.hpp"
#include "sync/protocol/byte_stream.hpp"
#include "sync/protocol/fetch.hpp"
#include "sync/session.hpp"

namespace skiv::sync::protocol {

// An endpoint stream seen as a `ByteStream`.
class EndpointStream : public ByteStream {
public:
    explicit EndpointStream(Stream stream) : stream_(std::move(stream)) {}
    asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<void, DataError>> write_all(
        std::span<const std::uint8_t> bytes) override;
    asio::awaitable<Result<void, DataError>> finish() override;
    asio::awaitable<Result<void, DataError>> write_last(
        std::span<const std::uint8_t> bytes) override;

private:
    Stream stream_;
};

// An endpoint connection on the blob-transfer ALPN seen as a `BlobConnection`.
class EndpointBlobConnection : public BlobConnection {
public:
    explicit EndpointBlobConnection(Connection connection) : connection_(std::move(connection)) {}
    // A connection of `Endpoint::request`, with the stream its request went on.
    explicit EndpointBlobConnection(Exchange exchange)
        : connection_(std::move(exchange.connection)), request_stream_(std::move(exchange.stream)) {}
    asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> open_stream() override;
    asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> accept_stream() override;
    void close() override;
    std::unique_ptr<ByteStream> take_request_stream() override;
    const Connection& connection() const { return connection_; }

private:
    Connection connection_;
    std::optional<Stream> request_stream_;
};

// What the session gives one sync, on either side: a sync task's peer sync, or the answer to an
// admitted sync connection.
struct PeerSyncHooks {
    // Every dial of the sync (the dialler's sync connection and each blob connection) is given
    // up at this instant.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Told of every connection the sync uses as it starts using it (the sync connection, dialled
    // or accepted, then each blob connection), so that a deadline can close them.
    std::function<void(const Connection&)> track;
    // True once the sync has been given up: no further blob is fetched and no line written.
    std::function<bool()> abandoned;
    // Receives each per-blob line (the text after "skiv sync: ").
    Diagnostic diagnostic = standard_diagnostic;
    // The sync ALPNs the dialler offers, the preferred first.
    std::vector<std::string> sync_alpns = {kSync2Alpn, kSyncAlpn};
};

// The dialling side: connects to `key` at `addresses` offering `hooks.sync_alpns`, exchanges
// records by the protocol the peer chose,
// fetches the missing blobs from the peer at the same addresses, and closes the sync connection
// with code 0 and the reason "done". The failures are those of `request_records`, the
// connection's, and the local blob store's status question.
asio::awaitable<Result<void, DataError>> peer_sync(SyncState& state, const PublicKey& key,
                                                   std::vector<keys::SocketAddr> addresses,
                                                   const PeerSyncHooks& hooks);

// The accepting side, for an admitted sync connection whose peer the presence map listed at
// `addresses`: accepts the one stream, answers the exchange by the connection's ALPN and fetches the missing blobs from
// the peer, dialling it back at `addresses`. The sync connection and each blob connection are
// given to `hooks.track`, and the fetch phase stops once `hooks.abandoned` answers true. A
// failure of the exchange ends the connection (application code 1 and the failure's text); a
// failure of the fetch phase is written as a line through `hooks.diagnostic` unless the sync
// was given up.
asio::awaitable<void> answer_sync(std::shared_ptr<SyncState> state, Connection connection,
                                  std::vector<keys::SocketAddr> addresses,
                                  const PeerSyncHooks& hooks);

// Serves blobs of the group's blob store on an admitted blob-transfer connection until the peer
// closes it; a failing request ends the connection (application code 1 and the failure's text).
asio::awaitable<void> serve_blob_connection(std::shared_ptr<SyncState> state,
                                            Connection connection);

}  // namespace skiv::sync::protocol
