/*
 * Wraps libsodium for Ed25519 signatures and for sealing secret keys under one server key.
 * ServerKey::load takes that key from the environment text or from a key file, which it creates
 * when there is none, and keeps it in key_, where seal and open read it. Both ways of reading it
 * pass through decode_key_text. crypto_init must succeed before the other functions are called.
 */
#include "matchmaker/crypto.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keys/base64.hpp"

namespace skiv::matchmaker {

namespace {

constexpr std::size_t kServerKeySize = 32;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 43 characters, an optional line feed; anything longer is not a key file.
constexpr std::size_t kKeyFileLimit = 64;

KeyError key_error(std::string message) { return KeyError{std::move(message)}; }

// Drops one trailing line feed, the one create_key_file writes. An error names the source but not
// the text, so that no part of a key reaches a message.
Result<SecretBytes, KeyError> decode_key_text(std::string_view text, const std::string& source) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    auto bytes = keys::base64url_decode(text);
    if (!bytes || bytes->size() != kServerKeySize) {
        return fail(key_error(source + " does not hold 32 base64url bytes"));
    }
    SecretBytes key(kServerKeySize);
    std::memcpy(key.data(), bytes->data(), kServerKeySize);
    // The decoded bytes sit in an ordinary vector, which would leave the key in freed memory.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

Result<SecretBytes, KeyError> read_key_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(key_error("the server key file " + file.string() +
                              " cannot be opened: " + std::strerror(errno)));
    }
    struct stat info {};
    // Checks the open descriptor and not the path, so that type and mode belong to the very file
    // that is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(key_error("the server key file " + file.string() + " is not a regular file"));
    }
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        return fail(key_error("the server key file " + file.string() +
                              " may be read by others; its mode must be 0600"));
    }
    char buffer[kKeyFileLimit + 1];
    std::size_t length = 0;
    // One byte over the limit is enough to tell: a longer file fills all 65 bytes, and even with a
    // line feed dropped 64 characters stand for 48 bytes, not 32, so decode_key_text refuses them.
    while (length < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto key = decode_key_text(std::string_view(buffer, std::min(length, kKeyFileLimit + 1)),
                               "the server key file " + file.string());
    sodium_memzero(buffer, sizeof buffer);
    return key;
}

Result<SecretBytes, KeyError> create_key_file(const std::filesystem::path& file) {
    // O_EXCL makes this fail when the file has appeared since load looked, so an existing key is
    // never overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(key_error("the server key file " + file.string() +
                              " cannot be created: " + std::strerror(errno)));
    }
    SecretBytes key(kServerKeySize);
    randombytes_buf(key.data(), key.size());
    std::string text = keys::base64url_encode(key.span()) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    sodium_memzero(text.data(), text.size());
    // A partial file left here would be found by the next load and refused, so no new key would be
    // made.
    if (!ok) {
        ::unlink(file.c_str());
        return fail(key_error("the server key file " + file.string() + " cannot be written"));
    }
    return key;
}

}  // namespace

bool crypto_init() { return sodium_init() >= 0; }

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Assigning an object to itself would wipe the key it should keep. Otherwise the old bytes are
    // zeroed before the vector releases them, and the moved-from vector is left empty, with
    // nothing to wipe.
    if (this != &other) {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

Authority new_authority() {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    SecretBytes secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(public_key.data(), secret.data());
    return Authority{keys::base64url_encode(public_key), std::move(secret)};
}

std::string sign_text(const SecretBytes& secret_key, std::string_view message) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // The secret key must be the 64-byte form that new_authority makes; its size is not checked
    // here.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    return keys::base64url_encode(signature);
}

bool verify_signature(const std::array<std::uint8_t, 32>& public_key,
                      const std::array<std::uint8_t, 64>& signature, std::string_view message) {
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), public_key.data()) == 0;
}

Result<ServerKey, KeyError> ServerKey::load(const std::filesystem::path& file,
                                            const char* environment_text) {
    ServerKey server_key;
    // A text that is set but does not decode is an error; the key file is not tried instead. An
    // empty text counts as not given.
    if (environment_text != nullptr && *environment_text != '\0') {
        auto key = decode_key_text(environment_text, "the server key in the environment");
        if (!key) return fail(std::move(key).error());
        server_key.key_ = std::move(key).value();
        return server_key;
    }
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing and fails in
    // read_key_file instead of leading to a new key.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, error));
    auto key = exists ? read_key_file(file) : create_key_file(file);
    if (!key) return fail(std::move(key).error());
    server_key.key_ = std::move(key).value();
    return server_key;
}

std::vector<std::uint8_t> ServerKey::seal(const SecretBytes& plain,
                                          std::string_view associated) const {
    // Layout: 24-byte nonce, ciphertext, 16-byte tag, so a 64-byte secret key becomes 104 bytes.
    // The nonce is drawn at random for each call and stored in front, as open needs the same one.
    std::vector<std::uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
    randombytes_buf(sealed.data(), kNonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + kNonceSize, &length, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr,
        sealed.data(), key_.data());
    return sealed;
}

Result<SecretBytes, KeyError> ServerKey::open(std::span<const std::uint8_t> sealed,
                                              std::string_view associated) const {
    // Without this check the subtraction below would wrap around for fewer than 40 bytes. Exactly
    // 40 bytes hold an empty plain text.
    if (sealed.size() < kNonceSize + kTagSize) {
        return fail(key_error("a sealed authority key is truncated"));
    }
    SecretBytes plain(sealed.size() - kNonceSize - kTagSize);
    unsigned long long length = 0;
    // Fails when the sealed bytes, the associated text or the key differ from those of the seal
    // call.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &length, nullptr, sealed.data() + kNonceSize, sealed.size() - kNonceSize,
            reinterpret_cast<const unsigned char*>(associated.data()), associated.size(),
            sealed.data(), key_.data()) != 0) {
        return fail(key_error("a sealed authority key does not open with the server key"));
    }
    return plain;
}

}  // namespace skiv::matchmaker
