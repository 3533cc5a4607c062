// The identifier value types of the vault and the data plane. Each is created only through its
// strict reading (`parse`) or from the bytes it stands for, so a value in hand is always valid;
// each compares by value and writes back its one text form with `text()`.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace skiv::keys {

// Each reading has one error type with one fixed message.
struct GroupIdError {
    std::string_view message() const { return "the group id is not 16 base64 bytes"; }
    bool operator==(const GroupIdError&) const = default;
};
struct DeviceKeyError {
    std::string_view message() const { return "the device key is not valid base64"; }
    bool operator==(const DeviceKeyError&) const = default;
};
struct EndpointIdError {
    std::string_view message() const { return "the endpoint id is empty or carries whitespace"; }
    bool operator==(const EndpointIdError&) const = default;
};
struct FileIdError {
    std::string_view message() const { return "the file id is not a blob hash"; }
    bool operator==(const FileIdError&) const = default;
};
struct FileNameError {
    std::string_view message() const {
        return "the file name is empty or carries a forbidden character";
    }
    bool operator==(const FileNameError&) const = default;
};
struct SocketAddrError {
    std::string_view message() const { return "the address is not a socket address"; }
    bool operator==(const SocketAddrError&) const = default;
};

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// A group's 16-byte identifier: 22 characters of base64url without padding. The value keeps
// the text it was read from (the key derivation uses the text bytes).
class GroupId {
public:
    static Result<GroupId, GroupIdError> parse(std::string_view text);
    static GroupId from_bytes(std::span<const std::uint8_t, 16> bytes);

    const std::string& text() const { return text_; }
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const GroupId& other) const { return text_ <=> other.text_; }
    bool operator==(const GroupId& other) const { return text_ == other.text_; }

private:
    GroupId() = default;
    std::string text_;
    std::array<std::uint8_t, 16> bytes_{};
};

// A device's 32-byte Ed25519 public key (the group authority key has the same form): 43
// characters of base64url without padding. Whether the bytes are a curve point is not checked.
class DeviceKey {
public:
    static Result<DeviceKey, DeviceKeyError> parse(std::string_view text);
    static DeviceKey from_bytes(std::span<const std::uint8_t, 32> bytes);

    std::string to_base64() const;
    std::string text() const { return to_base64(); }
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    auto operator<=>(const DeviceKey&) const = default;

private:
    DeviceKey() = default;
    std::array<std::uint8_t, 32> bytes_{};
};

// A device's peer-to-peer endpoint identifier, kept as given: non-empty UTF-8 text without any
// whitespace character.
class EndpointId {
public:
    static Result<EndpointId, EndpointIdError> parse(std::string_view text);

    const std::string& text() const { return text_; }
    auto operator<=>(const EndpointId&) const = default;

private:
    EndpointId() = default;
    std::string text_;
};

// The 32-byte BLAKE3 hash of a vault file's sealed blob. Written as 64 lower-case hexadecimal
// characters; also read from the hash's 52-character unpadded base32 form (either case).
class FileId {
public:
    static Result<FileId, FileIdError> parse(std::string_view text);
    static FileId from_bytes(std::span<const std::uint8_t, 32> bytes);

    std::string text() const;
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    auto operator<=>(const FileId&) const = default;

private:
    FileId() = default;
    std::array<std::uint8_t, 32> bytes_{};
};

// A vault file's display name: UTF-8 text with leading and trailing whitespace removed,
// non-empty, without "/" and without NUL.
class FileName {
public:
    static Result<FileName, FileNameError> parse(std::string_view text);

    const std::string& text() const { return text_; }
    auto operator<=>(const FileName&) const = default;

private:
    FileName() = default;
    std::string text_;
};

// An IPv4 or IPv6 socket address. Text form: "a.b.c.d:port", or "[v6]:port" with
// "[v6%scope]:port" when a scope is set (the scope is a decimal number); the address in its
// shortest lower-case form (as inet_ntop writes it), the port and scope without leading zeros.
// Reading takes only that form, so that a value converts back to exactly the text it came from.
class SocketAddr {
public:
    enum class Family { V4, V6 };

    // Reads exactly the text form that `text()` writes.
    static Result<SocketAddr, SocketAddrError> parse(std::string_view text);
    static SocketAddr v4(std::span<const std::uint8_t, 4> address, std::uint16_t port);
    static SocketAddr v6(std::span<const std::uint8_t, 16> address, std::uint16_t port,
                         std::uint32_t scope_id = 0);
    // Reads an AF_INET or AF_INET6 socket address; anything else is rejected.
    static Result<SocketAddr, SocketAddrError> from_sockaddr(const sockaddr* address,
                                                            socklen_t length);

    std::string text() const;
    Family family() const { return family_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t scope_id() const { return scope_id_; }
    // The 4 (IPv4) or 16 (IPv6) address bytes.
    std::span<const std::uint8_t> address() const {
        return {address_.data(), family_ == Family::V4 ? 4u : 16u};
    }
    // Fills `out` and returns the length of the filled structure.
    socklen_t to_sockaddr(sockaddr_storage& out) const;

    auto operator<=>(const SocketAddr&) const = default;

private:
    SocketAddr() = default;
    // Reads the standard forms, also spellings that are not the written one.
    static Result<SocketAddr, SocketAddrError> parse_any_form(std::string_view text);
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> address_{};
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
};

}  // namespace skiv::keys
