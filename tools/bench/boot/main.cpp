// Times `boot` to its commit: a small script that renders a window with a few children, and
// the embedded interface script bundle. Prints the median and spread over repeated boots on one
// thread (every boot builds a fresh realm, as the application does).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Holds only the latest commit: a second commit in the same boot overwrites both fields, so the
// measured time runs to the last one received.
class TimingRenderer final : public skiv::RenderCallback {
public:
    void commit(std::vector<skiv::RenderCommand> commands, bool) override {
        at = Clock::now();
        count = commands.size();
    }
    Clock::time_point at;
    // Doubles as the sign that a commit arrived: `measure` zeroes it before each boot and trusts
    // `at` only when it is above zero.
    std::size_t count = 0;
};

// Ids 3 to 12 make ten children with two `__commit` calls each; with the window's two and the
// final `setChildren`, a full run makes 23. That last call sits in a timer set from a promise job,
// so it needs both to run.
const char* kSmallScript = R"(
var mless = {
  boot: function () {
    __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
    __commit('{"op":"attribute","id":2,"name":"title","value":"Skiv"}');
    var children = [];
    for (var i = 3; i < 13; i++) {
      __commit('{"op":"create","id":' + i + ',"kind":"macos_ns_text_field"}');
      __commit('{"op":"attribute","id":' + i + ',"name":"text","value":"line ' + i + '"}');
      children.push(i);
    }
    Promise.resolve().then(function () {
      setTimeout(function () {
        __commit(JSON.stringify({op: "setChildren", parent: 2, children: children}));
      }, 10);
    });
    return {ok: true};
  },
  sendEvent: function () {},
  resolveCapability: function () {}
};)";

struct Figures {
    double median_ms;
    double min_ms;
    double max_ms;
    std::size_t commands;
    bool failed;
};

// `runs` must be at least 1, since the result reads the first, middle and last of `times`.
Figures measure(const skiv::engine::ScriptTexts& texts, int runs) {
    std::vector<double> times;
    auto renderer = std::make_shared<TimingRenderer>();
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
        renderer->count = 0;
        const auto start = Clock::now();
        skiv::BootReport report = skiv::engine::boot_texts(texts, renderer, nullptr);
        failed = failed || report.failed;
        // A boot without commands is timed to the return of `boot_texts` instead, so a stale `at`
        // from an earlier run is never used.
        const auto end = renderer->count > 0 ? renderer->at : Clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    // The middle element is taken without averaging: 25 runs give index 12, 4 runs give index 2,
    // the third smallest. The command count is the last run's.
    return {times[times.size() / 2], times.front(), times.back(), renderer->count, failed};
}

void print(const char* name, std::size_t bytes, const Figures& f) {
    std::printf("%-28s %9zu bytes  median %7.2f ms  (min %.2f, max %.2f)  %zu commands%s\n", name, bytes,
                f.median_ms, f.min_ms, f.max_ms, f.commands, f.failed ? "  BOOT FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const auto embedded = skiv::engine::embedded_texts();
    std::printf("boot to commit, %d boots each (goal for the interface bundle: <= 60 ms)\n", runs);
    // Both measurements use the same prelude, which the printed size leaves out.
    print("small script", std::string_view(kSmallScript).size(),
          measure({embedded.prelude, kSmallScript}, runs));
    print("embedded interface bundle", embedded.bundle.size(), measure(embedded, runs));
    return 0;
}
