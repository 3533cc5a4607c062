// Verification of an update archive's Ed25519 signature against the update publisher's public
// key, which is built into the program (build setting SKIV_UPDATE_PUBLIC_KEY).
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace skiv::keys {

enum class VerifyError {
    PublicKeyEncoding,
    ContentsEncoding,
    SignatureEncoding,
    PublicKeyPoint,
};
std::string_view verify_error_message(VerifyError error);

// The built-in update public key: 44 characters of standard base64.
std::string_view update_public_key();
// True when the build set no publisher key and generated a development key pair instead.
bool update_key_is_development();

// `contents_base64`: the whole archive as standard base64 with padding; `signature_base64`:
// the 64-byte signature as base64url without padding. True when the signature verifies,
// false when a well-formed signature does not match; an error for malformed input.
Result<bool, VerifyError> verify_update_signature(std::string_view contents_base64,
                                                  std::string_view signature_base64);

// The same check against the given public key text instead of the built-in one.
Result<bool, VerifyError> verify_update_signature_with_key(std::string_view public_key_base64,
                                                           std::string_view contents_base64,
                                                           std::string_view signature_base64);

}  // namespace skiv::keys
