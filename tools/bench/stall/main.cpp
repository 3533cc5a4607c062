// The longest stall of the Qt main thread while the shell works on a large file, next to the
// goal of 50 ms. The shell is the application's own capability performer (file panels, data
// plane, background tasks, answers on the main thread), driven through its capabilities as the
// interface script drives it, under Qt's offscreen platform unless QT_QPA_PLATFORM says else.
//
// A heartbeat timer fires every millisecond on the main thread; the longest gap between two of
// its beats is the longest time the main thread was busy with something else (a call, an
// answer, a layout), plus the timer's own slack, which the idle line shows.
//
//   1. idle: the main loop with the data plane running and nothing to do (the reference);
//   2. import: `skivImport` of one file, the file picked in the open panel; timed from the
//      panel's acceptance to the answer on the main thread;
//   3. sync: a second device (this program in a child process, on the core's own interface)
//      imports a file of the same size; the shell is handed that device as its peer and, as the
//      script's sync loop does, lists its files every 250 ms and hands the peer again every 2 s
//      until the file is available here; timed from the first hand-over to that listing.
//
// Usage: skiv-bench-stall [MiB]   (default 256)
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "capabilities.hpp"
#include "keychain.hpp"
#include "payload.hpp"
#include "skiv/skiv.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double kGoalMs = 50;
const std::string kGroup = "c2tpdi1iZW5jaC1zdGFsbA";  // 16 bytes
const std::string kPassphrase = "bench passphrase of the stall bench";
// A device key of the second device: 32 bytes, base64url.
const std::string kPeerDevice = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "skiv-bench-stall: %s\n", what.c_str());
    std::exit(1);
}

bool make_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        if (::getrandom(block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) return false;
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
    return static_cast<bool>(out);
}

// The second device: starts a data plane at `root`, imports `file`, takes the shell's device
// (its endpoint object) as its peer, prints its own endpoint and the file's identifier as one
// JSON line and serves until its standard input closes.
int peer_main(const std::string& root, const std::string& file, const std::string& shell_endpoint) {
    auto master = skiv::skiv_master_key(kPassphrase, kGroup, 1);
    if (!master) return 2;
    auto info = skiv::skiv_sync_start(root, kGroup, 1, *master, kPeerDevice);
    if (!info) {
        std::fprintf(stderr, "peer: start: %s\n", skiv::shell::describe(info.error()).c_str());
        return 2;
    }
    auto imported = skiv::skiv_import({file});
    if (!imported) {
        std::fprintf(stderr, "peer: import: %s\n", skiv::shell::describe(imported.error()).c_str());
        return 2;
    }
    // The shell's device is this one's peer too: a device serves only the peers it was handed.
    const json shell = json::parse(shell_endpoint, nullptr, false);
    if (!shell.is_object()) return 2;
    skiv::SkivPeer peer;
    peer.endpoint_id = shell.value("endpointId", "");
    peer.addresses = shell.value("addresses", std::vector<std::string>{});
    if (!skiv::skiv_sync_peers({peer})) return 2;
    json line = {{"endpointId", info->endpoint_id}, {"addresses", info->addresses},
                 {"fileId", imported->front().id}};
    std::cout << line.dump() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    skiv::skiv_sync_stop();
    return 0;
}

// Beats every millisecond on the main thread and keeps the longest gap between two beats.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        timer_.setObjectName("heartbeat");
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ns_ = std::max(longest_ns_, now - last_ns_);
            last_ns_ = now;
            ++beats_;
        });
        clock_.start();
    }
    void start() {
        longest_ns_ = 0;
        beats_ = 0;
        last_ns_ = clock_.nsecsElapsed();
        timer_.start();
    }
    // The longest gap, the end counting as a beat.
    double stop_ms() {
        timer_.stop();
        longest_ns_ = std::max(longest_ns_, clock_.nsecsElapsed() - last_ns_);
        return longest_ns_ / 1e6;
    }
    std::uint64_t beats() const { return beats_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ns_ = 0;
    qint64 longest_ns_ = 0;
    std::uint64_t beats_ = 0;
};

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The time this thread has waited for a processor while ready to run (Linux schedstat).
double thread_wait_ms() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0, waiting = 0;
    in >> running >> waiting;
    return waiting / 1e6;
}

// Times every event the main loop delivers (timers, queued calls such as the answers of
// background tasks, input, paint): the longest one in wall-clock time, with the main thread's
// processor time in it (a long wall time with little processor time waited for a lock, the
// disk or the scheduler), the time it waited for a processor, and what it was.
class TimingApp final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        // Named first: a receiver may delete itself while it handles the event.
        const char* kind = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        const int type = static_cast<int>(event->type());
        const qint64 start = clock_.isValid() ? clock_.nsecsElapsed() : 0;
        const double cpu_start = thread_cpu_ms();
        const double wait_start = thread_wait_ms();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        if (clock_.isValid()) {
            const double ms = (clock_.nsecsElapsed() - start) / 1e6;
            if (ms > longest_ms) {
                longest_ms = ms;
                longest_cpu_ms = thread_cpu_ms() - cpu_start;
                longest_wait_ms = thread_wait_ms() - wait_start;
                longest_what = std::string(kind) + " " + name.toStdString() + " event " +
                               std::to_string(type);
            }
        }
        return handled;
    }
    void reset() {
        clock_.start();
        longest_ms = longest_cpu_ms = longest_wait_ms = 0;
        longest_what.clear();
    }

    double longest_ms = 0, longest_cpu_ms = 0, longest_wait_ms = 0;
    std::string longest_what;

private:
    int depth_ = 0;
    QElapsedTimer clock_;
};

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

struct Row {
    std::string name;
    double seconds;
    double stall_ms;
    double event_ms, event_cpu_ms, event_wait_ms;
    std::string event;
};

void print_row(const Row& row, bool goal) {
    std::printf("  %-26s %7.2f s %8.1f ms %8.1f ms %8.1f ms %8.1f ms   %-11s %s\n", row.name.c_str(),
                row.seconds, row.stall_ms, row.event_ms, row.event_cpu_ms, row.event_wait_ms,
                goal ? (row.event_ms <= kGoalMs ? "met" : "NOT met") : "(reference)",
                row.event.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peer") == 0) return peer_main(argv[2], argv[3], argv[4]);
    const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TimingApp app(argc, argv);

    QTemporaryDir dir(QDir::tempPath() + "/skiv-bench-stall-XXXXXX");
    if (!dir.isValid()) die("no temporary directory");
    const fs::path base = dir.path().toStdString();
    skiv::shell::ShellConfig config;
    config.settings_path = dir.filePath("settings.conf");
    config.cache_root = dir.filePath("cache");
    config.info_plist = dir.filePath("Info.plist");
    config.arguments = {"skiv"};
    config.data_root = dir.filePath("data");
    config.native_dialogs = false;
    std::vector<std::pair<std::uint64_t, std::string>> answers;
    fs::create_directories(base / "keychain");
    skiv::shell::Capabilities caps(
        config, [&](std::uint64_t id, const std::string& answer) { answers.emplace_back(id, answer); },
        std::make_shared<skiv::shell::FileKeychain>((base / "keychain").string()));

    auto call_async = [&](const std::string& name, const json& payload, std::uint64_t id) {
        caps.capability(name, json{{"id", id}, {"payload", payload}}.dump());
    };
    auto answer_of = [&](std::uint64_t id) -> const std::string* {
        for (const auto& [answered, text] : answers)
            if (answered == id) return &text;
        return nullptr;
    };

    caps.capability("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 1}}.dump());
    call_async("skivStart", {{"groupId", kGroup}, {"epoch", 1}}, 1);
    if (!spin_until([&] { return answer_of(1) != nullptr; }, 30'000) || *answer_of(1) == "null")
        die("the data plane did not start");

    const fs::path input = base / "input.bin";
    if (!make_file(input, mib << 20)) die("could not write the input file");
    std::vector<Row> rows;
    Heartbeat heartbeat;

    // 1. Idle.
    heartbeat.start();
    app.reset();
    spin_until([] { return false; }, 1000);
    rows.push_back({"idle main loop", 1.0, heartbeat.stop_ms(), app.longest_ms, app.longest_cpu_ms, app.longest_wait_ms, app.longest_what});

    // 2. Import through the open panel.
    call_async("skivImport", json::object(), 2);
    QFileDialog* panel = nullptr;
    spin_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "skiv-file-panel" && w->isVisible()) panel = static_cast<QFileDialog*>(w);
        return panel != nullptr;
    }, 10'000);
    if (!panel) die("the open panel did not show");
    // Typed into the panel's file name field, as a user would.
    auto* name_field = panel->findChild<QLineEdit*>("fileNameEdit");
    if (!name_field) die("the open panel has no file name field");
    name_field->setText(QString::fromStdString(input.string()));
    if (!spin_until([&] { return panel->selectedFiles().size() == 1; }, 10'000))
        die("the file could not be picked in the open panel");
    QElapsedTimer took;
    took.start();
    heartbeat.start();
    app.reset();
    static_cast<QDialog*>(panel)->accept();  // QFileDialog::accept, as the panel's Open button
    if (!spin_until([&] { return answer_of(2) != nullptr; }, 300'000)) die("the import did not answer");
    rows.push_back({"import of " + std::to_string(mib) + " MiB", took.elapsed() / 1000.0, heartbeat.stop_ms(),
                    app.longest_ms, app.longest_cpu_ms, app.longest_wait_ms, app.longest_what});
    const json imported = json::parse(*answer_of(2));
    if (!imported.is_array() || imported.size() != 1) die("the import failed: " + *answer_of(2));

    // 3. Receive a file of the same size from a second device.
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const fs::path peer_file = base / "peer-input.bin";
    if (!make_file(peer_file, mib << 20)) die("could not write the peer's input file");
    peer.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
               {"--peer", QString::fromStdString((base / "peer").string()),
                QString::fromStdString(peer_file.string()), QString::fromStdString(*answer_of(1))});
    if (!peer.waitForStarted(10'000)) die("the peer did not start");
    if (!peer.waitForReadyRead(300'000) || !peer.canReadLine()) die("the peer did not answer");
    const json line = json::parse(peer.readLine().toStdString());
    const std::string wanted = line.at("fileId");
    const json peers = {{"peers", json::array({{{"endpointId", line.at("endpointId")},
                                                {"addresses", line.at("addresses")}}})}};
    bool available = false;
    QTimer list_files, hand_peers;
    list_files.setObjectName("skivFiles");
    hand_peers.setObjectName("skivPeers");
    QObject::connect(&list_files, &QTimer::timeout, [&] {
        const json files = json::parse(caps.capability("skivFiles", "{}"));
        if (!files.is_array()) return;
        for (const json& f : files)
            if (f.value("id", "") == wanted && f.value("available", false)) available = true;
    });
    QObject::connect(&hand_peers, &QTimer::timeout, [&] { caps.capability("skivPeers", peers.dump()); });
    took.restart();
    heartbeat.start();
    app.reset();
    caps.capability("skivPeers", peers.dump());
    list_files.start(250);
    hand_peers.start(2000);
    const bool arrived = spin_until([&] { return available; }, 300'000);
    const double stall = heartbeat.stop_ms();
    const double seconds = took.elapsed() / 1000.0;
    list_files.stop();
    hand_peers.stop();
    peer.closeWriteChannel();
    peer.waitForFinished(30'000);
    if (!arrived) die("the peer's file did not arrive");
    rows.push_back({"sync receiving " + std::to_string(mib) + " MiB", seconds, stall, app.longest_ms,
                    app.longest_cpu_ms, app.longest_wait_ms, app.longest_what});

    caps.capability("skivStop", "{}");
    std::printf("Qt main thread while the shell works (goal: no call longer than %.0f ms)\n", kGoalMs);
    std::printf("  %-26s %9s %11s %11s %11s %11s   %-11s %s\n", "", "duration", "beat gap", "longest",
                "its cpu", "its wait", "goal", "longest call");
    for (std::size_t i = 0; i < rows.size(); ++i) print_row(rows[i], i > 0);
    std::printf("  beat gap: longest gap of a 1 ms timer; longest: the longest event the main loop\n"
                "  delivered (wall clock), with the main thread's processor time in it (its cpu) and\n"
                "  its time ready to run but waiting for a processor (its wait; machine load)\n");
    bool met = true;
    for (std::size_t i = 1; i < rows.size(); ++i) met = met && rows[i].event_ms <= kGoalMs;
    return met ? 0 : 3;
}
