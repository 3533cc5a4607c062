// Helpers shared by the shell tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities.hpp"
#include "keychain.hpp"
#include "log.hpp"

namespace skiv::test {

// Runs the main loop until `done` holds or the time runs out.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // running any events.
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        // Handles what is pending, for at most about 20 ms, and returns early if nothing waits;
        // then the condition is looked at again. The limit is checked between turns, so a slow
        // handler can overrun it.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Collects native log lines for the lifetime of the object.
class CapturedLog {
public:
    CapturedLog() {
        // The list is static and outlives each object, so lines from an earlier test must be
        // dropped first.
        lines().clear();
        shell::set_log_sink([](const std::string& line) { lines().push_back(line); });
    }
    // Removes the sink whoever set it, so two of these objects must not overlap. The collected
    // lines stay readable afterwards.
    ~CapturedLog() { shell::set_log_sink(nullptr); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
};

// An in-memory keychain; `fail_with` makes every operation fail with that status.
class MemoryKeychain final : public shell::Keychain {
public:
    shell::KeychainRead read(const std::string& account) override {
        ++reads;
        // The set status is checked first, so a failing keychain does not reveal whether the item
        // exists.
        if (fail_with != 0) return shell::KeychainFailure{fail_with};
        auto it = items.find(account);
        if (it == items.end()) return shell::KeychainNotFound{};
        return it->second;
    }
    bool write(const std::string& account, const std::vector<unsigned char>& data) override {
        // `refuse_writes` fails writes alone, which allows a keychain that can be read but not
        // changed.
        if (fail_with != 0 || refuse_writes) return false;
        items[account] = data;
        return true;
    }
    int remove(const std::string& account) override {
        if (fail_with != 0) return fail_with;
        // `erase` returns the number of items removed, here 0 or 1, and 0 becomes the not-found
        // status.
        return items.erase(account) ? 0 : shell::kKeychainNotFound;
    }
    std::string text(const std::string& account) const {
        auto it = items.find(account);
        return it == items.end() ? std::string("<none>") : std::string(it->second.begin(), it->second.end());
    }

    std::map<std::string, std::vector<unsigned char>> items;
    int fail_with = 0;
    bool refuse_writes = false;
    // Counts attempts, including those that fail or find nothing.
    int reads = 0;
};

// A configuration in a temporary directory, with an Info.plist written from `plist_body`.
struct TempConfig {
    QTemporaryDir dir;
    shell::ShellConfig config;

    explicit TempConfig(const std::string& plist_body = "") {
        // These lines only name paths inside the temporary directory; they create nothing.
        config.settings_path = dir.filePath("settings.conf");
        config.cache_root = dir.filePath("cache");
        config.info_plist = dir.filePath("Info.plist");
        config.arguments = {"/app/skiv", "--one", "two words"};
        config.data_root = dir.filePath("data");
        config.native_dialogs = false;
        // With an empty body no file is written, so the configuration names an Info.plist that
        // does not exist.
        if (!plist_body.empty()) {
            QFile f(config.info_plist);
            f.open(QIODevice::WriteOnly);
            f.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + plist_body +
                     "</dict></plist>\n")
                        .c_str());
        }
    }
};

// A capability performer over a temporary configuration and an in-memory keychain, recording
// the asynchronous answers it hands back.
struct Answers {
    std::vector<std::pair<std::uint64_t, std::string>> received;
    bool inside_callback = false;
    bool answered_inside_callback = false;
};

// The callback writes into `answers` through `this`, so the object must stay in place. `caps` is
// declared last and destroyed first, while the answers, keychain and temporary directory still
// exist.
struct Performer {
    TempConfig temp;
    Answers answers;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::unique_ptr<shell::Capabilities> caps;

    // `adjust` changes the configuration before the performer is made.
    explicit Performer(const std::string& plist = "", const std::function<void(shell::ShellConfig&)>& adjust = {})
        : temp(plist) {
        if (adjust) adjust(temp.config);
        caps = std::make_unique<shell::Capabilities>(
            temp.config,
            [this](std::uint64_t id, const std::string& a) {
                if (answers.inside_callback) answers.answered_inside_callback = true;
                answers.received.emplace_back(id, a);
            },
            keychain);
    }
    std::string call(const std::string& name, const std::string& payload) {
        // The flag is up exactly while the capability call runs, so the callback can tell an
        // answer given inside the call from a later one.
        answers.inside_callback = true;
        std::string answer = caps->capability(name, payload);
        answers.inside_callback = false;
        return answer;
    }
    // Starts an asynchronous request and waits for its answer.
    std::string call_async(const std::string& name, const nlohmann::json& payload, std::uint64_t id = 7, int timeout_ms = 5000) {
        // One performer serves many requests, so the wait is for growth of the list, not for a
        // first entry.
        const std::size_t before = answers.received.size();
        EXPECT_EQ(call(name, nlohmann::json{{"id", id}, {"payload", payload}}.dump()), "null");
        EXPECT_TRUE(answers.received.size() == before) << "an answer must not arrive inside the callback";
        if (!spin_until([&] { return answers.received.size() > before; }, timeout_ms)) return "<no answer>";
        // Looks at the last answer, so this helper suits one open request at a time.
        EXPECT_EQ(answers.received.back().first, id);
        // The flag is not cleared again: once an answer has come too early, each later call on
        // this performer reports it as well.
        EXPECT_FALSE(answers.answered_inside_callback);
        return answers.received.back().second;
    }
};

}  // namespace skiv::test
