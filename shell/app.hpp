// Process start-up: boots the core once on the main thread with the renderer and the capability
// performer, prints the core's boot report, and runs the main loop. In the update health-check
// mode ("--desktop-update-health") the process boots, applies what the boot rendered, and exits
// with status 0 when the boot succeeded and 1 when it failed.
#pragma once

#include <functional>
#include <memory>

#include <QStringList>

#include "capabilities.hpp"
#include "renderer.hpp"
#include "skiv/skiv.hpp"

namespace skiv::shell {

inline constexpr const char* kHealthArgument = "--desktop-update-health";

class AppDelegate {
public:
    // Boots the core (the default calls skiv::boot with the embedded script).
    using BootFunction = std::function<BootReport(std::shared_ptr<RenderCallback>, std::shared_ptr<CapabilityCallback>)>;

    AppDelegate(ShellConfig config, BootFunction boot = {});

    // Creates the renderer and the capability performer, boots the core and writes its report
    // lines as "[core]" debug lines. True when the boot did not fail.
    bool startCore();

    // The steps after the application object exists: in health mode, boot now and queue the
    // exit decision behind everything the boot queued; otherwise boot from the first turn of the
    // main loop. Then runs the main loop and returns its exit status.
    int launch(const QStringList& arguments);

    std::shared_ptr<Renderer> renderer;
    std::shared_ptr<Capabilities> capabilities;

private:
    ShellConfig config_;
    BootFunction boot_;
    bool started_ = false;
};

bool health_mode(const QStringList& arguments);

}  // namespace skiv::shell
