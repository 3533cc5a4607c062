// skiv-bench-update: reading and verifying a release archive through the capabilities, as the
// update check does it (readFileBase64, then verifySignature), and how long the main thread is
// held up meanwhile. The reference, in the same run, is the same work done inline on the main
// thread. A 1 ms timer on the main thread measures the longest gap between its ticks.
//
//   skiv-bench-update [MiB]   (default 50)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "capabilities.hpp"
#include "keychain.hpp"
#include "keys/base64.hpp"
#include "skiv/skiv.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

class NoKeychain final : public skiv::shell::Keychain {
public:
    skiv::shell::KeychainRead read(const std::string&) override { return skiv::shell::KeychainNotFound{}; }
    bool write(const std::string&, const std::vector<unsigned char>&) override { return false; }
    int remove(const std::string&) override { return skiv::shell::kKeychainNotFound; }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Tracks the longest gap between ticks of a 1 ms main-thread timer.
struct StallMeter {
    QTimer timer;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    StallMeter() {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start() {
        longest = {};
        last = Clock::now();
        timer.start();
    }
    void stop() {
        timer.stop();
        longest = std::max(longest, Clock::now() - last);
    }
};

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const long mib = argc > 1 ? std::atol(argv[1]) : 50;
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const std::string path = dir.filePath("Skiv.app.zip").toStdString();
    {
        std::mt19937_64 random(7);
        std::string block(1 << 20, '\0');
        std::ofstream out(path, std::ios::binary);
        for (long i = 0; i < mib; ++i) {
            for (char& c : block) c = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string signature(86, 'A');  // well-formed; the answer is false, the work the same

    skiv::shell::ShellConfig config;
    config.settings_path = dir.filePath("settings.conf");
    config.cache_root = dir.filePath("cache");
    config.data_root = dir.filePath("data");
    config.native_dialogs = false;
    std::string answer;
    bool answered = false;
    skiv::shell::Capabilities caps(
        config,
        [&](std::uint64_t, const std::string& a) {
            answer = a;
            answered = true;
        },
        std::make_shared<NoKeychain>());
    auto call = [&](const std::string& name, const json& payload) {
        answered = false;
        caps.capability(name, json{{"id", 1}, {"payload", payload}}.dump());
        while (!answered) app.processEvents(QEventLoop::WaitForMoreEvents);
        return answer;
    };

    StallMeter meter;
    // Reference: the same reading, encoding and verifying inline on the main thread.
    meter.start();
    auto start = Clock::now();
    std::string contents;
    {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        contents = skiv::keys::base64_encode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    const auto inline_verified = skiv::verify_update_signature(contents, signature);
    const auto inline_time = Clock::now() - start;
    app.processEvents();
    meter.stop();
    const auto inline_stall = meter.longest;
    contents.clear();
    contents.shrink_to_fit();

    // The capabilities, as the update check calls them. The verify payload (the script's
    // JSON text of the contents) is made outside the measured span: in the application the
    // script makes it.
    meter.start();
    start = Clock::now();
    const std::string read = call("readFileBase64", json{{"path", path}});
    const auto read_time = Clock::now() - start;
    meter.stop();
    const auto read_stall = meter.longest;
    const std::string verify_payload =
        json{{"id", 1}, {"payload", {{"contentsBase64", json::parse(read).get<std::string>()}, {"signatureBase64", signature}}}}
            .dump();
    meter.start();
    start = Clock::now();
    answered = false;
    caps.capability("verifySignature", verify_payload);
    const auto dispatch_time = Clock::now() - start;
    while (!answered) app.processEvents(QEventLoop::WaitForMoreEvents);
    const std::string verified = answer;
    const auto verify_time = Clock::now() - start;
    meter.stop();
    const auto verify_stall = meter.longest;

    std::printf("archive of %ld MiB: read, encode and verify\n", mib);
    std::printf("  %-44s %9s %18s\n", "", "total ms", "longest stall ms");
    std::printf("  %-44s %9.0f %18.0f\n", "inline on the main thread (ref.)", ms(inline_time), ms(inline_stall));
    std::printf("  %-44s %9.0f %18.0f\n", "readFileBase64 (background task)", ms(read_time), ms(read_stall));
    std::printf("  %-44s %9.0f %18.0f\n", "verifySignature (background task)", ms(verify_time), ms(verify_stall));
    std::printf("  %-44s %9.0f\n", "  of which inside the dispatch call", ms(dispatch_time));
    std::printf("  answers: inline %s, capabilities %s; peak RSS of the process %ld MiB\n",
                inline_verified ? (*inline_verified ? "true" : "false") : "error", verified.c_str(), peak_rss_mib());
    return 0;
}
