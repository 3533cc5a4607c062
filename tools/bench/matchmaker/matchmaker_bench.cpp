// Load bench of the matchmaker: 50 devices in 10 groups publish their presence and read their
// group's presence list, alternately, against the real server on a loopback port, for a
// bounded time (10 s by default). Prints the request rate and error count next to the goal.
//
//   skiv_matchmaker_bench [--seconds N] [--clients N]
#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstring>
#include <thread>

#include "harness.hpp"

using namespace skiv::matchmaker::testing;

namespace {

constexpr int kGroups = 10;
constexpr int kDevicesPerGroup = 5;
constexpr double kGoalRequestsPerSecond = 1000.0;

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
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int clients = 50;  // one keep-alive connection per device, as devices do
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::clamp(std::atoi(argv[i + 1]), 1, 50);
    }
    if (sodium_init() < 0) return 1;

    TempDir dir;
    ServerProcess server(dir.path() / "data", dir.path() / "server.log", {"--quiet"});
    if (!server.start()) {
        std::fprintf(stderr, "the matchmaker did not start:\n%s", server.log().c_str());
        return 1;
    }

    // Set-up: each group's first device creates it, the other four join.
    std::vector<Member> members(kGroups * kDevicesPerGroup);
    {
        httplib::Client client("127.0.0.1", server.port());
        client.set_tcp_nodelay(true);
        for (int g = 0; g < kGroups; ++g) {
            const std::string check = random_check();
            const Member& founder = members[static_cast<std::size_t>(g * kDevicesPerGroup)];
            const Answer created =
                founder.device.send(client, "POST", "/v1/groups", Json{{"check", check}}.dump());
            if (created.status != 201) {
                std::fprintf(stderr, "create failed: %d %s\n", created.status, created.body.c_str());
                return 1;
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
                    return 1;
                }
            }
        }
    }

    // Load: each client thread serves its share of the devices in turn (one device each by default), one publication and
    // one read per device visit, over one keep-alive connection.
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            httplib::Client client("127.0.0.1", server.port());
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            std::size_t next = static_cast<std::size_t>(c);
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
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    server.stop();

    Tally total;
    for (auto& t : tallies) {
        total.requests += t.requests;
        total.errors += t.errors;
        for (const auto& [status, count] : t.error_statuses) total.error_statuses[status] += count;
        total.latencies_ms.insert(total.latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    }
    const double rate = static_cast<double>(total.requests) / elapsed;
    std::printf("matchmaker presence load: %d devices in %d groups, %d client connections, %.1f s, loopback\n",
                kGroups * kDevicesPerGroup, kGroups, clients, elapsed);
    std::printf("%-22s %12s %12s\n", "", "measured", "goal");
    std::printf("%-22s %12.0f %12s\n", "requests per second", rate, ">= 1000");
    std::printf("%-22s %12llu %12s\n", "errors", static_cast<unsigned long long>(total.errors), "0");
    for (const auto& [status, count] : total.error_statuses) {
        std::printf("  errors with status %d%s: %llu\n", status, status == 0 ? " (no answer)" : "",
                    static_cast<unsigned long long>(count));
    }
    std::printf("%-22s %12llu\n", "requests", static_cast<unsigned long long>(total.requests));
    std::printf("%-22s %12.2f\n", "latency p50 (ms)", percentile(total.latencies_ms, 0.50));
    std::printf("%-22s %12.2f\n", "latency p99 (ms)", percentile(total.latencies_ms, 0.99));
    const bool met = rate >= kGoalRequestsPerSecond && total.errors == 0;
    std::printf("goal %s\n", met ? "met" : "not met");
    return met ? 0 : 1;
}
