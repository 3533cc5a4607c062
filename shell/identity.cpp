/*
 * Keeps an Ed25519 seed and the group master keys as keychain items and turns them into answers
 * for the script. Public-key and signing requests go through load_device_seed, which reads or
 * creates the seed; the caller then expands it to a key pair on the stack and wipes the secret
 * half. Group keys are derived from a passcode, stored as a small JSON record and read back by
 * load_group_key. The answer methods wrap results as JSON, with null or false for failure.
 */
#include "identity.hpp"

#include <sodium.h>

#include "keys/base64.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "skiv/skiv.hpp"

namespace skiv::shell {
namespace {

using json = nlohmann::json;

// Changing this name would leave the existing item unfound, and load_device_seed would then create
// a new device identity.
constexpr const char* kDeviceAccount = "device-key";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_utf8(const std::string& text) {
    try {
        (void)json(text).dump();  // the writer refuses text that is not UTF-8
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// The master goes through the JSON writer for quoting and escaping: epoch 3 and master k1 give
// {"epoch":3,"master":"k1"}. The writer throws on text that is not UTF-8.
std::string stored_key_json(std::uint64_t epoch, const std::string& master) {
    return "{\"epoch\":" + std::to_string(epoch) + ",\"master\":" + json(master).dump() + "}";
}

}  // namespace

// Saving, loading and forgetting must agree on this name: group g1 is kept under group-key.g1.
std::string group_key_account(const std::string& group_id) { return "group-key." + group_id; }

Identity::Seed::~Seed() { sodium_memzero(bytes.data(), bytes.size()); }

std::unique_ptr<Identity::Seed> Identity::load_device_seed() {
    KeychainRead read = keychain_->read(kDeviceAccount);
    if (auto* data = std::get_if<std::vector<unsigned char>>(&read)) {
        // An item of the wrong length is refused, not replaced, so a stored key is never
        // overwritten from here.
        if (data->size() != 32) {
            sodium_memzero(data->data(), data->size());
            return nullptr;
        }
        auto seed = std::make_unique<Seed>();
        std::copy(data->begin(), data->end(), seed->bytes.begin());
        sodium_memzero(data->data(), data->size());
        return seed;
    }
    // A failed read must return before the creation step below, or a key that exists but could not
    // be read might be replaced by a new one.
    if (auto* failure = std::get_if<KeychainFailure>(&read)) {
        log_shell(Level::Error, "read the device key: " + std::to_string(failure->status));
        return nullptr;
    }
    // No device key yet: make one and keep it only if the keychain took it.
    auto seed = std::make_unique<Seed>();
    randombytes_buf(seed->bytes.data(), seed->bytes.size());
    std::vector<unsigned char> data(seed->bytes.begin(), seed->bytes.end());
    const bool stored = keychain_->write(kDeviceAccount, data);
    sodium_memzero(data.data(), data.size());
    // Returning an unstored seed would hand out a public key that the next call could not
    // reproduce.
    if (!stored) return nullptr;
    return seed;
}

std::optional<std::string> Identity::device_public_key() {
    std::unique_ptr<Seed> seed = load_device_seed();
    if (!seed) return std::nullopt;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The pair depends only on the seed, so repeated calls give the same public key.
    crypto_sign_seed_keypair(pk, sk, seed->bytes.data());
    sodium_memzero(sk, sizeof sk);
    return keys::base64url_encode(std::span<const std::uint8_t>(pk, sizeof pk));
}

std::optional<std::string> Identity::sign(const std::string& message) {
    std::unique_ptr<Seed> seed = load_device_seed();
    if (!seed) return std::nullopt;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_seed_keypair(pk, sk, seed->bytes.data());
    // The length pointer may be null because an Ed25519 signature has a fixed size.
    const int rc = crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), sk);
    sodium_memzero(sk, sizeof sk);
    if (rc != 0) return std::nullopt;
    return keys::base64url_encode(std::span<const std::uint8_t>(signature, sizeof signature));
}

std::optional<StoredGroupKey> Identity::load_group_key(const std::string& group_id) {
    KeychainRead read = keychain_->read(group_key_account(group_id));
    auto* data = std::get_if<std::vector<unsigned char>>(&read);
    // A missing item and a keychain failure both come back as nothing here.
    if (data == nullptr) return std::nullopt;
    const std::string text(data->begin(), data->end());
    sodium_memzero(data->data(), data->size());
    // With exceptions turned off, unparsable text yields a discarded value that is not an object,
    // which leads on to the bare-text case.
    json stored = json::parse(text, nullptr, false);
    if (stored.is_object()) {
        auto epoch = stored.find("epoch");
        auto master = stored.find("master");
        if (epoch != stored.end() && epoch->is_number_unsigned() && master != stored.end() && master->is_string()) {
            return StoredGroupKey{epoch->get<std::uint64_t>(), master->get<std::string>()};
        }
    }
    // An older item holds the bare master key text: it counts as epoch 1 and is rewritten as a
    // record at once; the key is used whether or not the rewrite succeeds.
    if (!is_utf8(text)) return std::nullopt;
    // The UTF-8 test has to come first, since saving passes the text through the JSON writer.
    save_group_key(group_id, 1, text);
    return StoredGroupKey{1, text};
}

bool Identity::save_group_key(const std::string& group_id, std::uint64_t epoch, const std::string& master) {
    const std::string record = stored_key_json(epoch, master);
    std::vector<unsigned char> data(record.begin(), record.end());
    const bool stored = keychain_->write(group_key_account(group_id), data);
    sodium_memzero(data.data(), data.size());
    return stored;
}

int Identity::forget_group_key(const std::string& group_id) { return keychain_->remove(group_key_account(group_id)); }

json Identity::device_key_answer() {
    std::optional<std::string> key = device_public_key();
    return key ? json(*key) : json(nullptr);
}

json Identity::sign_answer(const std::string& message) {
    std::optional<std::string> signature = sign(message);
    return signature ? json(*signature) : json(nullptr);
}

json Identity::verify_answer(const std::string& message, const std::string& signature, const std::string& authority) {
    auto sig = keys::base64url_decode(signature);
    if (!sig) return false;
    auto key = keys::base64url_decode(authority);
    if (!key) return false;
    // The verify call takes no lengths for the signature and key and reads fixed sizes, 64 and 32
    // bytes, so shorter buffers would be read past their end.
    if (sig->size() != crypto_sign_BYTES || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
    const auto msg = bytes_of(message);
    return crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), key->data()) == 0;
}

json Identity::check_answer(const std::string& passcode) {
    auto check = skiv_passcode_check(passcode);
    if (!check) {
        log_shell(Level::Error, "derive the passphrase check: " + describe(check.error()));
        return nullptr;
    }
    return *check;
}

// False covers both a failed derivation and a failed write; true means the record was stored. The
// key itself is not returned.
json Identity::group_key_answer(const std::string& passcode, const std::string& group_id, std::uint64_t epoch) {
    auto master = skiv_master_key(passcode, group_id, epoch);
    if (!master) {
        log_shell(Level::Error, "derive the group key: " + describe(master.error()));
        return false;
    }
    return save_group_key(group_id, epoch, *master);
}

}  // namespace skiv::shell
