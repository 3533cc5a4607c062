// The endpoint: UDP sockets (one per address family, with packet-info, GRO and GSO), routing of
// datagrams to connections by destination connection id, the router of accepted connections,
// the endpoint's own address, and the coroutine API of endpoint.hpp.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "keys/base64.hpp"
#include "sync/endpoint_core.hpp"
#include "sync/tls_identity.hpp"

#ifndef UDP_SEGMENT
// Fallbacks for C library headers that lack the two UDP offload options. The numbers are those of
// the Linux kernel interface, so a kernel without the feature refuses the option at run time
// rather than the build failing.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace skiv::sync {

namespace detail {

namespace {

// The head start a dial attempt gets before the next address is tried beside it. With three
// reachable but silent addresses the attempts begin at about 0, 300 and 600 ms; once every running
// attempt has ended, the next begins without this delay.
constexpr auto kDialStagger = std::chrono::milliseconds(300);
// How long run_handler() leaves the connection open for the peer to close after the handler has
// returned; then this side closes it.
constexpr auto kHandlerGrace = std::chrono::seconds(10);
// Upper bound on the time close_body() waits for running handlers. After it the connections are
// removed even if a handler has not yet returned.
constexpr auto kCloseHandlerWait = std::chrono::seconds(2);
// Datagram sizes of paths the host delivers to itself: below the floor such a path is treated like
// any other; the cap keeps one packet within a 64 KiB receive buffer and one UDP datagram.
constexpr std::size_t kLocalPayloadFloor = 1452;
constexpr std::size_t kLocalPayloadMax = 65000;
// A write of at least this much only queues its bytes and leaves their sending to a flush
// posted on the strand: the writer goes on to fetch its next bytes (a blob's next read from its
// file) while the strand sends these, instead of waiting for every packet of them to be
// written first. Smaller writes (requests, answers, frame headers) go out at once.
constexpr std::size_t kPostedFlushAt = 256 * 1024;
// With this token an asynchronous wait yields its error code as a value and does not throw, so a
// cancelled timer or a closed socket resumes the waiting coroutine normally and the code after the
// wait still runs.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads errno, so call it straight after the failed step, before another library call can
// overwrite the value.
std::string system_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A family other than IPv4 or IPv6 also counts as unspecified, so callers weed out unusable
// addresses with this one test.
bool is_unspecified(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == INADDR_ANY;
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return true;
}

// Any family but AF_INET gets the IPv6 size, so the caller must already have narrowed the family
// to these two.
socklen_t address_length(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Link-local IPv6 addresses keep their interface; all others carry no scope, so that the
// addresses of one path always compare equal.
void normalise_scope(sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return;
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_flowinfo = 0;
    if (!IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) a.sin6_scope_id = 0;
}

// Returns a bound, non-blocking descriptor that the caller owns, or -1 with errno telling why.
// Port 0 lets the kernel choose; `bound` receives the port really in use and is written only on
// success.
int open_socket(int family, std::uint16_t port, std::uint16_t& bound) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The results of the options below are not checked, so a kernel without UDP_GRO still yields a
    // working socket: receive_loop() then sees no segment size and takes each read as one
    // datagram.
    const int on = 1;
    if (family == AF_INET) {
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // Sets the don't-fragment behaviour: a datagram too large for the path is refused or lost
        // instead of being split, so the datagram sizes QUIC settles on are ones the path carries
        // whole.
        const int pmtu = IP_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        // The same don't-fragment rule for IPv6. IPV6_V6ONLY above keeps IPv4 traffic out of this
        // socket, which is what lets open() bind the same port number once per family.
        const int pmtu = IPV6_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    }
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    int buffer = 4 * 1024 * 1024;
    // A receive buffer that holds a burst of full-size loopback datagrams: the forced setting
    // passes the system's cap where the process may do that, else the capped one applies.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = INADDR_ANY;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), address_length(family)) != 0) {
        // close() may change errno, and the caller builds its message from the value bind() left,
        // so that value is put back before returning.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // When `port` was 0 the number exists only in the kernel, so it is read back from the bound
    // socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

// Runs `inner` on the strand and hands back its value, which must be there: only for bodies
// that answer std::nullopt never.
template <class T>
asio::awaitable<T> unwrap(asio::awaitable<std::optional<T>> inner, Strand strand) {
    // Whatever executor the caller runs on, the body runs on the strand, serialised with the
    // socket loops and timers, and the caller resumes on its own executor afterwards. The optional
    // gives co_spawn a result type that can be default-constructed even where T cannot.
    auto result = co_await asio::co_spawn(strand, std::move(inner), asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace

namespace {
std::atomic<bool> local_paths{true};
}  // namespace

// May be called from any thread, since the flag is atomic. It takes effect at the next lookup
// without clearing cached routes, because probe_route() records the local size regardless and the
// flag is tested only when that size is read.
void set_local_paths(bool enabled) { local_paths = enabled; }

namespace {

// Asks the host's routes about the path to `remote` (one unbound socket connected to it): the
// local address it would send from, and the path's datagram size when the host delivers it to
// itself (0 for other paths), whether or not such paths are told apart.
EndpointCore::Route probe_route(const sockaddr_storage& remote) {
    EndpointCore::Route route;
    const int family = remote.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        route.error = EAFNOSUPPORT;
        return route;
    }
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        route.error = errno;
        return route;
    }
    socklen_t length = sizeof route.source;
    int mtu = 0;
    socklen_t mtu_length = sizeof mtu;
    // Connecting a UDP socket sends nothing. It only makes the kernel pick a route and a source
    // address, which getsockname() then reports, along with a port that belongs to this probe
    // socket and that callers have to replace.
    route.routed =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), address_length(family)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&route.source), &length) == 0;
    // The && stops at the first failure, so errno still belongs to the call that failed. It has to
    // be taken before the close below.
    if (!route.routed) route.error = errno;
    // The kernel answers the path MTU question only for a connected socket, hence the test of
    // `routed` first. If the question fails the route stays usable and merely has no local
    // datagram size.
    if (route.routed &&
        ::getsockopt(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                     family == AF_INET ? IP_MTU : IPV6_MTU, &mtu, &mtu_length) == 0) {
        const auto& local = route.source;
        // The host's own address (the route's source is the destination), or any address of
        // the IPv4 loopback network (whose route source is 127.0.0.1 for them all).
        const bool same =
            family == AF_INET
                ? reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr ==
                          reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr ||
                      ntohl(reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr) >> 24 ==
                          IN_LOOPBACKNET
                : std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr,
                              sizeof(in6_addr)) == 0;
        // The IP header without options plus the 8-byte UDP header. An MTU of 65536 leaves 65508
        // bytes for IPv4 and 65488 for IPv6, and both are then capped at 65000. An IPv4 MTU of
        // 1480 leaves 1452, which is not above the floor, so such a path is treated like any
        // other.
        const int headers = family == AF_INET ? 20 + 8 : 40 + 8;
        if (same && mtu - headers > static_cast<int>(kLocalPayloadFloor))
            route.local_payload =
                std::min<std::size_t>(static_cast<std::size_t>(mtu - headers), kLocalPayloadMax);
    }
    ::close(fd);
    return route;
}

// The part of a socket address that routes go by: the family, the address and its scope.
std::string route_key(const sockaddr_storage& remote) {
    // The leading family byte keeps IPv4 and IPv6 keys apart: 5 bytes for one, 21 for the other.
    // The port is left out, so several ports of one host share a single probe.
    std::string key(1, static_cast<char>(remote.ss_family));
    if (remote.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(remote);
        key.append(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
    } else if (remote.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(remote);
        key.append(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr);
        key.append(reinterpret_cast<const char*>(&a.sin6_scope_id), sizeof a.sin6_scope_id);
    }
    return key;
}

}  // namespace

// Probes afresh on each call and uses no endpoint's cache, so it touches no strand state.
std::size_t local_path_payload(const sockaddr_storage& remote) {
    return local_paths ? probe_route(remote).local_payload : 0;
}

// Answers from the cache while the entry is under a second old, else probes again. Failed probes
// are cached too, so an unreachable address costs system calls at most once a second. The
// reference points into the map: a later call may overwrite or drop the entry, so copy out what is
// needed for longer.
const EndpointCore::Route& EndpointCore::route_to(const sockaddr_storage& remote) {
    // Routes change seldom, and a connection whose route changed meanwhile only starts with a
    // source address or datagram size a second old.
    static constexpr auto kRouteLife = std::chrono::seconds(1);
    static constexpr std::size_t kMaxRoutes = 256;
    const auto now = Clock::now();
    auto key = route_key(remote);
    auto it = routes.find(key);
    if (it != routes.end() && now < it->second.until) return it->second;
    if (it == routes.end()) {
        // Emptying the whole map is cheap to recover from, since each entry would be probed again
        // within a second anyway. It also ends the life of references handed out earlier.
        if (routes.size() >= kMaxRoutes) routes.clear();
        it = routes.emplace(std::move(key), Route{}).first;
    }
    it->second = probe_route(remote);
    // Set after the probe result is stored, because that assignment replaces the whole entry, its
    // expiry included.
    it->second.until = now + kRouteLife;
    return it->second;
}

std::size_t EndpointCore::local_payload_to(const sockaddr_storage& remote) {
    return local_paths ? route_to(remote).local_payload : 0;
}

// ngtcp2 measures time in nanoseconds from an arbitrary fixed start. Using Clock here keeps its
// timestamps comparable with the deadlines and timers of this endpoint.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Call on the strand. The list is taken over before the timers are cancelled, and cancelling only
// queues the waiting coroutines to resume later. A wake-up does not say what changed, so each
// waiter must test its own condition again.
void Waiters::notify_all() {
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto* timer : timers) timer->cancel();
}

// Returns both at the deadline and on notify_all(), without telling which. The timer lives in this
// coroutine's frame and the list holds only a plain pointer to it. As callers test their condition
// and register here within one turn of the strand, no notification can fall between the two.
asio::awaitable<void> Waiters::wait(Strand strand, Clock::time_point deadline) {
    asio::steady_timer timer(strand, deadline);
    timers_.push_back(&timer);
    co_await timer.async_wait(as_tuple);
    // After a timeout the pointer is still listed and must go before the timer is destroyed. After
    // a notification the list was already emptied and this removes nothing.
    std::erase(timers_, &timer);
}

// --- EndpointCore ----------------------------------------------------------------------------

EndpointCore::EndpointCore(asio::any_io_executor executor_, const SecretKey& secret_)
    : executor(executor_), strand(asio::make_strand(executor_)), secret(secret_) {
    // public_key_of() initialises libsodium as a side effect, and the random bytes below are drawn
    // after it. The reset secret is new for each endpoint object and is not derived from the
    // long-term key.
    public_key = public_key_of(secret);
    randombytes_buf(reset_secret.data(), reset_secret.size());
    // Index 0 is IPv4 and index 1 is IPv6 wherever a socket index is used: dial targets, a
    // connection's socket_index and the port getters.
    sockets[0].family = AF_INET;
    sockets[1].family = AF_INET6;
}

// Each handle is tested first because open() may have stopped partway, leaving later ones unset.
// The ticket key, the kept sessions and the secret key are overwritten before their memory is
// released, since freeing alone would leave the bytes behind.
EndpointCore::~EndpointCore() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    for (auto* priority : priorities)
        if (priority) gnutls_priority_deinit(priority);
    if (ticket_key.data) {
        sodium_memzero(ticket_key.data, ticket_key.size);
        gnutls_free(ticket_key.data);
    }
    for (auto& [key, ticket] : tickets)
        sodium_memzero(ticket.session.data(), ticket.session.size());
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    sodium_memzero(secret.data(), secret.size());
}

// Stores the newest session of a peer in place of its earlier one. When 256 peers are kept and
// another arrives, the first entry in the map's order makes room.
void EndpointCore::keep_ticket(const PublicKey& key, const std::uint8_t* data,
                               std::size_t length, const ngtcp2_transport_params* params) {
    // One ticket per peer, for a bounded number of peers: a group has few devices, and a dial
    // without a ticket only costs the full handshake.
    static constexpr std::size_t kMaxKept = 256;
    auto it = tickets.find(key);
    if (it == tickets.end()) {
        if (tickets.size() >= kMaxKept) {
            auto& oldest = tickets.begin()->second.session;
            sodium_memzero(oldest.data(), oldest.size());
            tickets.erase(tickets.begin());
        }
        it = tickets.emplace(key, Ticket()).first;
    }
    // Wiped before assign(), which may move to a new allocation and release the old one with its
    // bytes still in it.
    sodium_memzero(it->second.session.data(), it->second.session.size());
    it->second.session.assign(data, data + length);
    // Parameters belong to the session they came with. When none are given the old ones are
    // dropped, so a new session is never paired with the parameters of an earlier one.
    if (params)
        it->second.params = *params;
    else
        it->second.params.reset();
}

// Returns a copy, so a ticket that is replaced or evicted later does not change under a handshake
// using it. An unknown peer gets an empty ticket.
EndpointCore::Ticket EndpointCore::ticket_for(const PublicKey& key) const {
    auto it = tickets.find(key);
    if (it == tickets.end()) return {};
    return it->second;
}

// Returns true for a repeated name. `seen` answers the question and `seen_by_expiry` orders the
// same names by end time, so pruning stops at the first one still in its window; both must change
// together. An entry ending at second 100 is still held at 100 and dropped at 101. A repeat does
// not prolong the entry.
bool EndpointCore::seen_before(const std::string& key, std::time_t expires) {
    const std::time_t now = std::time(nullptr);
    while (!seen_by_expiry.empty() && seen_by_expiry.begin()->first < now) {
        seen.erase(seen_by_expiry.begin()->second);
        seen_by_expiry.erase(seen_by_expiry.begin());
    }
    if (!seen.insert(key).second) return true;
    seen_by_expiry.emplace(expires, key);
    return false;
}

namespace {

// The replay memory of early data: TLS names each ClientHello that brings early data within its
// window, with the time that window ends (after it, TLS refuses that early data itself).
int remember_client_hello(void* user, std::time_t expires, const gnutls_datum_t* key,
                          const gnutls_datum_t*) {
    // The pointer is the one open() registers. GNUTLS_E_DB_ENTRY_EXISTS makes GnuTLS refuse the
    // early data as a replay, while 0 means the name was new and is now remembered. The name is
    // binary, so it is copied by length.
    auto* endpoint = static_cast<EndpointCore*>(user);
    const std::string name(reinterpret_cast<const char*>(key->data), key->size);
    return endpoint->seen_before(name, expires) ? GNUTLS_E_DB_ENTRY_EXISTS : 0;
}

}  // namespace

// Builds the TLS material first and the sockets last. Each TLS object goes into its member as soon
// as it exists, so the destructor releases it if a later step fails. Receiving does not begin here
// but in start_loops().
Result<void, DataError> EndpointCore::open() {
    auto made = make_credentials(secret, public_key);
    if (!made) return fail(made.error());
    credentials = *made;
    for (const auto role : {TlsRole::Server, TlsRole::Dial, TlsRole::Request}) {
        auto made_priority = make_priority(role);
        if (!made_priority) return fail(made_priority.error());
        // The role's numeric value is the array index, so `priorities` needs a slot for each role.
        priorities[static_cast<std::size_t>(role)] = *made_priority;
    }
    if (const int rv = gnutls_session_ticket_key_generate(&ticket_key); rv < 0)
        return fail(DataError::other(std::string("the tls ticket key could not be made: ") +
                                     gnutls_strerror(rv)));
    if (const int rv = gnutls_anti_replay_init(&anti_replay); rv < 0)
        return fail(DataError::other(std::string("the tls replay memory could not be made: ") +
                                     gnutls_strerror(rv)));
    gnutls_anti_replay_set_add_function(anti_replay, remember_client_hello);
    // A plain pointer suffices because this object owns the replay memory and frees it in its
    // destructor.
    gnutls_anti_replay_set_ptr(anti_replay, this);

    std::uint16_t port4 = 0;
    std::string failure;
    const int fd4 = open_socket(AF_INET, 0, port4);
    if (fd4 < 0) failure = system_text("the ipv4 socket could not be bound");
    // IPv6 takes the IPv4 port when it is free there too, else a port of its own.
    std::uint16_t port6 = 0;
    // If IPv4 was given port 40000, IPv6 asks for 40000 too and falls back to a port of the
    // kernel's choice when that is taken. One working family is enough: the endpoint fails only
    // when neither socket could be bound.
    int fd6 = fd4 >= 0 ? open_socket(AF_INET6, port4, port6) : -1;
    if (fd6 < 0) fd6 = open_socket(AF_INET6, 0, port6);
    if (fd4 < 0 && fd6 < 0) return fail(DataError::other(failure));
    try {
        if (fd4 >= 0) {
            // Built on the strand, so completions of its waits run there. assign() hands the
            // descriptor to the socket object, which closes it from then on.
            sockets[0].socket = std::make_unique<asio::ip::udp::socket>(strand);
            sockets[0].socket->assign(asio::ip::udp::v4(), fd4);
            sockets[0].port = port4;
        }
        if (fd6 >= 0) {
            sockets[1].socket = std::make_unique<asio::ip::udp::socket>(strand);
            sockets[1].socket->assign(asio::ip::udp::v6(), fd6);
            sockets[1].port = port6;
        }
    } catch (const std::exception& error) {
        return fail(DataError::other(std::string("the socket could not be registered: ") +
                                     error.what()));
    }
    return {};
}

// Must run on the strand and once a shared pointer owns this object, because receive_loop() takes
// shared_from_this(). The count rises before the spawn, so close_body() cannot find zero while a
// loop is about to start.
void EndpointCore::start_loops() {
    for (int index = 0; index < 2; ++index) {
        if (!sockets[index].socket) continue;
        ++loops_running;
        asio::co_spawn(strand, receive_loop(index), asio::detached);
    }
}

// Sends `length` bytes holding packets of `segment` bytes each, of which the last may be shorter.
// Blocked means nothing went out and the socket is full. Ok also covers packets that were lost or
// refused, because QUIC recovers from loss by itself.
EndpointCore::Sent EndpointCore::send(int index, const ngtcp2_path& path,
                                      const std::uint8_t* data, std::size_t length,
                                      std::size_t segment) {
    Socket& socket = sockets[index];
    if (!socket.socket || (closed && !socket.socket->is_open())) return Sent::Ok;
    const int fd = socket.socket->native_handle();
    // The size of one packet, not of the whole buffer: 3000 bytes in segments of 1200 count as
    // 1200.
    if (std::min(segment, length) > largest_datagram) largest_datagram = std::min(segment, length);

    auto send_one = [&](const std::uint8_t* bytes, std::size_t size, std::size_t gso) -> int {
        iovec iov{const_cast<std::uint8_t*>(bytes), size};
        // Room for the larger of the two packet-info records plus the segment size. The length
        // passed to the kernel is cut down below to what was really filled in.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))]{};
        msghdr message{};
        message.msg_name = path.remote.addr;
        message.msg_namelen = path.remote.addrlen;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        std::size_t control_length = 0;
        cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
        // Names the source address explicitly. On a host with several addresses the kernel might
        // otherwise answer from another one than the peer is talking to, and the packet would not
        // belong to the path.
        if (socket.family == AF_INET) {
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            control_length += CMSG_SPACE(sizeof(in_pktinfo));
        } else {
            header->cmsg_level = IPPROTO_IPV6;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            const auto* local = reinterpret_cast<const sockaddr_in6*>(path.local.addr);
            info.ipi6_addr = local->sin6_addr;
            // normalise_scope() leaves a scope only on link-local addresses, so the interface is
            // fixed just for those; for others this is 0 and the kernel chooses by its routes.
            info.ipi6_ifindex = local->sin6_scope_id;
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            control_length += CMSG_SPACE(sizeof(in6_pktinfo));
        }
        // Segmentation is requested only when there is more than one packet to cut; a single
        // packet goes out as an ordinary datagram.
        if (gso > 0 && size > gso) {
            header = reinterpret_cast<cmsghdr*>(control + control_length);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment_size = static_cast<std::uint16_t>(gso);
            std::memcpy(CMSG_DATA(header), &segment_size, sizeof segment_size);
            control_length += CMSG_SPACE(sizeof(std::uint16_t));
        }
        message.msg_controllen = control_length;
        // Counted before the call: the peer may read a datagram before the call returns, and
        // whoever saw it arrive must find it counted.
        const std::size_t datagrams = gso > 0 ? (size + gso - 1) / gso : 1;
        // The division rounds up: 3000 bytes in segments of 1200 give (3000 + 1199) / 1200 = 3
        // datagrams. If the kernel refuses the call the same number is taken off again.
        datagrams_sent += datagrams;
        for (;;) {
            if (::sendmsg(fd, &message, 0) >= 0) return 0;
            if (errno == EINTR) continue;
            datagrams_sent -= datagrams;
            return errno;
        }
    };

    if (length > segment && socket.gso) {
        const int error = send_one(data, length, segment);
        if (error == 0) return Sent::Ok;
        if (error == EAGAIN || error == EWOULDBLOCK) return Sent::Blocked;
        // These four errors are read as a lack of segmentation support. The code then falls
        // through to the loop below with the same bytes, and the cleared flag makes later sends on
        // this socket go there directly. Other errors count as loss.
        if (error != EIO && error != EINVAL && error != ENOPROTOOPT && error != EOPNOTSUPP)
            return Sent::Ok;  // dropped; the transport resends
        socket.gso = false;  // the kernel or the device cannot segment: send one by one
    }
    for (std::size_t offset = 0; offset < length; offset += segment) {
        const int error = send_one(data + offset, std::min(segment, length - offset), 0);
        // Blocked is reported only while nothing of the buffer has left, so a caller that sends
        // the whole of it again repeats no packet. Errors other than a full socket skip just the
        // one packet.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The packets before this one went out; the rest are lost and will be resent.
            return offset == 0 ? Sent::Blocked : Sent::Ok;
        }
    }
    return Sent::Ok;
}

// Queues the connection for a retry once the socket can take data again. One pending wait serves
// all queued connections, and `waiting_write` keeps a second one from being started.
void EndpointCore::wait_writable(int index, std::shared_ptr<ConnectionCore> connection) {
    Socket& socket = sockets[index];
    socket.blocked.push_back(std::move(connection));
    if (socket.waiting_write || closed) return;
    socket.waiting_write = true;
    ++loops_running;
    asio::co_spawn(strand, writable_loop(index), asio::detached);
}

// Waits once, retries the queued connections and ends; wait_writable() starts another when needed.
// `keep` holds the endpoint alive across the suspension.
asio::awaitable<void> EndpointCore::writable_loop(int index) {
    auto keep = shared_from_this();
    Socket& socket = sockets[index];
    auto [ec] = co_await socket.socket->async_wait(asio::ip::udp::socket::wait_write, as_tuple);
    // The flag is cleared and the list moved out before the retries: a connection that blocks
    // again calls wait_writable(), which must be able to start a new wait and must not grow the
    // list being walked here.
    socket.waiting_write = false;
    auto blocked = std::move(socket.blocked);
    socket.blocked.clear();
    if (!ec && !closed) {
        for (auto& connection : blocked) connection->retry_blocked();
    }
    // The count falls before the notification, so close_body(), waiting for it to reach zero, sees
    // the new value when it wakes.
    --loops_running;
    waiters.notify_all();
}

// Waits until the socket is readable, reads a batch, hands each datagram to on_datagram() and then
// flushes each connection that got something once. Answering after the batch lets a connection
// cover many received packets with few sent ones.
asio::awaitable<void> EndpointCore::receive_loop(int index) {
    auto keep = shared_from_this();
    Socket& socket = sockets[index];
    // 64 KiB holds the largest UDP payload, including several datagrams merged by GRO. The buffer
    // is used again for each read, so its contents last only until the next one.
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    for (;;) {
        auto [ec] = co_await socket.socket->async_wait(asio::ip::udp::socket::wait_read, as_tuple);
        if (ec || closed || !socket.socket->is_open()) break;
        const int fd = socket.socket->native_handle();
        // The bound on reads gives other work on the strand, such as timers and writers, its turn
        // under steady traffic. If more is waiting in the socket, the next wait_read completes at
        // once.
        for (int round = 0; round < 64; ++round) {
            sockaddr_storage remote{};
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[256];
            msghdr message{};
            message.msg_name = &remote;
            message.msg_namelen = sizeof remote;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                continue;  // an error queued by an earlier send; nothing to read here
            }
            // A datagram cut short by the buffer cannot be a whole packet, so it is dropped and
            // left to the peer's resending.
            if (message.msg_flags & MSG_TRUNC) continue;
            sockaddr_storage local{};
            local.ss_family = static_cast<sa_family_t>(socket.family);
            // Without a GRO record the read is one datagram. With one it is a run of equal
            // datagrams: 3000 bytes with a segment size of 1200 are split below into 1200, 1200
            // and 600.
            std::size_t segment = static_cast<std::size_t>(n);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    auto& a = reinterpret_cast<sockaddr_in&>(local);
                    // The destination address in the packet's header, which becomes the source of
                    // the replies. The record has no port, so the socket's own is filled in;
                    // packets sent later on this path then carry matching addresses.
                    a.sin_addr = info.ipi_addr;
                    a.sin_port = htons(socket.port);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    auto& a = reinterpret_cast<sockaddr_in6&>(local);
                    a.sin6_addr = info.ipi6_addr;
                    a.sin6_port = htons(socket.port);
                    a.sin6_scope_id = info.ipi6_ifindex;
                } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int gro = 0;
                    std::memcpy(&gro, CMSG_DATA(c), sizeof gro);
                    if (gro > 0) segment = static_cast<std::size_t>(gro);
                }
            }
            // No packet-info record was delivered, so the local end of the path is unknown and the
            // datagram cannot be assigned to a path.
            if (is_unspecified(local)) continue;
            normalise_scope(local);
            normalise_scope(remote);
            ngtcp2_path path{};
            path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
            path.local.addrlen = address_length(socket.family);
            path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
            path.remote.addrlen = message.msg_namelen;
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += segment) {
                on_datagram(index, path, buffer.data() + offset,
                            std::min(segment, static_cast<std::size_t>(n) - offset), touched);
                if (closed) break;
            }
            if (closed) break;
        }
        // `touched` on a connection mirrors its place in this list and keeps it from being listed
        // twice. The shared pointers keep each one alive until its flush, even if it was removed
        // during the batch.
        for (auto& connection : touched) {
            connection->touched = false;
            connection->flush();
        }
        touched.clear();
        if (closed) break;
    }
    --loops_running;
    waiters.notify_all();
}

// Routes one datagram by its destination connection id. A known id goes to its connection, whereas
// an unknown one may found a new server connection, if the endpoint accepts and has handlers.
// Whatever fits neither case is dropped without an answer.
void EndpointCore::on_datagram(int index, const ngtcp2_path& path, const std::uint8_t* data,
                               std::size_t length,
                               std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    ngtcp2_version_cid vc;
    // A short-header packet does not state the length of its connection id, so kCidLength supplies
    // it. Ids this endpoint hands out must therefore have exactly that length.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0) return;
    auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    std::shared_ptr<ConnectionCore> connection;
    if (it != by_cid.end()) {
        connection = it->second;
    } else {
        // A new connection can only begin with a long-header Initial packet.
        if (!accepting || closed || handlers.empty() || !(data[0] & 0x80)) return;
        ngtcp2_pkt_hd header;
        // ngtcp2 checks here that the packet can begin a connection before any state is allocated
        // for it.
        if (ngtcp2_accept(&header, data, length) != 0) return;
        connection = std::make_shared<ConnectionCore>(shared_from_this(), true, index);
        if (!connection->start_server(path, header)) {
            connection->remove("");
            return;
        }
        // Entered only after start_server() succeeded. The separate count lets
        // Endpoint::connection_count() answer without touching the set, which belongs to the
        // strand.
        connections.insert(connection);
        connection_count = connections.size();
    }
    // A connection stays with the socket it began on. A packet carrying its id through the other
    // family's socket is dropped.
    if (connection->socket_index != index) return;
    connection->on_datagram(path, data, length);
    if (!connection->touched && connection->state != ConnectionCore::State::Closed) {
        connection->touched = true;
        touched.push_back(connection);
    }
}

// A connection may be entered under several ids. Each entry holds a shared pointer, so a
// connection stays alive while one of its ids is registered.
void EndpointCore::register_cid(const std::string& cid,
                                const std::shared_ptr<ConnectionCore>& connection) {
    by_cid[cid] = connection;
}

void EndpointCore::unregister_cid(const std::string& cid) { by_cid.erase(cid); }

// Drops the connection from the set only; its ids are removed through unregister_cid(). Code that
// walks `connections` while closing them has to work on a copy, as close_body() does.
void EndpointCore::forget(const std::shared_ptr<ConnectionCore>& connection) {
    connections.erase(connection);
    connection_count = connections.size();
    waiters.notify_all();
}

namespace {

// Waits for the connection to leave the handshake and open states and returns its close
// information, or nothing at the deadline. It reads connection state, so it must run on the
// strand. The loop is needed because a wake-up may be about something else.
asio::awaitable<std::optional<CloseInfo>> closed_within(std::shared_ptr<ConnectionCore> connection,
                                                         Clock::time_point deadline) {
    while (connection->state == ConnectionCore::State::Handshake ||
           connection->state == ConnectionCore::State::Open) {
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await connection->waiters.wait(connection->endpoint->strand, deadline);
    }
    co_return connection->close_info;
}

// Runs on the executor rather than on the strand, so a busy handler does not hold up the sockets.
// Steps that touch connection or waiter state are sent to the strand from here.
asio::awaitable<void> run_handler(Handler handler, std::shared_ptr<ConnectionCore> connection,
                                  std::shared_ptr<EndpointCore> endpoint) {
    try {
        co_await handler(Connection(connection));
    } catch (...) {
        // A handler's failure ends its connection; it goes no further.
    }
    // Let the peer read what the handler sent and close first; then close from this side.
    // A peer that outstays the grace leaves no close information: the optional stays empty.
    auto info = co_await asio::co_spawn(
        endpoint->strand, closed_within(connection, Clock::now() + kHandlerGrace),
        asio::use_awaitable);
    Connection(connection).close(0, "");
    (void)info;
    // The count is lowered before the notification is posted, so a close_body() that wakes finds
    // it up to date. notify_all() works on timers owned by the strand and so cannot be called
    // directly from this coroutine.
    --endpoint->handler_count;
    asio::post(endpoint->strand, [endpoint] { endpoint->waiters.notify_all(); });
}

}  // namespace

// Starts the handler registered for the negotiated protocol. Acceptance is tested again here
// because the router may have been shut down while the handshake ran.
void EndpointCore::dispatch(const std::shared_ptr<ConnectionCore>& connection) {
    auto it = handlers.find(connection->alpn);
    if (!accepting || closed || it == handlers.end()) {
        connection->close_local(0, "not accepting", "the endpoint does not accept connections");
        return;
    }
    // Counted before the spawn, so close_body() also waits for a handler that has not begun yet.
    // The handler is passed by value, and a later serve() does not affect one already running.
    ++handler_count;
    asio::co_spawn(executor, run_handler(it->second, connection, shared_from_this()),
                   asio::detached);
}

// --- coroutine bodies (on the strand) ---------------------------------------------------------

namespace {

using Core = std::shared_ptr<EndpointCore>;
using ConnPtr = std::shared_ptr<ConnectionCore>;
using StreamPtr = std::shared_ptr<StreamCore>;
using State = ConnectionCore::State;

bool is_open(const ConnPtr& connection) { return connection->usable(); }

// Races the peer's addresses in the order given and returns the first connection that becomes
// usable. Attempts start one after another with a stagger, and the losers are closed. It fails
// when the targets are used up, at the deadline, or when the endpoint closes.
asio::awaitable<std::optional<Result<Connection, DataError>>> dial_body(
    Core endpoint, PublicKey key, std::vector<keys::SocketAddr> addresses,
    std::vector<std::string> alpn, Clock::time_point deadline,
    std::shared_ptr<const std::vector<std::uint8_t>> request = nullptr) {
    using R = Result<Connection, DataError>;
    if (endpoint->closed) co_return R(fail(DataError::other("the endpoint is closed")));
    std::vector<std::pair<sockaddr_storage, int>> targets;
    for (const auto& address : addresses) {
        sockaddr_storage remote{};
        address.to_sockaddr(remote);
        const int index = remote.ss_family == AF_INET ? 0 : 1;
        // Skips addresses that name no host, have no port, or belong to a family without a bound
        // socket, so an IPv6 address costs no attempt on a host without an IPv6 socket.
        if (is_unspecified(remote) || !endpoint->sockets[index].socket) continue;
        if (address.port() == 0) continue;
        normalise_scope(remote);
        targets.emplace_back(remote, index);
    }
    if (targets.empty())
        co_return R(fail(DataError::other("the peer has no address this endpoint can reach")));

    // One waiter list hung on each attempt, so a single wait below wakes for a change in any of
    // them.
    auto watch = std::make_shared<Waiters>();
    std::vector<ConnPtr> attempts;
    std::size_t next = 0;
    auto next_start = Clock::now();
    std::string first_failure;
    for (;;) {
        if (endpoint->closed) {
            for (auto& attempt : attempts) attempt->remove("the endpoint is closed");
            co_return R(fail(DataError::other("the endpoint is closed")));
        }
        if (Clock::now() >= deadline) {
            for (auto& attempt : attempts) attempt->remove("the dial was given up");
            co_return R(fail(DataError::other("the dial was given up at its deadline")));
        }
        // Stays true when no attempt is still in its handshake, which includes the case that none
        // has started. The next target then begins at once: if the first fails after 100 ms, the
        // second starts at 100 ms and not at 300.
        bool all_ended = true;
        for (auto& attempt : attempts) {
            if (is_open(attempt)) {
                for (auto& other : attempts)
                    if (other != attempt) other->close_local(0, "superseded", "superseded");
                std::erase(attempt->watchers, watch);
                co_return R(Connection(attempt));
            }
            if (attempt->state == State::Handshake) all_ended = false;
        }
        if (next < targets.size() && (all_ended || Clock::now() >= next_start)) {
            const auto& [remote, index] = targets[next++];
            const auto& route = endpoint->route_to(remote);
            // A target without a route uses up no stagger time; the loop goes straight on to the
            // next one. The first failure is remembered for the final message.
            if (!route.routed) {
                if (first_failure.empty())
                    first_failure = std::string("no route to the peer: ") + std::strerror(route.error);
                continue;
            }
            // Copied because `route` refers into the cache. The port in it is that of the probe
            // socket and is replaced with the port of the socket that will really send.
            sockaddr_storage local = route.source;
            normalise_scope(local);
            if (local.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in&>(local).sin_port =
                    htons(endpoint->sockets[index].port);
            else
                reinterpret_cast<sockaddr_in6&>(local).sin6_port =
                    htons(endpoint->sockets[index].port);
            auto attempt = std::make_shared<ConnectionCore>(endpoint, false, index);
            // The attempts share one copy of the request bytes; the pointer is null for a plain
            // dial.
            attempt->request = request;
            auto started = attempt->start_client(local, address_length(local.ss_family), remote,
                                                 address_length(remote.ss_family), key, alpn);
            if (!started) {
                attempt->remove("");
                if (first_failure.empty()) first_failure = started.error().message();
                continue;
            }
            // Watching and registering come before the first flush, so the attempt is known to
            // both this loop and the endpoint when its first packets go out.
            attempt->watchers.push_back(watch);
            endpoint->connections.insert(attempt);
            endpoint->connection_count = endpoint->connections.size();
            attempts.push_back(attempt);
            attempt->flush();
            next_start = Clock::now() + kDialStagger;
            continue;
        }
        if (all_ended && next >= targets.size()) {
            // Failures to find a route or to start were recorded as they happened and take
            // precedence. Otherwise the message comes from the earliest started attempt that has
            // one.
            for (auto& attempt : attempts) {
                if (first_failure.empty() && !attempt->close_info.message.empty())
                    first_failure = attempt->close_info.message;
            }
            if (first_failure.empty()) first_failure = "the peer could not be reached";
            co_return R(fail(DataError::other(first_failure)));
        }
        // Sleeps until an attempt changes, the next target is due or the deadline passes. With no
        // targets left, time_point::max() takes the stagger out of the minimum.
        co_await watch->wait(endpoint->strand,
                             std::min(next < targets.size() ? next_start : Clock::time_point::max(),
                                      deadline));
    }
}

asio::awaitable<std::optional<Result<Exchange, DataError>>> request_body(
    Core endpoint, PublicKey key, std::vector<keys::SocketAddr> addresses, std::string alpn,
    Clock::time_point deadline, std::vector<std::uint8_t> request) {
    using R = Result<Exchange, DataError>;
    // Moved into a shared constant buffer, so each attempt can keep the bytes for as long as it
    // needs them without a copy of its own.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(request));
    std::vector<std::string> alpns{std::move(alpn)};
    auto dialled = co_await dial_body(std::move(endpoint), key, std::move(addresses),
                                      std::move(alpns), deadline, std::move(shared));
    if (!*dialled) co_return R(fail(dialled->error()));
    auto connection = (*dialled)->core();
    // The winning connection carries the stream on which its request was sent, and the caller
    // reads the answer from that stream. Without one there is nothing to return, even though the
    // dial succeeded.
    if (!connection->request_stream)
        co_return R(fail(DataError::other("the request stream could not be opened")));
    co_return R(Exchange{**dialled, Stream(connection, connection->request_stream)});
}

asio::awaitable<std::optional<Result<Stream, DataError>>> open_body(ConnPtr connection) {
    using R = Result<Stream, DataError>;
    for (;;) {
        if (!is_open(connection)) co_return R(fail(DataError::other(connection->failure_message())));
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(connection->conn, &id, nullptr);
        if (rv == 0) co_return R(Stream(connection, connection->add_stream(id)));
        // This error means the peer's limit on concurrent streams is reached. That passes, so the
        // loop waits for a change and tries again; other errors are final.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return R(fail(DataError::other(std::string("the stream could not be opened: ") +
                                              ngtcp2_strerror(rv))));
        co_await connection->waiters.wait(connection->endpoint->strand);
    }
}

asio::awaitable<std::optional<Result<Stream, DataError>>> accept_body(ConnPtr connection) {
    using R = Result<Stream, DataError>;
    for (;;) {
        // The queue is emptied before the connection's state is looked at, so streams that arrived
        // before a close are still handed out. Ids whose stream is already gone are skipped.
        while (!connection->incoming.empty()) {
            const auto id = connection->incoming.front();
            connection->incoming.pop_front();
            auto it = connection->streams.find(id);
            if (it != connection->streams.end()) co_return R(Stream(connection, it->second));
        }
        if (!is_open(connection)) co_return R(fail(DataError::other(connection->failure_message())));
        co_await connection->waiters.wait(connection->endpoint->strand);
    }
}

// Queues `data` for sending; with `fin`, the stream's end goes with its last bytes, in the same
// packet when they fit (with no data, it only ends the stream).
asio::awaitable<std::optional<Result<void, DataError>>> write_body(
    ConnPtr connection, StreamPtr stream, std::span<const std::uint8_t> data, bool fin) {
    using R = Result<void, DataError>;
    // `data` is only a view, so the caller must keep the bytes until the write completes. Success
    // means all bytes are queued, not that the peer has them. After an error, chunks queued
    // earlier stay queued.
    std::size_t offset = 0;
    if (data.empty() && fin) {
        if (!is_open(connection)) co_return R(fail(DataError::other(connection->failure_message())));
        if (stream->write_closed) co_return R(fail(DataError::other(stream->write_error)));
        stream->fin_requested = true;
        connection->flush();
    }
    while (offset < data.size()) {
        if (!is_open(connection)) co_return R(fail(DataError::other(connection->failure_message())));
        if (stream->write_closed) co_return R(fail(DataError::other(stream->write_error)));
        if (stream->fin_requested)
            co_return R(fail(DataError::other("the stream is already finished")));
        // Bytes queued but not yet acknowledged, whether sent or not. At the limit the writer
        // waits for acknowledgements, which bounds the memory a slow peer can tie up.
        const std::uint64_t buffered = stream->written - stream->acked;
        if (buffered >= kSendBufferLimit) {
            co_await connection->waiters.wait(connection->endpoint->strand);
            continue;
        }
        // The smallest of one pool chunk, the rest of the data and the room left in the buffer. It
        // cannot be zero, as the checks above leave both data and room.
        const std::size_t take = std::min<std::size_t>(
            {ChunkPool::kChunk, data.size() - offset,
             static_cast<std::size_t>(kSendBufferLimit - buffered)});
        stream->queue(data.data() + offset, take, connection->chunk_pool);
        offset += take;
        // Set before the flush, so the end of the stream can travel in the packet with the last
        // bytes.
        if (fin && offset == data.size()) stream->fin_requested = true;
        // Decided by the size of the whole write, not by what remains, so the short last chunk of
        // a large write is posted as well.
        if (data.size() >= kPostedFlushAt) {
            connection->post_flush();
        } else {
            connection->flush();
        }
    }
    co_return R();
}

// With 3 unread bytes and n = 10 the text is "the stream ended after 3 of 10 bytes". A reset takes
// precedence and reports the peer's code instead.
std::string early_end(const StreamCore& stream, std::size_t n) {
    if (stream.reset_received)
        return "the peer reset the stream (code " + std::to_string(stream.reset_code) + ")";
    return "the stream ended after " + std::to_string(stream.unread()) + " of " +
           std::to_string(n) + " bytes";
}

asio::awaitable<std::optional<Result<std::vector<std::uint8_t>, DataError>>> read_exact_body(
    ConnPtr connection, StreamPtr stream, std::size_t n) {
    using R = Result<std::vector<std::uint8_t>, DataError>;
    // Set before the wait because QUIC flow control bounds what the peer may send: a read larger
    // than the current window could otherwise wait for bytes that are not allowed to come. It
    // returns to 0 on each way out.
    stream->wanted = n;
    connection->credit(*stream);
    connection->flush();
    for (;;) {
        // Buffered bytes are tested before the stream's end or a closed connection, so data that
        // arrived in time is still delivered. Nothing is consumed unless all n bytes are there, so
        // a failed read leaves what had arrived unread. With n = 0 it succeeds at once.
        if (stream->unread() >= n) {
            std::vector<std::uint8_t> out(n);
            stream->wanted = 0;
            connection->consume(*stream, out.data(), n);
            connection->flush();
            co_return R(std::move(out));
        }
        if (stream->fin_received || stream->reset_received) {
            stream->wanted = 0;
            co_return R(fail(DataError::other(early_end(*stream, n))));
        }
        if (!is_open(connection) || stream->closed) {
            stream->wanted = 0;
            co_return R(fail(DataError::other(
                is_open(connection) ? early_end(*stream, n) : connection->failure_message())));
        }
        co_await connection->waiters.wait(connection->endpoint->strand);
    }
}

// Returns as soon as some bytes are there, at most into.size() of them. A result of 0 means the
// peer finished the stream, but an empty `into` also gives 0, so do not use an empty buffer to
// test for the end.
asio::awaitable<std::optional<Result<std::size_t, DataError>>> read_some_body(
    ConnPtr connection, StreamPtr stream, std::span<std::uint8_t> into) {
    using R = Result<std::size_t, DataError>;
    if (into.empty()) co_return R(std::size_t{0});
    // However this body ends, `into` is no longer the stream's direct buffer afterwards.
    struct Release {
        StreamCore& stream;
        ~Release() {
            stream.direct = nullptr;
            stream.direct_capacity = 0;
            stream.direct_filled = 0;
        }
    } release{*stream};
    for (;;) {
        if (stream->direct_filled > 0) {
            // Bytes arrived straight into `into` while this read waited.
            const std::size_t n = stream->direct_filled;
            stream->direct = nullptr;
            stream->direct_capacity = 0;
            stream->direct_filled = 0;
            connection->flush();
            co_return R(n);
        }
        // The buffer is withdrawn before the queued bytes are looked at and lent again only when
        // none are queued. Bytes can then never land in `into` ahead of older ones still waiting
        // in the stream.
        stream->direct = nullptr;
        stream->direct_capacity = 0;
        if (stream->unread() > 0) {
            const std::size_t n = std::min(into.size(), stream->unread());
            connection->consume(*stream, into.data(), n);
            connection->flush();
            co_return R(n);
        }
        if (stream->reset_received)
            co_return R(fail(DataError::other(early_end(*stream, into.size()))));
        if (stream->fin_received) co_return R(std::size_t{0});
        if (!is_open(connection) || stream->closed)
            co_return R(fail(DataError::other(
                is_open(connection) ? "the stream was closed" : connection->failure_message())));
        // While this read waits, arriving bytes may be written straight into the caller's memory,
        // which saves a copy. `into` must therefore stay valid until the read has completed.
        stream->direct = into.data();
        stream->direct_capacity = into.size();
        co_await connection->waiters.wait(connection->endpoint->strand);
    }
}

asio::awaitable<std::optional<CloseInfo>> closed_body(ConnPtr connection) {
    while (connection->state == State::Handshake || connection->state == State::Open)
        co_await connection->waiters.wait(connection->endpoint->strand);
    co_return connection->close_info;
}

// Stops new connections only. Established ones and running handlers go on, and the handler map is
// kept; a later serve() turns acceptance on again.
asio::awaitable<std::optional<bool>> shutdown_router_body(Core endpoint) {
    endpoint->accepting = false;
    co_return true;
}

asio::awaitable<std::optional<bool>> close_body(Core endpoint) {
    // A second close starts nothing anew; it waits until the socket loops have ended and then
    // returns like the first.
    if (endpoint->closed) {
        while (endpoint->loops_running > 0) co_await endpoint->waiters.wait(endpoint->strand);
        co_return true;
    }
    endpoint->accepting = false;
    // Set before any connection is closed, so that loops stop, and dials and new handlers are
    // refused, while this body is suspended further down.
    endpoint->closed = true;
    // A copy, because closing a connection can lead to forget(), which changes the set during the
    // walk. It is taken afresh after the wait, when the set may be different.
    auto connections = endpoint->connections;
    for (auto& connection : connections)
        connection->close_local(0, "endpoint closed", "the endpoint is closed");
    // Handlers see their connections closed; give them a moment to return.
    const auto deadline = Clock::now() + kCloseHandlerWait;
    while (endpoint->handler_count > 0 && Clock::now() < deadline)
        co_await endpoint->waiters.wait(endpoint->strand, deadline);
    connections = endpoint->connections;
    for (auto& connection : connections) connection->remove("the endpoint is closed");
    // Closing a socket cancels its pending waits, which is what lets the receive and write loops
    // end. The wait after it makes sure none of them still uses a socket when the close returns.
    for (auto& socket : endpoint->sockets) {
        socket.blocked.clear();
        if (socket.socket) {
            std::error_code ignored;
            socket.socket->close(ignored);
        }
    }
    while (endpoint->loops_running > 0) co_await endpoint->waiters.wait(endpoint->strand);
    // The id table holds shared pointers to connections, and handlers may own whatever they
    // captured. Clearing both releases these without waiting for the endpoint itself to be
    // destroyed.
    endpoint->by_cid.clear();
    endpoint->handlers.clear();
    co_return true;
}

}  // namespace

}  // namespace detail

// --- keys ------------------------------------------------------------------------------------

std::string endpoint_key_text(const PublicKey& key) { return keys::hex_encode(key); }

// Expects the hex form of exactly 32 bytes, which is 64 digits. Bytes that are not a valid Ed25519
// point are refused here, so a mistyped key is often caught before a dial.
std::optional<PublicKey> read_endpoint_key(std::string_view text) {
    auto bytes = keys::hex_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

PublicKey public_key_of(const SecretKey& secret) {
    // Deriving a key pair from its seed draws no random bytes, so a library that could not
    // start its random source still answers here.
    [[maybe_unused]] const int started = sodium_init();
    PublicKey public_key{};
    // libsodium expands the 32-byte seed into a full secret key on the stack. Only the public half
    // is wanted, so the expanded copy is wiped before returning.
    unsigned char full[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key.data(), full, secret.data());
    sodium_memzero(full, sizeof full);
    return public_key;
}

// --- Stream ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::ConnectionCore> connection,
               std::shared_ptr<detail::StreamCore> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

std::int64_t Stream::id() const { return stream_->id; }

// The awaitable refers to the caller's bytes without copying them, so they must outlive it. It
// completes once the bytes are queued, and it may wait for acknowledgements when the send buffer
// is full.
asio::awaitable<Result<void, DataError>> Stream::write_all(std::span<const std::uint8_t> data) {
    return detail::unwrap(detail::write_body(connection_, stream_, data, false),
                          connection_->endpoint->strand);
}

asio::awaitable<Result<void, DataError>> Stream::write_last(std::span<const std::uint8_t> data) {
    return detail::unwrap(detail::write_body(connection_, stream_, data, true),
                          connection_->endpoint->strand);
}

// An empty write that carries only the stream's end. When the last bytes are known beforehand,
// write_last() can put the end into their packet.
asio::awaitable<Result<void, DataError>> Stream::finish() {
    return detail::unwrap(detail::write_body(connection_, stream_, {}, true),
                          connection_->endpoint->strand);
}

asio::awaitable<Result<std::vector<std::uint8_t>, DataError>> Stream::read_exact(std::size_t n) {
    return detail::unwrap(detail::read_exact_body(connection_, stream_, n),
                          connection_->endpoint->strand);
}

asio::awaitable<Result<std::size_t, DataError>> Stream::read_some(std::span<std::uint8_t> into) {
    return detail::unwrap(detail::read_some_body(connection_, stream_, into),
                          connection_->endpoint->strand);
}

// --- Connection ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// Returns a reference into the shared core, so it stays valid only while a Connection or another
// owner keeps that core alive.
const PublicKey& Connection::remote_key() const { return core_->remote_key; }
const std::string& Connection::alpn() const { return core_->alpn; }
bool Connection::resumed() const { return core_->resumed; }
bool Connection::early() const { return core_->early; }
bool Connection::forward_secret() const { return core_->forward_secret; }

asio::awaitable<Result<Stream, DataError>> Connection::open_stream() {
    return detail::unwrap(detail::open_body(core_), core_->endpoint->strand);
}

asio::awaitable<Result<Stream, DataError>> Connection::accept_stream() {
    return detail::unwrap(detail::accept_body(core_), core_->endpoint->strand);
}

// Returns at once; the close happens later on the strand. The reason is copied into a string
// because the caller's view may be gone by then. Await closed() to learn when the connection has
// ended.
void Connection::close(std::uint64_t code, std::string_view reason) {
    asio::post(core_->endpoint->strand, [core = core_, code, text = std::string(reason)] {
        core->close_local(code, text, "the connection was closed");
    });
}

asio::awaitable<CloseInfo> Connection::closed() {
    return detail::unwrap(detail::closed_body(core_), core_->endpoint->strand);
}

// --- Endpoint --------------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Result<Endpoint, DataError> Endpoint::bind(asio::any_io_executor executor,
                                           const SecretKey& secret_key) {
    // Comes first because the core's constructor draws random bytes and derives the public key.
    if (sodium_init() < 0) return fail(DataError::other("the crypto library could not start"));
    auto core = std::make_shared<detail::EndpointCore>(executor, secret_key);
    auto opened = core->open();
    if (!opened) return fail(opened.error());
    // On return the sockets are bound and the ports known, but reading starts only when the
    // executor runs this task. Datagrams that come earlier wait in the kernel's receive buffer.
    asio::post(core->strand, [core] { core->start_loops(); });
    return Endpoint(core);
}

const PublicKey& Endpoint::key() const { return core_->public_key; }
std::uint16_t Endpoint::port_v4() const { return core_->sockets[0].port; }
std::uint16_t Endpoint::port_v6() const { return core_->sockets[1].port; }

// Lists the addresses of the host's active interfaces, loopback included, each with the port of
// the socket of its family. If the interfaces cannot be read, the result holds just the key.
EndpointAddress Endpoint::address() const {
    EndpointAddress own;
    own.key = core_->public_key;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return own;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer, so this is tested before
        // the family is read.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const auto& socket = core_->sockets[family == AF_INET ? 0 : 1];
        if (!socket.socket) continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ifa_addr, detail::address_length(family));
        if (detail::is_unspecified(address)) continue;
        if (family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(socket.port);
        } else {
            // The same rule as normalise_scope(): only a link-local address keeps its interface,
            // so equal addresses compare equal in the duplicate check below.
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_port = htons(socket.port);
            a.sin6_flowinfo = 0;
            if (!IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) a.sin6_scope_id = 0;
        }
        auto read = keys::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&address),
                                                    detail::address_length(family));
        if (read && std::find(own.addresses.begin(), own.addresses.end(), *read) ==
                        own.addresses.end())
            own.addresses.push_back(*read);
    }
    ::freeifaddrs(list);
    return own;
}

asio::awaitable<Result<Connection, DataError>> Endpoint::dial(
    const PublicKey& key, std::vector<keys::SocketAddr> addresses, std::string alpn,
    std::chrono::steady_clock::time_point deadline) {
    // A single protocol is passed on as a list of one, so both overloads take the same path
    // through dial_body().
    return dial(key, std::move(addresses), std::vector<std::string>{std::move(alpn)}, deadline);
}

asio::awaitable<Result<Connection, DataError>> Endpoint::dial(
    const PublicKey& key, std::vector<keys::SocketAddr> addresses,
    std::vector<std::string> alpns, std::chrono::steady_clock::time_point deadline) {
    return detail::unwrap(
        detail::dial_body(core_, key, std::move(addresses), std::move(alpns), deadline),
        core_->strand);
}

// Dials and sends the request in one step. The addresses and the request are taken by value and
// moved on, so the caller need not keep them while the awaitable runs.
asio::awaitable<Result<Exchange, DataError>> Endpoint::request(
    const PublicKey& key, std::vector<keys::SocketAddr> addresses, std::string alpn,
    std::vector<std::uint8_t> request, std::chrono::steady_clock::time_point deadline) {
    return detail::unwrap(detail::request_body(core_, key, std::move(addresses), std::move(alpn),
                                               deadline, std::move(request)),
                          core_->strand);
}

// Replaces the whole handler map, not single entries, and takes effect when the strand gets to it.
// On a closed endpoint it does nothing.
void Endpoint::serve(std::map<std::string, Handler> handlers) {
    asio::post(core_->strand, [core = core_, handlers = std::move(handlers)]() mutable {
        if (core->closed) return;
        core->handlers = std::move(handlers);
        core->accepting = true;
    });
}

asio::awaitable<void> Endpoint::shutdown_router() {
    (void)co_await detail::unwrap(detail::shutdown_router_body(core_), core_->strand);
}

asio::awaitable<void> Endpoint::close() {
    (void)co_await detail::unwrap(detail::close_body(core_), core_->strand);
}

// These getters read counters kept beside the strand's own containers, so they need no hop to the
// strand and return at once. The value may already have changed when the caller looks at it.
std::size_t Endpoint::connection_count() const { return core_->connection_count; }
std::size_t Endpoint::handler_count() const { return core_->handler_count; }
std::size_t Endpoint::largest_datagram() const { return core_->largest_datagram; }
std::size_t Endpoint::datagrams_sent() const { return core_->datagrams_sent; }

}  // namespace skiv::sync
