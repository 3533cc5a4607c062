/*
 * Checks Ed25519 verification of update archives, first with a key passed in and then through the
 * exported operation with the built-in key. Contents and public key travel as padded standard
 * base64, the signature as unpadded base64url. The result has three outcomes that the tests keep
 * apart: true, false for a well-formed signature that does not match, and an error for input that
 * cannot be read. KeyPair signs with libsodium, so the positive cases do not depend on stored
 * signatures. Signing for the built-in key is possible only when the build names a development
 * secret key file.
 */
#include "keys/update_signature.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/base64.hpp"
#include "skiv/skiv.hpp"

namespace skiv::keys {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A throwaway Ed25519 key pair made for this test run.
struct KeyPair {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    KeyPair() {
        // libsodium must be initialized before a key pair is generated. It returns 0 the first
        // time, 1 when already done and a negative value on failure, so repeated construction is
        // fine.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    // The span must have exactly crypto_sign_SECRETKEYBYTES bytes: copy does not check the room in
    // secret_key, and a shorter input would leave zeros at the end. The public key is taken from
    // the secret key, which contains it in libsodium's format.
    explicit KeyPair(std::span<const std::uint8_t> secret) {
        std::copy(secret.begin(), secret.end(), secret_key.begin());
        crypto_sign_ed25519_sk_to_pk(public_key.data(), secret_key.data());
    }
    std::string public_text() const { return base64_encode(public_key); }
    std::string sign(std::span<const std::uint8_t> message) const {
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        // The length output may be null because a detached signature has a fixed size. Its 64
        // bytes become 86 base64url characters.
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                             secret_key.data());
        return base64url_encode(signature);
    }
};

// The 37 bytes leave one over after twelve groups of three, so the base64 form ends in ==. The
// malformed-input test needs that padding to have something to remove.
const auto kArchive = bytes_of("PK\x03\x04 an update archive, byte for byte");

TEST(UpdateSignature, VerifiesWithTheGivenKey) {
    const KeyPair keys;
    const std::string contents = base64_encode(kArchive);
    const std::string signature = keys.sign(kArchive);
    EXPECT_EQ(verify_update_signature_with_key(keys.public_text(), contents, signature).value(),
              true);
    // A valid signature over other contents is a negative answer, not an error.
    const std::string other = base64_encode(bytes_of("another archive"));
    EXPECT_EQ(verify_update_signature_with_key(keys.public_text(), other, signature).value(),
              false);
    // The signature and contents are both valid here but belong to another key, which is also a
    // false and not an error.
    const KeyPair stranger;
    EXPECT_EQ(verify_update_signature_with_key(stranger.public_text(), contents, signature).value(),
              false);
}

TEST(UpdateSignature, EachMalformedInputHasItsError) {
    const KeyPair keys;
    const std::string contents = base64_encode(kArchive);
    const std::string signature = keys.sign(kArchive);
    // If the archive changed to a multiple of three bytes, the unpadded text would equal the
    // padded one and its rows would test nothing.
    ASSERT_EQ(contents.back(), '=');  // the archive length leaves padding to drop
    std::string unpadded = contents;
    while (unpadded.back() == '=') unpadded.pop_back();
    // 63 bytes encode to a readable text of 84 characters, so the decoded size has to be the
    // reason for refusal.
    std::array<std::uint8_t, 63> short_signature{};
    std::array<std::uint8_t, 32> small_order{};  // the identity point
    small_order[0] = 1;

    struct Case {
        std::string public_key, contents, signature;
        VerifyError error;
    };
    // Each row starts from valid inputs and spoils one of them, except the last two, which fix the
    // order of checks. Cutting the key text to 43 characters removes its single padding sign. The
    // small-order key is well encoded with 32 bytes, so it gets past the encoding check and must
    // fail as a point.
    const Case cases[] = {
        {keys.public_text().substr(0, 43), contents, signature, VerifyError::PublicKeyEncoding},
        {base64url_encode(keys.public_key), contents, signature, VerifyError::PublicKeyEncoding},
        {base64_encode(std::vector<std::uint8_t>(31, 1)), contents, signature,
         VerifyError::PublicKeyEncoding},
        {keys.public_text(), unpadded, signature, VerifyError::ContentsEncoding},
        {keys.public_text(), " " + contents, signature, VerifyError::ContentsEncoding},
        {keys.public_text(), contents, base64url_encode(short_signature),
         VerifyError::SignatureEncoding},
        {keys.public_text(), contents, signature + "==", VerifyError::SignatureEncoding},
        {keys.public_text(), contents, base64_encode(*base64url_decode(signature)),
         VerifyError::SignatureEncoding},
        {base64_encode(small_order), contents, signature, VerifyError::PublicKeyPoint},
        // The first failing step decides: a bad key hides bad contents.
        {keys.public_text().substr(0, 43), unpadded, "", VerifyError::PublicKeyEncoding},
        {keys.public_text(), unpadded, "", VerifyError::ContentsEncoding},
    };
    for (const auto& c : cases) {
        auto result = verify_update_signature_with_key(c.public_key, c.contents, c.signature);
        ASSERT_FALSE(result) << c.public_key << " " << c.contents << " " << c.signature;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(verify_error_message(VerifyError::ContentsEncoding),
              "the update contents are not valid base64");
    EXPECT_EQ(verify_error_message(VerifyError::SignatureEncoding),
              "the update signature is not valid base64 or ed25519");
}

#ifdef SKIV_UPDATE_DEV_SECRET_KEY_FILE
// Reads the development key pair that the build generated for the built-in key.
std::optional<KeyPair> development_keys() {
    std::ifstream in(SKIV_UPDATE_DEV_SECRET_KEY_FILE);
    std::string text;
    // Reading with >> takes one word and skips whitespace, so a line end in the file does not
    // reach the strict decoder. A missing or empty file ends here as well.
    if (!(in >> text)) return std::nullopt;
    auto secret = base64_decode(text);
    // This check upholds the size that the KeyPair constructor relies on.
    if (!secret || secret->size() != crypto_sign_SECRETKEYBYTES) return std::nullopt;
    return KeyPair(*secret);
}

// The development secret key can sign what every development build accepts: only its owner
// may read it.
TEST(UpdateSignature, DevelopmentSecretKeyIsReadableByItsOwnerOnly) {
    namespace fs = std::filesystem;
    const auto permissions = fs::status(SKIV_UPDATE_DEV_SECRET_KEY_FILE).permissions();
    // The mask keeps the group and other bits: mode 0600 leaves nothing, while 0640 leaves the
    // group read bit and fails. The owner's bits are not looked at.
    EXPECT_EQ(permissions & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}
#endif

TEST(UpdateSignature, ExportedOperationUsesTheBuiltInKey) {
    const std::string contents = base64_encode(kArchive);
    std::string unpadded = contents;
    while (unpadded.back() == '=') unpadded.pop_back();

    // The 86 letters decode to 64 zero bytes, so the signature is well formed and the missing
    // padding is the one thing to report.
    auto missing_padding = skiv::verify_update_signature(unpadded, std::string(86, 'A'));
    ASSERT_FALSE(missing_padding);
    // The exported error is a variant; std::get throws if it holds another alternative, which also
    // fails the test.
    EXPECT_EQ(std::get<UpdateVerifyError>(missing_padding.error()),
              (UpdateVerifyError{UpdateVerifyError::Kind::Invalid,
                                 "the update contents are not valid base64"}));
    auto short_signature = skiv::verify_update_signature(
        contents, base64url_encode(std::vector<std::uint8_t>(63, 1)));
    ASSERT_FALSE(short_signature);
    EXPECT_EQ(std::get<UpdateVerifyError>(short_signature.error()).message,
              "the update signature is not valid base64 or ed25519");

    // A 32-byte key takes 44 characters in padded base64. This and the checks above need no secret
    // key, so they run in both kinds of build.
    EXPECT_EQ(update_public_key().size(), 44u);
#ifdef SKIV_UPDATE_DEV_SECRET_KEY_FILE
    EXPECT_TRUE(update_key_is_development());
    const auto keys = development_keys();
    ASSERT_TRUE(keys) << "the build's development update key is missing";
    // The file and the built-in key must belong together before anything is signed; otherwise the
    // next check would fail with a false that looks like a verification fault.
    ASSERT_EQ(keys->public_text(), update_public_key());
    const std::string signature = keys->sign(kArchive);
    EXPECT_EQ(skiv::verify_update_signature(contents, signature).value(), true);
    EXPECT_EQ(skiv::verify_update_signature(base64_encode(bytes_of("other")), signature).value(),
              false);
#else
    // Without the secret key no matching signature can be made, so the test is marked as skipped
    // after the checks it could do.
    EXPECT_FALSE(update_key_is_development());
    GTEST_SKIP() << "built with a publisher key: no secret key to sign with";
#endif
}

}  // namespace
}  // namespace skiv::keys
