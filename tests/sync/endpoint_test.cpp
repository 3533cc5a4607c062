// The QUIC endpoint on loopback: dial and echo, bytes in pieces of any size, a bulk transfer
// over a path that loses datagrams, the datagram size of paths the host delivers to itself and
// of others, authentication by key, session resumption between proven keys only, requests as
// early data (to the ticket's issuer only, taken once), ALPN refusal, exact reads with an early
// end, close codes, garbage datagrams and closing with work in flight.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "endpoint_fixture.hpp"
#include "sync/endpoint_core.hpp"

namespace skiv::sync {
namespace {

using testing::loopback4;
using testing::Runtime;

constexpr const char* kEcho = "skiv/test-echo/1";

// The loopback address of an endpoint (built outside coroutines: g++ 12 cannot keep an
// initializer list's array across a suspension).
std::vector<keys::SocketAddr> at(const Endpoint& endpoint) {
    return {loopback4(endpoint.port_v4())};
}

std::vector<keys::SocketAddr> unspecified(const Endpoint& endpoint) {
    const std::array<std::uint8_t, 4> any{};
    return {keys::SocketAddr::v4(any, endpoint.port_v4())};
}

// The IPv4 loopback address with `port`, for raw sockets.
sockaddr_in loopback_sockaddr(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The 4-byte big-endian number at the start of `bytes`.
std::size_t big_endian_u32(const std::vector<std::uint8_t>& bytes) {
    return (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
           (std::size_t{bytes[2]} << 8) | bytes[3];
}

// Answers every stream with its bytes: reads a 4-byte length, then the body, and writes both
// back before finishing.
Handler echo_handler(std::atomic<int>* accepted = nullptr,
                     std::vector<PublicKey>* remote_keys = nullptr) {
    return [accepted, remote_keys](Connection connection) -> asio::awaitable<void> {
        if (accepted) ++*accepted;
        if (remote_keys) remote_keys->push_back(connection.remote_key());
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return;
        auto header = co_await stream->read_exact(4);
        if (!header) co_return;
        const std::size_t length = big_endian_u32(*header);
        auto body = co_await stream->read_exact(length);
        if (!body) co_return;
        (void)co_await stream->write_all(*header);
        (void)co_await stream->write_all(*body);
        (void)co_await stream->finish();
    };
}

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + body.size());
    for (const int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Dials `server` (at `via` when given), sends `body` framed, reads the echo; returns "" on
// success or the failure.
asio::awaitable<std::string> echo_once(Endpoint client, Endpoint server,
                                       std::vector<std::uint8_t> body,
                                       std::vector<keys::SocketAddr> via = {}) {
    // A named vector: g++ 12 destroys the temporary of a conditional across a suspension twice.
    if (via.empty()) via = at(server);
    auto connection = co_await client.dial(server.key(), via, kEcho);
    if (!connection) co_return "dial: " + connection.error().message();
    if (connection->remote_key() != server.key()) co_return std::string("wrong remote key");
    auto stream = co_await connection->open_stream();
    if (!stream) co_return "open: " + stream.error().message();
    const auto request = framed(body);
    if (auto written = co_await stream->write_all(request); !written)
        co_return "write: " + written.error().message();
    if (auto finished = co_await stream->finish(); !finished)
        co_return "finish: " + finished.error().message();
    auto answer = co_await stream->read_exact(request.size());
    if (!answer) co_return "read: " + answer.error().message();
    if (*answer != request) co_return std::string("the echo differs");
    std::array<std::uint8_t, 1> extra{};
    auto end = co_await stream->read_some(extra);
    if (!end || *end != 0) co_return std::string("the stream did not end after the echo");
    connection->close(0, "done");
    co_return std::string("");
}

TEST(Endpoint, DialsAndEchoesSmallAndLargeBodiesWithTheRemoteKeyProven) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::atomic<int> accepted{0};
    std::vector<PublicKey> remote_keys;
    server.serve({{kEcho, echo_handler(&accepted, &remote_keys)}});

    EXPECT_EQ(runtime.run(echo_once(client, server, bytes("hello"))), "");
    EXPECT_EQ(runtime.run(echo_once(client, server, {})), "");
    // Larger than the stream windows: the reader must open the window as it waits.
    std::vector<std::uint8_t> large(20 * 1024 * 1024);
    randombytes_buf(large.data(), large.size());
    EXPECT_EQ(runtime.run(echo_once(client, server, large)), "");

    EXPECT_EQ(accepted.load(), 3);
    ASSERT_EQ(remote_keys.size(), 3u);
    EXPECT_EQ(remote_keys[0], client.key());
    // Loopback is a path the host delivers to itself: once the handshake is over, both sides
    // send datagrams larger than a network's.
    EXPECT_GT(client.largest_datagram(), 1452u);
    EXPECT_GT(server.largest_datagram(), 1452u);

    runtime.run(client.close());
    runtime.run(server.close());
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(client.connection_count(), 0u);
}

// Reads the first 4 bytes of every stream as a piece size, then the rest with `read_some` into a
// buffer of that size until the stream ends, and answers with what it read.
Handler pieces_handler() {
    return [](Connection connection) -> asio::awaitable<void> {
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return;
        auto header = co_await stream->read_exact(4);
        if (!header) co_return;
        const std::size_t piece = big_endian_u32(*header);
        std::vector<std::uint8_t> buffer(piece), all;
        for (;;) {
            auto n = co_await stream->read_some(buffer);
            if (!n || *n == 0) break;
            all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        (void)co_await stream->write_all(all);
        (void)co_await stream->finish();
    };
}

TEST(Endpoint, BytesWrittenAndReadInPiecesOfAnySizeArriveWholeAndInOrder) {
    // Small writes share send buffers and large ones span them; reads take what is buffered or
    // wait for the next bytes to land in their own buffer, in pieces smaller or larger than the
    // packets.
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    server.serve({{kEcho, pieces_handler()}});

    struct Case {
        std::size_t body;
        std::size_t write;  // bytes per write_all
        std::size_t read;   // buffer of each read_some, on both sides
        bool last = false;  // the last piece goes with `write_last` instead of a `finish`
    };
    const Case cases[] = {
        {100 * 1024, 7, 7},
        {3 * 1024 * 1024 + 5, 100'003, 4'099},
        {9 * 1024 * 1024, 1024 * 1024, 1024 * 1024},
        {1024 * 1024, 3 * 1024 * 1024, 65'536 + 1},
        {0, 1, 16, true},
        {1033, 1033, 4'096, true},
        {3 * 1024 * 1024 + 5, 1024 * 1024, 65'536, true},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> body(c.body);
        if (!body.empty()) randombytes_buf(body.data(), body.size());
        auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
            auto connection = co_await client.dial(server.key(), at(server), kEcho);
            if (!connection) co_return "dial: " + connection.error().message();
            auto stream = co_await connection->open_stream();
            if (!stream) co_return "open: " + stream.error().message();
            const std::vector<std::uint8_t> header{
                static_cast<std::uint8_t>(c.read >> 24), static_cast<std::uint8_t>(c.read >> 16),
                static_cast<std::uint8_t>(c.read >> 8), static_cast<std::uint8_t>(c.read)};
            if (!co_await stream->write_all(header)) co_return std::string("write failed");
            for (std::size_t offset = 0; offset < body.size(); offset += c.write) {
                const std::size_t n = std::min(c.write, body.size() - offset);
                const std::span piece(body.data() + offset, n);
                const bool ok = c.last && offset + n == body.size()
                                    ? static_cast<bool>(co_await stream->write_last(piece))
                                    : static_cast<bool>(co_await stream->write_all(piece));
                if (!ok) co_return std::string("write failed");
            }
            if (c.last && body.empty() && !co_await stream->write_last({}))
                co_return std::string("write failed");
            if (c.last) {
                auto after = co_await stream->write_all(header);
                if (after) co_return std::string("a write after the end was taken");
                if (after.error().message() != "the stream is already finished")
                    co_return "a write after the end: " + after.error().message();
            } else if (!co_await stream->finish()) {
                co_return std::string("finish failed");
            }
            std::vector<std::uint8_t> buffer(c.read), echo;
            for (;;) {
                auto n = co_await stream->read_some(buffer);
                if (!n) co_return "read: " + n.error().message();
                if (*n == 0) break;
                echo.insert(echo.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            connection->close(0, "done");
            co_return std::string(echo == body ? "" : "the echo differs");
        }());
        EXPECT_EQ(outcome, "") << c.body << " bytes, writes of " << c.write << ", reads of "
                               << c.read << (c.last ? ", ended with the last write" : "");
    }

    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, PathsTheHostDeliversToItselfTakeFullSizeDatagramsAndNoOthers) {
    struct Case {
        std::string address;
        bool local;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
    };
    // The host's own interface addresses, and addresses of the documentation networks that are
    // not among them.
    Runtime runtime;
    auto endpoint = runtime.bind();
    std::vector<std::string> own;
    for (const auto& address : endpoint.address().addresses) {
        sockaddr_storage storage{};
        address.to_sockaddr(storage);
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = storage.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(storage).sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(storage).sin6_addr);
        ::inet_ntop(storage.ss_family, raw, text, sizeof text);
        const std::string name = text;
        if (storage.ss_family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6&>(storage).sin6_addr))
            continue;  // needs its interface, which the text form drops
        cases.push_back({name, true});
        own.push_back(name);
    }
    runtime.run(endpoint.close());
    for (const char* other : {"192.0.2.1", "192.0.2.3", "2001:db8::1", "2001:db8::3"}) {
        if (std::find(own.begin(), own.end(), other) == own.end()) cases.push_back({other, false});
    }

    for (const auto& c : cases) {
        sockaddr_storage remote{};
        if (::inet_pton(AF_INET, c.address.c_str(),
                        &reinterpret_cast<sockaddr_in&>(remote).sin_addr) == 1) {
            remote.ss_family = AF_INET;
            reinterpret_cast<sockaddr_in&>(remote).sin_port = htons(9);
        } else {
            ASSERT_EQ(::inet_pton(AF_INET6, c.address.c_str(),
                                  &reinterpret_cast<sockaddr_in6&>(remote).sin6_addr),
                      1);
            remote.ss_family = AF_INET6;
            reinterpret_cast<sockaddr_in6&>(remote).sin6_port = htons(9);
        }
        const std::size_t payload = detail::local_path_payload(remote);
        if (c.local) {
            EXPECT_GT(payload, 1452u) << c.address;
            EXPECT_LE(payload, 65507u) << c.address;
        } else {
            EXPECT_EQ(payload, 0u) << c.address;
        }
    }
}

TEST(Endpoint, HandshakesOnLoopbackKeepNetworkSizedDatagrams) {
    // A datagram with an Initial packet is padded to the largest size the connection may send;
    // the handshake's must not take the loopback's size, or each carries some 64 KB of padding.
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    server.serve({{kEcho, echo_handler()}});
    for (int i = 0; i < 2; ++i) {  // a full handshake, then a resumed one
        auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
            auto connection = co_await client.dial(server.key(), at(server), kEcho);
            if (!connection) co_return "dial: " + connection.error().message();
            connection->close(0, "done");
            co_return std::string("");
        }());
        EXPECT_EQ(outcome, "");
    }
    EXPECT_LE(client.largest_datagram(), 1452u);
    EXPECT_LE(server.largest_datagram(), 1452u);
    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, EchoesOnLoopbackRunAsOnAnyOtherPathWithEthernetSizedPackets) {
    // Loopback taken for an ordinary path: packets found by probing and paced, as on a network.
    detail::set_local_paths(false);
    struct Restore {
        ~Restore() { detail::set_local_paths(true); }
    } restore;
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    server.serve({{kEcho, echo_handler()}});
    std::vector<std::uint8_t> large(8 * 1024 * 1024 + 3);
    randombytes_buf(large.data(), large.size());
    EXPECT_EQ(runtime.run(echo_once(client, server, bytes("hello"))), "");
    EXPECT_EQ(runtime.run(echo_once(client, server, large)), "");
    EXPECT_LE(client.largest_datagram(), 1452u);
    EXPECT_LE(server.largest_datagram(), 1452u);
    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, RefusesADialThatCannotComplete) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::atomic<int> accepted{0};
    server.serve({{kEcho, echo_handler(&accepted)}});
    auto other_key = public_key_of(testing::random_secret());

    struct Case {
        const char* name;
        PublicKey key;
        std::string alpn;
        std::string expected;
    };
    const Case cases[] = {
        {"another key", other_key, kEcho, "the peer did not prove the dialled endpoint key"},
        {"unknown alpn", server.key(), "skiv/nothing/1", "the peer refused the handshake (tls alert 120)"},
    };
    for (const auto& c : cases) {
        auto failure = runtime.run([&]() -> asio::awaitable<std::string> {
            auto connection = co_await client.dial(c.key, at(server), c.alpn);
            co_return connection ? std::string("connected") : connection.error().message();
        }());
        EXPECT_EQ(failure, c.expected) << c.name;
    }
    EXPECT_EQ(accepted.load(), 0);

    // No address at all, or only unspecified ones.
    auto unreachable = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection =
            co_await client.dial(server.key(), unspecified(server), kEcho);
        co_return connection ? std::string("connected") : connection.error().message();
    }());
    EXPECT_EQ(unreachable, "the peer has no address this endpoint can reach");

    runtime.run(client.close());
    runtime.run(server.close());
}

// Dials `key` at `server`'s address and echoes one body; answers "resumed", "full" or the failure.
asio::awaitable<std::string> echo_handshake(Endpoint client, PublicKey key, Endpoint server) {
    auto connection = co_await client.dial(key, at(server), kEcho);
    if (!connection) co_return connection.error().message();
    if (connection->remote_key() != key) co_return std::string("wrong remote key");
    auto stream = co_await connection->open_stream();
    if (!stream) co_return "open: " + stream.error().message();
    const auto request = framed(bytes("ticket"));
    if (!co_await stream->write_all(request) || !co_await stream->finish())
        co_return std::string("write failed");
    auto answer = co_await stream->read_exact(request.size());
    if (!answer || *answer != request) co_return std::string("the echo differs");
    connection->close(0, "done");
    co_return std::string(connection->resumed() ? "resumed" : "full");
}

// A server bound from a key kept to bind it again, another endpoint and a client; all three
// are closed at the end, so what their handlers touch must be declared before it.
struct KeptKeyServer {
    Runtime runtime;
    SecretKey server_secret = testing::random_secret();
    Endpoint server = *Endpoint::bind(runtime.executor(), server_secret);
    Endpoint other = runtime.bind();
    Endpoint client = runtime.bind();

    // Closes the server and binds it again from the same key, serving `handlers`: the key is
    // the one dialled before, the ticket key is new.
    void bind_server_again(std::map<std::string, Handler> handlers) {
        runtime.run(server.close());
        server = *Endpoint::bind(runtime.executor(), server_secret);
        server.serve(std::move(handlers));
    }

    // References to the runtime and the three endpoints.
    auto parts() { return std::tie(runtime, server, other, client); }

    ~KeptKeyServer() {
        runtime.run(client.close());
        runtime.run(other.close());
        runtime.run(server.close());
    }
};

TEST(Endpoint, ResumesSessionsOnlyBetweenTheKeysThatProvedThemselves) {
    struct Seen {
        PublicKey key;
        bool resumed;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    KeptKeyServer endpoints;
    auto [runtime, server, other, client] = endpoints.parts();
    auto handler = [&](Connection connection) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            seen.push_back({connection.remote_key(), connection.resumed()});
        }
        co_await echo_handler()(connection);
    };
    server.serve({{kEcho, handler}});
    other.serve({{kEcho, echo_handler()}});

    // The first connection proves both certificates; the next ones resume, and the server still
    // knows the client by the key its first connection proved.
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "full");
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "resumed");
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "resumed");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 3u);
        for (const auto& s : seen) EXPECT_EQ(s.key, client.key());
        EXPECT_FALSE(seen[0].resumed);
        EXPECT_TRUE(seen[1].resumed);
        EXPECT_TRUE(seen[2].resumed);
    }

    // Another endpoint answering at the address dialled for the server's key is offered the
    // server's ticket; it cannot open it, and the full handshake fails on its certificate.
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), other)),
              "the peer did not prove the dialled endpoint key");
    // And the other endpoint's own key is proven in full, not resumed with a ticket of another.
    EXPECT_EQ(runtime.run(echo_handshake(client, other.key(), other)), "full");

    // The failed dial did not cost the server's ticket: it still resumes.
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "resumed");
    // The server bound again with the same key issues tickets under a new ticket key: the kept
    // ticket is refused and the handshake runs in full.
    endpoints.bind_server_again({{kEcho, echo_handler()}});
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "full");
    EXPECT_EQ(runtime.run(echo_handshake(client, server.key(), server)), "resumed");
}

// What a request handler saw of one connection.
struct Served {
    PublicKey key{};
    bool early = false;
    std::vector<std::uint8_t> request;
};

// Every byte of `stream` up to the peer's end of it.
asio::awaitable<Result<std::vector<std::uint8_t>, DataError>> read_to_end(Stream stream) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buffer(256);
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + *n);
    }
}

// Answers the first stream of each connection with its bytes, read to the stream's end, and
// notes what it saw.
Handler request_handler(std::mutex& mutex, std::vector<Served>& served) {
    return [&mutex, &served](Connection connection) -> asio::awaitable<void> {
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return;
        auto request = co_await read_to_end(*stream);
        if (!request) co_return;
        {
            std::lock_guard lock(mutex);
            served.push_back({connection.remote_key(), connection.early(), *request});
        }
        (void)co_await stream->write_last(*request);
    };
}

// Sends `text` as the request of a connection to `key` at `addresses`; answers "early",
// "resumed" or "full" when the answer is the request, else what went wrong.
asio::awaitable<std::string> ask(Endpoint client, PublicKey key,
                                 std::vector<keys::SocketAddr> addresses, std::string text) {
    auto request = bytes(text);
    auto exchange = co_await client.request(key, addresses, kEcho, request);
    if (!exchange) co_return exchange.error().message();
    if (exchange->connection.remote_key() != key) co_return std::string("wrong remote key");
    auto answer = co_await read_to_end(exchange->stream);
    if (!answer) co_return "read: " + answer.error().message();
    exchange->connection.close(0, "done");
    if (*answer != request) co_return std::string("the answer differs");
    co_return std::string(exchange->connection.early()     ? "early"
                          : exchange->connection.resumed() ? "resumed"
                                                           : "full");
}

TEST(Endpoint, RequestsGoAsEarlyDataOnlyToTheEndpointThatIssuedTheTicket) {
    std::mutex mutex;
    std::vector<Served> served, served_by_other, served_again;
    KeptKeyServer endpoints;
    auto [runtime, server, other, client] = endpoints.parts();
    server.serve({{kEcho, request_handler(mutex, served)}});
    other.serve({{kEcho, request_handler(mutex, served_by_other)}});

    // Without a ticket the request follows the full handshake; with the ticket of that
    // connection it goes as early data, and the handler answers it knowing the client's key.
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "first")), "full");
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "second")), "early");
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "third")), "early");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served.size(), 3u);
        const std::vector<bool> early = {false, true, true};
        const std::vector<std::string> texts = {"first", "second", "third"};
        for (std::size_t i = 0; i < served.size(); ++i) {
            EXPECT_EQ(served[i].key, client.key());
            EXPECT_EQ(served[i].early, early[i]) << i;
            EXPECT_EQ(served[i].request, bytes(texts[i]));
        }
    }

    // Another endpoint at the address dialled for the server's key cannot read the early data
    // sealed for the server: its handler never runs, and the dial fails on its certificate.
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(other), "not for you")),
              "the peer did not prove the dialled endpoint key");
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(served_by_other.empty());
    }

    // The server bound again with the same key cannot open the old ticket: the early data is
    // refused, the request goes again after the full handshake and is answered once.
    endpoints.bind_server_again({{kEcho, request_handler(mutex, served_again)}});
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "refused early")), "full");
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "early again")), "early");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served_again.size(), 2u);
        EXPECT_FALSE(served_again[0].early);
        EXPECT_EQ(served_again[0].request, bytes("refused early"));
        EXPECT_TRUE(served_again[1].early);
    }
}

TEST(Endpoint, ResumedRequestsTakeTheirKeysFromTheTicketAndResumedDialsKeepAKeyExchange) {
    std::mutex mutex;
    std::vector<Served> served;
    Runtime runtime;
    Endpoint server = runtime.bind();
    Endpoint client = runtime.bind();
    server.serve({{kEcho, request_handler(mutex, served)}});
    // How the keys of one connection to the server were made, as the dialler knows it.
    enum class Kind { Request, Dial };
    auto keys_of = [&](Kind kind) -> std::string {
        return runtime.run([&]() -> asio::awaitable<std::string> {
            std::optional<Connection> connection;
            if (kind == Kind::Request) {
                auto exchange = co_await client.request(server.key(), at(server), kEcho,
                                                        bytes("ask"));
                if (!exchange) co_return exchange.error().message();
                auto answer = co_await read_to_end(exchange->stream);
                if (!answer || *answer != bytes("ask")) co_return std::string("no answer");
                connection = exchange->connection;
            } else {
                auto dialled = co_await client.dial(server.key(), at(server), kEcho);
                if (!dialled) co_return dialled.error().message();
                auto stream = co_await dialled->open_stream();
                if (!stream || !co_await stream->write_last(bytes("dial")))
                    co_return std::string("no stream");
                auto answer = co_await read_to_end(*stream);
                if (!answer || *answer != bytes("dial")) co_return std::string("no answer");
                connection = *dialled;
            }
            connection->close(0, "done");
            co_return std::string(connection->resumed() ? "resumed" : "full") +
                (connection->forward_secret() ? " with a key exchange" : " from the ticket");
        }());
    };
    using Table = std::vector<std::pair<Kind, std::string>>;
    auto expect_keys = [&](const Table& table) {
        for (std::size_t i = 0; i < table.size(); ++i)
            EXPECT_EQ(keys_of(table[i].first), table[i].second) << i;
    };
    // A full handshake always exchanges keys. Resumed, a request (early data, a small answer)
    // takes its keys from the ticket alone, while a dialled connection, which may carry
    // anything for as long as it lasts, still runs an exchange of its own.
    const Table cases = {
        {Kind::Request, "full with a key exchange"},
        {Kind::Request, "resumed from the ticket"},
        {Kind::Dial, "resumed with a key exchange"},
        {Kind::Request, "resumed from the ticket"},
        {Kind::Dial, "resumed with a key exchange"},
    };
    expect_keys(cases);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served.size(), cases.size());
        for (const auto& s : served) EXPECT_EQ(s.key, client.key());
    }

    // An accepting side of an earlier version allows only the key exchange: requests and dials
    // resume with one, as before.
    runtime.run(server.close());
    {
        // Only this endpoint is bound so; the switch goes back even if binding fails.
        detail::set_ticket_only_keys(false);
        struct Restore {
            ~Restore() { detail::set_ticket_only_keys(true); }
        } restore;
        server = runtime.bind();
    }
    server.serve({{kEcho, request_handler(mutex, served)}});
    const Table earlier = {
        {Kind::Request, "full with a key exchange"},
        {Kind::Request, "resumed with a key exchange"},
        {Kind::Dial, "resumed with a key exchange"},
        {Kind::Request, "resumed with a key exchange"},
    };
    expect_keys(earlier);
    {
        // The resumed requests still went as early data.
        std::lock_guard lock(mutex);
        ASSERT_EQ(served.size(), cases.size() + earlier.size());
        const std::vector<bool> early = {false, true, false, true};
        for (std::size_t i = 0; i < early.size(); ++i)
            EXPECT_EQ(served[cases.size() + i].early, early[i]) << i;
    }
    runtime.run(client.close());
    runtime.run(server.close());
}

// Relays datagrams between a client and the endpoint at `server_port` on loopback, and keeps the
// client's first datagram. With `drop_every`, every so many datagrams each way from the
// `kKeptAtStart`th on are not passed on.
class Relay {
public:
    static constexpr std::size_t kKeptAtStart = 16;
    explicit Relay(std::uint16_t server_port, std::size_t drop_every = 0)
        : drop_every_(drop_every) {
        client_side_ = bound_socket();
        server_side_ = bound_socket();
        server_ = loopback_sockaddr(server_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(client_side_);
        ::close(server_side_);
    }
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    std::vector<std::uint8_t> first() {
        std::lock_guard lock(mutex_);
        return first_;
    }
    std::size_t dropped() const { return dropped_; }

private:
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = loopback_sockaddr(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        return fd;
    }
    // Whether the datagram counted in `count` is to be lost.
    bool lose(std::size_t& count) {
        ++count;
        if (drop_every_ == 0 || count < kKeptAtStart || count % drop_every_ != 0) return false;
        ++dropped_;
        return true;
    }
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in client{};
        std::size_t to_server = 0, to_client = 0;
        while (!stop_) {
            pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                socklen_t length = sizeof client;
                const auto n = ::recvfrom(client_side_, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&client), &length);
                if (n > 0) {
                    {
                        std::lock_guard lock(mutex_);
                        if (first_.empty()) first_.assign(buffer.begin(), buffer.begin() + n);
                    }
                    if (!lose(to_server))
                        ::sendto(server_side_, buffer.data(), static_cast<std::size_t>(n), 0,
                                 reinterpret_cast<sockaddr*>(&server_), sizeof server_);
                }
            }
            if (fds[1].revents & POLLIN) {
                const auto n = ::recv(server_side_, buffer.data(), buffer.size(), 0);
                if (n > 0 && client.sin_port != 0 && !lose(to_client))
                    ::sendto(client_side_, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
        }
    }

    const std::size_t drop_every_;
    std::atomic<std::size_t> dropped_{0};
    int client_side_ = -1;
    int server_side_ = -1;
    sockaddr_in server_{};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint8_t> first_;
    std::thread thread_;
};

TEST(Endpoint, ABulkTransferOverAPathThatLosesDatagramsArrivesWhole) {
    // Every 25th datagram each way is lost once the connection is up: what was lost goes again,
    // the congestion control recovers from each loss, and an echo of several stream windows
    // comes back whole.
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    server.serve({{kEcho, echo_handler()}});
    std::vector<std::uint8_t> large(16 * 1024 * 1024);
    randombytes_buf(large.data(), large.size());
    {
        Relay relay(server.port_v4(), 25);
        const std::vector<keys::SocketAddr> via = {loopback4(relay.port())};
        EXPECT_EQ(runtime.run(echo_once(client, server, large, via)), "");
        EXPECT_GT(relay.dropped(), 0u);
        // The client's close must pass the relay before it goes.
        for (int i = 0; i < 1000 && server.connection_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, AReplayedFirstFlightRunsNoHandlerAgain) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::mutex mutex;
    std::vector<Served> served;
    server.serve({{kEcho, request_handler(mutex, served)}});
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "ticket")), "full");

    // The early request passes a relay that keeps the client's first datagram: the ClientHello
    // and the early data.
    // The relay stays until the server has forgotten the connection (the client's close must
    // pass it): a datagram for a connection the server still holds would go to that connection.
    std::vector<std::uint8_t> first;
    {
        Relay relay(server.port_v4());
        const std::vector<keys::SocketAddr> via = {loopback4(relay.port())};
        EXPECT_EQ(runtime.run(ask(client, server.key(), via, "once")), "early");
        first = relay.first();
        for (int i = 0; i < 1000 && server.connection_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(server.connection_count(), 0u);

    // Sent again from elsewhere, it opens a connection whose handshake the server answers, but
    // the early data is refused: no handler runs for it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = loopback_sockaddr(server.port_v4());
    ::sendto(fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd wait_answer{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait_answer, 1, 5000), 1) << "the server answers the replayed handshake";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served.size(), 2u);
        EXPECT_EQ(served[1].request, bytes("once"));
    }

    runtime.run(client.close());
    runtime.run(server.close());
}

// Echoes every stream of a connection until the peer ends the connection; then counts the
// connection in `ended`.
Handler echo_all(std::atomic<int>& ended) {
    return [&ended](Connection connection) -> asio::awaitable<void> {
        for (;;) {
            auto stream = co_await connection.accept_stream();
            if (!stream) break;
            auto request = co_await read_to_end(*stream);
            if (!request) break;
            (void)co_await stream->write_last(*request);
        }
        (void)co_await connection.closed();
        ++ended;
    };
}

// Waits until `ended` reaches `count` and both endpoints have forgotten their connections:
// nothing of the exchanges so far is still on its way.
void settle(std::atomic<int>& ended, int count, const Endpoint& a, const Endpoint& b) {
    for (int i = 0; i < 1000 && (ended < count || a.connection_count() > 0 ||
                                 b.connection_count() > 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ended, count);
    ASSERT_EQ(a.connection_count() + b.connection_count(), 0u);
}

TEST(Endpoint, AnEarlyExchangeIsOneDatagramEachWayAndTheClose) {
    // A hold no exchange here outlasts: what is sent does not depend on the machine's speed.
    detail::set_exchange_hold(std::chrono::seconds(5));
    struct Restore {
        ~Restore() { detail::set_exchange_hold(std::chrono::milliseconds(2)); }
    } restore;
    KeptKeyServer endpoints;
    auto [runtime, server, other, client] = endpoints.parts();
    std::atomic<int> ended{0};
    server.serve({{kEcho, echo_all(ended)}});
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "ticket")), "full");
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "warm")), "early");
    settle(ended, 2, client, server);

    // The accepting side's handshake flight waits for the handler's answer and carries it; the
    // dialler holds its Finished and acknowledgements until it closes. So once the dialler has
    // read the whole answer, each side has sent one datagram.
    const auto client_before = client.datagrams_sent();
    const auto server_before = server.datagrams_sent();
    auto counted = runtime.run([&]() -> asio::awaitable<std::string> {
        const auto text = bytes("one round trip");
        auto exchange = co_await client.request(server.key(), at(server), kEcho, text);
        if (!exchange) co_return exchange.error().message();
        auto answer = co_await read_to_end(exchange->stream);
        const auto sent = std::to_string(client.datagrams_sent() - client_before) + " and " +
                          std::to_string(server.datagrams_sent() - server_before);
        exchange->connection.close(0, "done");
        if (!answer || *answer != text || !exchange->connection.early())
            co_return std::string("no early answer");
        co_return sent;
    }());
    EXPECT_EQ(counted, "1 and 1") << "datagrams sent by the dialler and the accepting side";
    settle(ended, 3, client, server);

    // A dialler that goes on using the connection after the answer sends its Finished with its
    // next stream, and the accepting side completes the handshake and serves that stream.
    auto again = runtime.run([&]() -> asio::awaitable<std::string> {
        auto first = bytes("first");
        auto exchange = co_await client.request(server.key(), at(server), kEcho, first);
        if (!exchange) co_return exchange.error().message();
        auto answer = co_await read_to_end(exchange->stream);
        if (!answer || *answer != first) co_return std::string("no first answer");
        auto stream = co_await exchange->connection.open_stream();
        if (!stream) co_return stream.error().message();
        const auto second = bytes("second");
        if (!co_await stream->write_last(second)) co_return std::string("write failed");
        auto echoed = co_await read_to_end(*stream);
        exchange->connection.close(0, "done");
        if (!echoed || *echoed != second) co_return std::string("no second answer");
        co_return std::string(exchange->connection.early() ? "early" : "not early");
    }());
    EXPECT_EQ(again, "early");
    settle(ended, 4, client, server);
}

TEST(Endpoint, AHeldFlightGoesWhenTheHandlerWaitsForMore) {
    // The handler answers the early request only once the dialler's next stream has come, which
    // the dialler opens once its handshake is complete: the server's flight has to go without
    // the answer when its hold ends.
    KeptKeyServer endpoints;
    auto [runtime, server, other, client] = endpoints.parts();
    std::atomic<int> ended{0};
    server.serve({{kEcho, [&](Connection connection) -> asio::awaitable<void> {
                       auto first = co_await connection.accept_stream();
                       if (!first) co_return;
                       auto request = co_await read_to_end(*first);
                       if (request && *request == bytes("ticket")) {
                           (void)co_await first->write_last(*request);
                       } else if (auto second = co_await connection.accept_stream();
                                  request && second && co_await read_to_end(*second)) {
                           (void)co_await second->write_last(bytes("after"));
                           (void)co_await first->write_last(*request);
                       }
                       (void)co_await connection.closed();
                       ++ended;
                   }}});
    EXPECT_EQ(runtime.run(ask(client, server.key(), at(server), "ticket")), "full");
    auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
        const auto text = bytes("waits");
        auto exchange = co_await client.request(server.key(), at(server), kEcho, text);
        if (!exchange) co_return exchange.error().message();
        auto stream = co_await exchange->connection.open_stream();
        if (!stream) co_return stream.error().message();
        if (!co_await stream->write_last(bytes("go"))) co_return std::string("write failed");
        auto after = co_await read_to_end(*stream);
        auto answer = co_await read_to_end(exchange->stream);
        exchange->connection.close(0, "done");
        if (!after || *after != bytes("after") || !answer || *answer != text)
            co_return std::string("wrong answers");
        co_return std::string(exchange->connection.early() ? "early" : "not early");
    }());
    EXPECT_EQ(outcome, "early");
    settle(ended, 2, client, server);
}

TEST(Endpoint, ReadExactReportsAnEarlyEndAndCloseCarriesCodeAndReason) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::promise<CloseInfo> seen;
    std::promise<std::string> early;
    server.serve({{kEcho, [&](Connection connection) -> asio::awaitable<void> {
                       auto stream = co_await connection.accept_stream();
                       if (!stream) co_return;
                       auto read = co_await stream->read_exact(10);
                       early.set_value(read ? std::string("read") : read.error().message());
                       seen.set_value(co_await connection.closed());
                   }}});

    auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await client.dial(server.key(), at(server), kEcho);
        if (!connection) co_return connection.error().message();
        auto stream = co_await connection->open_stream();
        if (!stream) co_return stream.error().message();
        const auto three = bytes("abc");
        (void)co_await stream->write_all(three);
        (void)co_await stream->finish();
        // Give the peer time to read, then close with an application code.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        connection->close(7, "finished here");
        auto info = co_await connection->closed();
        co_return std::string(info.origin == CloseInfo::Origin::Local ? "" : "not closed locally");
    }());
    EXPECT_EQ(outcome, "");
    auto early_future = early.get_future();
    ASSERT_EQ(early_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(early_future.get(), "the stream ended after 3 of 10 bytes");
    auto seen_future = seen.get_future();
    ASSERT_EQ(seen_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const CloseInfo info = seen_future.get();
    EXPECT_EQ(info.origin, CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, "finished here");

    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, AHandlerWhosePeerOutstaysTheGraceEndsCleanlyAndTheEndpointKeepsServing) {
    // A handler that returns at once, and dialling peers that keep their connections open
    // past the grace the endpoint gives them to close first: the endpoint closes them itself.
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::atomic<int> handled{0};
    server.serve({{kEcho, [&](Connection) -> asio::awaitable<void> {
                       ++handled;
                       co_return;
                   }},
                  {"skiv/test-echo/2", echo_handler()}});

    auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
        std::vector<Connection> held;
        for (int i = 0; i < 8; ++i) {
            auto connection = co_await client.dial(server.key(), at(server), kEcho);
            if (!connection) co_return connection.error().message();
            held.push_back(std::move(*connection));
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(11));
        co_await pause.async_wait(asio::use_awaitable);
        for (auto& connection : held) {
            auto info = co_await connection.closed();
            if (info.origin != CloseInfo::Origin::Peer) co_return std::string("not closed by the peer");
        }
        co_return std::string("");
    }());
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(handled.load(), 8);
    auto echoed = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await client.dial(server.key(), at(server), "skiv/test-echo/2");
        if (!connection) co_return connection.error().message();
        auto stream = co_await connection->open_stream();
        if (!stream) co_return stream.error().message();
        const auto request = framed(bytes("still here"));
        (void)co_await stream->write_all(request);
        (void)co_await stream->finish();
        auto answer = co_await stream->read_exact(request.size());
        if (!answer) co_return answer.error().message();
        connection->close(0, "done");
        co_return std::string(*answer == request ? "" : "the echo differs");
    }());
    EXPECT_EQ(echoed, "");

    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, IgnoresGarbageDatagramsAndKeepsServing) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    server.serve({{kEcho, echo_handler()}});

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = loopback_sockaddr(server.port_v4());
    std::vector<std::vector<std::uint8_t>> junk = {
        {},
        {0x00},
        {0xc0, 0x00, 0x00, 0x00, 0x01},                 // a truncated long header
        std::vector<std::uint8_t>(1200, 0xc3),           // an Initial-looking packet of noise
        std::vector<std::uint8_t>(40, 0x41),             // a short header for nobody
    };
    std::vector<std::uint8_t> random_packet(1300);
    randombytes_buf(random_packet.data(), random_packet.size());
    junk.push_back(random_packet);
    for (const auto& datagram : junk)
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    ::close(fd);

    EXPECT_EQ(runtime.run(echo_once(client, server, bytes("still here"))), "");
    runtime.run(client.close());
    runtime.run(server.close());
}

TEST(Endpoint, ClosesWithDialsStreamsAndHandlersInFlight) {
    Runtime runtime;
    auto server = runtime.bind();
    auto client = runtime.bind();
    std::atomic<int> handlers_done{0};
    std::promise<void> handler_started;
    // A handler that waits for a stream that never comes.
    server.serve({{kEcho, [&](Connection connection) -> asio::awaitable<void> {
                       handler_started.set_value();
                       auto stream = co_await connection.accept_stream();
                       (void)stream;
                       ++handlers_done;
                   }}});
    std::promise<std::string> reader_result;
    auto connection = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await client.dial(server.key(), at(server), kEcho);
        if (!connection) co_return connection.error().message();
        auto stream = co_await connection->open_stream();
        if (!stream) co_return stream.error().message();
        // A read that waits forever, left running. The executor is fetched in a statement of
        // its own: g++ 12 destroys the temporaries of a full-expression that contains a
        // co_await twice, and the lambda below holds a stream.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor,
                       [&, s = *stream]() mutable -> asio::awaitable<void> {
                           auto read = co_await s.read_exact(1);
                           reader_result.set_value(read ? "read" : read.error().message());
                       },
                       asio::detached);
        co_return std::string("");
    }());
    ASSERT_EQ(connection, "");
    // The dialler counts its connection open once its own handshake is complete; the server's
    // handler starts when the server's side completes, a moment later.
    ASSERT_EQ(handler_started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // Closing the server ends its handler; closing the client ends the waiting read.
    runtime.run(server.shutdown_router());
    runtime.run(server.close());
    EXPECT_EQ(handlers_done.load(), 1);
    EXPECT_EQ(server.handler_count(), 0u);
    runtime.run(client.close());
    auto future = reader_result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), "read");

    // After closing every operation fails at once.
    auto after = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await client.dial(server.key(), at(server), kEcho);
        co_return connection ? std::string("connected") : connection.error().message();
    }());
    EXPECT_EQ(after, "the endpoint is closed");
}

TEST(Endpoint, ReportsItsKeyAndInterfaceAddressesWithTheBoundPort) {
    Runtime runtime;
    const auto secret = testing::random_secret();
    auto bound = Endpoint::bind(runtime.executor(), secret);
    ASSERT_TRUE(bound);
    auto endpoint = *bound;
    EXPECT_EQ(endpoint.key(), public_key_of(secret));
    const auto own = endpoint.address();
    EXPECT_EQ(own.key, endpoint.key());
    bool loopback = false;
    for (const auto& address : own.addresses) {
        EXPECT_NE(address.text().rfind("0.0.0.0", 0), 0u);
        EXPECT_NE(address.text().rfind("[::]", 0), 0u);
        if (address.text() == "127.0.0.1:" + std::to_string(endpoint.port_v4())) loopback = true;
    }
    EXPECT_TRUE(loopback);
    const std::string text = endpoint_key_text(endpoint.key());
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(read_endpoint_key(text), endpoint.key());
    EXPECT_FALSE(read_endpoint_key(text.substr(2)));
    runtime.run(endpoint.close());
}

}  // namespace
}  // namespace skiv::sync
