// The exported key operations: the master key, the passphrase check and update verification.

#include "keys/boundary.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "keys/update_signature.hpp"
#include "skiv/skiv.hpp"

namespace skiv {

// The returned views point at string literals, so they stay valid for the whole run of the program
// and the caller need not copy them. The switch has no default: a new enumerator needs its own
// case here, or it gets the general text after the switch.
std::string_view skiv_key_error_message(SkivKeyError error) {
    switch (error) {
        case SkivKeyError::InvalidGroupId: return "the group id is not valid";
        case SkivKeyError::InvalidEpoch: return "the group epoch is not valid";
        case SkivKeyError::InvalidPasscode:
            return "the passcode is shorter than the minimum length";
        case SkivKeyError::Derivation: return "the group key could not be derived";
        case SkivKeyError::Check: return "the passphrase check could not be derived";
    }
    return "the key could not be derived";
}

// Each text becomes a typed value first, so the derivation receives a passcode and a group id that
// were accepted and an epoch of at least 1. A short passcode together with epoch 0 reports
// InvalidPasscode, since the passcode is looked at first.
SkivResult<std::string, SkivKeyError> skiv_master_key(const std::string& passcode,
                                                      const std::string& group_id,
                                                      std::uint64_t epoch) {
    return keys::guard_operation("skiv_master_key", [&]() -> SkivResult<std::string, SkivKeyError> {
        // The first failing step decides the error: passphrase, group, epoch, derivation.
        auto secret = keys::Passcode::create(passcode);
        if (!secret) return fail(SkivKeyError::InvalidPasscode);
        auto group = keys::GroupId::parse(group_id);
        if (!group) return fail(SkivKeyError::InvalidGroupId);
        // The epoch is a plain integer with no parsing type to refuse a bad value, so zero has to
        // be turned away here.
        if (epoch == 0) return fail(SkivKeyError::InvalidEpoch);
        auto key = keys::derive_master_key(*secret, *group, epoch);
        if (!key) return fail(SkivKeyError::Derivation);
        return key->text();
    });
}

// The passcode goes through the same Passcode::create as in skiv_master_key, so the length rule
// and the InvalidPasscode answer are shared by both operations.
SkivResult<std::string, SkivKeyError> skiv_passcode_check(const std::string& passcode) {
    return keys::guard_operation("skiv_passcode_check", [&]() -> SkivResult<std::string, SkivKeyError> {
        auto secret = keys::Passcode::create(passcode);
        if (!secret) return fail(SkivKeyError::InvalidPasscode);
        auto check = keys::check_passcode(*secret);
        if (!check) return fail(SkivKeyError::Check);
        return check->text();
    });
}

// Failure and a value are kept apart: a failed verification leaves as an error with a message,
// while a bool that came back is passed on as it is. A caller has to look at the bool as well as
// at the result.
SkivResult<bool, UpdateVerifyError> verify_update_signature(const std::string& contents_base64,
                                                            const std::string& signature_base64) {
    return keys::guard_operation("verify_update_signature", [&]() -> SkivResult<bool, UpdateVerifyError> {
        auto verified = keys::verify_update_signature(contents_base64, signature_base64);
        if (!verified) {
            // Whatever the cause, the kind is Invalid, so the message alone tells one failure from
            // another.
            return fail(UpdateVerifyError{UpdateVerifyError::Kind::Invalid,
                                          std::string(keys::verify_error_message(verified.error()))});
        }
        return *verified;
    });
}

}  // namespace skiv
