/*
 * Checks text forms one by one and builds the text that a group's authority signs. The base64url
 * readers share read_fixed, which settles length and content, and then return either the text
 * unchanged or the decoded bytes. Endpoint ids and socket addresses are scanned by the helpers in
 * the unnamed namespace, which only accept or refuse. A refusal comes back as a FormError with the
 * message of its form.
 */
#include "matchmaker/forms.hpp"

#include <algorithm>
#include <cstring>

#include "keys/base64.hpp"

namespace skiv::matchmaker {

namespace {

FormError form_error(std::string_view message) { return FormError{std::string(message)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Reads the next UTF-8 code point at `i`; false on a malformed sequence.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out) {
    // i must be below text.size(); on failure i and out stay as they were. The bytes E2 82 AC show
    // the steps: length 3 and value 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC,
    // and i moves on by 3.
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        value = (value << 6) | (b & 0x3F);
    }
    // The smallest value for each length, indexed by the length. It refuses overlong forms: C0 AF
    // gives 0x2F, below the 0x80 at which two bytes start. Surrogates and values above 0x10FFFF
    // are refused as well.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    out = value;
    i += length;
    return true;
}

bool valid_port(std::string_view port) {
    // Five digits at most keep value at 99999 or less, so it cannot overflow. Leading zeros pass:
    // "00080" counts as 80, while "65536" is refused.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// Looks only at the characters and not at the structure of the address: "::1" and "fe80::1%eth0"
// pass.
bool valid_bracketed_host(std::string_view inner) {
    if (inner.empty()) return false;
    return std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_ascii_alnum(c) || c == ':' || c == '.' || c == '%' || c == '_' || c == '-';
    });
}

// An empty group is refused, so "1.2.3." fails on the text after its last dot; "1.2.3.4.5" runs
// through and fails on its count of five.
bool valid_dotted_quad(std::string_view host) {
    int groups = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view group =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (group.empty() || group.size() > 3) return false;
        unsigned value = 0;
        for (char c : group) {
            if (!is_digit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        ++groups;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return groups == 4;
}

}  // namespace

// Unpadded base64 takes 4/3 of the size, rounded up: 22 characters for 16 bytes, 43 for 32 and 86
// for 64.
Result<std::vector<std::uint8_t>, FormError> read_fixed(std::string_view text, std::size_t size,
                                                        std::string_view message) {
    // The length check comes first so that an oversized text is refused without decoding it.
    if (text.size() != (size * 4 + 2) / 3) return fail(form_error(message));
    auto bytes = keys::base64url_decode(text);
    if (!bytes || bytes->size() != size) return fail(form_error(message));
    return std::move(bytes).value();
}

// Decodes only to check; the caller gets the text itself.
Result<std::string, FormError> read_group_id(std::string_view text) {
    auto bytes = read_fixed(text, 16, kGroupIdMessage);
    if (!bytes) return fail(std::move(bytes).error());
    return std::string(text);
}

Result<std::array<std::uint8_t, 32>, FormError> read_device_key(std::string_view text) {
    auto bytes = read_fixed(text, 32, kDeviceKeyMessage);
    if (!bytes) return fail(std::move(bytes).error());
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

Result<std::string, FormError> read_check(std::string_view text) {
    auto bytes = read_fixed(text, 32, kCheckMessage);
    if (!bytes) return fail(std::move(bytes).error());
    return std::string(text);
}

Result<std::array<std::uint8_t, 64>, FormError> read_signature(std::string_view text) {
    auto bytes = read_fixed(text, 64, kSignatureMessage);
    if (!bytes) return fail(std::move(bytes).error());
    std::array<std::uint8_t, 64> signature{};
    std::memcpy(signature.data(), bytes->data(), signature.size());
    return signature;
}

Result<std::string, FormError> read_endpoint_id(std::string_view text) {
    // The loop below would not run for an empty text and so would let it through.
    if (text.empty()) return fail(form_error(kEndpointIdMessage));
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        if (!next_code_point(text, i, c) || is_white_space(c)) {
            return fail(form_error(kEndpointIdMessage));
        }
    }
    return std::string(text);
}

Result<std::string, FormError> read_socket_address(std::string_view text) {
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". A colon in
    // first place leaves no host, and refusing it here also keeps host.front() valid below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail(form_error(kNoPortMessage));
    const std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    bool host_ok = false;
    if (host.front() == '[') {
        host_ok = host.size() >= 2 && host.back() == ']' &&
                  valid_bracketed_host(host.substr(1, host.size() - 2));
    } else {
        // Host names and IPv6 addresses without brackets both fail here.
        host_ok = valid_dotted_quad(host);
    }
    if (!host_ok || !valid_port(port)) return fail(form_error(kAddressMessage));
    return std::string(text);
}

std::string membership_statement(std::string_view group_id, std::int64_t epoch,
                                 std::string_view authority, std::string_view check,
                                 std::vector<std::string> members) {
    // Sorts the function's own copy. The same members then give the same text in whatever order
    // they came, which a signature over the exact bytes needs.
    std::sort(members.begin(), members.end());
    std::string text = "skiv.members\n";
    text.append(group_id).append("\n");
    text.append(std::to_string(epoch)).append("\n");
    text.append(authority).append("\n");
    text.append(check).append("\n");
    text.append(std::to_string(members.size()));
    // The line feed goes before each member, so none ends the text; without members the text ends
    // in the count 0.
    for (const auto& member : members) text.append("\n").append(member);
    return text;
}

}  // namespace skiv::matchmaker
