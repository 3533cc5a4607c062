/*
 * Turns batches of render commands into changes on a set of elements kept by numeric id. A batch
 * enters through commit, is queued to the thread the renderer lives on, and is carried out in
 * order by apply. Events travel the other way: a listener wired to an element calls the sink with
 * the element's id and the event name. The map owns the elements, and parents are given plain
 * pointers to their children.
 */
#include "renderer.hpp"

#include <cstdlib>
#include <type_traits>

#include <QCoreApplication>
#include <QThread>

#include "log.hpp"

namespace skiv::shell {
namespace {

// Stops the process instead of returning, since Qt widgets may only be touched on the main thread.
// The application object must already exist.
void require_main_thread() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        log_shell(Level::Error, "the renderer was entered off the main thread");
        std::abort();
    }
}

}  // namespace

// An empty sink is replaced by one that sends to the core, so handlers can call it without a
// check.
Renderer::Renderer(EventSink sink) : sink_(std::move(sink)) {
    if (!sink_) sink_ = [](std::uint64_t id, const std::string& event) { (void)skiv::send_event(id, event); };
}

Renderer::~Renderer() = default;

// Returns before the batch is applied, even when called on the main thread. The commands are moved
// into the queued call and so outlive the caller; with the renderer as context object, Qt drops
// the call if the renderer is destroyed first.
void Renderer::commit(std::vector<RenderCommand> commands, bool settled) {
    QMetaObject::invokeMethod(
        this, [this, commands = std::move(commands), settled] { apply(commands, settled); },
        Qt::QueuedConnection);
}

Element* Renderer::held(std::uint64_t id) const {
    auto it = held_.find(id);
    return it == held_.end() ? nullptr : it->second.get();
}

// An unknown kind becomes a stack view, so its id is still held and later commands for it find an
// element.
std::unique_ptr<Element> Renderer::create_element(const std::string& kind) {
    if (kind == "macos_ns_application") return std::make_unique<MacosNsApplication>();
    if (kind == "macos_ns_stack_view") return std::make_unique<MacosNsStackView>();
    if (kind == "macos_ns_scroll_view") return std::make_unique<MacosNsScrollView>();
    if (kind == "macos_ns_text_field" || kind == "#text") return std::make_unique<MacosNsTextField>();
    if (kind == "macos_ns_button") return std::make_unique<MacosNsButton>();
    if (kind == "macos_ns_progress_indicator") return std::make_unique<MacosNsProgressIndicator>();
    if (kind == "macos_ns_window") return std::make_unique<MacosNsWindow>();
    return std::make_unique<MacosNsStackView>();
}

void Renderer::wire_listener(std::uint64_t id, const std::string& event, bool listening) {
    Element* element = held(id);
    if (element == nullptr) return;
    // Captures copies of the sink, id and name, not the renderer itself. An event that does not
    // suit the element, such as "press" on a window, is ignored.
    Handler handler = [sink = sink_, id, event] { sink(id, event); };
    if (event == "press") {
        if (auto* button = dynamic_cast<MacosNsButton*>(element)) {
            if (listening) button->set_on_press(std::move(handler));
            else button->clear_on_press();
        }
    } else if (event == "close") {
        if (auto* window = dynamic_cast<MacosNsWindow*>(element)) {
            if (listening) window->set_on_close(std::move(handler));
            else window->clear_on_close();
        }
    }
}

void Renderer::apply(const std::vector<RenderCommand>& commands, bool settled) {
    require_main_thread();
    // Asked once per batch, so that no message strings are built when debug lines are off.
    const bool debug = log_enabled(Level::Debug);
    if (debug) {
        log_shell(Level::Debug, "committing " + std::to_string(commands.size()) + " commands, settled " +
                                    (settled ? "true" : "false"));
    }
    for (const RenderCommand& command : commands) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, render::Create>) {
                    if (debug) log_shell(Level::Debug, "create " + c.kind + " " + std::to_string(c.id));
                    held_[c.id] = create_element(c.kind);
                } else if constexpr (std::is_same_v<T, render::Attribute>) {
                    if (debug) log_shell(Level::Debug, "attribute " + c.name + " on " + std::to_string(c.id));
                    if (Element* e = held(c.id)) e->applyAttribute(c.name, c.value);
                } else if constexpr (std::is_same_v<T, render::SetChildren>) {
                    if (debug) {
                        log_shell(Level::Debug, "set " + std::to_string(c.children.size()) + " children on " +
                                                    std::to_string(c.parent));
                    }
                    if (Element* parent = held(c.parent)) {
                        std::vector<Element*> children;
                        // Ids that are not held are left out: for children 4 and 9 with only 4
                        // created, the parent receives just 4. A child's create command must
                        // therefore come before this one.
                        for (std::uint64_t child : c.children) {
                            if (Element* e = held(child)) children.push_back(e);
                        }
                        parent->replaceChildren(children);
                    }
                } else if constexpr (std::is_same_v<T, render::SetupEventListener>) {
                    if (debug) {
                        log_shell(Level::Debug, "listen " + c.event + " on " + std::to_string(c.id) + ": " +
                                                    (c.listening ? "true" : "false"));
                    }
                    wire_listener(c.id, c.event, c.listening);
                } else {
                    // Takes whatever command type the branches above do not name, so a new type
                    // needs its own branch before this one.
                    if (debug) log_shell(Level::Debug, "remove " + std::to_string(c.id));
                    auto it = held_.find(c.id);
                    if (it != held_.end()) {
                        // Detached while still alive, because erasing the entry destroys the
                        // element.
                        it->second->detach();
                        held_.erase(it);
                    }
                }
            },
            command);
    }
}

}  // namespace skiv::shell
