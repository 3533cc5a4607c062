/*
 * Builds log lines and hands them to a replaceable sink or to standard error. Shell messages must
 * pass the threshold from the environment, while core messages skip that check; both then meet in
 * write, which formats the line and picks the target.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "engine/host.hpp"

namespace skiv::shell {
namespace {

std::atomic<LogSink> sink{nullptr};

const char* level_word(Level level) {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "info";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "31";
        case Level::Warn: return "33";
        case Level::Info: return "32";
        case Level::Debug: return "34";
        case Level::Trace: return "2";
    }
    return "0";
}

bool colour_wanted() {
    // Evaluated on first use and then kept; the mere presence of NO_COLOR, even empty, turns
    // colours off.
    static const bool wanted = ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    return wanted;
}

void write(std::string_view tag, Level level, std::string_view message) {
    // Loaded once, so the null check and the call use the same pointer even if the sink is changed
    // meanwhile.
    const LogSink target = sink.load();
    std::string line = format_line(tag, level, message, target == nullptr && colour_wanted());
    if (target != nullptr) {
        target(line);
        return;
    }
    line.push_back('\n');
    // Text and newline go out in one call, so lines from several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int log_level() {
    static const int level = engine::parse_log_threshold(std::getenv("MLESS_LOG_LEVEL"));
    return level;
}

// A threshold of 2 lets Error (1) and Warn (2) through; 0 lets nothing through.
bool log_enabled(Level level) { return log_level() >= static_cast<int>(level); }

void log_shell(Level level, std::string_view message) {
    if (log_enabled(level)) write("[shell]", level, message);
}

void log_core(std::string_view message) { write("[core]", Level::Debug, message); }

std::string format_line(std::string_view tag, Level level, std::string_view message, bool colour) {
    std::string line;
    if (colour) {
        const char* tag_colour = tag == "[core]" ? "35" : "36";
        line += "\x1b[";
        line += tag_colour;
        line += "m";
        line += tag;
        line += "\x1b[0m \x1b[";
        line += level_colour(level);
        line += "m";
        line += level_word(level);
        line += "\x1b[0m: ";
    } else {
        line += tag;
        line += ' ';
        line += level_word(level);
        line += ": ";
    }
    line += message;
    return line;
}

void set_log_sink(LogSink target) { sink.store(target); }

}  // namespace skiv::shell
