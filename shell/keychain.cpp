#include "keychain.hpp"

#include <libsecret/secret.h>

namespace skiv::shell {
namespace {

// Items carry exactly two attributes, "service" and "account"; the schema name is not matched
// on lookup so that items are found by those attributes alone.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "org.skiv.Item",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// A failure's status: the error's code, never 0 or the not-found number.
int failure_status(const GError* error) {
    int status = error != nullptr ? error->code : 1;
    if (status == 0 || status == kKeychainNotFound) status = 1;
    return status;
}

}  // namespace

KeychainRead SecretServiceKeychain::read(const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error != nullptr) {
        const int status = failure_status(error);
        g_error_free(error);
        return KeychainFailure{status};
    }
    if (value == nullptr) return KeychainNotFound{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<unsigned char> data(reinterpret_cast<const unsigned char*>(bytes),
                                    reinterpret_cast<const unsigned char*>(bytes) + length);
    secret_value_unref(value);
    if (data.empty()) return KeychainNotFound{};
    return data;
}

bool SecretServiceKeychain::write(const std::string& account, const std::vector<unsigned char>& data) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = service_ + " " + account;
    // Storing with the same attributes replaces the existing item.
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                              nullptr, &error, "service", service_.c_str(), "account",
                                                              account.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return stored != FALSE;
}

int SecretServiceKeychain::remove(const std::string& account) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error != nullptr) {
        const int status = failure_status(error);
        g_error_free(error);
        return status;
    }
    return removed ? 0 : kKeychainNotFound;
}

}  // namespace skiv::shell
