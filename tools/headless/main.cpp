// skiv-headless: boots the embedded interface script on this thread with a renderer that
// prints every render command and a capability performer that answers "null", then prints the
// boot report. Set MLESS_LOG_LEVEL (error, warn, info, debug, trace) to see the script's log.
#include <cstdio>
#include <memory>

#include "engine/render_command.hpp"
#include "skiv/skiv.hpp"

namespace {

class PrintingRenderer final : public skiv::RenderCallback {
public:
    void commit(std::vector<skiv::RenderCommand> commands, bool settled) override {
        std::printf("commit (%zu commands, settled %s)\n", commands.size(), settled ? "true" : "false");
        for (const auto& command : commands) {
            std::printf("  %s\n", skiv::engine::render_command_text(command).c_str());
        }
    }
};

class NullCapabilities final : public skiv::CapabilityCallback {
public:
    std::string capability(const std::string& name, const std::string&) override {
        // Payloads can carry passphrases: only the name is shown.
        std::printf("capability %s -> null\n", name.c_str());
        return "null";
    }
};

}  // namespace

int main() {
    skiv::BootReport report =
        skiv::boot(std::make_shared<PrintingRenderer>(), std::make_shared<NullCapabilities>());
    std::printf("boot %s, %zu log line(s)\n", report.failed ? "failed" : "succeeded", report.logs.size());
    for (const auto& line : report.logs) std::printf("  log: %s\n", line.c_str());
    return report.failed ? 1 : 0;
}
