// Reading capability payloads and describing core errors, shared by the capability handlers.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "skiv/skiv.hpp"

namespace skiv::shell {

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
