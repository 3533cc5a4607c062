// Strict JSON reading for texts that cross a trust boundary (records, sync messages, capability
// payloads, render commands).
//
// The reader is one left-to-right pass over the text that hands each token to a `JsonEvents`
// handler as it is read; it keeps the open containers on a stack of its own (its call depth
// grows only up to `max_depth`) and builds no tree, so its time is linear in the text and its
// memory is the handler's plus a few bytes per member name of the objects that are open. It
// refuses, besides anything that is not JSON (RFC 8259):
//   - nesting deeper than `max_depth` open objects and arrays;
//   - a member name repeated inside one object (the standard reader keeps the last of them,
//     which would let two readers of the same text disagree), unless `repeated_members`;
//   - a \u escape of a lone UTF-16 surrogate, unless `lone_surrogates` (the decoded text then
//     carries the surrogate in the 3-byte form of UTF-8's pattern);
//   - bytes that are not UTF-8, control characters inside strings, numbers that do not fit a
//     double, and anything but whitespace after the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skiv {

// Deep enough for every document the system writes (a record is three levels down in a sync
// message); far too shallow for a nesting attack to cost anything.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonReadOptions {
    std::size_t max_depth = kMaxJsonDepth;
    bool repeated_members = false;
    bool lone_surrogates = false;
};

// A number as read: its text, and its value in the first of these kinds that holds it exactly
// (an integer without fraction or exponent that fits), else as a double.
struct JsonNumber {
    enum class Kind { Unsigned, Integer, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t integer_value = 0;
    double float_value = 0;
    std::string_view text;
};

// The events of one document in text order. `decoded` is the string's value with its escapes
// resolved; `raw` is the text between its quotes as it stands in the document. Views are valid
// only during the call. A handler that returns false stops the reading, which then fails.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual bool begin_object() = 0;
    virtual bool key(std::string_view decoded, std::string_view raw) = 0;
    virtual bool end_object() = 0;
    virtual bool begin_array() = 0;
    virtual bool end_array() = 0;
    virtual bool string(std::string_view decoded, std::string_view raw) = 0;
    virtual bool number(const JsonNumber& value) = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool null() = 0;
};

// Reads `text` as one JSON document, handing its tokens to `events`; true when the whole text
// read and no handler call stopped it.
bool read_json_events(std::string_view text, JsonEvents& events, JsonReadOptions options = {});

// The document `text` written again compactly, object members in ascending byte order of their
// names (of repeated names the last one stays), strings with only the escapes they need
// (lone surrogates, which `options` may let through, stay \u escapes), numbers as the standard
// writer writes them; nothing when the text does not read with `options`.
std::optional<std::string> canonical_json(std::string_view text, JsonReadOptions options);

// One JSON document as a value, read strictly with the default options; nothing when the text
// does not read. The value costs a tree of small nodes: meant for short texts (a record, a
// metadata object, a command), not for message bodies.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace skiv
