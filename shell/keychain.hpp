// Secrets of the device: generic items identified by (service, account) holding bytes. The
// application keeps its device key ("device-key") and its group keys ("group-key.<group id>")
// here. On Linux the store is the Secret Service (the desktop keyring); only where the session
// has no Secret Service at all (no keyring daemon, a server) do the items live in a private
// directory of files instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skiv::shell {

// Status numbers in the keychain's own terms: 0 success, kNotFound for a missing item,
// kKeychainLocked when the keyring is locked (its unlock prompt was dismissed or could not be
// shown), any other number a failure.
inline constexpr int kKeychainNotFound = -25300;
inline constexpr int kKeychainLocked = -25308;

struct KeychainFailure {
    int status = 0;
};
struct KeychainNotFound {};
using KeychainRead = std::variant<std::vector<unsigned char>, KeychainNotFound, KeychainFailure>;

class Keychain {
public:
    virtual ~Keychain() = default;
    // Not found only when the store can say for certain that there is no item; a store that
    // cannot be searched (locked, unreachable) answers a failure.
    virtual KeychainRead read(const std::string& account) = 0;
    // Replaces the item's value where the item lives, creating the item when there is none;
    // true on success.
    virtual bool write(const std::string& account, const std::vector<unsigned char>& data) = 0;
    // Deletes the item; 0 when it was deleted, kKeychainNotFound when there was none, else a
    // failure status (nothing is deleted then).
    virtual int remove(const std::string& account) = 0;
};

// The Secret Service keychain of the logged-in user, items under `service` with the attributes
// "service" and "account". Locked items are unlocked through the service (which may prompt);
// an item that stays locked is a failure.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string service) : service_(std::move(service)) {}
    KeychainRead read(const std::string& account) override;
    bool write(const std::string& account, const std::vector<unsigned char>& data) override;
    int remove(const std::string& account) override;

private:
    std::string service_;
};

// Items as files in one private directory (0700), one file per account (0600), each written to
// a temporary file in the same directory and renamed over the old one. Accounts are limited to
// letters, digits, ".", "_" and "-".
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::string directory) : directory_(std::move(directory)) {}
    KeychainRead read(const std::string& account) override;
    bool write(const std::string& account, const std::vector<unsigned char>& data) override;
    int remove(const std::string& account) override;
    const std::string& directory() const { return directory_; }

private:
    std::optional<std::string> path_of(const std::string& account) const;
    std::string directory_;
};

// Whether the session bus has a Secret Service, running or activatable. A locked keyring is
// present; only a session without a bus or without the service is not.
bool secret_service_present();

// The application's keychain: the Secret Service when the session has one, else the file store
// in `fallback_directory`. Writes one log line naming the store in use.
std::shared_ptr<Keychain> application_keychain(const std::string& service, const std::string& fallback_directory);

}  // namespace skiv::shell
