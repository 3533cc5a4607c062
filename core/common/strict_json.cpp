#include "common/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace skiv {

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    using json = nlohmann::json;
    // One scope per open container: the member names seen so far for an object, none for an array.
    std::vector<std::optional<std::set<std::string>>> scopes;
    bool repeated = false;
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: scopes.emplace_back(std::set<std::string>{}); break;
            case json::parse_event_t::array_start: scopes.emplace_back(std::nullopt); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!scopes.empty()) scopes.pop_back();
                break;
            case json::parse_event_t::key:
                if (!scopes.empty() && scopes.back() && parsed.is_string() &&
                    !scopes.back()->insert(parsed.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            case json::parse_event_t::value: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

}  // namespace skiv
