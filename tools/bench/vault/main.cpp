// Import and export throughput of the vault store for one 256 MiB file, next to Debian's `age`
// encrypting the same file to a freshly generated recipient key, `b3sum --num-threads 1`
// hashing it, and `cp` + `sync` copying it; then the peak memory of an import of a 64 MiB and a
// 512 MiB file, each in a child process of its own (ru_maxrss from wait4).
//
// What is timed (wall clock, medians of several interleaved runs, warm page cache):
//  - import: `SkivStore::import_files` of the file: seal, hash and write it into "importing"
//    on two threads (its disk write and flushes started as it goes), flush it, move it into
//    the blob store and write its record;
//  - export: `SkivStore::export_file` of that file to a new destination (open, write, rename);
//  - age: `age -r <recipient> -o <out> <file>`, the whole process;
//  - b3sum: `b3sum --num-threads 1 <file>`, the whole process;
//  - cp + sync: `cp <file> <out>` then `sync <out>`; and `cp` alone, whose difference shows
//    what flushing 256 MiB to the disk costs (the import flushes each new blob before it
//    becomes complete; age does not flush).
// Every file lives in a fresh directory under /tmp, removed at the end.
//
// Usage: skiv-bench-vault [runs]   (default 3)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "vault/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1024 * 1024;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct ChildResult {
    bool ok = false;
    double seconds = 0;
    long max_rss_kib = 0;
};

// Runs a program with its standard output sent to /dev/null (or to `output` when given).
// With `quiet`, its standard error goes to /dev/null too.
ChildResult run(const std::vector<std::string>& argv, const char* output = "/dev/null",
                bool quiet = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid;
    ChildResult result;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

bool make_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(MiB / 8);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size; written += MiB) {
        for (auto& word : block) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(MiB, size - written)));
    }
    return static_cast<bool>(out);
}

void warm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(MiB);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

skiv::Result<skiv::vault::SkivStore, skiv::DataError> open_store(const fs::path& root) {
    std::array<std::uint8_t, 16> group{};
    std::array<std::uint8_t, 32> key{}, device{};
    key.fill(7);
    device.fill(9);
    return skiv::vault::SkivStore::open(root, skiv::keys::GroupId::from_bytes(group), 1,
                                        skiv::keys::MasterKey::from_bytes(key),
                                        skiv::keys::DeviceKey::from_bytes(device));
}

// Child mode: imports one file into a store at `root`; exit status 0 on success.
int import_child(const char* root, const char* file) {
    auto store = open_store(root);
    if (!store) return 2;
    auto imported = store->import_files({file});
    if (!imported) {
        std::fprintf(stderr, "import failed: %s\n", imported.error().message().c_str());
        return 1;
    }
    return 0;
}

std::string age_recipient(const fs::path& dir) {
    const fs::path key = dir / "age-key.txt";
    if (!run({"age-keygen", "-o", key.string()}, "/dev/null", true).ok) return "";
    const fs::path recipient = dir / "age-recipient.txt";
    if (!run({"age-keygen", "-y", key.string()}, recipient.c_str()).ok) return "";
    std::ifstream in(recipient);
    std::string line;
    std::getline(in, line);
    return line;
}

void print_row(const char* name, double seconds, double reference_seconds, std::uint64_t bytes) {
    std::printf("  %-28s %8.3f s %9.1f MiB/s", name, seconds, bytes / double(MiB) / seconds);
    if (reference_seconds > 0) std::printf("   %5.2fx", reference_seconds / seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--import-child") == 0)
        return import_child(argv[2], argv[3]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    char pattern[] = "/tmp/skiv-bench-vault-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int status = 0;
    {
        const std::uint64_t size = 256 * MiB;
        const fs::path input = dir / "input.bin";
        if (!make_file(input, size)) {
            std::fprintf(stderr, "could not write the input file\n");
            fs::remove_all(dir);
            return 1;
        }
        warm(input);
        const std::string recipient = age_recipient(dir);
        if (recipient.empty()) std::fprintf(stderr, "age-keygen is not available: no age figures\n");

        std::vector<double> ours_import, ours_export, age, b3sum, cp_sync, cp_only;
        for (int run_index = 0; run_index < runs; ++run_index) {
            const fs::path root = dir / "vault";
            auto store = open_store(root);
            if (!store) {
                std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
                status = 1;
                break;
            }
            auto start = Clock::now();
            auto imported = store->import_files({input.string()});
            ours_import.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!imported) {
                std::fprintf(stderr, "import: %s\n", imported.error().message().c_str());
                status = 1;
                break;
            }
            const fs::path exported = dir / "exported.bin";
            start = Clock::now();
            auto done = store->export_file(imported->at(0).id, exported.string());
            ours_export.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!done) {
                std::fprintf(stderr, "export: %s\n", done.error().message().c_str());
                status = 1;
                break;
            }
            fs::remove(exported);
            fs::remove_all(root);

            if (!recipient.empty()) {
                const fs::path out = dir / "age.out";
                const auto age_run = run({"age", "-r", recipient, "-o", out.string(), input.string()});
                if (age_run.ok) age.push_back(age_run.seconds);
                fs::remove(out);
            }
            const auto b3_run = run({"b3sum", "--num-threads", "1", input.string()});
            if (b3_run.ok) b3sum.push_back(b3_run.seconds);

            const fs::path copy = dir / "copy.bin";
            const auto cp_run = run({"cp", input.string(), copy.string()});
            if (cp_run.ok) cp_only.push_back(cp_run.seconds);
            fs::remove(copy);
            start = Clock::now();
            const bool copied = run({"cp", input.string(), copy.string()}).ok &&
                                run({"sync", copy.string()}).ok;
            if (copied) cp_sync.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            fs::remove(copy);
        }

        if (!ours_import.empty() && !ours_export.empty()) {
            const double imp = median(ours_import), exp = median(ours_export);
            std::printf("Vault import/export of a 256 MiB file (medians of %d runs)\n", runs);
            std::printf("  %-28s %8s   %9s         %s\n", "", "time", "throughput", "ratio");
            if (!age.empty()) {
                const double a = median(age);
                print_row("age -r (reference)", a, 0, size);
                print_row("skiv import vs age", imp, a, size);
            } else {
                print_row("skiv import", imp, 0, size);
            }
            if (!b3sum.empty()) {
                const double b = median(b3sum);
                print_row("b3sum --num-threads 1", b, 0, size);
                std::printf("  %-28s %8s   %9s   %5.2fx\n", "skiv import vs b3sum", "", "", b / imp);
            }
            if (!cp_sync.empty()) {
                const double c = median(cp_sync);
                print_row("cp + sync (reference)", c, 0, size);
                print_row("skiv export vs cp + sync", exp, c, size);
            } else {
                print_row("skiv export", exp, 0, size);
            }
            if (!cp_sync.empty() && !cp_only.empty())
                std::printf("  %-28s %8.3f s   (cp + sync minus cp: one flush of the whole file after it was written)\n",
                            "flush of 256 MiB to disk", median(cp_sync) - median(cp_only));
            std::printf("  ratio = reference time / skiv time (throughput ratio; goals: import >= 1.00x age with its flush, export >= 0.50x cp + sync)\n");
        }
        fs::remove(input);

        // Peak memory of an import, each in a fresh process.
        std::printf("\nPeak RSS of one import in a child process (ru_maxrss)\n");
        const fs::path self = fs::read_symlink("/proc/self/exe");
        for (const std::uint64_t mib : {std::uint64_t{0}, std::uint64_t{64}, std::uint64_t{512}}) {
            const fs::path file = dir / ("rss-" + std::to_string(mib) + ".bin");
            if (!make_file(file, mib * MiB)) {
                status = 1;
                break;
            }
            const fs::path root = dir / ("rss-vault-" + std::to_string(mib));
            const auto child = run({self.string(), "--import-child", root.string(), file.string()});
            std::printf("  import of %4llu MiB: %s peak RSS %6.1f MiB\n",
                        static_cast<unsigned long long>(mib), child.ok ? "ok,    " : "FAILED,",
                        child.max_rss_kib / 1024.0);
            if (!child.ok) status = 1;
            fs::remove(file);
            fs::remove_all(root);
        }
    }
    fs::remove_all(dir);
    return status;
}
