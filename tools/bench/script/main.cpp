// Interface script bundle: its size and the time from `boot` to its first commit, next to a
// reference bundle of React, its reconciler and the render host alone (about the size of the
// prototype behind the 50 ms reference). Each boot builds a fresh realm on one thread, as the
// application does; the figures are medians over the boots.
//
//   skiv-bench-script [boots]   (default 25)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/host.hpp"

extern "C" const char skiv_bench_minimal_bundle_begin[];
extern "C" const char skiv_bench_minimal_bundle_end[];

namespace {

using Clock = std::chrono::steady_clock;

class FirstCommit final : public skiv::RenderCallback {
public:
    void commit(std::vector<skiv::RenderCommand> commands, bool) override {
        if (commands_ == 0) at = Clock::now();
        commands_ += commands.size();
    }
    void reset() { commands_ = 0; }
    std::size_t commands() const { return commands_; }
    Clock::time_point at;

private:
    std::size_t commands_ = 0;
};

// Answers "no value" to every capability: a device with nothing stored.
class NoAnswers final : public skiv::CapabilityCallback {
public:
    std::string capability(const std::string&, const std::string&) override { return "null"; }
};

struct Figures {
    double median_ms = 0;
    double min_ms = 0;
    double max_ms = 0;
    std::size_t commands = 0;
    bool failed = false;
};

Figures measure(const skiv::engine::ScriptTexts& texts, int boots) {
    auto renderer = std::make_shared<FirstCommit>();
    auto capabilities = std::make_shared<NoAnswers>();
    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < boots; ++i) {
        renderer->reset();
        const auto start = Clock::now();
        const skiv::BootReport report = skiv::engine::boot_texts(texts, renderer, capabilities);
        figures.failed = figures.failed || report.failed || renderer->commands() == 0;
        const auto end = renderer->commands() > 0 ? renderer->at : Clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        figures.commands = renderer->commands();
    }
    std::sort(times.begin(), times.end());
    figures.median_ms = times[times.size() / 2];
    figures.min_ms = times.front();
    figures.max_ms = times.back();
    return figures;
}

void row(const char* name, std::size_t bytes, const Figures& f) {
    std::printf("%-34s %8zu bytes %9.2f ms %9.2f ms %9.2f ms %9zu%s\n", name, bytes, f.median_ms, f.min_ms,
                f.max_ms, f.commands, f.failed ? "  BOOT FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int boots = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const auto embedded = skiv::engine::embedded_texts();
    const std::string_view minimal(skiv_bench_minimal_bundle_begin,
                                   static_cast<std::size_t>(skiv_bench_minimal_bundle_end - skiv_bench_minimal_bundle_begin));

    // One untimed boot of each warms the engine (its one-time start-up is not a boot cost).
    measure({embedded.prelude, minimal}, 1);
    measure(embedded, 1);
    const Figures reference = measure({embedded.prelude, minimal}, boots);
    const Figures bundle = measure(embedded, boots);

    std::printf("boot to first commit, %d boots each\n", boots);
    std::printf("%-34s %14s %12s %12s %12s %9s\n", "", "size", "median", "min", "max", "commands");
    row("reference: React + render host", minimal.size(), reference);
    row("interface bundle (welcome screen)", embedded.bundle.size(), bundle);
    std::printf("bundle / reference: size %.2fx, median boot %.2fx\n",
                static_cast<double>(embedded.bundle.size()) / static_cast<double>(minimal.size()),
                bundle.median_ms / reference.median_ms);
    std::printf("goal: median boot <= 60 ms (prototype reference ~50 ms): %s\n",
                bundle.median_ms <= 60.0 ? "met" : "NOT MET");
    return bundle.failed || reference.failed ? 1 : 0;
}
