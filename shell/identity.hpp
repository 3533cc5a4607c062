// The device's identity and the stored group keys: the device's Ed25519 key and every group's
// master key live in the keychain; the script only ever receives the public key, signatures,
// verification results and booleans.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keychain.hpp"

namespace skiv::shell {

// A group key as stored: {"epoch": N, "master": "<master key text>"}.
struct StoredGroupKey {
    std::uint64_t epoch = 0;
    std::string master;
};

class Identity {
public:
    explicit Identity(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    // The device's public key as 43 characters of base64url, creating the device key on first
    // use; nothing when the keychain cannot give one. Loaded anew for every use.
    std::optional<std::string> device_public_key();
    std::optional<std::string> sign(const std::string& message);

    std::optional<StoredGroupKey> load_group_key(const std::string& group_id);
    bool save_group_key(const std::string& group_id, std::uint64_t epoch, const std::string& master);
    // 0 or kKeychainNotFound when no key is left behind, else the failure status.
    int forget_group_key(const std::string& group_id);

    // The synchronous capabilities' answers.
    nlohmann::json device_key_answer();
    nlohmann::json sign_answer(const std::string& message);
    static nlohmann::json verify_answer(const std::string& message, const std::string& signature,
                                        const std::string& authority);
    static nlohmann::json check_answer(const std::string& passcode);
    nlohmann::json group_key_answer(const std::string& passcode, const std::string& group_id, std::uint64_t epoch);

private:
    // The 32-byte private key seed; wiped by the holder after use.
    struct Seed {
        std::array<unsigned char, 32> bytes{};
        ~Seed();
    };
    std::unique_ptr<Seed> load_device_seed();

    std::shared_ptr<Keychain> keychain_;
};

// The account of a group's key item.
std::string group_key_account(const std::string& group_id);

}  // namespace skiv::shell
