// The core's exported interface: every record, callback interface, error and operation that
// the native shell uses. Nothing else of the core is meant to be called from outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace skiv {

// ---------------------------------------------------------------------------------------------
// Script host

// One change of the native interface, decoded from a command text that the interface script
// passed to `__commit`.
namespace render {
struct Create {
    std::uint64_t id = 0;
    std::string kind;
    bool operator==(const Create&) const = default;
};
struct Attribute {
    std::uint64_t id = 0;
    std::string name;
    std::string value;
    bool operator==(const Attribute&) const = default;
};
struct SetChildren {
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> children;
    bool operator==(const SetChildren&) const = default;
};
struct SetupEventListener {
    std::uint64_t id = 0;
    std::string event;
    bool listening = false;
    bool operator==(const SetupEventListener&) const = default;
};
struct Remove {
    std::uint64_t id = 0;
    bool operator==(const Remove&) const = default;
};
}  // namespace render

using RenderCommand = std::variant<render::Create, render::Attribute, render::SetChildren,
                                   render::SetupEventListener, render::Remove>;

// Receives every render command of one entry operation in one call, in emission order.
class RenderCallback {
public:
    virtual ~RenderCallback() = default;
    virtual void commit(std::vector<RenderCommand> commands, bool settled) = 0;
};

// Performs a capability the script asked for and answers with JSON text ("null" for no value).
class CapabilityCallback {
public:
    virtual ~CapabilityCallback() = default;
    virtual std::string capability(const std::string& name, const std::string& payload) = 0;
};

struct BootReport {
    std::vector<std::string> logs;
    bool failed = false;
};

// Boots the embedded interface script on the calling thread, replacing any earlier realm of
// this thread. Either callback may be null.
BootReport boot(std::shared_ptr<RenderCallback> callback,
                std::shared_ptr<CapabilityCallback> capabilities);

// Delivers a native event ("press", "close") to element `id` of the script booted on this
// thread; returns the log lines recorded during the call.
std::vector<std::string> send_event(std::uint64_t id, const std::string& event);

// Delivers the answer of asynchronous capability `id`; returns the recorded log lines.
std::vector<std::string> capability_event(std::uint64_t id, const std::string& payload);

}  // namespace skiv
