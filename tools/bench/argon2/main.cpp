// Times one Argon2id derivation with the key parameters next to the reference `argon2`
// command-line tool run with the same parameters on this machine, and prints the ratio.
//
// What is compared:
//  - ours: `argon2id_key` (the function behind both key derivations) over a fixed passphrase
//    and a 32-byte salt; wall time (steady clock) and CPU time (clock()) per derivation.
//  - the tool, `argon2 <salt> -id -t 2 -k 19456 -p 1 -l 32`, with the passphrase on stdin.
//    The tool takes its salt as a text argument, so both sides use the same 32 ASCII
//    characters as salt (the real salts are SHA-256 digests of the same length); the outputs
//    must be equal, which the bench checks. Two figures of the tool:
//      * "-r" runs: wall time of the whole process (start-up included, one derivation);
//      * default runs: the time the tool reports itself, CPU time (clock()) around its
//        derivation only.
//  Ratios: our wall time / the tool's process wall time, and our CPU time / the tool's own
//  figure. Medians of several runs each, measured interleaved in one run of the bench.
//
// Usage: skiv-bench-argon2 [runs]   (default 9)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/base64.hpp"
#include "keys/derive.hpp"

extern char** environ;

namespace {

constexpr std::string_view kPassword = "bench passphrase, not a secret";
constexpr std::string_view kSalt = "skiv-bench-salt-32-characters-ok";  // 32 bytes
static_assert(kSalt.size() == 32);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct ToolRun {
    double wall_seconds = 0;
    std::string output;
};

// Runs the tool with the password on stdin; nothing when it cannot run or fails.
std::optional<ToolRun> run_tool(bool raw) {
    const std::string memory = std::to_string(skiv::keys::KEY_PARAMS.memory_kib);
    const std::string passes = std::to_string(skiv::keys::KEY_PARAMS.passes);
    const std::string lanes = std::to_string(skiv::keys::KEY_PARAMS.lanes);
    const std::string length = std::to_string(skiv::keys::KEY_PARAMS.output_length);
    const std::string salt(kSalt);
    std::vector<const char*> argv = {"argon2", salt.c_str(), "-id", "-t", passes.c_str(),
                                     "-k", memory.c_str(), "-p", lanes.c_str(), "-l",
                                     length.c_str(), "-v", "13"};
    if (raw) argv.push_back("-r");
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0) return std::nullopt;
    if (pipe(out_pipe) != 0) return std::nullopt;
    // The password is tiny: it fits the pipe buffer before the tool starts reading.
    if (write(in_pipe[1], kPassword.data(), kPassword.size()) !=
        static_cast<ssize_t>(kPassword.size()))
        return std::nullopt;
    close(in_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[1]);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "argon2", &actions, nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        return std::nullopt;
    }
    ToolRun run;
    char buffer[4096];
    for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return run;
}

// The "<seconds> seconds" line of the tool's default output.
std::optional<double> reported_seconds(const std::string& output) {
    const std::size_t at = output.find(" seconds");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t line = output.rfind('\n', at);
    return std::strtod(output.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::span<const std::uint8_t> password(
        reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size());
    const std::span<const std::uint8_t, 32> salt(reinterpret_cast<const std::uint8_t*>(kSalt.data()),
                                                 32);

    // Warm up both, and check that they compute the same bytes.
    auto ours = skiv::keys::argon2id_key(password, salt);
    if (!ours) {
        std::fprintf(stderr, "argon2 bench: %s\n",
                     std::string(skiv::keys::crypto_error_message(ours.error())).c_str());
        return 1;
    }
    const auto reference = run_tool(true);
    if (!reference) {
        std::fprintf(stderr, "argon2 bench: the argon2 tool could not be run\n");
        return 1;
    }
    std::string tool_hex = reference->output;
    while (!tool_hex.empty() && (tool_hex.back() == '\n' || tool_hex.back() == ' '))
        tool_hex.pop_back();
    const std::string our_hex = skiv::keys::hex_encode(*ours);
    if (tool_hex != our_hex) {
        std::fprintf(stderr, "argon2 bench: outputs differ: ours %s, tool %s\n", our_hex.c_str(),
                     tool_hex.c_str());
        return 1;
    }

    std::vector<double> our_wall, our_cpu, tool_wall, tool_reported;
    for (int i = 0; i < runs; ++i) {
        const std::clock_t cpu_start = std::clock();
        const auto start = std::chrono::steady_clock::now();
        auto key = skiv::keys::argon2id_key(password, salt);
        const auto stop = std::chrono::steady_clock::now();
        const std::clock_t cpu_stop = std::clock();
        if (!key) return 1;
        our_wall.push_back(std::chrono::duration<double>(stop - start).count());
        our_cpu.push_back(static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);

        const auto raw = run_tool(true);
        const auto verbose = run_tool(false);
        if (!raw || !verbose) {
            std::fprintf(stderr, "argon2 bench: the argon2 tool failed\n");
            return 1;
        }
        tool_wall.push_back(raw->wall_seconds);
        if (const auto seconds = reported_seconds(verbose->output))
            tool_reported.push_back(*seconds);
    }

    const auto& p = skiv::keys::KEY_PARAMS;
    std::printf("Argon2id v0x%x, %u KiB, %u passes, %u lane(s), %u-byte output; %d runs, medians\n",
                p.version, p.memory_kib, p.passes, p.lanes, p.output_length, runs);
    std::printf("outputs equal: %s\n", our_hex.c_str());
    const double ours_wall = median(our_wall), ours_cpu = median(our_cpu);
    const double tool_process = median(tool_wall);
    std::printf("%-44s %8.1f ms\n", "skiv derivation, wall", ours_wall * 1e3);
    std::printf("%-44s %8.1f ms\n", "skiv derivation, cpu", ours_cpu * 1e3);
    std::printf("%-44s %8.1f ms\n", "argon2 tool -r, process wall (with start-up)",
                tool_process * 1e3);
    std::printf("ratio wall, skiv / argon2 tool process:      %.3fx\n", ours_wall / tool_process);
    if (!tool_reported.empty()) {
        const double tool_self = median(tool_reported);
        std::printf("%-44s %8.1f ms\n", "argon2 tool, own report (cpu, hash only)", tool_self * 1e3);
        std::printf("ratio cpu, skiv / argon2 tool own report:    %.3fx\n", ours_cpu / tool_self);
    }
    std::printf("goal: within 1.1x of the reference tool\n");
    return 0;
}
