#include "engine/render_command.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace skiv::engine {
namespace {

using json = nlohmann::json;

// Member access over an already parsed object, each reporting the first problem it finds.
class Members {
public:
    explicit Members(const json& object) : object_(object) {}

    const std::string* error() const { return error_.empty() ? nullptr : &error_; }

    std::uint64_t id(const char* name) {
        const json* v = find(name);
        if (v == nullptr) return 0;
        if (!v->is_number_unsigned()) {
            set_error(std::string("member \"") + name + "\" is not an unsigned 64-bit integer");
            return 0;
        }
        return v->get<std::uint64_t>();
    }

    std::string text(const char* name) {
        const json* v = find(name);
        if (v == nullptr) return {};
        if (!v->is_string()) {
            set_error(std::string("member \"") + name + "\" is not a string");
            return {};
        }
        return v->get<std::string>();
    }

    bool boolean(const char* name) {
        const json* v = find(name);
        if (v == nullptr) return false;
        if (!v->is_boolean()) {
            set_error(std::string("member \"") + name + "\" is not a boolean");
            return false;
        }
        return v->get<bool>();
    }

    std::vector<std::uint64_t> ids(const char* name) {
        std::vector<std::uint64_t> out;
        const json* v = find(name);
        if (v == nullptr) return out;
        if (!v->is_array()) {
            set_error(std::string("member \"") + name + "\" is not an array");
            return out;
        }
        out.reserve(v->size());
        for (const json& item : *v) {
            if (!item.is_number_unsigned()) {
                set_error(std::string("member \"") + name +
                          "\" holds an element that is not an unsigned 64-bit integer");
                return {};
            }
            out.push_back(item.get<std::uint64_t>());
        }
        return out;
    }

private:
    const json* find(const char* name) {
        if (!error_.empty()) return nullptr;
        auto it = object_.find(name);
        if (it == object_.end()) {
            set_error(std::string("missing member \"") + name + "\"");
            return nullptr;
        }
        return &*it;
    }

    void set_error(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

    const json& object_;
    std::string error_;
};

}  // namespace

Result<RenderCommand, std::string> decode_render_command(std::string_view text) {
    // The parser callback sees every member name of the top-level object, so a repeated one is
    // caught before the object collapses it.
    std::set<std::string> seen;
    std::string repeated;
    auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const std::string& key = parsed.get_ref<const std::string&>();
            if (!seen.insert(key).second && repeated.empty()) repeated = key;
        }
        return true;
    };

    json object;
    try {
        object = json::parse(text.begin(), text.end(), on_event);
    } catch (const json::exception&) {
        return fail(std::string("the text is not valid JSON"));
    }
    if (!object.is_object()) return fail(std::string("the text is not a JSON object"));
    if (!repeated.empty()) return fail("repeated member \"" + repeated + "\"");

    Members m(object);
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
