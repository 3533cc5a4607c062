// The device's peer-to-peer QUIC endpoint, addressed by its Ed25519 public key.
//
// An endpoint is bound from a 32-byte Ed25519 secret key on one UDP socket per address family
// (wildcard address, system-chosen port). Both sides of every connection prove their key in a
// TLS 1.3 handshake over a self-signed certificate: a dial succeeds only when the remote
// proves the key that was dialled, and every accepted connection carries the remote key, already
// proven, to the handler registered for its ALPN. Unknown ALPNs are refused in the handshake.
// A later dial of the same key resumes the session of an earlier connection (a TLS 1.3 ticket,
// kept in memory by the dialler under the key that connection proved, sealed under a key the
// accepting endpoint made when bound): neither certificate is sent again, and each side takes the
// other's key from the session the ticket continues. A ticket the peer cannot open (it was bound
// again, or is another endpoint) leads to the full handshake. On such a resumed dial,
// `Endpoint::request` sends its request as TLS early data and the peer's handler answers it in
// the peer's first flight; the accepting endpoint remembers every ClientHello that brought early
// data for as long as TLS would take it (a window of its ticket's age), and takes the early data
// of each only once.
//
// The API is a set of C++20 coroutines (asio::awaitable) that may be awaited from any executor:
// each operation hops to the endpoint's own strand, where all QUIC state lives, and resumes its
// caller on the caller's executor. Handlers of accepted connections run on the executor the
// endpoint was bound with. Failures are values: `DataError` of the "other" kind, whose message
// is the failure's text; nothing here throws.
//
// Life cycle: `bind` -> `serve` (registers the handlers and starts accepting) -> dials and
// connections -> `shutdown_router` (no more incoming connections) -> `close` (every connection
// is closed, handlers are given a moment to end, sockets and timers are released). After
// `close` every operation fails with "the endpoint is closed". `close` must be awaited before the
// last reference is dropped and before the executor stops.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"

namespace skiv::sync {

using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 32>;

// The text form of an endpoint key: 64 lower-case hexadecimal characters.
std::string endpoint_key_text(const PublicKey& key);
// Reads an endpoint key from its text form; nothing when the text is not 32 bytes of lower-case
// hex or the bytes are not a usable Ed25519 public key.
std::optional<PublicKey> read_endpoint_key(std::string_view text);
// The public key of a secret key (the secret key is the Ed25519 seed).
PublicKey public_key_of(const SecretKey& secret);

// Where an endpoint can be reached: its key and the IP socket addresses of the host's
// interfaces with the bound port of their family. Unspecified addresses are never listed.
struct EndpointAddress {
    PublicKey key{};
    std::vector<keys::SocketAddr> addresses;
};

// How a connection ended.
struct CloseInfo {
    enum class Origin {
        Local,    // closed by this side (`Connection::close` or the endpoint's close)
        Peer,     // the peer sent a close
        Failure,  // the handshake failed, the connection timed out or broke
    };
    Origin origin = Origin::Local;
    bool application = false;  // the code is an application code (else a transport one)
    std::uint64_t code = 0;
    std::string reason;
    std::string message;       // the text that failing operations report
};

namespace detail {
class EndpointCore;
class ConnectionCore;
struct StreamCore;
}  // namespace detail

// One bidirectional stream of a connection. Copies share the stream.
class Stream {
public:
    std::int64_t id() const;

    // Queues all of `data` for sending; returns once it is buffered (waiting while the send
    // buffer is full). Fails when the stream or the connection ends first.
    asio::awaitable<Result<void, DataError>> write_all(std::span<const std::uint8_t> data);
    // Ends the sending direction after the data written so far.
    asio::awaitable<Result<void, DataError>> finish();
    // `write_all` and `finish` in one: the end goes out with the last bytes.
    asio::awaitable<Result<void, DataError>> write_last(std::span<const std::uint8_t> data);
    // Reads exactly `n` bytes. When the peer finishes the stream earlier the error says
    // "the stream ended after <k> of <n> bytes".
    asio::awaitable<Result<std::vector<std::uint8_t>, DataError>> read_exact(std::size_t n);
    // Reads between 1 and `into.size()` bytes; 0 once the peer has finished the stream.
    asio::awaitable<Result<std::size_t, DataError>> read_some(std::span<std::uint8_t> into);

    // Made by the endpoint (`Connection::open_stream`, `Connection::accept_stream`).
    Stream(std::shared_ptr<detail::ConnectionCore> connection,
           std::shared_ptr<detail::StreamCore> stream);

private:
    std::shared_ptr<detail::ConnectionCore> connection_;
    std::shared_ptr<detail::StreamCore> stream_;
};

// An established, authenticated connection. Copies share the connection.
class Connection {
public:
    // The remote endpoint's key, proven in the handshake.
    const PublicKey& remote_key() const;
    const std::string& alpn() const;
    // Whether the handshake resumed an earlier session between the two keys (a TLS 1.3 ticket
    // that this endpoint's peer issued, kept from an earlier connection) instead of proving both
    // certificates again.
    bool resumed() const;
    // Whether the first request of `Endpoint::request` went as TLS early data that the peer took
    // (on the accepting side: the handler runs before the dialler's handshake is complete).
    bool early() const;
    // Whether the connection's keys came from an X25519 exchange of its own, so that the
    // resumed ticket's secret alone does not open its traffic: always after a full handshake,
    // and after a resumed one unless it was a request's and the peer let it skip the exchange
    // (see `Endpoint::request`). Known once the handshake is complete (false before).
    bool forward_secret() const;

    asio::awaitable<Result<Stream, DataError>> open_stream();
    // Waits for the next stream that the peer opens.
    asio::awaitable<Result<Stream, DataError>> accept_stream();
    // Closes the connection with an application code and a reason; the peer sees both. Safe to
    // call more than once and from any thread; later calls do nothing.
    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended and tells how.
    asio::awaitable<CloseInfo> closed();

    // Made by the endpoint (`Endpoint::dial` and the router).
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    const std::shared_ptr<detail::ConnectionCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

// A dialled connection and the stream that carries its request (see `Endpoint::request`).
struct Exchange {
    Connection connection;
    Stream stream;
};

// A handler of accepted connections. When it returns, the endpoint waits a little for the peer
// to close the connection (so that answers still in flight arrive) and then closes it.
using Handler = std::function<asio::awaitable<void>(Connection)>;

class Endpoint {
public:
    // Binds an endpoint on `executor` (a multi-threaded io_context is fine). Fails with the
    // socket's or the TLS layer's text.
    static Result<Endpoint, DataError> bind(asio::any_io_executor executor,
                                            const SecretKey& secret_key);

    const PublicKey& key() const;
    // The endpoint's own address, computed anew from the host's interfaces on each call.
    EndpointAddress address() const;
    // The bound port of each family (0 when that family has no socket).
    std::uint16_t port_v4() const;
    std::uint16_t port_v6() const;

    // Connects to the endpoint `key` at `addresses` (tried in order, each started a moment after
    // the previous one while none answered; the first to finish its handshake wins) with `alpn`.
    // At `deadline` every attempt still in its handshake is dropped and the dial fails.
    asio::awaitable<Result<Connection, DataError>> dial(
        const PublicKey& key, std::vector<keys::SocketAddr> addresses, std::string alpn,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The same, offering several ALPNs, the preferred first; the connection's `alpn()` tells
    // the one the peer chose.
    asio::awaitable<Result<Connection, DataError>> dial(
        const PublicKey& key, std::vector<keys::SocketAddr> addresses,
        std::vector<std::string> alpns,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Dials as `dial` does and sends `request` on the connection's first stream, which it then
    // ends; the answer is read from the returned stream. With a ticket of an earlier connection
    // to `key`, the request goes as TLS early data beside the ClientHello, and the peer answers
    // in its first flight: one round trip in all. Early data reaches only the endpoint that
    // issued the ticket (the one that proved `key`), and that endpoint takes each ClientHello's
    // early data once. Such a resumed exchange makes its keys from the ticket's secret alone,
    // without a key exchange of its own (see `Connection::forward_secret`): the early request is
    // under that secret anyway, and skipping the exchange saves both sides most of the
    // handshake's work. It suits short exchanges whose answers are protected on their own (the
    // blob fetches: sealed content, verified against its hash). When the peer refuses the early
    // data, the request goes again once the handshake is complete. As with `dial`, this returns
    // once the peer has proven `key`, and nothing of the answer is readable before. Each address
    // tried carries the request, so a peer may see it more than once: it must be safe to repeat
    // (a read, say).
    asio::awaitable<Result<Exchange, DataError>> request(
        const PublicKey& key, std::vector<keys::SocketAddr> addresses, std::string alpn,
        std::vector<std::uint8_t> request,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Registers the handlers by ALPN and starts accepting incoming connections. Of the ALPNs a
    // dialler offers, the one last in name order is chosen: a later version of a protocol
    // ("…/2" after "…/1") wins over an earlier one.
    void serve(std::map<std::string, Handler> handlers);
    // Stops accepting incoming connections; those already accepted go on.
    asio::awaitable<void> shutdown_router();
    // Closes every connection (code 0, reason "endpoint closed"), waits briefly for handlers
    // and closing connections, then releases the sockets and timers.
    asio::awaitable<void> close();

    // Counts for tests and diagnostics: live connections and running handlers.
    std::size_t connection_count() const;
    std::size_t handler_count() const;
    // The largest UDP payload this endpoint has sent, and how many datagrams it has sent.
    std::size_t largest_datagram() const;
    std::size_t datagrams_sent() const;

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace skiv::sync
