#include "engine/render_command.hpp"

#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"

namespace skiv::engine {
namespace {

// A top-level member's value as far as a command can use it: an unsigned integer, a text, a
// flag, an array (whether it held only unsigned integers), or anything else.
struct ArrayOfIds {
    std::vector<std::uint64_t> ids;
    bool only_ids = true;
};
struct OtherValue {};
using Value = std::variant<std::uint64_t, std::string, bool, ArrayOfIds, OtherValue>;

// Reads the events of one command text in a single pass: keeps the value of every top-level
// member a command can hold and notes the first top-level name that repeats. Nested values
// are only walked; their own repeated names are no concern of the command.
class CommandReader final : public JsonEvents {
public:
    bool top_is_object = false;
    std::string repeated;
    std::map<std::string, Value, std::less<>> members;

    bool begin_object() override {
        if (depth_ == 0) top_is_object = true;
        element(OtherValue{});
        ++depth_;
        return true;
    }
    bool begin_array() override {
        element(ArrayOfIds{});
        if (depth_ == 1) in_array_ = kNames.count(key_) != 0;
        ++depth_;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(std::string_view decoded, std::string_view) override {
        if (depth_ != 1) return true;
        if (!seen_.emplace(decoded).second && repeated.empty()) repeated = decoded;
        key_ = decoded;
        return true;
    }
    bool string(std::string_view decoded, std::string_view) override {
        element(Value(std::in_place_type<std::string>, decoded));
        return true;
    }
    bool number(const JsonNumber& number) override {
        if (number.kind == JsonNumber::Kind::Unsigned) {
            element(Value(std::in_place_type<std::uint64_t>, number.unsigned_value));
        } else {
            element(OtherValue{});
        }
        return true;
    }
    bool boolean(bool flag) override {
        element(Value(std::in_place_type<bool>, flag));
        return true;
    }
    bool null() override {
        element(OtherValue{});
        return true;
    }

private:
    bool close() {
        --depth_;
        if (depth_ == 1) in_array_ = false;
        return true;
    }
    // A value that starts at the current depth: a top-level member's value is kept when a
    // command can hold that member; an element of such a member's array is kept when it is an
    // unsigned integer and spoils the array otherwise. Deeper values are only walked.
    void element(Value v) {
        if (depth_ == 1) {
            if (kNames.count(key_) != 0) members[key_] = std::move(v);
        } else if (depth_ == 2 && in_array_) {
            auto it = members.find(key_);
            auto* array = it == members.end() ? nullptr : std::get_if<ArrayOfIds>(&it->second);
            if (array == nullptr) return;
            if (const auto* id = std::get_if<std::uint64_t>(&v)) {
                array->ids.push_back(*id);
            } else {
                array->only_ids = false;
            }
        }
    }

    static inline const std::set<std::string, std::less<>> kNames = {
        "op", "id", "kind", "name", "value", "parent", "children", "event", "listening"};
    std::set<std::string, std::less<>> seen_;
    std::string key_;
    std::size_t depth_ = 0;
    bool in_array_ = false;  // inside the array of a member a command holds (its elements at depth 2)
};

// Member access over the read members, each reporting the first problem it finds.
class Members {
public:
    explicit Members(const std::map<std::string, Value, std::less<>>& members) : members_(members) {}

    const std::string* error() const { return error_.empty() ? nullptr : &error_; }

    std::uint64_t id(const char* name) {
        const Value* v = find(name);
        if (v == nullptr) return 0;
        if (const auto* id = std::get_if<std::uint64_t>(v)) return *id;
        set_error(std::string("member \"") + name + "\" is not an unsigned 64-bit integer");
        return 0;
    }

    std::string text(const char* name) {
        const Value* v = find(name);
        if (v == nullptr) return {};
        if (const auto* text = std::get_if<std::string>(v)) return *text;
        set_error(std::string("member \"") + name + "\" is not a string");
        return {};
    }

    bool boolean(const char* name) {
        const Value* v = find(name);
        if (v == nullptr) return false;
        if (const auto* flag = std::get_if<bool>(v)) return *flag;
        set_error(std::string("member \"") + name + "\" is not a boolean");
        return false;
    }

    std::vector<std::uint64_t> ids(const char* name) {
        const Value* v = find(name);
        if (v == nullptr) return {};
        const auto* array = std::get_if<ArrayOfIds>(v);
        if (array == nullptr) {
            set_error(std::string("member \"") + name + "\" is not an array");
            return {};
        }
        if (!array->only_ids) {
            set_error(std::string("member \"") + name +
                      "\" holds an element that is not an unsigned 64-bit integer");
            return {};
        }
        return array->ids;
    }

private:
    const Value* find(const char* name) {
        if (!error_.empty()) return nullptr;
        auto it = members_.find(std::string_view(name));
        if (it == members_.end()) {
            set_error(std::string("missing member \"") + name + "\"");
            return nullptr;
        }
        return &it->second;
    }

    void set_error(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

    const std::map<std::string, Value, std::less<>>& members_;
    std::string error_;
};

}  // namespace

Result<RenderCommand, std::string> decode_render_command(std::string_view text) {
    // One pass of the strict reader, with nesting bounded; names may repeat inside nested
    // values, a repeat among the command's own members is refused below.
    CommandReader reader;
    JsonReadOptions options;
    options.repeated_members = true;
    if (!read_json_events(text, reader, options)) return fail(std::string("the text is not valid JSON"));
    if (!reader.top_is_object) return fail(std::string("the text is not a JSON object"));
    if (!reader.repeated.empty()) return fail("repeated member \"" + reader.repeated + "\"");

    Members m(reader.members);
    const std::string op = m.text("op");
    if (m.error()) return fail(*m.error());

    RenderCommand command;
    if (op == "create") {
        render::Create c;
        c.id = m.id("id");
        c.kind = m.text("kind");
        command = std::move(c);
    } else if (op == "attribute") {
        render::Attribute c;
        c.id = m.id("id");
        c.name = m.text("name");
        c.value = m.text("value");
        command = std::move(c);
    } else if (op == "setChildren") {
        render::SetChildren c;
        c.parent = m.id("parent");
        c.children = m.ids("children");
        command = std::move(c);
    } else if (op == "setupEventListener") {
        render::SetupEventListener c;
        c.id = m.id("id");
        c.event = m.text("event");
        c.listening = m.boolean("listening");
        command = std::move(c);
    } else if (op == "remove") {
        render::Remove c;
        c.id = m.id("id");
        command = std::move(c);
    } else {
        return fail("unknown op \"" + op + "\"");
    }
    if (m.error()) return fail(*m.error());
    return command;
}

std::string render_command_text(const RenderCommand& command) {
    using ordered = nlohmann::ordered_json;
    ordered out = std::visit(
        [](const auto& c) -> ordered {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, render::Create>) {
                return {{"op", "create"}, {"id", c.id}, {"kind", c.kind}};
            } else if constexpr (std::is_same_v<T, render::Attribute>) {
                return {{"op", "attribute"}, {"id", c.id}, {"name", c.name}, {"value", c.value}};
            } else if constexpr (std::is_same_v<T, render::SetChildren>) {
                return {{"op", "setChildren"}, {"parent", c.parent}, {"children", c.children}};
            } else if constexpr (std::is_same_v<T, render::SetupEventListener>) {
                return {{"op", "setupEventListener"}, {"id", c.id}, {"event", c.event}, {"listening", c.listening}};
            } else {
                return {{"op", "remove"}, {"id", c.id}};
            }
        },
        command);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace skiv::engine
