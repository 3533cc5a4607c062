/*
 * Reads JSON text strictly in one forward pass and reports what it finds as events, from which a
 * value tree or a canonical text is built. `Reader` checks the grammar, the UTF-8, the nesting
 * depth and, unless allowed, repeated member names; it calls a `JsonEvents` sink as it goes and
 * stops at the first problem or the first `false` from the sink. `BuilderEvents` reduces the
 * container events to `open` and `close` for its two builders. Events go out before the rest of
 * the text has been checked, so what a builder holds counts only once the reading has returned
 * true.
 */
#include "common/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace skiv {

namespace {

// Exactly the four characters JSON allows between tokens. `std::isspace` would also take vertical
// tab and form feed, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is not a hex digit; 'c' and 'C' both give 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends a code point as one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not refused
// here: 0xD800 becomes ED A0 80, the form in which a lone half travels through decoded strings
// until `write_string` turns it back into an escape.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at the start of `s` (whose first byte is
// 0x80 or above), or 0.
std::size_t utf8_sequence(std::string_view s) {
    // `char` may be signed, and then a byte such as 0xC3 would compare as negative; the cast makes
    // the range tests below hold on each platform.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
    // the leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // With a second byte below 0x90 the value would lie under U+10000 and fit into three
        // bytes.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before the bytes after the lead are looked at, since the text may end inside a
    // sequence.
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// A single-use reader over text it does not own. `value` recurses only into the first member or
// element of a container; `run` reads the later ones in a loop, guided by `stack_`. For
// `[1,[2,3]]`, `value` opens the outer array and reads 1, the loop takes the comma and calls
// `value`, which opens the inner array and reads 2, and the loop then reads 3 and closes both
// arrays.
class Reader {
public:
    Reader(std::string_view text, JsonEvents& events, JsonReadOptions options)
        : text_(text), events_(events), options_(options) {}

    bool run() {
        // Member names are kept as offsets into one arena; 32 bits are plenty for any text
        // this reader is given.
        if (text_.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        skip_space();
        if (!value()) return false;
        // At the top of each round a value has just been completed, so the innermost open
        // container can go on only with a comma or its own closing bracket. Closing a container
        // completes a value of its parent, hence the `continue` after each close. An empty stack
        // means the top-level value is done.
        for (;;) {
            if (stack_.empty()) break;
            skip_space();
            if (at_end()) return false;
            const char c = text_[pos_];
            if (stack_.back() == '{') {
                if (c == ',') {
                    ++pos_;
                    // A name must follow the comma, so `{"a":1,}` fails here; likewise `[1,]`
                    // fails in `value`, as `]` starts no value.
                    if (!member_key()) return false;
                } else if (c == '}') {
                    ++pos_;
                    if (!close_object()) return false;
                    continue;
                } else {
                    return false;
                }
            } else {
                if (c == ',') {
                    ++pos_;
                } else if (c == ']') {
                    ++pos_;
                    stack_.pop_back();
                    if (!events_.end_array()) return false;
                    continue;
                } else {
                    return false;
                }
            }
            skip_space();
            if (!value()) return false;
        }
        skip_space();
        // Only white space may follow the top-level value: `1 2` is refused.
        return at_end();
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }

    // Reads one value; a container is opened (its first member or element read) and left on
    // the stack for `run` to continue.
    bool value() {
        if (at_end()) return false;
        const char c = text_[pos_];
        switch (c) {
            case '{': {
                // Tested before the push, so up to `max_depth` containers can be open at once:
                // with 2, `[[1]]` is read and `[[[1]]]` is not. This also bounds the recursion of
                // `value` and, later, of `write_node`.
                if (stack_.size() >= options_.max_depth) return false;
                ++pos_;
                stack_.push_back('{');
                // Recorded before the first name is read, so that `close_object` can tell this
                // object's names from those of the objects around it.
                object_starts_.emplace_back(names_.size(), arena_.size());
                if (!events_.begin_object()) return false;
                skip_space();
                // The empty object is settled here, because the loop in `run` expects at least one
                // member to have been read.
                if (!at_end() && text_[pos_] == '}') {
                    ++pos_;
                    return close_object();
                }
                return member_key() && (skip_space(), value());
            }
            case '[': {
                if (stack_.size() >= options_.max_depth) return false;
                ++pos_;
                stack_.push_back('[');
                if (!events_.begin_array()) return false;
                skip_space();
                if (!at_end() && text_[pos_] == ']') {
                    ++pos_;
                    stack_.pop_back();
                    return events_.end_array();
                }
                return value();
            }
            case '"': {
                std::string_view decoded, raw;
                if (!string_token(decoded, raw)) return false;
                // `decoded` may view the scratch buffer, which the next string overwrites; a sink
                // that wants to keep the text has to copy it during the call.
                return events_.string(decoded, raw);
            }
            case 't': return literal("true") && events_.boolean(true);
            case 'f': return literal("false") && events_.boolean(false);
            case 'n': return literal("null") && events_.null();
            default:
                // A leading `+` or `.` is refused, as JSON numbers start with a minus or a digit.
                if (c == '-' || is_digit(c)) return number();
                return false;
        }
    }

    // Reads `"name" :` of an object member, leaving the position after the colon.
    bool member_key() {
        skip_space();
        if (at_end() || text_[pos_] != '"') return false;
        std::string_view decoded, raw;
        if (!string_token(decoded, raw)) return false;
        if (!options_.repeated_members) {
            names_.emplace_back(static_cast<std::uint32_t>(arena_.size()),
                                static_cast<std::uint32_t>(decoded.size()));
            arena_.append(decoded);
        }
        if (!events_.key(decoded, raw)) return false;
        skip_space();
        if (at_end() || text_[pos_] != ':') return false;
        ++pos_;
        return true;
    }

    // Ends the innermost object: its member names must all differ.
    bool close_object() {
        // Inner objects have already removed their names when an outer one closes, so everything
        // from `start` to the end of `names_` belongs to this object. In `{"a":1,"b":{"a":2}}` the
        // inner object starts at 2, checks its one `a` and shrinks the list to 2 again; the outer
        // one then compares only `a` and `b`.
        stack_.pop_back();
        const auto [start, arena_start] = object_starts_.back();
        object_starts_.pop_back();
        if (!options_.repeated_members && names_.size() - start > 1) {
            const auto name = [&](const std::pair<std::uint32_t, std::uint32_t>& span) {
                return std::string_view(arena_).substr(span.first, span.second);
            };
            auto first = names_.begin() + static_cast<std::ptrdiff_t>(start);
            // Sorting brings equal names side by side, so one pass over neighbours finds a repeat.
            // Only the spans move; the arena bytes they point to stay in place.
            std::sort(first, names_.end(),
                      [&](const auto& a, const auto& b) { return name(a) < name(b); });
            if (std::adjacent_find(first, names_.end(), [&](const auto& a, const auto& b) {
                    return name(a) == name(b);
                }) != names_.end())
                return false;
        }
        // Both lists go back to where they were when the object opened, which leaves the names of
        // the enclosing objects untouched.
        names_.resize(start);
        arena_.resize(arena_start);
        return events_.end_object();
    }

    bool literal(std::string_view word) {
        // `substr` stops at the end of the text, so a cut-off `tru` simply compares unequal. What
        // follows the word is left to the caller: in `truex` the `x` fails in `run`.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (text_.size() - pos_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[pos_ + i]);
            if (digit < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(digit);
        }
        pos_ += 4;
        return true;
    }

    // Reads a string from its opening quote. `decoded` views the text itself when the string
    // has no escapes, else the scratch buffer (valid until the next string).
    bool string_token(std::string_view& decoded, std::string_view& raw) {
        ++pos_;  // the opening quote
        const std::size_t begin = pos_;
        bool escaped = false;
        scratch_.clear();
        for (;;) {
            if (at_end()) return false;
            const char c = text_[pos_];
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"') break;
            // Control characters must be written as escapes inside a JSON string.
            if (byte < 0x20) return false;
            if (byte >= 0x80) {
                // The whole sequence is checked and skipped at once, so the loop never lands on a
                // continuation byte.
                const std::size_t length = utf8_sequence(text_.substr(pos_));
                if (length == 0) return false;
                if (escaped) scratch_.append(text_.substr(pos_, length));
                pos_ += length;
                continue;
            }
            if (c != '\\') {
                if (escaped) scratch_.push_back(c);
                ++pos_;
                continue;
            }
            // Nothing is copied until the first escape; then the text read so far moves to the
            // scratch buffer, and later characters are appended one by one. For `ab\nc` the buffer
            // gets `ab`, then a line feed, then `c`.
            if (!escaped) {
                scratch_.assign(text_.substr(begin, pos_ - begin));
                escaped = true;
            }
            ++pos_;
            if (at_end()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"': scratch_.push_back('"'); break;
                case '\\': scratch_.push_back('\\'); break;
                case '/': scratch_.push_back('/'); break;
                case 'b': scratch_.push_back('\b'); break;
                case 'f': scratch_.push_back('\f'); break;
                case 'n': scratch_.push_back('\n'); break;
                case 'r': scratch_.push_back('\r'); break;
                case 't': scratch_.push_back('\t'); break;
                case 'u': {
                    std::uint32_t unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        const std::size_t mark = pos_;
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            put_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        pos_ = mark;  // not a pair: the high half stands alone
                    }
                    // Catches a high half without its partner as well as a low half that no high
                    // half precedes.
                    if (unit >= 0xD800 && unit <= 0xDFFF && !options_.lone_surrogates)
                        return false;
                    put_utf8(scratch_, unit);
                    break;
                }
                default: return false;
            }
        }
        // `raw` is the text between the quotes with its escapes as written.
        raw = text_.substr(begin, pos_ - begin);
        decoded = escaped ? std::string_view(scratch_) : raw;
        ++pos_;  // the closing quote
        return true;
    }

    // Walks the JSON number grammar first and converts afterwards, since `from_chars` alone would
    // accept forms JSON forbids, such as `01` or `1.`.
    bool number() {
        const std::size_t begin = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return false;
        // A leading zero ends the integer part. In `01` the number is 0, and the `1` left over is
        // then refused by `run`.
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        }
        bool integral = true;
        if (!at_end() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (at_end() || !is_digit(text_[pos_])) return false;
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (at_end() || !is_digit(text_[pos_])) return false;
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        }
        JsonNumber out;
        out.text = text_.substr(begin, pos_ - begin);
        const char* first = out.text.data();
        const char* last = first + out.text.size();
        // A number without fraction and exponent is tried as an integer: unsigned without a minus,
        // signed with one. One too large for its type falls through to the conversion below and
        // arrives as a float. `1.0` and `1e2` are floats from the start, whatever their value.
        if (integral) {
            if (!negative) {
                auto [end, error] = std::from_chars(first, last, out.unsigned_value);
                if (error == std::errc() && end == last) {
                    out.kind = JsonNumber::Kind::Unsigned;
                    return events_.number(out);
                }
            } else {
                auto [end, error] = std::from_chars(first, last, out.integer_value);
                if (error == std::errc() && end == last) {
                    out.kind = JsonNumber::Kind::Integer;
                    return events_.number(out);
                }
            }
        }
        auto [end, error] = std::from_chars(first, last, out.float_value);
        // The conversion must use up the whole text and give a finite value, so `1e99999` fails
        // the reading instead of becoming infinity.
        if (error != std::errc() || end != last || !std::isfinite(out.float_value)) return false;
        out.kind = JsonNumber::Kind::Float;
        return events_.number(out);
    }

    std::string_view text_;
    JsonEvents& events_;
    JsonReadOptions options_;
    std::size_t pos_ = 0;
    std::vector<char> stack_;                 // '{' or '[' per open container
    // Per open object: where its names begin in names_ and in arena_.
    std::vector<std::pair<std::size_t, std::size_t>> object_starts_;
    // Shared by all open objects, with the innermost object's names at the end.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> names_;  // offset, length in arena_
    std::string arena_;
    // Reused for each string with escapes, so at most one decoded view into it is valid at a time.
    std::string scratch_;
};

// The container events of a tree builder: each opening becomes `open(object)`, each closing
// `close()`, and the name of the member whose value comes next is kept in `key_`.
class BuilderEvents : public JsonEvents {
public:
    bool begin_object() final { return open(true); }
    bool begin_array() final { return open(false); }
    bool end_object() final { return close(); }
    bool end_array() final { return close(); }
    bool key(std::string_view decoded, std::string_view) final {
        // Copied, as the decoded name may view the reader's scratch buffer. One key is enough
        // despite nesting: a container is placed under its name before the names of its own
        // members arrive.
        key_.assign(decoded);
        return true;
    }

protected:
    virtual bool open(bool object) = 0;
    virtual bool close() = 0;
    std::string key_;
};

// Builds a value tree from the events; each value is placed where it belongs as it arrives.
class TreeBuilder final : public BuilderEvents {
public:
    // Moves the tree out, so it is called once, after a successful reading.
    nlohmann::json take() { return std::move(root_); }

    bool string(std::string_view decoded, std::string_view) override {
        place(nlohmann::json(std::string(decoded)));
        return true;
    }
    bool number(const JsonNumber& value) override {
        switch (value.kind) {
            case JsonNumber::Kind::Unsigned: place(nlohmann::json(value.unsigned_value)); break;
            case JsonNumber::Kind::Integer: place(nlohmann::json(value.integer_value)); break;
            case JsonNumber::Kind::Float: place(nlohmann::json(value.float_value)); break;
        }
        return true;
    }
    bool boolean(bool value) override {
        place(nlohmann::json(value));
        return true;
    }
    bool null() override {
        place(nlohmann::json(nullptr));
        return true;
    }

private:
    // Stores the value under the innermost open container, or as the root if none is open, and
    // returns its final address so that `open` can go on filling it there.
    nlohmann::json* place(nlohmann::json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Finds or creates the member, so a name met again would have its earlier value replaced.
        nlohmann::json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool open(bool object) override {
        // `place` runs before the push, while the back of `open_` is still the parent; the new
        // container becomes the innermost only afterwards.
        open_.push_back(place(object ? nlohmann::json::object() : nlohmann::json::array()));
        return true;
    }
    bool close() override {
        // Only the address is dropped; the finished container already sits in its parent.
        open_.pop_back();
        return true;
    }

    nlohmann::json root_;
    // The containers being filled, outermost first. An element's address stays valid while it
    // is open: its parent grows only after it has been closed.
    std::vector<nlohmann::json*> open_;
};

// Writes a decoded string as a JSON string; a surrogate (3 bytes from 0xED 0xA0) goes out
// as its \u escape.
void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [&](std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
    };
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            // `continue` goes on with the next byte of the outer loop, past the checks that follow
            // the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte < 0x20) {
            escape(byte);
        } else if (byte == 0xED && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            escape(0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3F));
            // Skips two bytes, and the loop's own step skips the third.
            i += 2;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    out.push_back('"');
}

// A value kept for writing again: a scalar as its finished text, or a container.
struct Member;
// `kind` decides which field counts: `text` for a scalar, `members` for an object, `elements` for
// an array. The vectors may name `Member` and `Node` before these are complete, which
// `std::vector` permits since C++17.
struct Node {
    enum class Kind { Scalar, Object, Array };
    Kind kind = Kind::Scalar;
    std::string text;
    std::vector<Member> members;
    std::vector<Node> elements;
};
struct Member {
    std::string name;  // decoded
    Node value;
};

// Builds `Node`s whose scalars are already in output form, so equal values spelled differently end
// up as the same text. `root` is meaningful only after a successful reading.
class NodeBuilder final : public BuilderEvents {
public:
    Node root;

    bool string(std::string_view decoded, std::string_view) override {
        std::string text;
        write_string(text, decoded);
        return scalar(std::move(text));
    }
    bool number(const JsonNumber& value) override {
        switch (value.kind) {
            case JsonNumber::Kind::Unsigned: return scalar(std::to_string(value.unsigned_value));
            case JsonNumber::Kind::Integer: return scalar(std::to_string(value.integer_value));
            // The number is written anew from its value, so `1.50` becomes `1.5` and `1e2` becomes
            // `100.0`; the fraction keeps a float apart from the integer 100.
            case JsonNumber::Kind::Float: return scalar(nlohmann::json(value.float_value).dump());
        }
        return false;
    }
    bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
    bool null() override { return scalar("null"); }

private:
    Node* place(Node node) {
        if (open_.empty()) {
            root = std::move(node);
            return &root;
        }
        Node& parent = *open_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.elements.push_back(std::move(node));
            return &parent.elements.back();
        }
        // Repeated names are appended like others and sorted out in `close`.
        parent.members.push_back(Member{key_, std::move(node)});
        return &parent.members.back().value;
    }
    bool scalar(std::string text) {
        Node node;
        node.text = std::move(text);
        place(std::move(node));
        return true;
    }
    bool open(bool object) override {
        Node node;
        node.kind = object ? Node::Kind::Object : Node::Kind::Array;
        open_.push_back(place(std::move(node)));
        return true;
    }
    bool close() override {
        Node& done = *open_.back();
        if (done.kind == Node::Kind::Object) {
            auto& members = done.members;
            // Names are ordered by their bytes, so upper-case ASCII comes before lower-case. The
            // sort must be stable, since the choice of the last value below relies on equal names
            // keeping their reading order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; });
            // Of a repeated name the last one read stays.
            std::vector<Member> kept;
            kept.reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                // Skips a member if the next one has the same name: `{"b":1,"a":2,"b":3}` is
                // sorted to a:2, b:1, b:3 and keeps a:2 and b:3.
                if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
                kept.push_back(std::move(members[i]));
            }
            members = std::move(kept);
        }
        open_.pop_back();
        return true;
    }

    // The nodes being filled, outermost first. The addresses point into vectors that may move
    // their items when they grow or are sorted; that happens only while none of their items is
    // open.
    std::vector<Node*> open_;
};

// Depth is bounded by the reading.
void write_node(std::string& out, const Node& node) {
    // Writes without any white space and relies on `close` having sorted the members and removed
    // repeats.
    switch (node.kind) {
        case Node::Kind::Scalar: out += node.text; return;
        case Node::Kind::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                if (i > 0) out.push_back(',');
                write_node(out, node.elements[i]);
            }
            out.push_back(']');
            return;
        case Node::Kind::Object:
            out.push_back('{');
            for (std::size_t i = 0; i < node.members.size(); ++i) {
                if (i > 0) out.push_back(',');
                write_string(out, node.members[i].name);
                out.push_back(':');
                write_node(out, node.members[i].value);
            }
            out.push_back('}');
            return;
    }
}

}  // namespace

std::optional<std::string> canonical_json(std::string_view text, JsonReadOptions options) {
    NodeBuilder builder;
    if (!read_json_events(text, builder, options)) return std::nullopt;
    std::string out;
    write_node(out, builder.root);
    return out;
}

// False means either that the text breaks a rule or that the sink returned false; the sink may
// have received events by then.
bool read_json_events(std::string_view text, JsonEvents& events, JsonReadOptions options) {
    return Reader(text, events, options).run();
}

// Reads with the default options. The text `null` gives an optional that holds a JSON null, which
// is different from the empty optional of a failed reading.
std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    TreeBuilder builder;
    if (!read_json_events(text, builder)) return std::nullopt;
    return builder.take();
}

}  // namespace skiv
