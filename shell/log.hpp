// The native log: one line per message on standard error, "<tag> <level>: <message>".
// The configured level comes from MLESS_LOG_LEVEL, read once per process; the shell's own lines
// ("[shell]") are written only up to that level, while lines the core recorded ("[core]") are
// always written at "debug" (the core already filtered them).
#pragma once

#include <string>
#include <string_view>

namespace skiv::shell {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The configured level, 0 ("off") to 5.
int log_level();

// Whether a "[shell]" line at `level` would be written.
bool log_enabled(Level level);

// Writes a "[shell]" line when the configured level allows it.
void log_shell(Level level, std::string_view message);

// Writes a "[core]" line at "debug", whatever the configured level.
void log_core(std::string_view message);

// The line as written, with or without colours (exposed for tests).
std::string format_line(std::string_view tag, Level level, std::string_view message, bool colour);

// Sends log lines somewhere else than standard error (tests); null restores standard error.
using LogSink = void (*)(const std::string& line);
void set_log_sink(LogSink sink);

}  // namespace skiv::shell
