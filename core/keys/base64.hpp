// The project's one pair of base64 codecs, plus hexadecimal and base32 helpers. Every reading
// is strict: nothing is trimmed, re-padded or guessed, and a text either decodes to exactly the
// bytes that would encode back to it or is rejected with the first reason found.
//
//   base64url (RFC 4648 §5): alphabet A-Z a-z 0-9 - _, written without padding; reading
//     rejects "=", characters outside the alphabet, a length of 1 modulo 4 and non-zero
//     unused bits in the last character.
//   standard base64 (RFC 4648 §4): alphabet A-Z a-z 0-9 + /, written with "=" padding;
//     reading requires a length that is a multiple of 4 with exactly the canonical padding
//     and rejects non-zero unused bits.
//   hexadecimal: written in lower case; reading accepts lower case only, an even length.
//   base32 (RFC 4648 §6, no padding): reading accepts either case, rejects "=", a length
//     that no byte count produces and non-zero unused bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace skiv::keys {

enum class Base64Error {
    Length,        // the length cannot be produced by any byte count (or lacks its padding)
    Alphabet,      // a character outside the encoding's alphabet
    Padding,       // "=" where none is allowed, or padding that is not the canonical one
    TrailingBits,  // the last character carries non-zero unused bits
};

// A lower-case sentence without a final full stop, e.g. "the text is not of a base64 length".
std::string_view base64_error_message(Base64Error error);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

enum class HexError {
    Length,    // an odd number of characters
    Alphabet,  // a character other than 0-9 a-f (upper case included)
};
std::string_view hex_error_message(HexError error);

std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Unpadded RFC 4648 base32; upper case on output, either case on input. Errors reuse
// Base64Error's kinds (Length, Alphabet, Padding for "=", TrailingBits).
std::string base32_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base32_decode(std::string_view text);

}  // namespace skiv::keys
