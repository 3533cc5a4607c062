// Helpers shared by the shell tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "capabilities.hpp"
#include "log.hpp"

namespace skiv::test {

// Runs the main loop until `done` holds or the time runs out.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Collects native log lines for the lifetime of the object.
class CapturedLog {
public:
    CapturedLog() {
        lines().clear();
        shell::set_log_sink([](const std::string& line) { lines().push_back(line); });
    }
    ~CapturedLog() { shell::set_log_sink(nullptr); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
};

// A configuration in a temporary directory, with an Info.plist written from `plist_body`.
struct TempConfig {
    QTemporaryDir dir;
    shell::ShellConfig config;

    explicit TempConfig(const std::string& plist_body = "") {
        config.settings_path = dir.filePath("settings.conf");
        config.cache_root = dir.filePath("cache");
        config.info_plist = dir.filePath("Info.plist");
        config.arguments = {"/app/skiv", "--one", "two words"};
        if (!plist_body.empty()) {
            QFile f(config.info_plist);
            f.open(QIODevice::WriteOnly);
            f.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + plist_body +
                     "</dict></plist>\n")
                        .c_str());
        }
    }
};

}  // namespace skiv::test
