// Strict JSON reading for texts that cross a trust boundary (records, sync messages): the
// standard reader silently keeps the last of a repeated member, which would let two readers of
// the same text disagree; this one refuses it inside any object.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skiv {

// One JSON document; nothing when the text is not JSON, has anything but whitespace around the
// document, or repeats a member name inside any object.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace skiv
