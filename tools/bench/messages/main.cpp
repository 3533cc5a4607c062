// Reads sync message bodies of the largest allowed size (and halves and quarters of it, to show
// that the time grows linearly) and prints, for each, the body's size, the reading time and
// the peak resident memory of the reading next to its goal: at most 4 times the body's size,
// the body itself included; and for the largest size, the same figures of the standard JSON
// reader building a value tree, for reference. Each reading runs in a child process of its own, whose peak is
// reset just before it starts.
// Then reads render commands that carry more and more small objects in a member no command
// uses, and prints the decoding time next to one pass of the strict JSON reader over the same
// text: both grow linearly.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "engine/render_command.hpp"
#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"

namespace {

using skiv::sync::protocol::kMaxSyncFrame;
using skiv::sync::protocol::read_records;

const std::string kRecord =
    "{\"id\":\"" + std::string(64, 'a') +
    "\",\"epoch\":1,\"nonce\":\"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j\",\"ciphertext\":\"";

// {"records":[...]} of copies of `element` up to `size` bytes.
std::string body_of(const std::string& element, std::size_t size) {
    std::string body = "{\"records\":[";
    while (body.size() + element.size() + 3 < size) {
        if (body.back() != '[') body += ',';
        body += element;
    }
    return body + "]}";
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

// Makes a body of `size` bytes and reads it in a child; prints the figures.
// With `standard`, the body is read by the standard JSON reader into a value tree instead:
// the reference that the records reader is compared with.
void measure(const Shape& shape, std::size_t size, bool standard = false) {
    const std::string label = std::string(standard ? "  standard reader: " : "") + shape.name;
    const char* name = label.c_str();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string body = shape.make(size);
        // The body is resident and the memory freed while making it is given back: the peak
        // counts from here.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::size_t> records;
        if (standard) {
            const auto value = nlohmann::json::parse(body, nullptr, false);
            if (!value.is_discarded() && value.is_object() && value.contains("records"))
                records = value["records"].size();
        } else if (auto read = read_records(body)) {
            records = read->size();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t peak = status_kib("VmHWM:");
        char line[512];
        const int n = std::snprintf(
            line, sizeof line, "%-52s %9.2f %8.3f %10.1f %12.1f %6.2f %s\n", name,
            body.size() / 1048576.0, seconds, (peak - before) / 1024.0,
            (peak - before) / 1024.0 + body.size() / 1048576.0,
            ((peak - before) * 1024.0 + body.size()) / body.size(),
            records ? ("read " + std::to_string(*records) + " records").c_str() : "refused");
        (void)!::write(pipe_fds[1], line, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[512];
    const auto got = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
    else std::printf("%-52s the reading crashed\n", name);
}

// Takes every event and keeps nothing.
class NoEvents final : public skiv::JsonEvents {
public:
    bool begin_object() override { return true; }
    bool key(std::string_view, std::string_view) override { return true; }
    bool end_object() override { return true; }
    bool begin_array() override { return true; }
    bool end_array() override { return true; }
    bool string(std::string_view, std::string_view) override { return true; }
    bool number(const skiv::JsonNumber&) override { return true; }
    bool boolean(bool) override { return true; }
    bool null() override { return true; }
};

template <class F>
double seconds_of(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure_render_commands() {
    std::printf("\nDecoding render commands with many small objects in an unused member, next to one\n"
                "pass of the strict reader over the same text: goal, time linear in the objects\n\n");
    std::printf("%10s %10s %12s %14s %s\n", "objects", "bytes", "decode s", "one pass s", "");
    for (const int objects : {40'000, 80'000, 160'000, 320'000}) {
        std::string text = R"({"op":"remove","x":[{})";
        for (int i = 1; i < objects; ++i) text += ",{}";
        text += R"(],"id":3})";
        bool decoded = false;
        const double decode = seconds_of([&] { decoded = skiv::engine::decode_render_command(text).has_value(); });
        NoEvents events;
        const double pass = seconds_of([&] { (void)skiv::read_json_events(text, events); });
        std::printf("%10d %10zu %12.4f %14.4f %s\n", objects, text.size(), decode, pass,
                    decoded ? "read" : "refused");
    }
}

}  // namespace

int main() {
    std::vector<Shape> shapes = {
        {"records, 400-byte ciphertexts",
         [](std::size_t size) { return body_of(kRecord + std::string(400, 'Q') + "\"}", size); }},
        {"records, empty nonce and ciphertext",
         [](std::size_t size) {
             return body_of("{\"id\":\"" + std::string(64, 'a') +
                                "\",\"epoch\":1,\"nonce\":\"\",\"ciphertext\":\"\"}",
                            size);
         }},
        {"many small objects in records",
         [](std::size_t size) {
             std::string objects = "{}";
             for (int i = 1; i < 1000; ++i) objects += ",{}";
             return body_of("{\"x\":[" + objects + "]," + kRecord.substr(1) + "QUFB\"}", size);
         }},
        {"many members in one object",
         [](std::size_t size) {
             std::string body = "{\"records\":[],\"x\":{";
             for (std::size_t i = 0; body.size() + 16 < size; ++i) {
                 if (i) body += ',';
                 body += "\"" + std::to_string(i) + "\":0";
             }
             return body + "}}";
         }},
        {"opening brackets", [](std::size_t size) { return std::string(size, '['); }},
    };
    std::printf("Reading sync message bodies: goal peak (with the body) <= 4.00 x the body size,\n"
                "time linear in the size (the same seconds per MiB at every size)\n\n");
    std::printf("%-52s %9s %8s %10s %12s %6s\n", "body", "size MiB", "seconds", "parse MiB",
                "peak MiB", "x size");
    for (const auto& shape : shapes) {
        for (const std::size_t size : {std::size_t{kMaxSyncFrame} / 4, std::size_t{kMaxSyncFrame} / 2,
                                        std::size_t{kMaxSyncFrame}}) {
            measure(shape, size);
        }
        measure(shape, kMaxSyncFrame, true);
    }
    measure_render_commands();
    return 0;
}
