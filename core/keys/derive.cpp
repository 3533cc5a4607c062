/*
 * Turns a passcode into two 32-byte values, a master key and a check, and converts both to and
 * from text. Passcode::create tests the length first; derive_master_key and check_passcode then
 * each build a salt and hand it with the passcode's bytes to argon2id_key, so the salt is what
 * tells their results apart. Key texts come in through read_key_text, whose error the from_text
 * methods pass on. The destructors of Passcode and MasterKey overwrite their bytes, and
 * derive_master_key clears its working buffer after copying it.
 */
#include "keys/derive.hpp"

#include <argon2.h>
#include <sodium.h>

#include <ostream>

#include "keys/base64.hpp"

namespace skiv::keys {

std::string_view crypto_error_message(CryptoError error) {
    switch (error) {
        case CryptoError::PasscodeTooShort:
            return "the passcode is shorter than the minimum length";
        case CryptoError::InvalidParameters: return "the argon2id parameters are not valid";
        case CryptoError::DerivationFailed: return "the master key could not be derived";
        case CryptoError::InvalidKeyText: return "the key is not 32 base64 bytes";
    }
    // The switch has no default case, so a compiler can warn about an enumerator without a
    // message; this return serves values outside the enumeration.
    return "the key could not be derived";
}

// --- Passcode --------------------------------------------------------------------------------

std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[pos]);
        // The lead byte's high bits give the sequence length, and 0 marks a byte that cannot start
        // one. For C3 A9, C3 & E0 is C0, so the length is 2 and both bytes count once.
        std::size_t length = lead < 0x80 ? 1
                             : (lead & 0xe0) == 0xc0 ? 2
                             : (lead & 0xf0) == 0xe0 ? 3
                             : (lead & 0xf8) == 0xf0 ? 4
                                                     : 0;
        // The remaining size is tested before the continuation bytes are read, so a sequence cut
        // off at the end of the text causes no read past it.
        bool well_formed = length != 0 && text.size() - pos >= length;
        for (std::size_t i = 1; well_formed && i < length; ++i)
            well_formed = (static_cast<unsigned char>(text[pos + i]) & 0xc0) == 0x80;
        // An ill-formed sequence advances by one byte only, so the bytes after it are examined
        // afresh and the loop still ends.
        pos += well_formed ? length : 1;
        ++count;
    }
    return count;
}

Result<Passcode, CryptoError> Passcode::create(std::string_view text) {
    // The limit applies to scalar values, not bytes: eleven two-byte letters are rejected although
    // they fill 22 bytes, and twelve are accepted.
    if (count_scalar_values(text) < kMinimumLength) return fail(CryptoError::PasscodeTooShort);
    return Passcode(std::string(text));
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// released.
Passcode::~Passcode() { sodium_memzero(text_.data(), text_.size()); }

std::ostream& operator<<(std::ostream& out, const Passcode& passcode) {
    return out << passcode.debug();
}

// --- Key texts -------------------------------------------------------------------------------

Result<std::array<std::uint8_t, 32>, CryptoError> read_key_text(std::string_view text) {
    auto decoded = base64url_decode(text);
    // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd the last 4, so another
    // length cannot give this size.
    if (!decoded || decoded->size() != 32) return fail(CryptoError::InvalidKeyText);
    std::array<std::uint8_t, 32> bytes;
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    sodium_memzero(decoded->data(), decoded->size());
    return bytes;
}

Result<MasterKey, CryptoError> MasterKey::from_text(std::string_view text) {
    auto bytes = read_key_text(text);
    if (!bytes) return fail(bytes.error());
    return from_bytes(*bytes);
}

MasterKey MasterKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    MasterKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

// Each copy of a key owns its bytes and clears them itself, so a copy stays usable after the
// original is gone.
MasterKey::~MasterKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string MasterKey::text() const { return base64url_encode(bytes_); }

bool MasterKey::operator==(const MasterKey& other) const {
    // sodium_memcmp takes the same time wherever the first difference lies, unlike an ordinary
    // array comparison; it returns 0 for equal bytes.
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, const MasterKey& key) {
    return out << key.debug();
}

Result<PasscodeCheck, CryptoError> PasscodeCheck::from_text(std::string_view text) {
    auto bytes = read_key_text(text);
    if (!bytes) return fail(bytes.error());
    return from_bytes(*bytes);
}

PasscodeCheck PasscodeCheck::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    PasscodeCheck check;
    std::copy(bytes.begin(), bytes.end(), check.bytes_.begin());
    return check;
}

std::string PasscodeCheck::text() const { return base64url_encode(bytes_); }

std::ostream& operator<<(std::ostream& out, const PasscodeCheck& check) {
    return out << "PasscodeCheck(" << check.text() << ")";
}

// --- Derivation ------------------------------------------------------------------------------

std::array<std::uint8_t, 32> master_key_salt(const GroupId& group_id, std::uint64_t epoch) {
    static constexpr std::string_view label = "skiv.salt";
    std::array<std::uint8_t, 8> epoch_bytes;
    // Writes the most significant byte first whatever the machine's byte order, so devices agree
    // on the salt. Epoch 258 (0x0102) gives six zero bytes, then 01 and 02.
    for (int i = 0; i < 8; ++i)
        epoch_bytes[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                              label.size());
    // The parts are joined without separators. The label has 9 characters, a group id of 16 bytes
    // has 22 and the epoch has 8 bytes, so the boundaries stay fixed.
    crypto_hash_sha256_update(&state,
                              reinterpret_cast<const unsigned char*>(group_id.text().data()),
                              group_id.text().size());
    crypto_hash_sha256_update(&state, epoch_bytes.data(), epoch_bytes.size());
    std::array<std::uint8_t, 32> salt;
    crypto_hash_sha256_final(&state, salt.data());
    return salt;
}

std::array<std::uint8_t, 32> passcode_check_salt() {
    // A label other than that of master_key_salt makes the check and a master key come from
    // different Argon2id inputs, even for the same passcode.
    static constexpr std::string_view label = "skiv.check";
    std::array<std::uint8_t, 32> salt;
    crypto_hash_sha256(salt.data(), reinterpret_cast<const unsigned char*>(label.data()),
                       label.size());
    return salt;
}

Result<std::array<std::uint8_t, 32>, CryptoError> argon2id_key(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t, 32> salt) {
    // Ties the parameter set to the fixed array size, so changing output_length alone stops the
    // build instead of letting Argon2 write a different number of bytes.
    static_assert(KEY_PARAMS.output_length == 32);
    std::array<std::uint8_t, 32> out{};
    // argon2_context takes non-const pointers but only reads the password and salt when the
    // clear flags are off.
    argon2_context context{};
    context.out = out.data();
    context.outlen = KEY_PARAMS.output_length;
    context.pwd = const_cast<std::uint8_t*>(password.data());
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = const_cast<std::uint8_t*>(salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = KEY_PARAMS.passes;
    context.m_cost = KEY_PARAMS.memory_kib;
    context.lanes = KEY_PARAMS.lanes;
    context.threads = KEY_PARAMS.lanes;
    context.version = KEY_PARAMS.version;
    context.flags = ARGON2_DEFAULT_FLAGS;
    // pwdlen above holds only 32 bits, so this test must come before argon2_ctx: a longer size
    // would have been cut in the cast and only part of the password hashed.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return fail(CryptoError::DerivationFailed);
    const int status = argon2_ctx(&context, Argon2_id);
    switch (status) {
        case ARGON2_OK: return out;
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        case ARGON2_THREAD_FAIL:
        case ARGON2_PWD_TOO_LONG:
        case ARGON2_PWD_PTR_MISMATCH:
            sodium_memzero(out.data(), out.size());
            return fail(CryptoError::DerivationFailed);
        default:
            // Every other status is a rejection of the parameter set itself.
            sodium_memzero(out.data(), out.size());
            return fail(CryptoError::InvalidParameters);
    }
}

Result<MasterKey, CryptoError> derive_master_key(const Passcode& passcode,
                                                 const GroupId& group_id, std::uint64_t epoch) {
    const auto salt = master_key_salt(group_id, epoch);
    auto key = argon2id_key(passcode.bytes(), salt);
    if (!key) return fail(key.error());
    // from_bytes copies, so the working buffer may be cleared only after it; in the reverse order
    // the master key would be all zeros.
    auto master = MasterKey::from_bytes(*key);
    sodium_memzero(key->data(), key->size());
    return master;
}

Result<PasscodeCheck, CryptoError> check_passcode(const Passcode& passcode) {
    const auto salt = passcode_check_salt();
    auto check = argon2id_key(passcode.bytes(), salt);
    if (!check) return fail(check.error());
    return PasscodeCheck::from_bytes(*check);
}

}  // namespace skiv::keys
