// Bench: one transfer of 256 MiB over one QUIC stream between two endpoints in two processes on
// loopback, next to the same bytes over TLS 1.3 on TCP (GnuTLS) between two processes, with the
// handshake time of each and the processor time both processes spent (which, unlike the rate,
// hardly depends on what else the machine runs).
//
//   skiv_bench_sync [MiB] [quic|ethernet]
//       (default 256; "quic" runs the QUIC transfer alone, for profiling it; "ethernet" does too,
//       with loopback taken for an ordinary path: Ethernet-size packets found by probing, paced)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/endpoint.hpp"
#include "sync/endpoint_core.hpp"
#include "sync/tls_identity.hpp"

using namespace skiv;
using namespace skiv::sync;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a client against a forked server twice, first over QUIC and then over TLS on TCP, and
// prints rate, handshake time and processor time side by side. `main` forks the servers through
// `spawn`; each binds a free loopback port and reports it as one text line on a pipe, which the
// parent reads before it dials. A client then streams whole chunks, signals the end of its data
// and waits for the server's eight-byte count of what arrived. That count both stops the clock and
// decides success. The server exits after its one transfer, which lets the parent collect its
// processor time.
constexpr const char* kAlpn = "skiv/bench/1";
// Both clients send only whole chunks of this size, so the byte total must stay a multiple of it;
// otherwise the server's count would exceed the requested figure and the run would be marked as
// failed.
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds user and system time. With 1 s 250,000 µs of user time and 0 s 50,000 µs of system time,
// this gives 1000 + 300 = 1300 ms.
double cpu_ms(const rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// RUSAGE_SELF covers all threads of this process but not its children, so adding a server's time
// from `wait_cpu_ms` counts nothing twice.
double own_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_ms(usage);
}

// Waits for a server process; its processor time in milliseconds.
double wait_cpu_ms(pid_t pid) {
    rusage usage{};
    int status = 0;
    // Blocks until the child has exited, so it must come after the client has finished with that
    // server. The usage covers the child's whole life; a failed wait counts as 0.
    if (::wait4(pid, &status, 0, &usage) != pid) return 0;
    return cpu_ms(usage);
}

// Runs one io_context on `n` threads. The work guard keeps `run` from returning while nothing is
// queued yet, which is the case when the threads start.
struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        work.reset();
        // Handlers still queued are not waited for. The joins must follow, since destroying a
        // joinable std::thread terminates the process.
        io.stop();
        for (auto& t : threads) t.join();
    }
};

void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::exit(2);
}

// Reads byte by byte so that nothing beyond the newline is consumed. End of file ends the line
// too, so a server that dies before reporting yields an empty string, which `main` checks for.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// --- QUIC ------------------------------------------------------------------------------------

[[noreturn]] void quic_server(int report) {
    Pool pool(2);
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    auto endpoint = Endpoint::bind(pool.io.get_executor(), secret);
    if (!endpoint) std::exit(3);
    std::promise<void> done;
    // The handler runs on the pool's threads and refers to `done` on this stack frame. That holds
    // because this function never returns: it waits on the future and then ends the process.
    endpoint->serve({{kAlpn, [&done](Connection connection) -> asio::awaitable<void> {
                          auto stream = co_await connection.accept_stream();
                          if (!stream) co_return;
                          std::vector<std::uint8_t> buffer(kChunk);
                          std::uint64_t total = 0;
                          for (;;) {
                              auto n = co_await stream->read_some(buffer);
                              // End of stream and a read error both end the count. A broken
                              // transfer therefore shows up as a total that differs from what the
                              // client sent.
                              if (!n || *n == 0) break;
                              total += *n;
                          }
                          std::vector<std::uint8_t> answer(8);
                          // Most significant byte first: 256 MiB is 268435456, or 0x10000000, so
                          // only `answer[4]` (shift 24) is non-zero, at 0x10.
                          for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
                          (void)co_await stream->write_all(answer);
                          (void)co_await stream->finish();
                          (void)co_await connection.closed();
                          // Set only after the client has closed the connection, so that the
                          // process does not exit while the answer is still on its way.
                          if (total > 0) done.set_value();
                      }}});
    write_line(report, std::to_string(endpoint->port_v4()) + " " + endpoint_key_text(endpoint->key()));
    done.get_future().wait();
    asio::co_spawn(pool.io, endpoint->close(), asio::use_future).get();
    // Leaves without running exit handlers or static destructors, which this forked child shares
    // in copy with the parent.
    std::_Exit(0);
}

struct QuicResult {
    double handshake_ms = 0;
    double mbps = 0;
    double cpu_ms = 0;  // client and server, handshake and set-up included
    bool ok = false;
};

QuicResult quic_client(std::uint16_t port, const std::string& key_text, std::size_t bytes) {
    Pool pool(2);
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    auto endpoint = Endpoint::bind(pool.io.get_executor(), secret);
    if (!endpoint) return {};
    const PublicKey key = *read_endpoint_key(key_text);
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    std::vector<keys::SocketAddr> at{keys::SocketAddr::v4(ip, port)};
    QuicResult result;
    // The closure is kept in a named variable because the coroutine reaches its captures through
    // it; it must live until the `get` below returns.
    auto task = [&]() -> asio::awaitable<bool> {
        const auto dial_start = Clock::now();
        auto connection = co_await endpoint->dial(key, at, kAlpn);
        if (!connection) {
            std::fprintf(stderr, "dial: %s\n", connection.error().message().c_str());
            co_return false;
        }
        result.handshake_ms = seconds_since(dial_start) * 1000;
        std::vector<std::uint8_t> chunk(kChunk);
        randombytes_buf(chunk.data(), chunk.size());
        // The chunk is filled before the clock starts, so generating random data is not part of
        // the rate.
        const auto start = Clock::now();
        auto stream = co_await connection->open_stream();
        if (!stream) co_return false;
        for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
            auto written = co_await stream->write_all(chunk);
            if (!written) {
                std::fprintf(stderr, "write: %s\n", written.error().message().c_str());
                co_return false;
            }
        }
        (void)co_await stream->finish();
        // Waiting for the server's count puts the delivery of the last byte inside the measured
        // time, not just its hand-over to the local send buffer.
        auto answer = co_await stream->read_exact(8);
        if (!answer) co_return false;
        const double elapsed = seconds_since(start);
        std::uint64_t total = 0;
        for (auto b : *answer) total = (total << 8) | b;
        connection->close(0, "done");
        if (total != bytes) co_return false;
        // Decimal megabytes: 268435456 bytes in 0.5 s give about 536.9 MB/s.
        result.mbps = bytes / elapsed / 1e6;
        co_return true;
    };
    result.ok = asio::co_spawn(pool.io, task(), asio::use_future).get();
    asio::co_spawn(pool.io, endpoint->close(), asio::use_future).get();
    return result;
}

// --- TLS 1.3 over TCP ------------------------------------------------------------------------

int accept_all(gnutls_session_t) { return 0; }

gnutls_certificate_credentials_t tcp_credentials() {
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    auto credentials = detail::make_credentials(secret, public_key_of(secret));
    if (!credentials) std::exit(4);
    // Each process makes its own random key and passes on only the port, so neither end has a key
    // to compare with; the callback's 0 lets the handshake go on.
    gnutls_certificate_set_verify_function(*credentials, accept_all);
    return *credentials;
}

// The session borrows `fd` and `credentials`; closing the socket stays with the caller.
gnutls_session_t tls_session(unsigned role, gnutls_certificate_credentials_t credentials, int fd) {
    gnutls_session_t session;
    gnutls_init(&session, role);
    gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    return session;
}

[[noreturn]] void tcp_server(int report) {
    auto credentials = tcp_credentials();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // The port was left at 0, so the kernel picked one at bind, and it has to be read back. The
    // socket already listens when the port is reported, so a client can connect even before
    // `accept` is reached.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    write_line(report, std::to_string(ntohs(address.sin_port)));
    const int fd = ::accept(listener, nullptr, nullptr);
    auto session = tls_session(GNUTLS_SERVER, credentials, fd);
    int rv;
    // GnuTLS may return non-fatal codes midway through a handshake, which mean that the call is to
    // be repeated.
    do rv = gnutls_handshake(session);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) std::_Exit(5);
    std::vector<char> buffer(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = gnutls_record_recv(session, buffer.data(), buffer.size());
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        // 0 is the client's close notification, the normal end of the data; negative values are
        // errors.
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    unsigned char answer[8];
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<unsigned char>(total >> (56 - 8 * i));
    gnutls_record_send(session, answer, 8);
    gnutls_bye(session, GNUTLS_SHUT_WR);
    ::close(fd);
    std::_Exit(0);
}

QuicResult tcp_client(std::uint16_t port, std::size_t bytes) {
    auto credentials = tcp_credentials();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QuicResult result;
    const auto dial_start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return result;
    auto session = tls_session(GNUTLS_CLIENT, credentials, fd);
    int rv;
    do rv = gnutls_handshake(session);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) {
        std::fprintf(stderr, "tls: %s\n", gnutls_strerror(rv));
        return result;
    }
    result.handshake_ms = seconds_since(dial_start) * 1000;
    std::vector<char> chunk(kChunk);
    randombytes_buf(chunk.data(), chunk.size());
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
        std::size_t offset = 0;
        while (offset < kChunk) {
            // One call sends at most one TLS record, 16 KiB of data by default, so a 1 MiB chunk
            // takes at least 64 calls. After an interruption `offset` is unchanged, which repeats
            // the call with the same arguments as GnuTLS requires.
            const ssize_t n = gnutls_record_send(session, chunk.data() + offset, kChunk - offset);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n < 0) return result;
            offset += static_cast<std::size_t>(n);
        }
    }
    // Closes the sending direction only: it ends the server's read loop, while the count can still
    // be received.
    gnutls_bye(session, GNUTLS_SHUT_WR);
    unsigned char answer[8];
    std::size_t got = 0;
    while (got < 8) {
        const ssize_t n = gnutls_record_recv(session, answer + got, 8 - got);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return result;
        got += static_cast<std::size_t>(n);
    }
    const double elapsed = seconds_since(start);
    std::uint64_t total = 0;
    for (auto b : answer) total = (total << 8) | b;
    gnutls_deinit(session);
    ::close(fd);
    result.ok = total == bytes;
    result.mbps = bytes / elapsed / 1e6;
    return result;
}

// The child never returns from `server`, so it does not run the rest of `main`. The parent drops
// its copy of the write end; otherwise `read_line` would get no end of file if the child died
// early.
pid_t spawn(void (*server)(int), int& report) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(6);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        server(fds[1]);
    }
    ::close(fds[1]);
    report = fds[0];
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // The shift makes this a whole number of 1 MiB chunks, as both send loops need: 256 becomes
    // 268435456.
    const std::size_t bytes = mib << 20;
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool quic_only = mode == "quic" || mode == "ethernet";
    // Set before the forks, so that the server process inherits the same choice as the client.
    if (mode == "ethernet") detail::set_local_paths(false);
    if (sodium_init() < 0) return 1;
    ::prctl(PR_SET_TIMERSLACK, 1);

    // Both servers are forked before this process starts any thread.
    int quic_report = -1;
    int tcp_report = -1;
    const pid_t quic_pid = spawn(quic_server, quic_report);
    const pid_t tcp_pid = quic_only ? -1 : spawn(tcp_server, tcp_report);
    const std::string quic_line = read_line(quic_report);
    // The placeholder only gets past the emptiness check below; it is not used as a port, since
    // `main` returns before the TCP part in this mode.
    const std::string tcp_line = quic_only ? std::string("0") : read_line(tcp_report);
    const auto space = quic_line.find(' ');
    if (space == std::string::npos || tcp_line.empty()) return 1;

    double before = own_cpu_ms();
    auto quic = quic_client(static_cast<std::uint16_t>(std::stoi(quic_line.substr(0, space))),
                            quic_line.substr(space + 1), bytes);
    quic.cpu_ms = own_cpu_ms() - before + wait_cpu_ms(quic_pid);
    if (quic_only) {
        std::printf("QUIC endpoint (ngtcp2): %.1f MB/s, handshake %.2f ms, cpu %.0f ms%s\n",
                    quic.mbps, quic.handshake_ms, quic.cpu_ms, quic.ok ? "" : "  FAILED");
        return quic.ok ? 0 : 1;
    }
    // Taken anew so that the QUIC client's processor time is not charged to TCP. The TCP server
    // has been blocked in `accept` meanwhile.
    before = own_cpu_ms();
    auto tcp = tcp_client(static_cast<std::uint16_t>(std::stoi(tcp_line)), bytes);
    tcp.cpu_ms = own_cpu_ms() - before + wait_cpu_ms(tcp_pid);

    std::printf("transfer of %zu MiB over one stream, loopback, two processes\n", mib);
    std::printf("%-28s %12s %16s %12s\n", "", "MB/s", "handshake ms", "cpu ms");
    std::printf("%-28s %12.1f %16.2f %12.0f%s\n", "QUIC endpoint (ngtcp2)", quic.mbps,
                quic.handshake_ms, quic.cpu_ms, quic.ok ? "" : "  FAILED");
    std::printf("%-28s %12.1f %16.2f %12.0f%s\n", "TLS 1.3 over TCP (GnuTLS)", tcp.mbps,
                tcp.handshake_ms, tcp.cpu_ms, tcp.ok ? "" : "  FAILED");
    std::printf("ratio QUIC / TCP+TLS: %.2f\n", tcp.mbps > 0 ? quic.mbps / tcp.mbps : 0.0);
    return quic.ok && tcp.ok ? 0 : 1;
}
