// The fetch phase that follows a record exchange on each side, and the serving loop of the
// blob-transfer connections, written against a small view of a connection so that they run
// over the endpoint and over in-memory pipes alike.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/protocol/byte_stream.hpp"
#include "sync/protocol/exchange.hpp"
#include "vault/blob_store.hpp"

namespace skiv::sync::protocol {

// One connection on the blob-transfer ALPN.
class BlobConnection {
public:
    virtual ~BlobConnection() = default;
    virtual asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> open_stream() = 0;
    // Fails once the peer has closed the connection.
    virtual asio::awaitable<Result<std::unique_ptr<ByteStream>, DataError>> accept_stream() = 0;
    // Closes the connection with code 0 and the reason "done".
    virtual void close() = 0;
    // The stream that the dial's request went on, once (nothing when the dial had none, or for
    // connections that cannot send one with the dial).
    virtual std::unique_ptr<ByteStream> take_request_stream() { return nullptr; }
};

// Connects to the peer of a fetch phase on the blob-transfer ALPN. A non-empty `request` goes
// on the connection's first stream with the dial (see `BlobConnection::take_request_stream`).
using BlobDialer = std::function<asio::awaitable<Result<std::unique_ptr<BlobConnection>, DataError>>(
    std::span<const std::uint8_t> request)>;

// Where the per-blob failure lines go: receives the text after "skiv sync: ".
using Diagnostic = std::function<void(std::string_view)>;
// Writes "skiv sync: " + text to standard error.
void standard_diagnostic(std::string_view text);

// For each item in order, one after another: asks the local blob store whether the blob is
// complete (a failure of that question ends the phase with it, the rest untried); skips a
// complete blob; otherwise dials a connection of its own and fetches the blob over it. A failed
// dial or fetch writes "<file id>: <message>" and goes on. Succeeds when the list is done,
// whatever the single fetches did. `stopped`, when given, is asked before each blob and after
// each failed fetch: once it answers true (the sync was given up) the phase ends at once,
// without further lines.
asio::awaitable<Result<void, DataError>> fetch_phase(const vault::BlobStore& store,
                                                     const std::vector<FetchItem>& items,
                                                     const BlobDialer& dial,
                                                     const Diagnostic& diagnostic,
                                                     const std::function<bool()>& stopped = {});

// Serves the requests of an admitted blob-transfer connection from `store`, one stream after
// another, until the peer closes it. A request that fails ends the connection with that failure.
asio::awaitable<Result<void, DataError>> serve_blobs(BlobConnection& connection,
                                                     const vault::BlobStore& store);

}  // namespace skiv::sync::protocol
