// The shell's readings of a capability payload, the JSON text the interface script sends: any
// text reads as an object without throwing, an envelope gives its id and inner object, and
// every argument reads as what the payload holds or as its default.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/payload.hpp"

namespace {

using json = nlohmann::json;
using skiv::fuzz::require;

// Every argument the capability handlers read, checked against the payload's own member.
void read_arguments(const json& payload) {
    for (const char* key : {"key", "value", "id", "name", "path", "url", "method", "body", "groupId",
                            "passcode", "check", "title", "message"}) {
        const auto it = payload.find(key);
        const std::string text = skiv::shell::text_arg(payload, key, "fallback");
        require(it != payload.end() && it->is_string() ? text == it->get<std::string>() : text == "fallback",
                "text argument");
    }
    for (const char* key : {"epoch", "targetEpoch", "pid"}) {
        const auto it = payload.find(key);
        const std::uint64_t value = skiv::shell::u64_arg(payload, key, 7);
        require(it != payload.end() && it->is_number_unsigned() ? value == it->get<std::uint64_t>() : value == 7,
                "unsigned argument");
    }
    const auto secure = payload.find("secure");
    require(skiv::shell::bool_arg(payload, "secure") == (secure != payload.end() && *secure == true),
            "flag argument");

    const auto headers = skiv::shell::headers_arg(payload, "headers");
    if (!headers.empty()) require(headers.size() == payload.at("headers").size(), "all headers or none");
    const auto args = skiv::shell::args_arg(payload, "args");
    if (!args.empty()) require(args.size() == payload.at("args").size(), "all arguments or none");

    const auto peers = skiv::shell::peers_arg(payload);
    if (!peers.empty()) require(peers.size() <= payload.at("peers").size(), "one peer per element at most");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = skiv::fuzz::text_of(data, size);
    json payload = skiv::shell::read_payload(text);
    require(payload.is_object(), "a payload is an object");
    if (json::accept(text)) {
        const json parsed = json::parse(text);
        require(!parsed.is_object() || parsed == payload, "an object payload reads as itself");
    }
    read_arguments(payload);

    const std::optional<std::uint64_t> id = skiv::shell::envelope_id(payload);
    if (id) require(payload.at("id").is_number(), "an envelope id is a number");
    if (payload.is_object() && payload.contains("id") && payload.at("id").is_number_unsigned())
        require(id == payload.at("id").get<std::uint64_t>(), "an unsigned id is kept");
    json inner = skiv::shell::envelope_payload(payload);
    require(inner.is_object(), "an inner payload is an object");
    read_arguments(inner);
    return 0;
}
