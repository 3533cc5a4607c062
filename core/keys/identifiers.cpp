/*
 * Checks and converts the identifiers, file names and socket addresses that enter as text, raw
 * bytes or system structures. Each parse either returns a complete value or a failure, so a
 * half-filled object does not reach the caller. Binary identifiers go through the strict codecs
 * and a length test, while EndpointId and FileName walk the text with next_code_point and share
 * one whitespace rule. SocketAddr::parse reads leniently through parse_any_form and then demands
 * that text() gives back the input, so changing text() also changes what is accepted.
 */
#include "keys/identifiers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "keys/base64.hpp"

namespace skiv::keys {
namespace {

// Decodes the UTF-8 sequence at `text[pos]`, advancing `pos`; nothing for an ill-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must pass a pos inside the text, since this byte is read before any length test.
    // On failure pos keeps its value, so a loop has to stop rather than try again.
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte supplies the top bits and each continuation byte six more. E2 82 AC starts
    // with 0x2, becomes 0x82 and then 0x20AC, which is above the three-byte minimum of 0x800.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3f);
    }
    // The minimum leaves each code point a single spelling: C0 AF would yield 0x2F, a slash, but
    // is below 0x80 and is refused. FileName::parse relies on this when it searches for single
    // bytes.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return std::nullopt;
    pos += length;
    return value;
}

// Length in bytes of the whitespace code point that ends `text[..end)`, or 0.
std::size_t trailing_whitespace_length(std::string_view text) {
    // A code point is at most 4 bytes: try each start that could begin one.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        std::size_t pos = text.size() - length;
        // A continuation byte cannot start a code point, so the search steps further back. For a
        // text ending in E3 80 80 (U+3000), lengths 1 and 2 are skipped and length 3 is decoded.
        if ((static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) continue;
        const auto cp = next_code_point(text, pos);
        // The decoded sequence must reach exactly to the end. In 20 80 the space decodes but
        // leaves a stray byte behind it, so the result is 0.
        if (cp && pos == text.size() && is_unicode_whitespace(*cp)) return length;
        return 0;
    }
    return 0;
}

// A span cannot be assigned to an array, so this copies; the fixed N makes a size mismatch a
// compile error.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t, N> bytes) {
    std::array<std::uint8_t, N> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

// These are the code points with Unicode's White_Space property. Zero-width characters such as
// U+200B lack it and count as ordinary characters in endpoint ids and file names.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// --- GroupId ---------------------------------------------------------------------------------

Result<GroupId, GroupIdError> GroupId::parse(std::string_view text) {
    auto decoded = base64url_decode(text);
    if (!decoded || decoded->size() != 16) return fail(GroupIdError{});
    GroupId id;
    // Strict decoding accepts only the text that the bytes would encode to, so the input can be
    // kept as it is and equals what from_bytes builds for the same bytes. master_key_salt hashes
    // this text, so both ways must agree.
    id.text_ = std::string(text);
    std::copy(decoded->begin(), decoded->end(), id.bytes_.begin());
    return id;
}

GroupId GroupId::from_bytes(std::span<const std::uint8_t, 16> bytes) {
    GroupId id;
    id.bytes_ = to_array(bytes);
    id.text_ = base64url_encode(bytes);
    return id;
}

// --- DeviceKey -------------------------------------------------------------------------------

Result<DeviceKey, DeviceKeyError> DeviceKey::parse(std::string_view text) {
    auto decoded = base64url_decode(text);
    if (!decoded || decoded->size() != 32) return fail(DeviceKeyError{});
    DeviceKey key;
    // Only the bytes are kept; to_base64 rebuilds the same 43 characters, since the decoder
    // accepts no other spelling.
    std::copy(decoded->begin(), decoded->end(), key.bytes_.begin());
    return key;
}

DeviceKey DeviceKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    DeviceKey key;
    key.bytes_ = to_array(bytes);
    return key;
}

std::string DeviceKey::to_base64() const { return base64url_encode(bytes_); }

// --- EndpointId ------------------------------------------------------------------------------

Result<EndpointId, EndpointIdError> EndpointId::parse(std::string_view text) {
    // The loop below would accept an empty text without running once, so it is refused here.
    if (text.empty()) return fail(EndpointIdError{});
    for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = next_code_point(text, pos);
        // Whitespace is rejected at any position, not trimmed as in FileName::parse, so the stored
        // text equals the input.
        if (!cp || is_unicode_whitespace(*cp)) return fail(EndpointIdError{});
    }
    EndpointId id;
    id.text_ = std::string(text);
    return id;
}

// --- FileId ----------------------------------------------------------------------------------

Result<FileId, FileIdError> FileId::parse(std::string_view text) {
    // Starting from a failure lets a text of any other length fall through to the one rejection
    // below.
    Result<std::vector<std::uint8_t>, FileIdError> bytes = fail(FileIdError{});
    // The length alone picks the encoding: 32 bytes take 64 hexadecimal digits or 52 base32
    // characters (260 bits, of which the last 4 must be zero). text() writes hexadecimal in both
    // cases.
    if (text.size() == 64) {
        if (auto decoded = hex_decode(text)) bytes = std::move(*decoded);
    } else if (text.size() == 52) {
        if (auto decoded = base32_decode(text)) bytes = std::move(*decoded);
    }
    if (!bytes || bytes->size() != 32) return fail(FileIdError{});
    FileId id;
    std::copy(bytes->begin(), bytes->end(), id.bytes_.begin());
    return id;
}

FileId FileId::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    FileId id;
    id.bytes_ = to_array(bytes);
    return id;
}

std::string FileId::text() const { return hex_encode(bytes_); }

// --- FileName --------------------------------------------------------------------------------

Result<FileName, FileNameError> FileName::parse(std::string_view text) {
    // The whole text must be UTF-8; leading whitespace is dropped on the way.
    std::size_t start = text.size();
    // With start at the end of the text, a name of whitespace alone leaves nothing after trimming
    // and is refused as empty. For " a b " start becomes 1, and the inner space is kept.
    bool leading = true;
    for (std::size_t pos = 0; pos < text.size();) {
        // next_code_point moves pos past the character, so its first byte is remembered here for
        // start.
        const std::size_t at = pos;
        const auto cp = next_code_point(text, pos);
        if (!cp) return fail(FileNameError{});
        if (leading && !is_unicode_whitespace(*cp)) {
            leading = false;
            start = at;
        }
    }
    std::string_view trimmed = text.substr(start);
    // Each pass removes one whole code point, and a result of 0, also given for an empty text,
    // ends the loop.
    while (const std::size_t n = trailing_whitespace_length(trimmed))
        trimmed.remove_suffix(n);
    // In valid UTF-8 a byte below 0x80 stands only for itself, so a byte search cannot hit the
    // middle of a longer character.
    if (trimmed.empty() || trimmed.find('/') != std::string_view::npos ||
        trimmed.find('\0') != std::string_view::npos)
        return fail(FileNameError{});
    FileName name;
    name.text_ = std::string(trimmed);
    return name;
}

// --- SocketAddr ------------------------------------------------------------------------------

namespace {

// A decimal number of 1 to `max_digits` digits no larger than `max`.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::size_t max_digits,
                                          std::uint32_t max) {
    // Limiting the digits first keeps the sum from overflowing: the callers allow at most 10
    // digits, which fit easily in 64 bits. Leading zeros pass here, so "080" reads as 80.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<SocketAddr, SocketAddrError> SocketAddr::parse(std::string_view text) {
    // Only the one text each address writes is read: any other spelling (a port with leading
    // zeros, an IPv6 address not in its shortest lower-case form, a zero scope) would read
    // back as a different text.
    auto addr = parse_any_form(text);
    if (!addr || addr->text() != text) return fail(SocketAddrError{});
    return addr;
}

Result<SocketAddr, SocketAddrError> SocketAddr::parse_any_form(std::string_view text) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
    // splits into "[::1]" and "443". Without brackets, "::1" leaves the host ":", which the IPv4
    // branch refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(SocketAddrError{});
    const auto port = read_decimal(text.substr(colon + 1), 5, 65535);
    if (!port) return fail(SocketAddrError{});
    const std::string_view host = text.substr(0, colon);

    SocketAddr addr;
    addr.port_ = static_cast<std::uint16_t>(*port);
    if (!host.empty() && host.front() == '[') {
        // The size test also keeps the subtraction in the next step from wrapping around.
        if (host.size() < 2 || host.back() != ']') return fail(SocketAddrError{});
        std::string_view inner = host.substr(1, host.size() - 2);
        // inet_pton takes no scope, so it is cut off first: "fe80::1%3" gives scope 3 and
        // "fe80::1". Only decimal scopes are read, not interface names.
        if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
            const auto scope = read_decimal(inner.substr(percent + 1), 10, 0xffffffffu);
            if (!scope) return fail(SocketAddrError{});
            addr.scope_id_ = *scope;
            inner = inner.substr(0, percent);
        }
        // The longest IPv6 text form (with an embedded IPv4 address) has 45 characters.
        if (inner.empty() || inner.size() > 45) return fail(SocketAddrError{});
        // inet_pton needs a terminated string, which a view does not promise. A zero byte inside
        // the host would end it early, and the comparison in parse then rejects the text.
        const std::string buffer(inner);
        if (inet_pton(AF_INET6, buffer.c_str(), addr.address_.data()) != 1)
            return fail(SocketAddrError{});
        addr.family_ = Family::V6;
        return addr;
    }
    if (host.empty() || host.size() > 15) return fail(SocketAddrError{});
    const std::string buffer(host);
    // inet_pton accepts only the four-part dotted-decimal form, without leading zeros.
    if (inet_pton(AF_INET, buffer.c_str(), addr.address_.data()) != 1)
        return fail(SocketAddrError{});
    addr.family_ = Family::V4;
    return addr;
}

SocketAddr SocketAddr::v4(std::span<const std::uint8_t, 4> address, std::uint16_t port) {
    SocketAddr addr;
    addr.family_ = Family::V4;
    // An IPv4 address fills just the first four bytes of address_; text() and to_sockaddr read no
    // more than those for this family.
    std::copy(address.begin(), address.end(), addr.address_.begin());
    addr.port_ = port;
    return addr;
}

SocketAddr SocketAddr::v6(std::span<const std::uint8_t, 16> address, std::uint16_t port,
                          std::uint32_t scope_id) {
    SocketAddr addr;
    addr.family_ = Family::V6;
    std::copy(address.begin(), address.end(), addr.address_.begin());
    addr.port_ = port;
    addr.scope_id_ = scope_id;
    return addr;
}

Result<SocketAddr, SocketAddrError> SocketAddr::from_sockaddr(const sockaddr* address,
                                                              socklen_t length) {
    if (address == nullptr) return fail(SocketAddrError{});
    // The length must cover the whole structure before it is copied. memcpy is used because the
    // generic pointer may not be aligned for, or point to, an object of the specific type.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return v4(bytes, ntohs(in.sin_port));
    }
    if (address->sa_family == AF_INET6 &&
        length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        // The port arrives in network byte order and is converted, while the scope id is already
        // in host order. The flow label is not kept.
        return v6(bytes, ntohs(in6.sin6_port), in6.sin6_scope_id);
    }
    return fail(SocketAddrError{});
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
    // Clearing the whole storage leaves no stray bytes behind the shorter IPv4 structure; the
    // returned size tells the caller how much of it is in use.
    std::memset(&out, 0, sizeof out);
    if (family_ == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port_);
        std::memcpy(&in.sin_addr, address_.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    in6.sin6_scope_id = scope_id_;
    std::memcpy(&in6.sin6_addr, address_.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
}

std::string SocketAddr::text() const {
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so the buffer suits both
    // families.
    char buffer[INET6_ADDRSTRLEN] = {};
    const int af = family_ == Family::V4 ? AF_INET : AF_INET6;
    inet_ntop(af, address_.data(), buffer, sizeof buffer);
    const std::string port = std::to_string(port_);
    if (family_ == Family::V4) return std::string(buffer) + ":" + port;
    // Brackets keep the address's colons apart from the port's: scope 3 and port 443 give
    // "[fe80::1%3]:443". A zero scope is left out, so an address without one has a single
    // spelling.
    std::string out = "[";
    out += buffer;
    if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
    out += "]:" + port;
    return out;
}

}  // namespace skiv::keys
