// Times the group panel with a long file list, the way the application shows it.
//
// 1. The interface script's panel: the embedded interface script is booted with a stored group
//    and its first sync pass is answered until the pass lists n files (1,000 and 100,000); the
//    boot's time, the first pass's script time (including reading the list) and the native
//    renderer's time for every batch committed are printed, with the rows created. Then one more
//    pass over the same files, answered "unchanged" for the generation it holds, and one with a
//    shell that answers the whole list without a generation: their commands (none are
//    expected) and script times.
// 2. Next to it, in the same run, the former unbounded panel's native cost: every row (a
//    stack with a summary text and two buttons) created and appended to the scroll view one at
//    a time, each append a child list one longer than the last, through the same renderer; and
//    for 300 rows the older way of applying child lists (each list rebuilt from scratch).
//    100,000 unbounded rows take minutes and gigabytes: SKIV_BENCH_UNBOUNDED_100K=1 runs them.
// SKIV_BENCH_NO_REFERENCE=1 leaves the rebuilt-each-list figure out (for profiling the
// renderer alone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "engine/host.hpp"
#include "renderer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using skiv::RenderCommand;
namespace render = skiv::render;

constexpr std::uint64_t kWindow = 2;
constexpr std::uint64_t kScroll = 3;
constexpr double kGoalMs = 100;  // "well under", for 1,000 and 100,000 files

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the interface script's panel ----------------------------------------------------------

const std::string kDevice(43, 'd');
const std::string kGroupId = "AAAAAAAAAAAAAAAAAAAAAg";

// Every batch the script commits, in order.
class Batches final : public skiv::RenderCallback {
public:
    void commit(std::vector<RenderCommand> commands, bool) override { batches.push_back(std::move(commands)); }
    std::vector<std::vector<RenderCommand>> batches;
};

// A shell for the script: a stored group that verifies, a data plane that starts and lists
// `files`, a matchmaker that answers 503 (a pass ignores that). Asynchronous requests wait in
// a queue; the watch is answered only when the bench runs the next pass.
class Shell final : public skiv::CapabilityCallback {
public:
    explicit Shell(std::string files) : files_(std::move(files)) {}

    std::string capability(const std::string& name, const std::string& payload) override {
        const json parsed = json::parse(payload, nullptr, false);
        const bool async = parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_unsigned() &&
                           parsed.contains("payload");
        if (async) {
            const std::uint64_t id = parsed["id"].get<std::uint64_t>();
            if (name == "skivWatch") watches.push_back(id);
            else pending.push_back({id, async_answer(name)});
            return "null";
        }
        if (name == "keyValueGet" && parsed.is_object() && parsed.value("key", "") == "skiv.group") {
            const json group = {{"groupId", kGroupId},       {"epoch", 1},
                                {"members", {kDevice}},      {"authority", std::string(43, 'a')},
                                {"check", std::string(43, 'c')}, {"signature", std::string(86, 's')}};
            return json(group.dump()).dump();
        }
        if (name == "skivDeviceKey") return json(kDevice).dump();
        if (name == "skivVerify") return "true";
        if (name == "unixTime") return "1765800000";
        if (name == "skivSign") return json(std::string(86, 'x')).dump();
        if (name == "skivEndpoint") return kEndpoint;
        if (name == "skivFiles") {
            // As the shell answers: with a generation when one is asked for (the list's is
            // fixed, "g1"), else the bare list, as a shell without generations always does.
            if (!generations || !parsed.is_object() || !parsed.contains("generation")) return files_;
            if (parsed["generation"] == "g1") return R"({"generation":"g1","unchanged":true})";
            return R"({"generation":"g1","files":)" + files_ + "}";
        }
        return "null";
    }

    bool generations = true;

    struct Waiting {
        std::uint64_t id;
        std::string answer;
    };
    std::deque<Waiting> pending;
    std::deque<std::uint64_t> watches;

private:
    static constexpr const char* kEndpoint = R"({"endpointId":"ab12","addresses":["127.0.0.1:4433"]})";

    static std::string async_answer(const std::string& name) {
        if (name == "skivStart") return kEndpoint;
        if (name == "httpRequest") return R"({"status":503,"body":""})";
        return "null";
    }

    std::string files_;
};

std::string file_list(int n) {
    json files = json::array();
    for (int i = 0; i < n; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        files.push_back({{"id", id},
                         {"name", "file-" + std::to_string(i) + ".pdf"},
                         {"size", 1234567},
                         {"importedAt", 1765800000},
                         {"device", kDevice},
                         {"available", i % 3 != 0}});
    }
    return files.dump();
}

// Answers every waiting request (and those they lead to) until none is left; the script time.
double answer_all(Shell& shell) {
    double ms = 0;
    while (!shell.pending.empty()) {
        const Shell::Waiting next = shell.pending.front();
        shell.pending.pop_front();
        const auto start = Clock::now();
        skiv::capability_event(next.id, next.answer);
        ms += ms_since(start);
    }
    return ms;
}

std::size_t count_commands(const std::vector<std::vector<RenderCommand>>& batches, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < batches.size(); ++i) n += batches[i].size();
    return n;
}

// Applies batches [from, end) as the main loop would, each followed by the window's layout.
double apply_batches(skiv::shell::Renderer& renderer, const std::vector<std::vector<RenderCommand>>& batches,
                     std::size_t from) {
    const auto start = Clock::now();
    for (std::size_t i = from; i < batches.size(); ++i) {
        renderer.apply(batches[i], true);
        QCoreApplication::processEvents();
    }
    return ms_since(start);
}

std::size_t rows_created(const std::vector<std::vector<RenderCommand>>& batches) {
    std::size_t rows = 0;
    for (const auto& batch : batches)
        for (const RenderCommand& c : batch)
            if (const auto* a = std::get_if<render::Attribute>(&c); a && a->name == "title" && a->value == "Download") ++rows;
    return rows;
}

struct PanelFigures {
    double boot_ms = 0;
    double script_ms = 0;
    double shell_ms = 0;
    std::size_t commands = 0;
    std::size_t rows = 0;
    double next_pass_script_ms = 0;
    std::size_t next_pass_commands = 0;
    double bare_pass_script_ms = 0;
    bool failed = false;
};

PanelFigures script_panel(int files) {
    PanelFigures f;
    auto batches = std::make_shared<Batches>();
    auto shell = std::make_shared<Shell>(file_list(files));
    const auto start = Clock::now();
    const skiv::BootReport report = skiv::engine::boot_texts(skiv::engine::embedded_texts(), batches, shell);
    f.boot_ms = ms_since(start);
    f.script_ms = answer_all(*shell);
    f.failed = report.failed || shell->watches.size() != 1;
    f.commands = count_commands(batches->batches, 0);
    f.rows = rows_created(batches->batches);
    skiv::shell::Renderer renderer([](std::uint64_t, const std::string&) {});
    f.shell_ms = apply_batches(renderer, batches->batches, 0);

    // The ticker answers the watch: one more pass, which lists the same files; then one more
    // with a shell that answers the bare list (no generation), which the script reads whole.
    const std::size_t seen = batches->batches.size();
    const auto next_pass = [&]() -> double {
        if (shell->watches.empty()) return 0;
        const std::uint64_t watch = shell->watches.front();
        shell->watches.pop_front();
        const auto pass = Clock::now();
        skiv::capability_event(watch, "true");
        const double ms = ms_since(pass) + answer_all(*shell);
        f.failed = f.failed || shell->watches.size() != 1;
        return ms;
    };
    f.next_pass_script_ms = next_pass();
    shell->generations = false;
    f.bare_pass_script_ms = next_pass();
    f.next_pass_commands = count_commands(batches->batches, seen);
    apply_batches(renderer, batches->batches, seen);
    return f;
}

// ---- the former unbounded panel, replayed on the renderer ---------------------------------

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
    return ms_since(start);
}

// The older way: every child list empties the scroll view's rows and adds them all again.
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
    return ms_since(start);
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

    std::printf("group panel with n files, as the interface script renders it (offscreen Qt)\n");
    std::printf("%8s %8s %6s %9s %10s %10s %10s | %14s %13s %13s | %18s\n", "files", "boot ms", "rows", "commands",
                "script ms", "shell ms", "total ms", "next pass cmds", "next pass ms", "bare list ms",
                "unbounded shell ms");
    bool met = true;
    for (int files : {1000, 100000}) {
        const PanelFigures f = script_panel(files);
        const double total = f.script_ms + f.shell_ms;
        met = met && !f.failed && total < kGoalMs && f.next_pass_commands == 0;
        char unbounded[32] = "(not run)";
        if (files <= 1000 || std::getenv("SKIV_BENCH_UNBOUNDED_100K")) {
            skiv::shell::Renderer renderer([](std::uint64_t, const std::string&) {});
            std::snprintf(unbounded, sizeof unbounded, "%.1f", apply_ms(renderer, first_render(files)));
        }
        std::printf("%8d %8.1f %6zu %9zu %10.1f %10.1f %10.1f | %14zu %13.1f %13.1f | %18s%s\n", files, f.boot_ms,
                    f.rows, f.commands, f.script_ms, f.shell_ms, total, f.next_pass_commands, f.next_pass_script_ms,
                    f.bare_pass_script_ms, unbounded, f.failed ? "  SCRIPT FAILED" : "");
    }
    std::printf("  boot ms: the script's boot to its first screen (not part of the total); script ms: the first\n"
                "  pass, from the data plane's start to rest, reading the list included; shell ms: the renderer\n"
                "  applying every batch, layout included; next pass: a pass over the same files, the shell\n"
                "  answering \"unchanged\" to the generation the pass holds; bare list: one more such pass with\n"
                "  a shell that answers the whole list (no generation), which the pass reads; next pass cmds:\n"
                "  what both sent; unbounded: the former panel's rows for every file, renderer only\n");
    std::printf("goal: panel with 1,000 and 100,000 files well under %.0f ms, nothing sent for an unchanged list: %s\n\n",
                kGoalMs, met ? "met" : "NOT met");

    std::printf("first render of n unbounded file rows, renderer only\n");
    std::printf("%6s %16s %22s\n", "rows", "renderer ms", "rebuilt-each-list ms");
    for (int rows : {300, 1000}) {
        const std::vector<RenderCommand> commands = first_render(rows);
        skiv::shell::Renderer renderer([](std::uint64_t, const std::string&) {});
        const double ms = apply_ms(renderer, commands);
        // The older way grows with the square of the rows (minutes at 600); 300 shows it.
        const double old_ms = rows <= 300 && !std::getenv("SKIV_BENCH_NO_REFERENCE") ? rebuilt_ms(commands) : -1;
        if (old_ms >= 0) std::printf("%6d %16.1f %22.1f\n", rows, ms, old_ms);
        else std::printf("%6d %16.1f %22s\n", rows, ms, "(skipped)");
    }
    return 0;
}
