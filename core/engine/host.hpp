// The script host: runs the interface script in SpiderMonkey on the calling thread, carries
// capability calls, answers and events between the script and the shell, and hands render
// commands to the shell in one batch per entry operation.
//
// All state is per thread (`HostState`); the thread that boots is the thread on which the
// script runs and on which every later entry operation must be made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skiv/skiv.hpp"

namespace skiv::engine {

// Bounded quiescence: at most this many rounds of (promise jobs, timer flush) per entry.
inline constexpr int SETTLE_ROUNDS = 11;

// The two texts a realm evaluates, in this order, as ordinary global scripts.
struct ScriptTexts {
    std::string_view prelude;
    std::string_view bundle;
};

// The prelude and interface script bundle carried inside the program.
ScriptTexts embedded_texts();

// `boot` with the given texts instead of the embedded ones (the exported `boot` uses
// `embedded_texts()`); tests and tools use it to run their own scripts.
BootReport boot_texts(const ScriptTexts& texts, std::shared_ptr<RenderCallback> callback,
                      std::shared_ptr<CapabilityCallback> capabilities);

// Reads a log level word as the `MLESS_LOG_LEVEL` variable is read: "error" 1 ... "trace" 5;
// anything else (or no value) 0.
std::uint8_t parse_log_threshold(const char* value);

}  // namespace skiv::engine
