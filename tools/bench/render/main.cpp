// Times the first render of n file rows as the interface script sends it: every row (a stack
// with a summary text and two buttons) is created, then appended to the scroll view one at a
// time, each append a child list one longer than the last. Prints, for each n, the renderer's
// time next to the former way (each child list applied by emptying the container and adding
// every row again) replayed on the same commands in the same run, and the goal for 1,000 rows.
// SKIV_BENCH_NO_REFERENCE=1 leaves the former way out (for profiling the renderer alone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include "renderer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using skiv::RenderCommand;
namespace render = skiv::render;

constexpr std::uint64_t kWindow = 2;
constexpr std::uint64_t kScroll = 3;
constexpr double kGoalMs = 100;  // 1,000 rows, "well under"

// The window with its scroll view, then the rows: create, attributes, one append each.
std::vector<RenderCommand> first_render(int rows) {
    std::vector<RenderCommand> out = {
        render::Create{kWindow, "macos_ns_window"},  render::Attribute{kWindow, "width", "760"},
        render::Attribute{kWindow, "height", "520"}, render::Attribute{kWindow, "visible", "true"},
        render::Create{kScroll, "macos_ns_scroll_view"}, render::SetChildren{kWindow, {kScroll}},
    };
    std::vector<std::uint64_t> list;
    std::uint64_t next = 10;
    for (int i = 0; i < rows; ++i) {
        const std::uint64_t row = next++, text = next++, download = next++, details = next++;
        out.push_back(render::Create{row, "macos_ns_stack_view"});
        out.push_back(render::Create{text, "macos_ns_text_field"});
        out.push_back(render::Attribute{text, "text", "file-" + std::to_string(i) + ".pdf \u00b7 1.2 MB \u00b7 Available"});
        out.push_back(render::Create{download, "macos_ns_button"});
        out.push_back(render::Attribute{download, "title", "Download"});
        out.push_back(render::SetupEventListener{download, "press", true});
        out.push_back(render::Create{details, "macos_ns_button"});
        out.push_back(render::Attribute{details, "title", "Details"});
        out.push_back(render::SetChildren{row, {text}});
        out.push_back(render::SetChildren{row, {text, download}});
        out.push_back(render::SetChildren{row, {text, download, details}});
        list.push_back(row);
        out.push_back(render::SetChildren{kScroll, list});
    }
    return out;
}

// Applies the batch and lets the window lay itself out, as the main loop would next.
double apply_ms(skiv::shell::Renderer& renderer, const std::vector<RenderCommand>& commands) {
    const auto start = Clock::now();
    renderer.apply(commands, true);
    QCoreApplication::processEvents();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The former way: every child list empties the scroll view's rows and adds them all again.
double rebuilt_ms(const std::vector<RenderCommand>& commands) {
    skiv::shell::Renderer renderer([](std::uint64_t, const std::string&) {});
    std::vector<RenderCommand> without_scroll_lists;
    std::vector<std::vector<std::uint64_t>> scroll_lists;
    for (const RenderCommand& c : commands) {
        const auto* set = std::get_if<render::SetChildren>(&c);
        if (set != nullptr && set->parent == kScroll) scroll_lists.push_back(set->children);
        else without_scroll_lists.push_back(c);
    }
    renderer.apply(without_scroll_lists, true);  // rows built, not yet placed (not timed)
    auto* scroll = dynamic_cast<skiv::shell::MacosNsScrollView*>(renderer.held(kScroll));
    auto* layout = static_cast<QVBoxLayout*>(scroll->stack()->layout());
    const auto start = Clock::now();
    for (const auto& list : scroll_lists) {
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) w->setParent(nullptr);
            delete item;
        }
        for (std::uint64_t id : list) {
            QWidget* w = renderer.held(id)->view();
            layout->addWidget(w);
            w->setVisible(true);
        }
        layout->addStretch(1);
    }
    QCoreApplication::processEvents();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    {
        // Warm-up: the first widgets of a process pay for loading fonts and styles once.
        skiv::shell::Renderer warm([](std::uint64_t, const std::string&) {});
        apply_ms(warm, first_render(50));
    }
    std::printf("first render of n file rows (offscreen Qt)\n");
    std::printf("%6s %16s %22s\n", "rows", "renderer ms", "rebuilt-each-list ms");
    for (int rows : {300, 600, 1000}) {
        const std::vector<RenderCommand> commands = first_render(rows);
        skiv::shell::Renderer renderer([](std::uint64_t, const std::string&) {});
        const double ms = apply_ms(renderer, commands);
        // The former way grows with the square of the rows (minutes at 600); 300 shows it.
        const double old_ms = rows <= 300 && !std::getenv("SKIV_BENCH_NO_REFERENCE") ? rebuilt_ms(commands) : -1;
        if (old_ms >= 0) std::printf("%6d %16.1f %22.1f\n", rows, ms, old_ms);
        else std::printf("%6d %16.1f %22s\n", rows, ms, "(skipped)");
        if (rows == 1000) std::printf("goal for 1000 rows: well under %.0f ms: %s\n", kGoalMs, ms < kGoalMs ? "met" : "NOT met");
    }
    return 0;
}
