// Passphrase-based key derivation: the group's master key for one group identifier and epoch,
// and the passphrase check, which depends on the passphrase alone. Both are Argon2id with one
// fixed parameter set (`KEY_PARAMS`): every device of a group must derive the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "keys/identifiers.hpp"

namespace skiv::keys {

enum class CryptoError {
    PasscodeTooShort,
    InvalidParameters,
    DerivationFailed,
    InvalidKeyText,
};
std::string_view crypto_error_message(CryptoError error);

struct KeyParams {
    std::uint32_t version;     // Argon2 version number
    std::uint32_t memory_kib;  // memory cost in KiB
    std::uint32_t passes;      // time cost
    std::uint32_t lanes;       // parallelism
    std::uint32_t output_length;
};
// Argon2id v1.3, 19 MiB, 2 passes, 1 lane, 32-byte output; no secret, no associated data.
inline constexpr KeyParams KEY_PARAMS{0x13, 19456, 2, 1, 32};

// A passphrase exactly as typed (UTF-8, neither trimmed nor normalised), at least 12 Unicode
// scalar values long. Never printed: its debug form is "Passcode(redacted)".
class Passcode {
public:
    static constexpr std::size_t kMinimumLength = 12;

    // `new` in the key vocabulary; a C++ keyword, hence the name.
    static Result<Passcode, CryptoError> create(std::string_view text);

    Passcode(const Passcode&) = default;
    Passcode(Passcode&&) = default;
    Passcode& operator=(const Passcode&) = default;
    Passcode& operator=(Passcode&&) = default;
    ~Passcode();

    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
    }
    std::string debug() const { return "Passcode(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const Passcode& passcode);

private:
    explicit Passcode(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Number of Unicode scalar values of UTF-8 text (bytes of an ill-formed sequence count one
// each, as their replacement characters would).
std::size_t count_scalar_values(std::string_view text);

// The group's 32-byte key. Text form: 43 characters of base64url without padding. Never
// printed: its debug form is "MasterKey(redacted)".
class MasterKey {
public:
    static Result<MasterKey, CryptoError> from_text(std::string_view text);
    static MasterKey from_bytes(std::span<const std::uint8_t, 32> bytes);

    MasterKey(const MasterKey&) = default;
    MasterKey& operator=(const MasterKey&) = default;
    ~MasterKey();

    std::string text() const;
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    std::string debug() const { return "MasterKey(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const MasterKey& key);
    bool operator==(const MasterKey& other) const;

private:
    MasterKey() = default;
    std::array<std::uint8_t, 32> bytes_{};
};

// The 32-byte passphrase check, published with the group's member list. Text form as for
// `MasterKey`.
class PasscodeCheck {
public:
    static Result<PasscodeCheck, CryptoError> from_text(std::string_view text);
    static PasscodeCheck from_bytes(std::span<const std::uint8_t, 32> bytes);

    std::string text() const;
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    friend std::ostream& operator<<(std::ostream& out, const PasscodeCheck& check);
    bool operator==(const PasscodeCheck&) const = default;

private:
    PasscodeCheck() = default;
    std::array<std::uint8_t, 32> bytes_{};
};

// Reads 43 characters of strict base64url that decode to exactly 32 bytes; InvalidKeyText
// otherwise. The shared reading of every 32-byte key text.
Result<std::array<std::uint8_t, 32>, CryptoError> read_key_text(std::string_view text);

// SHA-256("skiv.salt" || group id text || epoch as u64 big-endian).
std::array<std::uint8_t, 32> master_key_salt(const GroupId& group_id, std::uint64_t epoch);
// SHA-256("skiv.check"), the same for every group and epoch.
std::array<std::uint8_t, 32> passcode_check_salt();

// Argon2id with KEY_PARAMS over the passphrase's bytes and a 32-byte salt.
Result<std::array<std::uint8_t, 32>, CryptoError> argon2id_key(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t, 32> salt);

Result<MasterKey, CryptoError> derive_master_key(const Passcode& passcode,
                                                 const GroupId& group_id, std::uint64_t epoch);
Result<PasscodeCheck, CryptoError> check_passcode(const Passcode& passcode);

}  // namespace skiv::keys
