// Secrets of the device: generic items identified by (service, account) holding bytes. The
// application keeps its device key ("device-key") and its group keys ("group-key.<group id>")
// here; on Linux the store is the Secret Service (the desktop keyring).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skiv::shell {

// Status numbers in the keychain's own terms: 0 success, kNotFound for a missing item, any
// other number a failure.
inline constexpr int kKeychainNotFound = -25300;

struct KeychainFailure {
    int status = 0;
};
struct KeychainNotFound {};
using KeychainRead = std::variant<std::vector<unsigned char>, KeychainNotFound, KeychainFailure>;

class Keychain {
public:
    virtual ~Keychain() = default;
    virtual KeychainRead read(const std::string& account) = 0;
    // Replaces the item's value, creating the item when there is none; true on success.
    virtual bool write(const std::string& account, const std::vector<unsigned char>& data) = 0;
    // Deletes the item; 0 when it was deleted, kKeychainNotFound when there was none, else a
    // failure status.
    virtual int remove(const std::string& account) = 0;
};

// The Secret Service keychain of the logged-in user, items under `service`.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string service) : service_(std::move(service)) {}
    KeychainRead read(const std::string& account) override;
    bool write(const std::string& account, const std::vector<unsigned char>& data) override;
    int remove(const std::string& account) override;

private:
    std::string service_;
};

}  // namespace skiv::shell
