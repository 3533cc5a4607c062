// The embedded interface script in the real engine: the welcome screen of a device that holds
// no group, and the way events and answers reach the script.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skiv/skiv.hpp"

namespace skiv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Commit {
    std::vector<RenderCommand> commands;
    bool settled = false;
};

class Recorder final : public RenderCallback {
public:
    void commit(std::vector<RenderCommand> commands, bool settled) override {
        commits.push_back({std::move(commands), settled});
    }
    std::vector<Commit> commits;
};

// Answers capabilities from a table ("null" for anything else) and records every call.
class Capabilities final : public CapabilityCallback {
public:
    std::string capability(const std::string& name, const std::string& payload) override {
        calls.emplace_back(name, payload);
        auto it = answers.find(name);
        return it == answers.end() ? "null" : it->second;
    }
    std::map<std::string, std::string> answers;
    std::vector<std::pair<std::string, std::string>> calls;
};

// The native tree that a command stream builds.
struct Node {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> attributes;  // in arrival order
    std::vector<std::string> listening;
    std::vector<std::uint64_t> children;
};

struct Tree {
    std::map<std::uint64_t, Node> nodes;
    std::map<std::uint64_t, std::vector<std::uint64_t>> children;

    explicit Tree(const std::vector<RenderCommand>& commands) {
        for (const auto& command : commands) {
            std::visit(
                [this](const auto& c) {
                    using T = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<T, render::Create>) {
                        nodes[c.id].kind = c.kind;
                    } else if constexpr (std::is_same_v<T, render::Attribute>) {
                        nodes.at(c.id).attributes.emplace_back(c.name, c.value);
                    } else if constexpr (std::is_same_v<T, render::SetChildren>) {
                        children[c.parent] = c.children;
                    } else if constexpr (std::is_same_v<T, render::SetupEventListener>) {
                        auto& listening = nodes.at(c.id).listening;
                        std::erase(listening, c.event);
                        if (c.listening) listening.push_back(c.event);
                    } else {
                        nodes.erase(c.id);
                    }
                },
                command);
        }
    }

    std::string attribute(std::uint64_t id, const std::string& name) const {
        for (const auto& [key, value] : nodes.at(id).attributes)
            if (key == name) return value;
        return "<none>";
    }

    const std::vector<std::uint64_t>& kids(std::uint64_t id) const {
        static const std::vector<std::uint64_t> none;
        auto it = children.find(id);
        return it == children.end() ? none : it->second;
    }

    // Text fields as "text:<text>" and buttons as "button:<title>", depth first.
    void labels(std::uint64_t id, std::vector<std::string>& out) const {
        const Node& node = nodes.at(id);
        if (node.kind == "macos_ns_text_field") out.push_back("text:" + attribute(id, "text"));
        if (node.kind == "macos_ns_button") out.push_back("button:" + attribute(id, "title"));
        for (auto child : kids(id)) labels(child, out);
    }

    std::vector<std::uint64_t> of_kind(std::uint64_t id, const std::string& kind) const {
        std::vector<std::uint64_t> out;
        if (nodes.at(id).kind == kind) out.push_back(id);
        for (auto child : kids(id)) {
            auto more = of_kind(child, kind);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
};

// Each test boots on its own thread, whose script host starts empty, with the log level the
// test asks for.
template <class F>
void on_fresh_thread(const char* log_level, F fn) {
    if (log_level == nullptr) {
        ::unsetenv("MLESS_LOG_LEVEL");
    } else {
        ::setenv("MLESS_LOG_LEVEL", log_level, 1);
    }
    std::thread thread(fn);
    thread.join();
    ::unsetenv("MLESS_LOG_LEVEL");
}

TEST(InterfaceBundle, WelcomeScreenArrivesInOneCommit) {
    on_fresh_thread(nullptr, [] {
        auto renderer = std::make_shared<Recorder>();
        auto capabilities = std::make_shared<Capabilities>();
        BootReport report = boot(renderer, capabilities);
        EXPECT_FALSE(report.failed);
        EXPECT_THAT(report.logs, IsEmpty());
        ASSERT_EQ(renderer->commits.size(), 1u);
        EXPECT_TRUE(renderer->commits[0].settled);
        // The boot arguments (is this a health check?), the stored group, then this device's
        // key, read once at the first render; then the update procedure's first steps (this
        // build has no manifest, so there is nothing to check).
        EXPECT_THAT(capabilities->calls,
                    ElementsAre(std::pair<std::string, std::string>("bootArguments", "{}"),
                                std::pair<std::string, std::string>("keyValueGet", R"({"key":"skiv.group"})"),
                                std::pair<std::string, std::string>("skivDeviceKey", "{}"),
                                std::pair<std::string, std::string>("bootArguments", "{}"),
                                std::pair<std::string, std::string>("keyValueGet", R"({"key":"skiv-update-pending-v1"})")));

        const auto& commands = renderer->commits[0].commands;
        Tree tree(commands);
        // The root container (node 1) holds the application, which holds the window.
        ASSERT_EQ(tree.kids(1).size(), 1u);
        const auto app = tree.kids(1)[0];
        EXPECT_EQ(tree.nodes.at(app).kind, "macos_ns_application");
        EXPECT_EQ(tree.attribute(app, "activationPolicy"), "regular");
        ASSERT_EQ(tree.kids(app).size(), 1u);
        const auto window = tree.kids(app)[0];
        const Node& w = tree.nodes.at(window);
        EXPECT_EQ(w.kind, "macos_ns_window");
        using Attr = std::pair<std::string, std::string>;
        EXPECT_THAT(w.attributes, ElementsAre(Attr("title", "Skiv"), Attr("width", "560"), Attr("height", "320"),
                                              Attr("visible", "true")));
        EXPECT_THAT(w.listening, ElementsAre("close"));
        ASSERT_EQ(tree.kids(window).size(), 1u);
        EXPECT_EQ(tree.nodes.at(tree.kids(window)[0]).kind, "macos_ns_scroll_view");

        std::vector<std::string> labels;
        tree.labels(app, labels);
        EXPECT_THAT(labels, ElementsAre("text:Skiv", "text:Create a private group, or join one with its id.",
                                        "button:Create group", "button:Join group", "button:Quit Skiv"));
        for (auto button : tree.of_kind(app, "macos_ns_button")) {
            EXPECT_THAT(tree.nodes.at(button).listening, ElementsAre("press")) << tree.attribute(button, "title");
        }

        // The window's own commands come in order: create, attributes, listener.
        std::vector<std::string> window_ops;
        for (const auto& command : commands) {
            std::visit(
                [&](const auto& c) {
                    using T = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<T, render::Create>) {
                        if (c.id == window) window_ops.push_back("create " + c.kind);
                    } else if constexpr (std::is_same_v<T, render::Attribute>) {
                        if (c.id == window) window_ops.push_back("attribute " + c.name);
                    } else if constexpr (std::is_same_v<T, render::SetupEventListener>) {
                        if (c.id == window) window_ops.push_back("listen " + c.event);
                    }
                },
                command);
        }
        EXPECT_THAT(window_ops, ElementsAre("create macos_ns_window", "attribute title", "attribute width",
                                            "attribute height", "attribute visible", "listen close"));
        // Node 1 is never created: it is the script's own root container.
        EXPECT_EQ(tree.nodes.count(1), 0u);
    });
}

// At the most verbose level a clean boot still records nothing: no error, no console output.
TEST(InterfaceBundle, BootRecordsNothingEvenAtTraceLevel) {
    on_fresh_thread("trace", [] {
        auto renderer = std::make_shared<Recorder>();
        BootReport report = boot(renderer, std::make_shared<Capabilities>());
        EXPECT_FALSE(report.failed);
        EXPECT_THAT(report.logs, IsEmpty());
        EXPECT_EQ(renderer->commits.size(), 1u);
    });
}

TEST(InterfaceBundle, QuitButtonAndWindowCloseAskToQuit) {
    for (const std::string event : {"press", "close"}) {
        on_fresh_thread("trace", [&] {
            auto renderer = std::make_shared<Recorder>();
            auto capabilities = std::make_shared<Capabilities>();
            ASSERT_FALSE(boot(renderer, capabilities).failed);
            Tree tree(renderer->commits.at(0).commands);
            const auto app = tree.kids(1).at(0);
            std::uint64_t target = tree.kids(app).at(0);  // the window
            if (event == "press") {
                for (auto button : tree.of_kind(app, "macos_ns_button"))
                    if (tree.attribute(button, "title") == "Quit Skiv") target = button;
            }
            EXPECT_THAT(send_event(target, event), IsEmpty());
            ASSERT_FALSE(capabilities->calls.empty());
            EXPECT_EQ(capabilities->calls.back(), (std::pair<std::string, std::string>("quit", "{}")));
            // Quitting changes nothing on screen, so there is no further commit.
            EXPECT_EQ(renderer->commits.size(), 1u);
        });
    }
}

// Every boot is a fresh realm: node ids start over and the same screen arrives again.
TEST(InterfaceBundle, SecondBootStartsItsNodeIdsOver) {
    on_fresh_thread(nullptr, [] {
        auto first = std::make_shared<Recorder>();
        auto second = std::make_shared<Recorder>();
        ASSERT_FALSE(boot(first, std::make_shared<Capabilities>()).failed);
        ASSERT_FALSE(boot(second, std::make_shared<Capabilities>()).failed);
        ASSERT_EQ(first->commits.size(), 1u);
        ASSERT_EQ(second->commits.size(), 1u);
        EXPECT_EQ(first->commits[0].commands, second->commits[0].commands);
        EXPECT_EQ(std::get<render::Create>(second->commits[0].commands.front()).id, 2u);
    });
}

TEST(InterfaceBundle, EventsAndAnswersForUnknownIdsChangeNothing) {
    on_fresh_thread("trace", [] {
        auto renderer = std::make_shared<Recorder>();
        auto capabilities = std::make_shared<Capabilities>();
        ASSERT_FALSE(boot(renderer, capabilities).failed);
        const auto calls = capabilities->calls.size();
        EXPECT_THAT(send_event(999999, "press"), IsEmpty());
        EXPECT_THAT(capability_event(424242, "true"), IsEmpty());
        EXPECT_EQ(capabilities->calls.size(), calls);
        EXPECT_EQ(renderer->commits.size(), 1u);
    });
}

}  // namespace
}  // namespace skiv::test
