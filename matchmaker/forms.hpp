// The text forms the matchmaker reads and writes: group ids, device and authority keys,
// passphrase checks, signatures, endpoint ids and socket addresses, and the membership
// statement that a group's authority signs. Every reading is strict and reports the same
// lower-case message the devices use for the same form, so that nothing the matchmaker stores
// can later be refused by a device reading it back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace skiv::matchmaker {

// A refusal of a text form, carrying its message.
struct FormError {
    std::string message;
};

inline constexpr std::string_view kGroupIdMessage = "the group id is not 16 base64 bytes";
inline constexpr std::string_view kDeviceKeyMessage = "the device key is not 32 base64 bytes";
inline constexpr std::string_view kCheckMessage = "the passphrase check is not 32 base64 bytes";
inline constexpr std::string_view kSignatureMessage = "the group signature is not 64 base64 bytes";
inline constexpr std::string_view kEndpointIdMessage =
    "the endpoint id is empty or carries whitespace";
inline constexpr std::string_view kNoPortMessage = "the address carries no port";
inline constexpr std::string_view kAddressMessage = "the address is not a socket address";

// Decodes base64url text (no padding, strict) that must hold exactly `size` bytes.
Result<std::vector<std::uint8_t>, FormError> read_fixed(std::string_view text, std::size_t size,
                                                        std::string_view message);

// 16 bytes as 22 characters of base64url.
Result<std::string, FormError> read_group_id(std::string_view text);
// A 32-byte Ed25519 public key as 43 characters; the bytes come back for verification.
Result<std::array<std::uint8_t, 32>, FormError> read_device_key(std::string_view text);
// A 32-byte passphrase check as 43 characters.
Result<std::string, FormError> read_check(std::string_view text);
// A 64-byte Ed25519 signature as 86 characters.
Result<std::array<std::uint8_t, 64>, FormError> read_signature(std::string_view text);

// Non-empty UTF-8 text without any Unicode white-space character.
Result<std::string, FormError> read_endpoint_id(std::string_view text);
// "a.b.c.d:port" or "[v6-ish]:port", kept exactly as given.
Result<std::string, FormError> read_socket_address(std::string_view text);

// The text a group's authority signs: "skiv.members", the id, the epoch, the authority key,
// the check, the member count and the member keys in ascending order, one per line, with no
// line feed at the end.
std::string membership_statement(std::string_view group_id, std::int64_t epoch,
                                 std::string_view authority, std::string_view check,
                                 std::vector<std::string> members);

}  // namespace skiv::matchmaker
