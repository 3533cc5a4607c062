// The native renderer: the core's render callback. A commit only queues its batch on the main
// loop; the batch is applied on a later turn, in commit order, never while the core runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QObject>

#include "elements.hpp"
#include "skiv/skiv.hpp"

namespace skiv::shell {

class Renderer final : public QObject, public RenderCallback {
public:
    // Delivers a native event to the core; the default calls skiv::send_event.
    using EventSink = std::function<void(std::uint64_t id, const std::string& event)>;

    explicit Renderer(EventSink sink = {});
    ~Renderer() override;

    void commit(std::vector<RenderCommand> commands, bool settled) override;
    void apply(const std::vector<RenderCommand>& commands, bool settled);

    // The element held under `id`, or null.
    Element* held(std::uint64_t id) const;
    std::size_t held_count() const { return held_.size(); }

private:
    static std::unique_ptr<Element> create_element(const std::string& kind);
    void wire_listener(std::uint64_t id, const std::string& event, bool listening);

    std::unordered_map<std::uint64_t, std::unique_ptr<Element>> held_;
    EventSink sink_;
};

}  // namespace skiv::shell
