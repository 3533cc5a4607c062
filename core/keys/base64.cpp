/*
 * Converts byte strings to and from text in base64url, standard base64, lower-case hex and base32.
 * Both base64 encoders share one routine, and both base64 decoders first check characters, length
 * and padding and then share a second one. The base64 and base32 decoders look symbols up in
 * reverse tables built at compile time, while hex computes its digits directly. Decoding is
 * strict: bad characters, impossible lengths and non-zero leftover bits come back as error values,
 * so a byte string has a single accepted text in each form, except that base32 takes either letter
 * case. Nothing mutable is shared between calls.
 */
#include "keys/base64.hpp"

#include <array>

namespace skiv::keys {
namespace {

constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Differs from the URL alphabet in its last two symbols alone, values 62 and 63, so text without
// those symbols reads the same in both.
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kHexDigits[] = "0123456789abcdef";

// Lies above every symbol value, and its top two bits are bits that no base64 value (0 to 63) has
// set; the group decoder's combined test depends on that.
constexpr std::uint8_t kInvalid = 0xff;

// Inverts an alphabet into a table with an entry for every byte value, so lookups need no range
// check. `size` leaves out the literal's terminating zero, which would otherwise become a valid
// symbol. Indexes go through unsigned char because a plain char may be negative.
constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet, int size) {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < size; ++i) table[static_cast<unsigned char>(alphabet[i])] =
        static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kUrlReverse = reverse_table(kUrlAlphabet, 64);
constexpr auto kStdReverse = reverse_table(kStdAlphabet, 64);

// Adds the lower-case letters with the values of their capitals, so "my" and "MY" decode to the
// same byte. The encoder writes capitals.
constexpr std::array<std::uint8_t, 256> base32_reverse_table() {
    auto table = reverse_table(kBase32Alphabet, 32);
    for (int i = 0; i < 26; ++i) table['a' + i] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kBase32Reverse = base32_reverse_table();

// Packs three bytes into 24 bits and cuts them into four 6-bit symbols. One leftover byte gives
// two symbols and two leftover bytes give three, with the unused low bits zero, as the decoder
// demands. The byte 0x41 becomes "QQ", or "QQ==" with padding.
std::string encode64(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length; unpadded text may be up to two characters shorter.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes unpadded symbols (no "=" inside `text`); the length has been checked to be 0, 2 or 3
// modulo 4. Four symbols at a time into an output sized once: a sealed record's texts are
// decoded each time it is opened, thousands of times in a sync.
Result<std::vector<std::uint8_t>, Base64Error> decode64_symbols(
    std::string_view text, const std::array<std::uint8_t, 256>& reverse) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // A tail of 2 or 3 symbols adds 1 or 2 bytes: 7 symbols make 3 + 2 = 5. A tail of 1 would add
    // none and its symbol would be lost, which is why callers must rule it out.
    std::vector<std::uint8_t> out(groups * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* to = out.data();
    // Symbols are below 64 and `kInvalid` is not: one test after the loop finds any invalid one.
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < groups; ++i, in += 4, to += 3) {
        const std::uint8_t a = reverse[in[0]], b = reverse[in[1]], c = reverse[in[2]],
                           d = reverse[in[3]];
        // Bytes built from an invalid symbol are still written below, but the vector is dropped
        // when the test after the loops fails.
        seen |= a | b | c | d;
        const std::uint32_t n = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 |
                                std::uint32_t{c} << 6 | d;
        to[0] = static_cast<std::uint8_t>(n >> 16);
        to[1] = static_cast<std::uint8_t>(n >> 8);
        to[2] = static_cast<std::uint8_t>(n);
    }
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < rest; ++i) {
        seen |= reverse[in[i]];
        last = last << 6 | reverse[in[i]];
    }
    if (seen & 0xc0) {
        // The first symbol outside the alphabet names the fault.
        for (const char c : text)
            if (reverse[static_cast<unsigned char>(c)] == kInvalid)
                return fail(c == '=' ? Base64Error::Padding : Base64Error::Alphabet);
    }
    // Two symbols carry one byte and 4 unused bits, three carry two bytes and 2 unused bits.
    if (rest == 2) {
        // Refusing set bits here keeps one text per byte string. "QQ" gives 16 * 64 + 16 = 1040,
        // whose low four bits are zero, and 1040 >> 4 is 65. "QR" gives 1041 and is refused,
        // though it would yield the same byte.
        if (last & 0xf) return fail(Base64Error::TrailingBits);
        to[0] = static_cast<std::uint8_t>(last >> 4);
    } else if (rest == 3) {
        if (last & 0x3) return fail(Base64Error::TrailingBits);
        to[0] = static_cast<std::uint8_t>(last >> 10);
        to[1] = static_cast<std::uint8_t>(last >> 2);
    }
    return out;
}

}  // namespace

std::string_view base64_error_message(Base64Error error) {
    switch (error) {
        case Base64Error::Length: return "the text does not have a valid encoded length";
        case Base64Error::Alphabet: return "the text carries a character outside the alphabet";
        case Base64Error::Padding: return "the text carries padding that is not canonical";
        case Base64Error::TrailingBits: return "the last character carries non-zero unused bits";
    }
    return "the text is not valid";
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, kUrlAlphabet, false);
}

Result<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
    // Report a stray "=" or foreign character before the length: it names the real fault.
    for (const char c : text) {
        if (kUrlReverse[static_cast<unsigned char>(c)] == kInvalid)
            return fail(c == '=' ? Base64Error::Padding : Base64Error::Alphabet);
    }
    // A single leftover symbol carries 6 bits, too few for a byte. Empty text passes and decodes
    // to no bytes.
    if (text.size() % 4 == 1) return fail(Base64Error::Length);
    return decode64_symbols(text, kUrlReverse);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, kStdAlphabet, true);
}

// Padding is required here, unlike in the URL form: "QQ==" decodes, while "QQ" and "QQ=" fail with
// `Padding`. A foreign character in the body is reported ahead of any padding or length fault.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    // The padding may only be the last one or two characters of the text.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    for (const char c : body) {
        if (kStdReverse[static_cast<unsigned char>(c)] == kInvalid)
            return fail(c == '=' ? Base64Error::Padding : Base64Error::Alphabet);
    }
    if (pad > 2) return fail(Base64Error::Padding);
    if (text.size() % 4 != 0) {
        // A body whose length needs padding but lacks (some of) it.
        return fail(body.size() % 4 == 1 ? Base64Error::Length : Base64Error::Padding);
    }
    // Now the text length is a multiple of 4 with 0, 1 or 2 "=": canonical exactly when the
    // body leaves 4 - pad symbols in its last group.
    if (body.size() % 4 == 1) return fail(Base64Error::Length);  // "A===" is caught above
    if (pad != 0 && body.size() % 4 != 4 - pad) return fail(Base64Error::Padding);
    // With the padding cut off, the body leaves 0, 2 or 3 symbols over, as the group decoder
    // requires.
    return decode64_symbols(body, kStdReverse);
}

std::string_view hex_error_message(HexError error) {
    switch (error) {
        case HexError::Length: return "the text has an odd number of hexadecimal digits";
        case HexError::Alphabet: return "the text carries a character other than a lower-case hexadecimal digit";
    }
    return "the text is not valid";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Checking every digit first means the -1 marker never enters the arithmetic below, and "0g1"
    // reports `Alphabet` rather than `Length`. Capital digits are refused.
    for (const char c : text) {
        if (digit(c) < 0) return fail(HexError::Alphabet);
    }
    // The loop below reads two characters per step, so an odd length would run past the end.
    if (text.size() % 2 != 0) return fail(HexError::Length);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

// Collects bits in `acc` and emits a symbol for every five. The byte 0x66 gives 12 ("M"), and its
// remaining bits 110, shifted left by two, give 24 ("Y").
std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
        }
        // Drops the bits already written; fewer than five stay, so the accumulator cannot overflow
        // on long input.
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
    return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base32_decode(std::string_view text) {
    for (const char c : text) {
        if (kBase32Reverse[static_cast<unsigned char>(c)] == kInvalid)
            return fail(c == '=' ? Base64Error::Padding : Base64Error::Alphabet);
    }
    // Unpadded base32 leaves 0, 2, 4, 5 or 7 symbols in its last group of 8.
    switch (text.size() % 8) {
        // These tails would leave 5, 7 or 6 bits over, at least one whole symbol that adds nothing
        // to the output.
        case 1: case 3: case 6: return fail(Base64Error::Length);
        default: break;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        acc = (acc << 5) | kBase32Reverse[static_cast<unsigned char>(c)];
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // What remains are the unused low bits of the last symbol, which must be zero: "MY" leaves 00
    // and passes, "MZ" leaves 01 and is refused.
    if (acc != 0) return fail(Base64Error::TrailingBits);
    return out;
}

}  // namespace skiv::keys
