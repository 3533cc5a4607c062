// Reading capability payloads and describing core errors, shared by the capability handlers.
// The readers here take the JSON text the interface script sends as it is (any bytes) and
// never throw: whatever is missing, of another type or unreadable reads as the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "skiv/skiv.hpp"

namespace skiv::shell {

// A request's payload: the object the text holds; text that is not a JSON object reads as the
// empty object.
inline nlohmann::json read_payload(std::string_view text) {
    nlohmann::json payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded() || !payload.is_object()) return nlohmann::json::object();
    return payload;
}

// The id of an asynchronous envelope {"id", "payload"}; nothing when it has none.
inline std::optional<std::uint64_t> envelope_id(const nlohmann::json& envelope) {
    auto id_it = envelope.find("id");
    if (id_it == envelope.end() || !id_it->is_number()) return std::nullopt;
    std::uint64_t id = 0;
    if (id_it->is_number_unsigned()) {
        id = id_it->get<std::uint64_t>();
    } else if (id_it->is_number_float()) {
        // 2^64 and beyond is no id an answer can carry (nor one a conversion can give).
        const double value = id_it->get<double>();
        if (value >= 18446744073709551616.0) return std::nullopt;
        if (value >= 0) id = static_cast<std::uint64_t>(value);
    }
    return id;
}

// The inner payload of an envelope, taken out of it; the empty object when it holds none.
inline nlohmann::json envelope_payload(nlohmann::json& envelope) {
    if (auto p = envelope.find("payload"); p != envelope.end() && p->is_object()) return std::move(*p);
    return nlohmann::json::object();
}

// The text under `key`; a missing key or a value of another type gives `fallback`.
inline std::string text_arg(const nlohmann::json& payload, const char* key, const char* fallback = "") {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The unsigned integer under `key`; anything else gives `fallback`.
inline std::uint64_t u64_arg(const nlohmann::json& payload, const char* key, std::uint64_t fallback = 0) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

inline bool bool_arg(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// An object whose values are all text; anything else counts as absent.
inline std::vector<std::pair<std::string, std::string>> headers_arg(const nlohmann::json& payload, const char* key) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_object()) return out;
    for (auto h = it->begin(); h != it->end(); ++h) {
        if (!h.value().is_string()) return {};
        out.emplace_back(h.key(), h.value().get<std::string>());
    }
    return out;
}

// An array of text under `key`; any element of another type makes it absent as a whole.
inline std::vector<std::string> args_arg(const nlohmann::json& payload, const char* key) {
    std::vector<std::string> out;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_array()) return out;
    for (const nlohmann::json& element : *it) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

// The peers under "peers": each object with a text "endpointId", with its "addresses" when
// they are all text (else none); other elements are skipped.
inline std::vector<SkivPeer> peers_arg(const nlohmann::json& payload) {
    std::vector<SkivPeer> list;
    auto it = payload.find("peers");
    if (it == payload.end() || !it->is_array()) return list;
    for (const nlohmann::json& element : *it) {
        if (!element.is_object()) continue;
        auto id = element.find("endpointId");
        if (id == element.end() || !id->is_string()) continue;
        SkivPeer peer;
        peer.endpoint_id = id->get<std::string>();
        if (auto a = element.find("addresses"); a != element.end() && a->is_array()) {
            bool all_text = true;
            for (const nlohmann::json& address : *a) all_text = all_text && address.is_string();
            if (all_text) {
                for (const nlohmann::json& address : *a) peer.addresses.push_back(address.get<std::string>());
            }
        }
        list.push_back(std::move(peer));
    }
    return list;
}

// The description of a core error: the operation's own message, or the boundary's failure.
template <class E>
std::string describe(const SkivError<E>& error) {
    if (const auto* failure = std::get_if<InternalFailure>(&error)) return failure->message;
    if constexpr (std::is_same_v<E, SkivKeyError>) {
        return std::string(skiv_key_error_message(std::get<E>(error)));
    } else {
        return std::get<E>(error).message;
    }
}

}  // namespace skiv::shell
