// Shared helpers for the script host tests: a renderer and a capability performer that record
// what they receive, and a way to boot a test bundle with the real prelude.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.hpp"
#include "skiv/skiv.hpp"

namespace skiv::test {

struct Commit {
    std::vector<RenderCommand> commands;
    bool settled = false;
};

class RecordingRenderer final : public RenderCallback {
public:
    void commit(std::vector<RenderCommand> commands, bool settled) override {
        commits.push_back(Commit{std::move(commands), settled});
    }
    std::vector<Commit> commits;
};

struct CapabilityCall {
    std::string name;
    std::string payload;
};

class RecordingCapabilities final : public CapabilityCallback {
public:
    std::string capability(const std::string& name, const std::string& payload) override {
        calls.push_back({name, payload});
        if (on_call) return on_call(name, payload);
        return answer;
    }
    std::vector<CapabilityCall> calls;
    std::string answer = "null";
    std::function<std::string(const std::string&, const std::string&)> on_call;
};

// Sets MLESS_LOG_LEVEL for the lifetime of the object (unset when `value` is null).
class LogLevel {
public:
    explicit LogLevel(const char* value) {
        if (const char* old = std::getenv("MLESS_LOG_LEVEL")) saved_ = old, had_ = true;
        if (value) setenv("MLESS_LOG_LEVEL", value, 1);
        else unsetenv("MLESS_LOG_LEVEL");
    }
    ~LogLevel() {
        if (had_) setenv("MLESS_LOG_LEVEL", saved_.c_str(), 1);
        else unsetenv("MLESS_LOG_LEVEL");
    }

private:
    std::string saved_;
    bool had_ = false;
};

struct Booted {
    BootReport report;
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<RecordingCapabilities> capabilities = std::make_shared<RecordingCapabilities>();
};

// Boots `bundle` after the embedded prelude, at log level "debug" unless told otherwise.
inline Booted boot_bundle(const std::string& bundle, const char* level = "debug") {
    LogLevel log_level(level);
    Booted b;
    b.report = engine::boot_texts({engine::embedded_texts().prelude, bundle}, b.renderer, b.capabilities);
    return b;
}

// A bundle whose mless.boot runs `body` (a function body) and answers {ok: true}.
inline std::string boot_body(const std::string& body) {
    return "var mless = { boot: function () {\n" + body +
           "\nreturn {ok: true}; }, sendEvent: function (id, e) {}, resolveCapability: function (id, p) {} };";
}

}  // namespace skiv::test
