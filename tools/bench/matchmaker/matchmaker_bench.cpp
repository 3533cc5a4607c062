// Load bench of the matchmaker: 50 devices in 10 groups publish their presence and read their
// group's presence list, alternately, against the real server on loopback, for a bounded time
// (10 s a run by default). Runs, side by side:
//
//   - SQLite, one instance (the default deployment);
//   - PostgreSQL, one instance, and two instances on the same database (the clients split
//     between them, the database connections too), the database a throw-away server of the
//     bench's own;
//   - SQLite again while 10,000 idle connections are held open from 100 loopback addresses:
//     the time to answer one signed presence request among them, and the throughput against
//     the same server without them.
//
// Runs that are compared take turns in short slices (three rounds).
//
// Prints requests per second and errors of each run next to its goal.
//
//   skiv_matchmaker_bench [--seconds N] [--clients N] [--idle N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "harness.hpp"
#include "postgres.hpp"

using namespace skiv::matchmaker::testing;

namespace {

constexpr int kGroups = 10;
constexpr int kDevicesPerGroup = 5;
constexpr double kGoalRequestsPerSecond = 1000.0;
constexpr double kGoalIdleLatencyMs = 100.0;
constexpr double kGoalIdleThroughputShare = 0.8;

struct Member {
    Device device;
    std::string group_id;
    std::string presence;  // the PUT body
};

struct Tally {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::map<int, std::uint64_t> error_statuses;  // 0: no answer
    std::vector<double> latencies_ms;
    double seconds = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::string random_key_text() {
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    return b64url(key.data(), key.size());
}

// Each group's first device creates it, the other four join. Empty on failure.
std::vector<Member> set_up_groups(int port) {
    std::vector<Member> members(kGroups * kDevicesPerGroup);
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    for (int g = 0; g < kGroups; ++g) {
        const std::string check = random_check();
        const Member& founder = members[static_cast<std::size_t>(g * kDevicesPerGroup)];
        const Answer created =
            founder.device.send(client, "POST", "/v1/groups", Json{{"check", check}}.dump());
        if (created.status != 201) {
            std::fprintf(stderr, "create failed: %d %s\n", created.status, created.body.c_str());
            return {};
        }
        const std::string id = created.json.at("groupId");
        for (int d = 0; d < kDevicesPerGroup; ++d) {
            Member& m = members[static_cast<std::size_t>(g * kDevicesPerGroup + d)];
            m.group_id = id;
            m.presence = Json{{"endpointId", "endpoint-" + std::to_string(g) + "-" + std::to_string(d)},
                              {"addresses", {"127.0.0.1:" + std::to_string(4000 + d), "[::1]:4433"}},
                              {"ttlSeconds", 60}}
                             .dump();
            if (d == 0) continue;
            const Answer joined = m.device.send(client, "POST", "/v1/groups/" + id + "/join",
                                                Json{{"check", check}}.dump());
            if (joined.status != 200) {
                std::fprintf(stderr, "join failed: %d %s\n", joined.status, joined.body.c_str());
                return {};
            }
        }
    }
    return members;
}

// Each client thread serves its share of the devices in turn, one publication and one read
// per device visit, over one keep-alive connection to one of `ports` (in turn by client).
Tally run_load(const std::vector<int>& ports, const std::vector<Member>& members, int clients,
               int seconds) {
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            httplib::Client client("127.0.0.1", ports[static_cast<std::size_t>(c) % ports.size()]);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            std::size_t next = static_cast<std::size_t>(c) % members.size();
            bool publish = true;
            while (!stop.load(std::memory_order_relaxed)) {
                const Member& m = members[next];
                const std::string path = "/v1/groups/" + m.group_id + "/presence";
                const auto t0 = std::chrono::steady_clock::now();
                const Answer answer = publish ? m.device.send(client, "PUT", path, m.presence)
                                              : m.device.send(client, "GET", path);
                tally.latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                ++tally.requests;
                const bool ok = publish ? answer.status == 204
                                        : answer.status == 200 && answer.json.is_object() &&
                                              answer.json.contains("peers") &&
                                              answer.json.at("peers").size() < kDevicesPerGroup;
                if (!ok) {
                    ++tally.errors;
                    ++tally.error_statuses[answer.status];
                }
                if (!publish) next = (next + static_cast<std::size_t>(clients)) % members.size();
                publish = !publish;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    Tally total;
    total.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& t : tallies) {
        total.requests += t.requests;
        total.errors += t.errors;
        for (const auto& [status, count] : t.error_statuses) total.error_statuses[status] += count;
        total.latencies_ms.insert(total.latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    }
    return total;
}

// Idle client connections: TCP connections that never send a byte, from 127.0.0.2 on, at
// most `per_address` from each address.
class IdleConnections {
public:
    IdleConnections(int port, int count, int per_address) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(i / per_address));
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<std::uint16_t>(port));
            remote.sin_addr.s_addr = htonl(0x7f000001u);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // How many the server has closed (or written to) so far.
    std::size_t closed() const {
        std::size_t count = 0;
        for (int fd : fds_) {
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++count;
        }
        return count;
    }

private:
    std::vector<int> fds_;
};

// Waits (at most 60 s) until the server's metrics count at least `count` open connections.
void wait_for_connections(int port, std::size_t count) {
    httplib::Client client("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto result = client.Get("/metrics");
        if (result && result->status == 200) {
            const std::string key = "\nskiv_matchmaker_connections ";
            const auto at = result->body.find(key);
            if (at != std::string::npos &&
                std::strtoull(result->body.c_str() + at + key.size(), nullptr, 10) >= count) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void add(Tally& total, const Tally& part) {
    total.requests += part.requests;
    total.errors += part.errors;
    total.seconds += part.seconds;
    for (const auto& [status, count] : part.error_statuses) total.error_statuses[status] += count;
    total.latencies_ms.insert(total.latencies_ms.end(), part.latencies_ms.begin(), part.latencies_ms.end());
}

// Runs compared with each other take turns in short slices, so that a change in the load
// of a shared machine falls on both alike.
constexpr int kRounds = 3;

void print_run(const char* name, const Tally& tally, const char* goal) {
    std::printf("%-36s %10.0f %8llu %9.2f %9.2f   %s\n", name, tally.rate(),
                static_cast<unsigned long long>(tally.errors), percentile(tally.latencies_ms, 0.5),
                percentile(tally.latencies_ms, 0.99), goal);
    for (const auto& [status, count] : tally.error_statuses) {
        std::printf("  errors with status %d%s: %llu\n", status, status == 0 ? " (no answer)" : "",
                    static_cast<unsigned long long>(count));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int clients = 50;  // one keep-alive connection per device, as devices do
    int idle = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::clamp(std::atoi(argv[i + 1]), 1, 50);
        if (std::strcmp(argv[i], "--idle") == 0) idle = std::clamp(std::atoi(argv[i + 1]), 0, 15000);
    }
    if (sodium_init() < 0) return 1;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    TempDir dir;
    bool met = true;
    std::printf("matchmaker presence load: %d devices in %d groups, %d client connections, %d s a run, loopback, %u cores\n",
                kGroups * kDevicesPerGroup, kGroups, clients, seconds, std::thread::hardware_concurrency());
    std::printf("%-36s %10s %8s %9s %9s   %s\n", "run", "req/s", "errors", "p50 ms", "p99 ms", "goal");

    // SQLite, one instance; it also serves the idle-connection runs below. The idle
    // connections come from 100 addresses, within the cap of connections per address.
    const int per_address = 100;
    ServerProcess sqlite(dir.path() / "sqlite", dir.path() / "sqlite.log",
                         {"--quiet", "--idle-timeout", "600", "--max-connections", "20000"});
    if (!sqlite.start()) {
        std::fprintf(stderr, "the matchmaker did not start:\n%s", sqlite.log().c_str());
        return 1;
    }
    const auto sqlite_members = set_up_groups(sqlite.port());
    if (sqlite_members.empty()) return 1;
    const Tally sqlite_run = run_load({sqlite.port()}, sqlite_members, clients, seconds);
    print_run("SQLite, 1 instance", sqlite_run, ">= 1000 req/s, 0 errors");
    met = met && sqlite_run.rate() >= kGoalRequestsPerSecond && sqlite_run.errors == 0;

    // PostgreSQL, one instance and then two on the same database.
    auto& postgres = TestPostgres::instance();
    const std::string database = postgres.failure().empty() ? postgres.create_database() : "";
    if (database.empty()) {
        std::printf("PostgreSQL runs skipped: %s\n",
                    postgres.failure().empty() ? "no database" : postgres.failure().c_str());
        met = false;
    } else {
        const std::string key = random_key_text();
        auto instance = [&](const char* name, std::vector<std::string> sizing) {
            std::vector<std::string> arguments{"--quiet", "--database", postgres.uri(database)};
            arguments.insert(arguments.end(), sizing.begin(), sizing.end());
            auto server = std::make_unique<ServerProcess>(
                dir.path() / name, dir.path() / (std::string(name) + ".log"), arguments,
                std::vector<std::string>{postgres.password_environment(), "SKIV_MATCHMAKER_KEY=" + key});
            if (!server->start()) {
                std::fprintf(stderr, "the matchmaker did not start:\n%s", server->log().c_str());
                return std::unique_ptr<ServerProcess>();
            }
            return server;
        };
        // The two instances share the one instance's database connections (8 by default, 4
        // each), as instances sharing a database server are sized: on one machine, more
        // backends only compete for the same cores.
        auto one = instance("pg-one", {"--database-connections", "8"});
        const std::vector<std::string> half{"--database-connections", "4"};
        auto two_a = one ? instance("pg-two-a", half) : nullptr;
        auto two = two_a ? instance("pg-two-b", half) : nullptr;
        const auto members = two ? set_up_groups(one->port()) : std::vector<Member>{};
        if (members.empty()) return 1;
        Tally pg_one, pg_two;
        for (int round = 0; round < kRounds; ++round) {
            add(pg_one, run_load({one->port()}, members, clients, std::max(1, seconds / kRounds)));
            add(pg_two, run_load({two_a->port(), two->port()}, members, clients,
                                 std::max(1, seconds / kRounds)));
        }
        print_run("PostgreSQL, 1 instance", pg_one, ">= 1000 req/s, 0 errors");
        print_run("PostgreSQL, 2 instances, 1 database", pg_two, ">= 1 instance, 0 errors");
        met = met && pg_one.rate() >= kGoalRequestsPerSecond && pg_one.errors == 0 &&
              pg_two.errors == 0 && pg_two.rate() >= pg_one.rate();
    }

    // SQLite with the idle connections held open, in turns with SQLite alone.
    if (idle > 0) {
        Tally alone, with_idle;
        std::vector<double> single_ms;
        std::uint64_t single_errors = 0;
        std::size_t held_count = 0, closed = 0;
        for (int round = 0; round < kRounds; ++round) {
            add(alone, run_load({sqlite.port()}, sqlite_members, clients, std::max(1, seconds / kRounds)));
            IdleConnections held(sqlite.port(), idle, per_address);
            held_count = std::min(held_count == 0 ? held.size() : held_count, held.size());
            // The measure is of a server holding them: wait until it has accepted them all.
            wait_for_connections(sqlite.port(), held.size());
            // One signed presence request at a time among them, each on a fresh connection.
            for (int i = 0; i < 10; ++i) {
                const Member& m = sqlite_members[static_cast<std::size_t>(i) % sqlite_members.size()];
                httplib::Client client("127.0.0.1", sqlite.port());
                client.set_tcp_nodelay(true);
                const auto t0 = std::chrono::steady_clock::now();
                const Answer answer =
                    m.device.send(client, "PUT", "/v1/groups/" + m.group_id + "/presence", m.presence);
                single_ms.push_back(std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
                if (answer.status != 204) ++single_errors;
            }
            add(with_idle, run_load({sqlite.port()}, sqlite_members, clients, std::max(1, seconds / kRounds)));
            closed += held.closed();
        }
        char name[64];
        std::snprintf(name, sizeof name, "SQLite, alone (in turns with below)");
        print_run(name, alone, "");
        std::snprintf(name, sizeof name, "SQLite, %zu idle connections", held_count);
        print_run(name, with_idle, ">= 80% of alone, 0 errors");
        const double worst = *std::max_element(single_ms.begin(), single_ms.end());
        std::printf("%-36s %10.2f ms (p50 %.2f ms, %llu errors)   goal < %.0f ms\n",
                    "  one presence request among them", worst, percentile(single_ms, 0.5),
                    static_cast<unsigned long long>(single_errors), kGoalIdleLatencyMs);
        std::printf("%-36s %10.0f%%   goal >= %.0f%%\n", "  throughput against alone",
                    100.0 * with_idle.rate() / alone.rate(), 100.0 * kGoalIdleThroughputShare);
        std::printf("%-36s %10zu\n", "  idle connections closed meanwhile", closed);
        met = met && static_cast<int>(held_count) == idle && single_errors == 0 &&
              worst < kGoalIdleLatencyMs && with_idle.errors == 0 &&
              with_idle.rate() >= kGoalIdleThroughputShare * alone.rate();
    }
    sqlite.stop();
    std::printf("goal %s\n", met ? "met" : "not met");
    return met ? 0 : 1;
}
