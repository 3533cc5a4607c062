// Inner state of the QUIC endpoint: the endpoint core (sockets, connection-id routing, TLS
// credentials, router), the connection core (one ngtcp2 connection with its TLS session, its
// streams and its timer) and the stream core (send and receive buffers). Everything here is
// touched only on the endpoint's strand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "sync/endpoint.hpp"
#include "sync/tls_identity.hpp"

namespace skiv::sync::detail {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

inline constexpr std::size_t kCidLength = 16;

ngtcp2_tstamp now_ts();

// The UDP payload size of a path to `remote` that the host delivers to itself (the route's source
// address is `remote`'s: the loopback device, whose MTU no hop on the way can undercut), capped at
// what one datagram holds; 0 for every other path, where the transport probes the size.
std::size_t local_path_payload(const sockaddr_storage& remote);
// Whether such paths are told apart at all (the default). Off, connections on them run as on any
// other path: packets of at most 1,452 bytes found by probing, and paced. For tests.
void set_local_paths(bool enabled);
// How long an exchange holds back its handshake datagrams for the answer or the close (see
// ConnectionCore::hold_until); 2 ms unless set. For tests.
void set_exchange_hold(std::chrono::nanoseconds hold);

// Coroutines waiting for a change of some state. `notify_all` wakes every waiter; each then
// checks its own condition again. Strand only.
class Waiters {
public:
    void notify_all();
    // Waits until notified or until `deadline`.
    asio::awaitable<void> wait(Strand strand,
                               Clock::time_point deadline = Clock::time_point::max());

private:
    std::vector<asio::steady_timer*> timers_;
};

// Received bytes in order, in blocks that are reused once read: appending never moves what is
// held, and reading from the front never shifts the rest.
class ByteQueue {
public:
    std::size_t size() const { return size_; }
    void append(const std::uint8_t* data, std::size_t length);
    // Moves the first `length` bytes (at most `size()`) to `out`.
    void read(std::uint8_t* out, std::size_t length);

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    static constexpr std::size_t kSpareBlocks = 4;
    std::deque<std::vector<std::uint8_t>> blocks_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t front_ = 0;  // read offset in the first block
    std::size_t size_ = 0;
};

// Bytes a stream holds for sending (written and not yet acknowledged) before writes wait.
inline constexpr std::size_t kSendBufferLimit = 8 * 1024 * 1024;

// Chunks of sent data whose acknowledgement freed them, for the next writes: bulk writes then
// reuse the same memory instead of mapping fresh pages for every chunk. The pool holds up to one
// send buffer's worth, as acknowledgements free chunks in bursts.
struct ChunkPool {
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kSpare = kSendBufferLimit / kChunk + 2;
    std::vector<std::vector<std::uint8_t>> spare;

    // An empty chunk with room for `wanted` bytes, up to `kChunk`.
    std::vector<std::uint8_t> take(std::size_t wanted);
    void give(std::vector<std::uint8_t> chunk);
};

struct StreamCore {
    std::int64_t id = -1;

    // Sending: the chunks not yet acknowledged, from stream offset `acked`. The transport keeps
    // pointers into them until they are acknowledged, so a chunk is only ever appended to within
    // its capacity.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t acked = 0;    // every byte before this offset is acknowledged
    std::uint64_t sent = 0;     // bytes handed to the transport
    std::uint64_t written = 0;  // bytes queued by the application
    bool fin_requested = false;
    bool fin_sent = false;
    bool write_closed = false;  // the peer asked us to stop, or the stream was reset
    std::string write_error;

    // Receiving.
    ByteQueue received;
    // The buffer of a read waiting while nothing is buffered: arriving bytes go straight into it.
    std::uint8_t* direct = nullptr;
    std::size_t direct_capacity = 0;
    std::size_t direct_filled = 0;
    std::uint64_t uncredited = 0;  // received bytes not yet given back as flow-control credit
    std::size_t wanted = 0;        // bytes an active read waits for
    bool fin_received = false;
    bool reset_received = false;
    std::uint64_t reset_code = 0;
    bool closed = false;

    std::size_t unread() const { return received.size(); }
    bool has_pending_send() const {
        return sent < written || (fin_requested && !fin_sent);
    }
    // Queues `length` bytes for sending (within the send buffer limit the caller checked).
    void queue(const std::uint8_t* data, std::size_t length, ChunkPool& pool);
    // Fills up to `capacity` vectors with the bytes from `sent` on; returns how many.
    std::size_t unsent_vectors(ngtcp2_vec* vectors, std::size_t capacity,
                               std::uint64_t& total) const;
    void on_acked(std::uint64_t end, ChunkPool& pool);
    // Takes received bytes: into a waiting read's buffer while it has room and nothing is
    // queued before them, the rest into `received`.
    void deliver(const std::uint8_t* data, std::size_t length);
};

class EndpointCore;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    enum class State { Handshake, Open, Closing, Draining, Closed };

    ConnectionCore(std::shared_ptr<EndpointCore> endpoint, bool server, int socket_index);
    ~ConnectionCore();

    // Sets up a dialled connection (`remote` must be of the socket's family).
    Result<void, DataError> start_client(const sockaddr_storage& local, socklen_t local_length,
                                         const sockaddr_storage& remote,
                                         socklen_t remote_length, const PublicKey& expected,
                                         const std::vector<std::string>& alpns);
    // Sets up an accepted connection from its first packet's header.
    Result<void, DataError> start_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header);

    void on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t length);
    // Writes whatever the connection has to send, then re-arms the timer.
    void flush();
    // Runs `flush` once more from the strand's queue.
    void post_flush();
    // Resends a batch that the socket refused earlier for lack of buffer space.
    void retry_blocked();
    // Starts the closing period with an application close.
    void close_local(std::uint64_t code, std::string_view reason, std::string message);
    // Forgets the connection at once: its ids, its timer and its transport state.
    void remove(std::string message_if_open);

    void notify();
    void credit(StreamCore& stream);
    // Moves `n` received bytes of `stream` to `out` and gives credit for them.
    void consume(StreamCore& stream, std::uint8_t* out, std::size_t n);
    std::shared_ptr<StreamCore> add_stream(std::int64_t id);
    std::string failure_message() const;

    // ngtcp2 callbacks.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                       std::size_t length);
    int on_handshake_completed();
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_remove_cid(const ngtcp2_cid* cid);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);

    // Whether streams can be used: the handshake is complete, or this accepting side took the
    // dialler's early data (see `open_early`).
    bool usable() const { return state == State::Open || (state == State::Handshake && early); }
    // Accepting side, during the handshake: takes the dialler's early data when TLS accepted it
    // on a resumed session, with the dialler's key from the session the ticket continues and the
    // ALPN chosen; the handler then runs and answers before the dialler's Finished arrives.
    bool open_early();
    // Dialling side: opens the first stream and queues `request` on it with the stream's end.
    bool queue_request();

    std::shared_ptr<EndpointCore> endpoint;
    bool server;
    int socket_index;
    std::size_t local_payload = 0;  // see local_path_payload
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    State state = State::Handshake;
    CloseInfo close_info;
    PublicKey expected_key{};
    PublicKey remote_key{};
    bool have_remote_key = false;
    bool key_mismatch = false;
    bool handshake_done = false;
    bool handshake_confirmed = false;
    bool resumed = false;  // the handshake resumed a session (see Connection::resumed)
    bool forward_secret = false;  // see Connection::forward_secret
    // The dialler's request, sent on its first stream (see Endpoint::request), and that stream.
    std::shared_ptr<const std::vector<std::uint8_t>> request;
    std::shared_ptr<StreamCore> request_stream;
    bool early_attempted = false;  // the request went as early data
    bool early = false;            // the peer took the early data (see Connection::early)
    bool dispatched = false;
    bool touched = false;
    // Until then, flushes send nothing unless a stream has data to send (0: no hold). An
    // accepting side that took early data holds its handshake flight for the handler's answer;
    // a dialler that received the whole answer of a resumed exchange holds its Finished for its
    // close. Closing sends what was held first.
    ngtcp2_tstamp hold_until = 0;
    bool hold_used = false;
    std::string alpn;
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    ChunkPool chunk_pool;
    std::deque<std::int64_t> incoming;
    Waiters waiters;
    std::vector<std::shared_ptr<Waiters>> watchers;
    asio::steady_timer timer;
    ngtcp2_tstamp timer_due = UINT64_MAX;  // when the armed expiry wait fires (none: UINT64_MAX)
    std::vector<std::uint8_t> close_packet;
    ngtcp2_path_storage close_path{};
    std::vector<std::string> cids;

    // Output.
    // Packets being written (not zeroed: every byte sent was written by the transport first).
    std::unique_ptr<std::uint8_t[]> tx;
    std::size_t tx_capacity = 0;
    bool tx_blocked = false;
    bool flush_posted = false;
    std::vector<std::uint8_t> blocked_batch;
    ngtcp2_path_storage blocked_path{};
    std::size_t blocked_segment = 0;

private:
    // The largest UDP payload this connection writes.
    std::size_t packet_limit() const;
    void arm_timer();
    void on_timer();
    // The first stream with data (or its end) to send that is not in `skipped`.
    StreamCore* next_to_send(const std::vector<std::int64_t>& skipped) const;
    void fail(int liberr);
    // Writes and sends the connection's close, keeps it to answer a peer that goes on sending,
    // and starts the closing period.
    void send_close(const ngtcp2_connection_close_error& error);
    void enter_draining();
    void after_read();
    bool send_batch(const ngtcp2_path& path, const std::uint8_t* data, std::size_t length,
                    std::size_t segment);
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    struct Socket {
        int family = 0;
        std::unique_ptr<asio::ip::udp::socket> socket;
        std::uint16_t port = 0;
        bool gso = true;
        bool waiting_write = false;
        std::vector<std::shared_ptr<ConnectionCore>> blocked;
    };

    EndpointCore(asio::any_io_executor executor, const SecretKey& secret);
    ~EndpointCore();

    Result<void, DataError> open();
    void start_loops();

    // Sends one batch (several packets of `segment` bytes when `length > segment`). Returns
    // false when the socket buffer is full; other send failures drop the batch (QUIC resends).
    enum class Sent { Ok, Blocked };
    Sent send(int socket_index, const ngtcp2_path& path, const std::uint8_t* data,
              std::size_t length, std::size_t segment);
    void wait_writable(int socket_index, std::shared_ptr<ConnectionCore> connection);

    // What the host's routes say about the path to a remote address: whether there is one, the
    // local address it sends from, and its `local_path_payload`. Asked of the host at most once a
    // second per address: every blob fetch makes a connection, and each needs this on both sides.
    struct Route {
        bool routed = false;
        int error = 0;  // why there is none (an errno value)
        sockaddr_storage source{};
        std::size_t local_payload = 0;  // whether or not such paths are told apart
        Clock::time_point until{};
    };
    const Route& route_to(const sockaddr_storage& remote);
    // `local_path_payload` of `remote` from `route_to`.
    std::size_t local_payload_to(const sockaddr_storage& remote);

    void register_cid(const std::string& cid, const std::shared_ptr<ConnectionCore>& connection);
    void unregister_cid(const std::string& cid);
    void forget(const std::shared_ptr<ConnectionCore>& connection);
    void dispatch(const std::shared_ptr<ConnectionCore>& connection);

    // The TLS session of a connection. A dialled connection with a request resumes with early
    // data when a ticket with the peer's transport parameters is kept: they are put in
    // `early_params`.
    Result<gnutls_session_t, DataError> make_tls(
        ConnectionCore& connection, bool server, const std::vector<std::string>& alpns,
        std::optional<ngtcp2_transport_params>* early_params = nullptr);

    // Session data to resume the next connections to `key` with (a TLS 1.3 ticket and its
    // secret), kept in memory only, until a newer ticket replaces it. Every connection that
    // resumes with it makes fresh keys (its own ClientHello random and key share), so a ticket
    // serves every dial: a ticket that only came once per connection would arrive after a short
    // exchange had ended, and each second dial would run the full handshake. The peer's
    // transport parameters of the connection that brought it go with it: early data keeps
    // within them.
    struct Ticket {
        std::vector<std::uint8_t> session;
        std::optional<ngtcp2_transport_params> params;
    };
    void keep_ticket(const PublicKey& key, const std::uint8_t* data, std::size_t length,
                     const ngtcp2_transport_params* params);
    // A copy of the kept data for `key`; an empty session when none is kept.
    Ticket ticket_for(const PublicKey& key) const;
    // Whether the ClientHello named by `key` was seen within the replay window (and, if not,
    // remembers it): each one's early data is taken at most once.
    bool seen_before(const std::string& key, std::time_t expires);

    asio::awaitable<void> receive_loop(int socket_index);
    asio::awaitable<void> writable_loop(int socket_index);
    void on_datagram(int socket_index, const ngtcp2_path& path, const std::uint8_t* data,
                     std::size_t length, std::vector<std::shared_ptr<ConnectionCore>>& touched);

    asio::any_io_executor executor;
    Strand strand;
    SecretKey secret{};
    PublicKey public_key{};
    std::array<std::uint8_t, 32> reset_secret{};
    gnutls_certificate_credentials_t credentials = nullptr;
    std::array<gnutls_priority_t, kTlsRoles> priorities{};  // by TlsRole
    gnutls_priority_t priority(TlsRole role) const {
        return priorities[static_cast<std::size_t>(role)];
    }
    gnutls_datum_t ticket_key{};  // seals the tickets this endpoint issues; random, never stored
    std::map<PublicKey, Ticket> tickets;                      // see keep_ticket
    gnutls_anti_replay_t anti_replay = nullptr;               // see seen_before
    std::multimap<std::time_t, std::string> seen_by_expiry;
    std::set<std::string> seen;
    std::unordered_map<std::string, Route> routes;            // see route_to
    // The key of each peer certificate read, by the certificate's bytes (looked up without a copy).
    std::map<std::string, PublicKey, std::less<>> certificate_keys;
    std::array<Socket, 2> sockets;  // [0] IPv4, [1] IPv6
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid;
    std::set<std::shared_ptr<ConnectionCore>> connections;
    std::map<std::string, Handler> handlers;
    bool accepting = false;
    bool closed = false;
    int loops_running = 0;
    Waiters waiters;
    std::atomic<std::size_t> connection_count{0};
    std::atomic<std::size_t> handler_count{0};
    std::atomic<std::size_t> largest_datagram{0};
    std::atomic<std::size_t> datagrams_sent{0};
};

}  // namespace skiv::sync::detail
