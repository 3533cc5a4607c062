/*
 * Checks an Ed25519 signature over an update's decoded bytes with libsodium. The entry point for
 * the built-in key forwards to the one that takes a key as text, so both follow the same steps.
 * Key, contents and signature are decoded in that order, and the first malformed one decides the
 * error. A mismatch is a plain false, so callers must test both the result and the value in it.
 */
#include "keys/update_signature.hpp"

#include <sodium.h>

#include "keys/base64.hpp"
#include "skiv_update_key.hpp"  // generated: kBuiltInUpdatePublicKey

namespace skiv::keys {

std::string_view verify_error_message(VerifyError error) {
    switch (error) {
        case VerifyError::PublicKeyEncoding:
            return "the embedded update public key is not valid base64";
        case VerifyError::ContentsEncoding: return "the update contents are not valid base64";
        case VerifyError::SignatureEncoding:
            return "the update signature is not valid base64 or ed25519";
        case VerifyError::PublicKeyPoint:
            return "the embedded update public key is not valid ed25519";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "the update signature could not be verified";
}

std::string_view update_public_key() { return kBuiltInUpdatePublicKey; }

bool update_key_is_development() { return kBuiltInUpdateKeyIsDevelopment; }

Result<bool, VerifyError> verify_update_signature(std::string_view contents_base64,
                                                  std::string_view signature_base64) {
    return verify_update_signature_with_key(update_public_key(), contents_base64,
                                            signature_base64);
}

Result<bool, VerifyError> verify_update_signature_with_key(std::string_view public_key_base64,
                                                           std::string_view contents_base64,
                                                           std::string_view signature_base64) {
    const auto public_key = base64_decode(public_key_base64);
    // libsodium reads a fixed 32 bytes through the bare pointer, so the length must be settled
    // first; 44 characters with one "=" give 33 - 1 = 32.
    if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES)
        return fail(VerifyError::PublicKeyEncoding);
    const auto contents = base64_decode(contents_base64);
    if (!contents) return fail(VerifyError::ContentsEncoding);
    const auto signature = base64url_decode(signature_base64);
    // A decoded signature of the wrong length gets the same error as bad base64; 64 bytes take 86
    // unpadded characters.
    if (!signature || signature->size() != crypto_sign_BYTES)
        return fail(VerifyError::SignatureEncoding);
    // Returns 1 when already initialised, so repeated calls pass.
    if (sodium_init() < 0) return false;
    // The key must be a canonical encoding of a point of the prime-order group; libsodium
    // refuses to verify against anything else, so such a key could never accept an update.
    if (crypto_core_ed25519_is_valid_point(public_key->data()) != 1)
        return fail(VerifyError::PublicKeyPoint);
    // The signature covers the decoded archive bytes, not their base64 text; libsodium returns 0
    // for a match.
    return crypto_sign_verify_detached(signature->data(), contents->data(), contents->size(),
                                       public_key->data()) == 0;
}

}  // namespace skiv::keys
