// Ed25519 signing and verification, random identifiers, and the server key that seals each
// group's authority secret key before it is stored. Secret bytes live in SecretBytes, which
// wipes its memory when it goes away; none of them is ever formatted into a message.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace skiv::matchmaker {

// Initialises libsodium; false when it cannot run on this machine.
bool crypto_init();

std::vector<std::uint8_t> random_bytes(std::size_t count);

// Secret bytes that are wiped when destroyed. Copying is allowed (and wipes each copy).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// A fresh authority: the public key as 43-character text and the 64-byte secret key.
struct Authority {
    std::string public_key;
    SecretBytes secret_key;
};
Authority new_authority();

// The detached Ed25519 signature of `message`, as 86 characters of base64url.
std::string sign_text(const SecretBytes& secret_key, std::string_view message);

bool verify_signature(const std::array<std::uint8_t, 32>& public_key,
                      const std::array<std::uint8_t, 64>& signature, std::string_view message);

struct KeyError {
    std::string message;
};

// The 32-byte key under which authority secret keys are sealed (XChaCha20-Poly1305, with the
// group id as associated data so that a sealed key only opens for its own group).
class ServerKey {
public:
    // Reads the key from the environment text when given (43 characters of base64url),
    // otherwise from the key file, creating it with mode 0600 when it does not exist. A file
    // that others may read, or one that does not hold exactly one key, is refused.
    static Result<ServerKey, KeyError> load(const std::filesystem::path& file,
                                            const char* environment_text);

    std::vector<std::uint8_t> seal(const SecretBytes& plain, std::string_view associated) const;
    Result<SecretBytes, KeyError> open(std::span<const std::uint8_t> sealed,
                                       std::string_view associated) const;

private:
    SecretBytes key_;
};

}  // namespace skiv::matchmaker
