// Bench: two devices of one group on loopback in one process. Device A is the process's data
// plane (started and handed peers through the plane's operations); device B is put together
// from the same parts (runtime, endpoint, store, presence map, the router handlers). Figures:
//
//   1. one 256 MiB file imported on A: time from `sync_peers` on A to the file listed as
//      available on B, with MB/s; next to a plain TCP copy of the same bytes between two
//      sockets of this process (the floor of any transfer on this machine), the same bytes
//      over one QUIC stream between two endpoints of this process (no disk: the stream's own
//      limit) and over TLS 1.3 on TCP (GnuTLS, AES-128-GCM, as the stream's reference);
//   2. 1,000 files of 1 KiB: time from `sync_peers` on A to all available on B, and the
//      process's CPU time in it (both devices are in this process: on two processors, a CPU
//      time well under twice the wall time means the fetches spend that much waiting); next
//      to 1,000 requests of 1 KiB between two endpoints, each over a new connection (no disk);
//   3. record exchanges, each on "skiv/sync/2" next to "skiv/sync/1" in the same run: the time
//      of one exchange (B dials A; from the dial to the last record stored) and the bytes on
//      the stream both ways. Records are written straight into the record folders before the
//      stores open (a store's record index does not see record files written behind it),
//      sealed under another key than the stores', so that the syncs carry records only and
//      fetch nothing; an exchange that starts from an empty B gets a new device B:
//      - 10,000 records on A, none on B (all received in one sync), of 10 files and of
//        10,000 files (a folder each, as most records are in a real vault); beside the first,
//        storing the same records alone (one `insert_all` into an empty store) and the file
//        system's floor under that (each record an unnamed file written and named, one flush);
//      - 10,000 identical records on both;
//      - 100,000 records on A, none on B (beyond one 16 MiB frame), with the process's peak
//        memory during the sync over its size before (both devices are in this process);
//      - with --million: 1,000,000 records on each device, 5 on each side that the other lacks.
//        Writing them takes a few minutes, and opening each store on them rebuilds its record
//        index from the record files; the time of one listing of the record digests (from the
//        index) is printed beside.
//
// The peer-to-peer reference (the best packaged sync tool) is measured next to this bench, in
// the same run, by p2p-reference.sh in the shared tools.
//
//   skiv_bench_sync_e2e [MiB] [--records-only | --small-only | --large-only] [--million]
//                                                                           (default 256 MiB)
//   skiv_bench_sync_e2e --requests      (the requests figure alone, five runs, with their CPU time)
//   skiv_bench_sync_e2e --records-10k   (the 10,000-record sync on "skiv/sync/2" alone, five
//                                        runs, each into a new empty B, and their median)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/protocol/exchange.hpp"
#include "sync/protocol/handlers.hpp"
#include "sync/protocol/messages.hpp"
#include "sync/protocol/sync2.hpp"
#include "sync/session.hpp"
#include "vault/record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace skiv;
using namespace skiv::sync;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T, DataError> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message());
    return std::move(*result);
}

void must(Result<void, DataError> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message());
}

keys::SocketAddr loopback(std::uint16_t port) {
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    return keys::SocketAddr::v4(ip, port);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
    std::array<std::uint8_t, N> out{};
    out.fill(value);
    return out;
}

// An endpoint with a new random key, bound on `runtime`.
Endpoint bind_endpoint(TaskRuntime& runtime) {
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    return must(Endpoint::bind(runtime.executor(), secret), "bind");
}

// Device B: the parts of a session without the process-wide slot.
class Device {
public:
    Device(const fs::path& root, const keys::GroupId& group, const keys::MasterKey& master)
        : runtime_(std::make_unique<TaskRuntime>(2)) {
        auto endpoint = bind_endpoint(*runtime_);
        auto store = must(vault::SkivStore::open(root, group, 1, master,
                                                 keys::DeviceKey::from_bytes(filled<32>(0xB))),
                          "open B's store");
        state_ = std::make_shared<SyncState>(std::move(store), endpoint);
        std::weak_ptr<SyncState> weak = state_;
        // Both record protocols, as a session serves them: a dialler takes "skiv/sync/2".
        const Handler answer = [weak](Connection connection) -> asio::awaitable<void> {
            auto state = weak.lock();
            if (!state) co_return;
            auto addresses = state->admit(connection.remote_key());
            if (!addresses) {
                connection.close(kRefusedCode, "refused");
                co_return;
            }
            const protocol::PeerSyncHooks hooks;
            co_await protocol::answer_sync(state, connection, std::move(*addresses), hooks);
        };
        state_->endpoint.serve({
            {kSyncAlpn, answer},
            {kSync2Alpn, answer},
            {kBlobAlpn,
             [weak](Connection connection) -> asio::awaitable<void> {
                 auto state = weak.lock();
                 if (!state || !state->admit(connection.remote_key())) {
                     connection.close(kRefusedCode, "refused");
                     co_return;
                 }
                 co_await protocol::serve_blob_connection(state, connection);
             }},
        });
    }
    ~Device() {
        auto endpoint = state_->endpoint;
        wait([](Endpoint endpoint) -> asio::awaitable<int> {
            co_await endpoint.shutdown_router();
            co_await endpoint.close();
            co_return 0;
        }(endpoint));
        state_.reset();
        runtime_.reset();
    }

    template <class T>
    T wait(asio::awaitable<T> task) {
        return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future).get();
    }

    SyncState& state() { return *state_; }
    Peer as_peer() {
        return Peer{endpoint_key_text(state_->endpoint.key()), {loopback(state_->endpoint.port_v4())}};
    }
    void knows(const PublicKey& key, std::vector<keys::SocketAddr> addresses) {
        auto held = state_->presence_lock.hold();
        state_->presence[key] = std::move(addresses);
    }

private:
    std::unique_ptr<TaskRuntime> runtime_;
    std::shared_ptr<SyncState> state_;
};

// Device A: the process's plane, started anew on `root`.
std::shared_ptr<SkivSync> start_a(const fs::path& root, const keys::GroupId& group,
                                  const keys::MasterKey& master) {
    must(start(root, group, 1, master, keys::DeviceKey::from_bytes(filled<32>(0xA))), "start A");
    return must(current(), "current");
}

std::vector<keys::SocketAddr> a_addresses(SkivSync& a) {
    return {loopback(a.state()->endpoint.port_v4())};
}

void write_pattern(const fs::path& path, std::size_t size, std::uint32_t seed) {
    std::vector<char> block(1 << 20);
    std::ofstream out(path, std::ios::binary);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        for (std::size_t i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            block[i] = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Waits until every blob of `ids` is complete in B's store; answers the seconds from `start`.
// It looks again each time a file arrives in the store's folder of complete blobs (where each
// blob is renamed once complete), rather than polling: a poll every half millisecond took a few
// percent of the processors from the transfer it measures.
double until_available(Device& b, const std::vector<keys::FileId>& ids, Clock::time_point start,
                       std::chrono::seconds limit) {
    const auto& blobs = b.state().store.blobs();
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, blobs.complete_path(ids.front()).parent_path().c_str(),
                            IN_MOVED_TO | IN_CREATE) < 0)
        die("watch B's blob folder");
    std::size_t next = 0;
    while (next < ids.size()) {
        if (*blobs.is_complete(ids[next])) {
            ++next;
            continue;
        }
        if (Clock::now() - start > limit) die("the files did not become available in time");
        // Wakes for the next arrival (or after 100 ms at most), then takes every queued event.
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            alignas(inotify_event) char events[16 * 1024];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    // Taken before the watch is closed: closing an inotify descriptor waits for a grace period
    // of the kernel (up to 15 ms here), which is the bench's cost, not the sync's.
    const double elapsed = seconds_since(start);
    ::close(watch);
    // The listing reports them available (what the interface sees).
    auto files = must(b.state().store.files(), "list B's files");
    for (const auto& file : files)
        if (!file.available) die("a fetched file is listed as not available");
    return elapsed;
}

// A TCP socket listening on a free loopback port, which `address` receives.
int loopback_listener(sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("tcp listener");
    return listener;
}

// A plain TCP copy of `bytes` bytes between two sockets of this process, in seconds.
double tcp_copy_seconds(std::size_t bytes) {
    sockaddr_in address{};
    const int listener = loopback_listener(address);
    std::thread receiver([listener, bytes] {
        int in = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(in);
    });
    const auto start = Clock::now();
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("tcp connect");
    std::vector<char> buffer(1 << 20, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::write(out, buffer.data(), std::min(buffer.size(), bytes - sent));
        if (n <= 0) die("tcp write");
        sent += static_cast<std::size_t>(n);
    }
    ::close(out);
    receiver.join();
    const double elapsed = seconds_since(start);
    ::close(listener);
    return elapsed;
}

// The same bytes over TLS 1.3 on a loopback TCP connection between two threads of this
// process: GnuTLS with a pre-shared key and ephemeral X25519 (the record layer, which is what
// a bulk transfer measures, is the one a certificate handshake gives), AES-128-GCM.
double tls_copy_seconds(std::size_t bytes) {
    constexpr const char* kPriority =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-PSK:"
        "-GROUP-ALL:+GROUP-X25519";
    static unsigned char key_bytes[32] = {1, 2, 3};
    static gnutls_datum_t psk{key_bytes, sizeof key_bytes};
    sockaddr_in address{};
    const int listener = loopback_listener(address);
    std::thread receiver([listener, bytes] {
        gnutls_psk_server_credentials_t credentials;
        gnutls_psk_allocate_server_credentials(&credentials);
        gnutls_psk_set_server_credentials_function(
            credentials, [](gnutls_session_t, const char*, gnutls_datum_t* key) {
                key->data = static_cast<unsigned char*>(gnutls_malloc(psk.size));
                std::memcpy(key->data, psk.data, psk.size);
                key->size = psk.size;
                return 0;
            });
        int in = ::accept(listener, nullptr, nullptr);
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_priority_set_direct(session, kPriority, nullptr);
        gnutls_credentials_set(session, GNUTLS_CRD_PSK, credentials);
        gnutls_transport_set_int(session, in);
        if (gnutls_handshake(session) < 0) die("tls handshake (server)");
        std::vector<char> buffer(1 << 20);
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = gnutls_record_recv(session, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != bytes) die("tls receive");
        gnutls_deinit(session);
        gnutls_psk_free_server_credentials(credentials);
        ::close(in);
    });
    const auto start = Clock::now();
    gnutls_psk_client_credentials_t credentials;
    gnutls_psk_allocate_client_credentials(&credentials);
    gnutls_psk_set_client_credentials(credentials, "bench", &psk, GNUTLS_PSK_KEY_RAW);
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("tls connect");
    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_priority_set_direct(session, kPriority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_PSK, credentials);
    gnutls_transport_set_int(session, out);
    if (gnutls_handshake(session) < 0) die("tls handshake (client)");
    std::vector<char> buffer(1 << 20, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n =
            gnutls_record_send(session, buffer.data(), std::min(buffer.size(), bytes - sent));
        if (n <= 0) die("tls write");
        sent += static_cast<std::size_t>(n);
    }
    gnutls_bye(session, GNUTLS_SHUT_WR);
    receiver.join();
    const double elapsed = seconds_since(start);
    gnutls_deinit(session);
    gnutls_psk_free_client_credentials(credentials);
    ::close(out);
    ::close(listener);
    return elapsed;
}

// The same bytes over one stream of a QUIC connection between two endpoints of this process
// (the endpoints of the data plane, on a runtime of two threads like a session's): the
// transfer's ceiling without the store. Timed from the dial to the last byte read.
double quic_stream_seconds(std::size_t bytes) {
    auto runtime = std::make_unique<TaskRuntime>(2);
    auto sender = bind_endpoint(*runtime);
    auto receiver = bind_endpoint(*runtime);
    const std::string alpn = "skiv/bench/stream";
    std::promise<std::size_t> received;
    auto received_future = received.get_future();
    receiver.serve({{alpn, [&received, bytes](Connection connection) -> asio::awaitable<void> {
                         auto stream = co_await connection.accept_stream();
                         if (!stream) die("accept a stream");
                         std::vector<std::uint8_t> buffer(1 << 20);
                         std::size_t got = 0;
                         while (got < bytes) {
                             auto n = co_await stream->read_some(buffer);
                             if (!n || *n == 0) break;
                             got += *n;
                         }
                         received.set_value(got);
                     }}});
    const auto target = receiver.key();
    const std::vector<keys::SocketAddr> addresses = {loopback(receiver.port_v4())};
    const auto start = Clock::now();
    auto sent = asio::co_spawn(
        runtime->executor(),
        [&]() -> asio::awaitable<bool> {
            auto connection = co_await sender.dial(target, addresses, alpn);
            if (!connection) co_return false;
            auto stream = co_await connection->open_stream();
            if (!stream) co_return false;
            std::vector<std::uint8_t> buffer(1 << 20, 0x5a);
            for (std::size_t left = bytes; left > 0;) {
                const std::size_t n = std::min(left, buffer.size());
                if (!co_await stream->write_all(std::span(buffer.data(), n))) co_return false;
                left -= n;
            }
            co_return static_cast<bool>(co_await stream->finish());
        },
        asio::use_future);
    if (!sent.get()) die("quic stream send");
    if (received_future.get() != bytes) die("quic stream receive");
    const double elapsed = seconds_since(start);
    asio::co_spawn(
        runtime->executor(),
        [&]() -> asio::awaitable<void> {
            co_await sender.close();
            co_await receiver.close();
        },
        asio::use_future)
        .get();
    runtime.reset();
    return elapsed;
}

// User and system time of the whole process so far.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `count` requests one after another between two endpoints of this process, each over a new
// connection as the blob fetches are: a dial that carries a 40-byte request (as early data once
// a ticket is kept), a 1 KiB answer, close. No disk: the connection's own cost, next to which the
// small-file fetches are measured. `early` counts the requests that went as early data.
double quic_requests_seconds(int count, int* early_count = nullptr) {
    // One runtime per endpoint, as two devices have: nothing is shared but the loopback.
    auto runtime = std::make_unique<TaskRuntime>(2);
    auto server_runtime = std::make_unique<TaskRuntime>(2);
    auto client = bind_endpoint(*runtime);
    auto server = bind_endpoint(*server_runtime);
    const std::string alpn = "skiv/bench/requests";
    server.serve({{alpn, [](Connection connection) -> asio::awaitable<void> {
                       auto stream = co_await connection.accept_stream();
                       if (!stream) co_return;
                       if (!co_await stream->read_exact(40)) co_return;
                       std::vector<std::uint8_t> answer(1024 + 9, 0x5a);
                       (void)co_await stream->write_last(answer);
                   }}});
    const auto target = server.key();
    const std::vector<keys::SocketAddr> addresses = {loopback(server.port_v4())};
    int early = 0;
    const auto start = Clock::now();
    auto done = asio::co_spawn(
        runtime->executor(),
        [&]() -> asio::awaitable<bool> {
            for (int i = 0; i < count; ++i) {
                std::vector<std::uint8_t> request(40, 1);
                auto exchange = co_await client.request(target, addresses, alpn, request);
                if (!exchange) co_return false;
                std::vector<std::uint8_t> buffer(4096);
                std::size_t got = 0;
                for (;;) {
                    auto n = co_await exchange->stream.read_some(buffer);
                    if (!n) co_return false;
                    if (*n == 0) break;
                    got += *n;
                }
                if (got != 1024 + 9) co_return false;
                if (exchange->connection.early()) ++early;
                exchange->connection.close(0, "done");
            }
            co_return true;
        },
        asio::use_future);
    if (!done.get()) die("quic requests");
    if (early_count) *early_count = early;
    const double elapsed = seconds_since(start);
    asio::co_spawn(runtime->executor(), client.close(), asio::use_future).get();
    asio::co_spawn(server_runtime->executor(), server.close(), asio::use_future).get();
    runtime.reset();
    server_runtime.reset();
    return elapsed;
}

// Device A (the process's plane) and device B, admitted by each other. `prepare`, when given,
// runs before either store is opened, with A's and B's record folders: what it writes there is
// in their record indexes from the start. Record files written behind an open store's index are
// not seen by it.
struct Pair {
    using Prepare = std::function<void(const fs::path& a_metadata, const fs::path& b_metadata)>;

    Pair(const fs::path& base, const std::string& name, const keys::MasterKey& a_master,
         const keys::MasterKey& b_master, const Prepare& prepare = {})
        : group(keys::GroupId::from_bytes(filled<16>(7))),
          a_root(base / name / "a"),
          b_root(base / name / "b"),
          b_key(b_master) {
        if (prepare) {
            const fs::path a_metadata = vault::group_directory(a_root, group) / "metadata";
            const fs::path b_metadata = vault::group_directory(b_root, group) / "metadata";
            fs::create_directories(a_metadata);
            fs::create_directories(b_metadata);
            prepare(a_metadata, b_metadata);
            // On the disk, as imports would have left them: an exchange that flushes its
            // records does not write the preparation's as well.
            ::sync();
        }
        a = start_a(a_root, group, a_master);
        open_b();
    }
    ~Pair() {
        b.reset();
        a.reset();
        stop();
    }

    // Replaces B by a new device with an empty vault: B is dropped (its store and record index
    // with it), its folder removed, and a new one opened there and admitted by A. The removal is
    // on the disk before the new B starts, so that the next exchange's flushes do not write it.
    void fresh_b() {
        b.reset();
        std::error_code ignored;
        fs::remove_all(b_root, ignored);
        ::sync();
        open_b();
        if (!must(b->state().store.record_digests(), "digests").empty())
            die("the new device B holds records");
    }

    keys::GroupId group;
    fs::path a_root, b_root;
    keys::MasterKey b_key;
    std::shared_ptr<SkivSync> a;
    std::unique_ptr<Device> b;

private:
    void open_b() {
        b = std::make_unique<Device>(b_root, group, b_key);
        b->knows(a->state()->endpoint.key(), a_addresses(*a));
        auto held = a->state()->presence_lock.hold();
        a->state()->presence[b->state().endpoint.key()] = {
            loopback(b->state().endpoint.port_v4())};
    }
};

// Counts the bytes of an exchange both ways on the dialler's stream.
class CountingStream : public protocol::ByteStream {
public:
    explicit CountingStream(protocol::ByteStream& inner) : inner_(inner) {}
    asio::awaitable<Result<std::size_t, DataError>> read_some(std::span<std::uint8_t> buffer) override {
        auto got = co_await inner_.read_some(buffer);
        if (got) bytes += *got;
        co_return got;
    }
    asio::awaitable<Result<void, DataError>> write_all(std::span<const std::uint8_t> data) override {
        bytes += data.size();
        co_return co_await inner_.write_all(data);
    }
    asio::awaitable<Result<void, DataError>> finish() override { co_return co_await inner_.finish(); }
    std::size_t bytes = 0;

private:
    protocol::ByteStream& inner_;
};

struct Exchanged {
    double seconds = 0;
    std::size_t bytes = 0;
    std::string alpn;
    std::string failure;
};

// One record exchange dialled by `dialler` to `key`, offering `alpn` only.
asio::awaitable<Exchanged> exchange_once(SyncState& dialler, PublicKey key,
                                         std::vector<keys::SocketAddr> addresses,
                                         std::string alpn) {
    Exchanged out;
    const auto start = Clock::now();
    auto connection = co_await dialler.endpoint.dial(key, addresses, alpn);
    if (!connection) {
        out.failure = connection.error().message();
        co_return out;
    }
    out.alpn = connection->alpn();
    auto stream = co_await connection->open_stream();
    if (!stream) {
        out.failure = stream.error().message();
        co_return out;
    }
    protocol::EndpointStream view(std::move(*stream));
    CountingStream counted(view);
    // Awaited results are kept in named values: g++ 12 can destroy the temporary of a
    // co_await expression twice.
    if (alpn == kSync2Alpn) {
        auto list = co_await protocol::request_reconciled(counted, dialler.store);
        if (!list) out.failure = list.error().message();
    } else {
        auto list = co_await protocol::request_records(counted, dialler.store);
        if (!list) out.failure = list.error().message();
    }
    out.seconds = seconds_since(start);
    out.bytes = counted.bytes;
    connection->close(0, "done");
    co_return out;
}

// Writes `count` sealed records of `files` files as record files into the record folder
// `folder` of a store not yet open (no flush, as a fast stand-in for imports), sealed under
// `keys`; `salt` makes them distinct from another call's. Answers the length of their JSON, the
// size of a "skiv/sync/1" frame of them.
std::size_t write_records(const fs::path& folder, const vault::ContentKeys& keys,
                          std::size_t count, std::uint32_t salt, std::size_t per_file = 1000) {
    const auto file_key = *vault::FileKey::random();
    const auto wrapped = *keys.wrap(file_key);
    const auto nonce = *vault::FileNonce::random();
    const auto name = *keys::FileName::parse("record.bin");
    const auto device = keys::DeviceKey::from_bytes(filled<32>(0xC));
    std::size_t json_bytes = 12;
    fs::path directory;
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 32> id{};
        const std::size_t file = i / per_file;
        id[0] = static_cast<std::uint8_t>(file);
        id[1] = static_cast<std::uint8_t>(file >> 8);
        id[2] = static_cast<std::uint8_t>(file >> 16);
        id[3] = static_cast<std::uint8_t>(salt);
        id[4] = static_cast<std::uint8_t>(salt >> 8);
        vault::FileMetadata metadata{keys::FileId::from_bytes(id), name, 1024, wrapped, nonce,
                                     1700000000, device, i % per_file, false};
        const auto sealed = *keys.seal_metadata(1, metadata);
        if (i % per_file == 0) {
            directory = folder / sealed.id.text();
            fs::create_directories(directory);
        }
        const std::string json = sealed.json();
        std::ofstream(directory / (sealed.digest() + ".meta"), std::ios::binary) << json;
        json_bytes += json.size() + 1;
    }
    return json_bytes;
}

// Gives the record folder `to` a hard link of every record file of the record folder `from`
// (record files never change); neither store is open yet.
void link_records(const fs::path& from, const fs::path& to) {
    for (const auto& path : must(vault::record_files(from), "list")) {
        const auto target = to / path.parent_path().filename();
        fs::create_directories(target);
        fs::create_hard_link(path, target / path.filename());
    }
}

// The records of `from` stored into a new empty store at `root` by one `insert_all`, as a
// received records frame is stored, with no network: answers the seconds of the call.
double insert_seconds(const vault::SkivStore& from, const fs::path& root,
                      const keys::GroupId& group, const keys::MasterKey& master) {
    const auto records = must(from.records(), "records");
    auto store = must(vault::SkivStore::open(root, group, 1, master,
                                             keys::DeviceKey::from_bytes(filled<32>(0xD))),
                      "open the store");
    ::sync();
    const auto start = Clock::now();
    const std::size_t written = must(store.insert_all(records), "insert_all");
    const double seconds = seconds_since(start);
    if (written != records.size()) die("insert_all wrote too few records");
    return seconds;
}

// The file system's own cost of what storing received records takes at the least: for each
// record file of `from`, its bytes in a new unnamed file in a folder of its file under `to`
// (one mkdir per folder), named there; one flush of the file system at the end. Answers the
// seconds.
double file_system_seconds(const fs::path& from, const fs::path& to) {
    struct Item {
        fs::path folder;
        std::string name;
        std::string bytes;
    };
    std::vector<Item> items;
    for (const auto& path : must(vault::record_files(from), "list")) {
        std::ifstream in(path, std::ios::binary);
        items.push_back({to / path.parent_path().filename(), path.filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), {})});
    }
    fs::create_directories(to);
    ::sync();
    const auto start = Clock::now();
    fs::path made;
    for (const auto& item : items) {
        if (item.folder != made && ::mkdir(item.folder.c_str(), 0777) != 0 && errno != EEXIST)
            die("mkdir");
        made = item.folder;
        const int fd = ::open(item.folder.c_str(), O_WRONLY | O_TMPFILE, 0644);
        if (fd < 0) die("open");
        if (::write(fd, item.bytes.data(), item.bytes.size()) != static_cast<ssize_t>(item.bytes.size()))
            die("write");
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const fs::path target = item.folder / item.name;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
            die("linkat");
        ::close(fd);
    }
    const int folder = ::open(to.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0 || ::syncfs(folder) != 0) die("syncfs");
    ::close(folder);
    return seconds_since(start);
}

// The process's resident set and its peak since the last reset, in MiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Prints one exchange; `held` and `expected` are the dialler's records after it and the union.
void print_exchange(const char* label, const Exchanged& got, std::size_t held, std::size_t expected) {
    if (!got.failure.empty()) {
        std::printf("  %-12s refused: %s\n", label, got.failure.c_str());
        return;
    }
    std::printf("  %-12s %8.3f s, %10.3f MiB on the stream (%s)%s\n", label, got.seconds,
                got.bytes / 1048576.0, got.alpn.c_str(),
                held == expected ? "" : "  RECORDS MISSING");
}

}  // namespace

int main(int argc, char** argv) {
    // As the application does at startup, before any thread.
    skiv::vault::reserve_record_descriptors();
    std::size_t mib = 256;
    bool records_only = false, small_only = false, large_only = false, million = false;
    bool records_10k = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records-only") records_only = true;
        else if (arg == "--small-only") small_only = true;
        else if (arg == "--large-only") large_only = true;
        else if (arg == "--records-10k") records_only = records_10k = true;
        else if (arg == "--requests") {
            for (int run = 0; run < 5; ++run) {
                const double cpu = process_cpu_seconds();
                int early = 0;
                const double wall = quic_requests_seconds(1000, &early);
                std::printf("1,000 requests of 1 KiB, each over a new connection: %.3f s, %.3f s of CPU"
                            " (%d as early data)\n",
                            wall, process_cpu_seconds() - cpu, early);
            }
            return 0;
        }
        else if (arg == "--million") million = true;
        else mib = std::strtoull(argv[i], nullptr, 10);
    }
    if (sodium_init() < 0) die("sodium");
    const fs::path base = fs::temp_directory_path() / ("skiv-bench-sync-e2e-" + std::to_string(::getpid()));
    fs::create_directories(base / "sources");
    const auto key = keys::MasterKey::from_bytes(filled<32>(7));
    const auto other_key = keys::MasterKey::from_bytes(filled<32>(8));

    // 1. One large file.
    if (!records_only && !small_only) {
        const std::size_t bytes = mib << 20;
        const fs::path source = base / "sources" / "large.bin";
        write_pattern(source, bytes, 1);
        Pair pair(base, "large", key, key);
        const auto imported = must(pair.a->store().import_files({source.string()}), "import");
        // The sources on the disk, as the reference tool's are before its clock starts: B's
        // flush of the records it receives does not write them as well.
        ::sync();
        const double cpu = process_cpu_seconds();
        const auto start = Clock::now();
        must(sync_peers({pair.b->as_peer()}), "sync_peers");
        const double ours = until_available(*pair.b, {imported.front().id}, start,
                                            std::chrono::seconds(600));
        const double ours_cpu = process_cpu_seconds() - cpu;
        const double tcp = tcp_copy_seconds(bytes);
        const double stream_cpu_start = process_cpu_seconds();
        const double stream = quic_stream_seconds(bytes);
        const double stream_cpu = process_cpu_seconds() - stream_cpu_start;
        const double tls = tls_copy_seconds(bytes);
        std::printf("one file of %zu MiB, sync_peers on A to available on B: %.3f s (%.0f MB/s), %.3f s of CPU\n",
                    mib, ours, bytes / ours / 1e6, ours_cpu);
        std::printf("  plain TCP copy of the same bytes here:                 %.3f s (%.0f MB/s)\n",
                    tcp, bytes / tcp / 1e6);
        std::printf("  one QUIC stream of the same bytes here (no disk):      %.3f s (%.0f MB/s), %.3f s of CPU\n",
                    stream, bytes / stream / 1e6, stream_cpu);
        std::printf("  TLS 1.3 over TCP of the same bytes here:               %.3f s (%.0f MB/s)\n",
                    tls, bytes / tls / 1e6);
        std::printf("  QUIC stream / TLS 1.3 over TCP throughput: %.2fx; sync / QUIC stream: %.2fx\n",
                    tls / stream, stream / ours);
        std::printf("  goal: at least 2x the packaged p2p tool's transfer (see p2p-reference.sh)\n");
        fs::remove(source);
    }

    // 2. 1,000 small files.
    if (!records_only && !large_only) {
        std::vector<std::string> paths;
        for (int i = 0; i < 1000; ++i) {
            const fs::path path = base / "sources" / "small" / ("f" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            write_pattern(path, 1024, static_cast<std::uint32_t>(i + 2));
            paths.push_back(path.string());
        }
        Pair pair(base, "small", key, key);
        const auto imported = must(pair.a->store().import_files(paths), "import");
        std::vector<keys::FileId> ids;
        for (const auto& file : imported) ids.push_back(file.id);
        ::sync();  // as for the large file
        const double cpu = process_cpu_seconds();
        const auto start = Clock::now();
        must(sync_peers({pair.b->as_peer()}), "sync_peers");
        const double ours = until_available(*pair.b, ids, start, std::chrono::seconds(600));
        const double ours_cpu = process_cpu_seconds() - cpu;
        std::printf("1,000 files of 1 KiB, sync_peers on A to all available on B: %.3f s (%.2f ms per file, %.2f MB/s), %.3f s of CPU\n",
                    ours, ours, 1000 * 1024 / ours / 1e6, ours_cpu);
        const double requests = quic_requests_seconds(1000);
        std::printf("  1,000 requests of 1 KiB here, each over a new connection (no disk): %.3f s (%.2f ms each)\n",
                    requests, requests);
        std::printf("  goal: at least 2x the packaged p2p tool's transfer (see p2p-reference.sh)\n");
    }

    if (small_only || large_only) {
        fs::remove_all(base);
        return 0;
    }

    // 3. Record exchanges on both protocols. Records are sealed under `other_key`; they are
    // written before the stores open, and B is replaced by a new empty device between the
    // protocols when the exchange is to start from an empty B.
    const auto foreign = *vault::content_keys(other_key);
    const auto held = [](Device& device) {
        return must(device.state().store.record_digests(), "digests").size();
    };
    // B dials A, once offering each protocol alone.
    // Answers the seconds of the exchange on the first protocol, the one a device offers first.
    const auto both = [&](Pair& pair, bool fresh_b, std::size_t expected, const char* goal) {
        double first = -1;
        for (const char* alpn : {kSync2Alpn, kSyncAlpn}) {
            if (fresh_b) pair.fresh_b();
            auto got = pair.b->wait(exchange_once(pair.b->state(), pair.a->state()->endpoint.key(),
                                                  a_addresses(*pair.a), alpn));
            print_exchange(alpn, got, held(*pair.b), expected);
            if (first < 0 && got.failure.empty()) first = got.seconds;
        }
        if (goal) std::printf("  goal: %s\n", goal);
        return first;
    };
    {
        std::size_t frame = 0;
        Pair pair(base, "records10k", key, key, [&](const fs::path& a, const fs::path&) {
            frame = write_records(a, foreign, 10000, 1);
        });
        std::printf("10,000 records on A, none on B: one sync (a frame of %.2f MiB on skiv/sync/1)\n",
                    frame / 1048576.0);
        if (records_10k) {
            std::vector<double> runs;
            for (int run = 0; run < 5; ++run) {
                pair.fresh_b();
                auto got = pair.b->wait(exchange_once(pair.b->state(), pair.a->state()->endpoint.key(),
                                                      a_addresses(*pair.a), kSync2Alpn));
                print_exchange(kSync2Alpn, got, held(*pair.b), 10000);
                if (got.failure.empty()) runs.push_back(got.seconds);
            }
            std::sort(runs.begin(), runs.end());
            if (!runs.empty())
                std::printf("  median of %zu: %.3f s (goal: < 0.3 s)\n", runs.size(), runs[runs.size() / 2]);
            fs::remove_all(base);
            return 0;
        }
        const double seconds = both(pair, true, 10000, "< 0.3 s (skiv/sync/1 measured 0.70 s before)");
        // What storing them costs on its own, and the file system's floor under that.
        const fs::path a_metadata = vault::group_directory(pair.a_root, pair.group) / "metadata";
        std::printf("  storing them alone (one insert_all into an empty store, no network): %.3f s\n",
                    insert_seconds(pair.a->store(), base / "records10k" / "c", pair.group, key));
        std::printf("  the file system alone (each record an unnamed file, written and named in its"
                    " file's folder; one flush): %.3f s\n",
                    file_system_seconds(a_metadata, base / "records10k" / "d"));
        // The summary line that the side-by-side script with the reference tool reads.
        if (seconds >= 0) std::printf("one sync of 10000 records: %.3f s (skiv/sync/2)\n", seconds);
    }
    {
        // As in a vault of many files with one record each: every record has a folder of its own.
        Pair pair(base, "files10k", key, key, [&](const fs::path& a, const fs::path&) {
            write_records(a, foreign, 10000, 7, 1);
        });
        std::printf("10,000 records of 10,000 files on A, none on B: one sync\n");
        both(pair, true, 10000, nullptr);
    }
    {
        Pair pair(base, "same10k", key, key, [&](const fs::path& a, const fs::path& b) {
            write_records(a, foreign, 10000, 2);
            link_records(a, b);
        });
        std::printf("10,000 identical records on both: one sync\n");
        both(pair, false, 10000, "< 20 ms");
    }
    {
        std::size_t frame = 0;
        Pair pair(base, "records100k", key, key, [&](const fs::path& a, const fs::path&) {
            frame = write_records(a, foreign, 100000, 3);
        });
        std::printf("100,000 records on A, none on B: the first sync (skiv/sync/1 would need a frame of %.1f MiB)\n",
                    frame / 1048576.0);
        for (const char* alpn : {kSync2Alpn, kSyncAlpn}) {
            pair.fresh_b();
            const long before = status_kib("VmRSS:");
            reset_peak();
            auto got = pair.b->wait(exchange_once(pair.b->state(), pair.a->state()->endpoint.key(),
                                                  a_addresses(*pair.a), alpn));
            print_exchange(alpn, got, held(*pair.b), 100000);
            std::printf("  %-12s peak memory %.1f MiB over %.1f MiB before\n", "",
                        (status_kib("VmHWM:") - before) / 1024.0, before / 1024.0);
        }
        std::printf("  goal: completes, < 10 s, memory bounded\n");
    }
    if (million) {
        std::size_t frame = 0;
        double written = 0;
        const auto started = Clock::now();
        Pair pair(base, "million", key, key, [&](const fs::path& a, const fs::path& b) {
            frame = write_records(a, foreign, 1000000, 4);
            link_records(a, b);
            write_records(a, foreign, 5, 5, 5);
            write_records(b, foreign, 5, 6, 5);
            written = seconds_since(started);
        });
        std::printf("1,000,000 records on each device, 10 different (written in %.0f s, both stores opened "
                    "on them in %.0f s; skiv/sync/1 would need a frame of %.0f MiB)\n",
                    written, seconds_since(started) - written, frame / 1048576.0);
        const auto listing = Clock::now();
        const auto digests = must(pair.b->state().store.record_digests(), "digests");
        std::printf("  one listing of the record digests (%zu): %.3f s\n", digests.size(),
                    seconds_since(listing));
        if (digests.size() != 1000005) die("B's store does not hold the records written for it");
        both(pair, false, 1000010, "< 0.5 s, < 1 MiB on the wire (skiv/sync/1: refused, over the 16 MiB frame limit)");
    }

    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
