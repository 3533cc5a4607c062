// The Secret Service keychain against a real, private keyring daemon (the test command starts
// one on its own session bus).
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "identity.hpp"
#include "keychain.hpp"

namespace skiv::test {
namespace {

using shell::KeychainFailure;
using shell::KeychainNotFound;
using Bytes = std::vector<unsigned char>;

// Two keychains that differ only in their service name share one keyring, so a read through the
// second shows whether the service takes part in the lookup. The test removes both items it
// stores, since its first check needs the account to be absent.
TEST(SecretServiceKeychain, StoresReplacesReadsAndRemovesBinaryItems) {
    shell::SecretServiceKeychain keychain("org.skiv.test");
    shell::SecretServiceKeychain other_service("org.skiv.other");
    const Bytes seed = {0x00, 0x01, 0xff, 0x00, 0x7f, 0x80};

    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(keychain.read("device-key")));
    // Reports a failed read with its status, so that an empty result from an error is not taken
    // for a missing item.
    auto read_bytes = [](shell::Keychain& k, const std::string& account) -> Bytes {
        shell::KeychainRead r = k.read(account);
        if (auto* data = std::get_if<Bytes>(&r)) return *data;
        if (std::holds_alternative<KeychainFailure>(r)) ADD_FAILURE() << "read failed: " << std::get<KeychainFailure>(r).status;
        return {};
    };
    ASSERT_TRUE(keychain.write("device-key", seed));
    EXPECT_EQ(read_bytes(keychain, "device-key"), seed) << "bytes, NULs included, come back as stored";
    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(other_service.read("device-key")))
        << "items are separated by service";

    const std::string record = "{\"epoch\":2,\"master\":\"m\"}";
    ASSERT_TRUE(keychain.write("group-key.g", Bytes(record.begin(), record.end())));
    ASSERT_TRUE(keychain.write("group-key.g", Bytes{'n', 'e', 'w'}));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(read_bytes(keychain, "group-key.g"), (Bytes{'n', 'e', 'w'})) << "a second write replaces";

    EXPECT_EQ(keychain.remove("group-key.g"), 0);
    // A repeated removal is told apart from the first one: 0 means an item was deleted,
    // kKeychainNotFound that there was none.
    EXPECT_EQ(keychain.remove("group-key.g"), shell::kKeychainNotFound);
    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(keychain.read("group-key.g")));
    EXPECT_EQ(read_bytes(keychain, "device-key"), seed) << "other accounts are untouched";
    EXPECT_EQ(keychain.remove("device-key"), 0);
}

// Direct access to the keyring daemon, as another program (or the desktop) would use it.
struct Keyring {
    // An owned reference, dropped in the destructor. It stays null when the connection fails.
    SecretService* service = nullptr;
    Keyring() {
        GError* error = nullptr;
        // The collections have to be loaded here, because secret_service_get_collections in
        // lock_all returns null for a service that has not loaded them.
        service = secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                          SECRET_SERVICE_LOAD_COLLECTIONS),
                                          nullptr, &error);
        if (error != nullptr) {
            // ASSERT macros return from the function and cannot be used in a constructor, so the
            // failure is recorded and the test goes on.
            ADD_FAILURE() << "no secret service: " << error->message;
            g_error_free(error);
        }
    }
    ~Keyring() {
        if (service != nullptr) g_object_unref(service);
    }
    // Locks (true) or unlocks (false) every collection; unlocking works without a prompt only
    // for collections without a password (the session collection).
    void lock_all() {
        GList* collections = secret_service_get_collections(service);
        GError* error = nullptr;
        secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
        // The caller owns both the list and a reference to each collection in it, so both are
        // released.
        g_list_free_full(collections, g_object_unref);
        if (error != nullptr) {
            ADD_FAILURE() << "lock: " << error->message;
            g_error_free(error);
        }
    }
    // The items of (service, account) in every collection, locked or not.
    int count(const std::string& service_name, const std::string& account) {
        // The table has no destroy functions and only borrows its strings, which stay alive for
        // the whole call. The casts are there because GLib takes non-const pointers.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_name.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        // SECRET_SEARCH_ALL asks for every match instead of the first. No unlock flag is given, so
        // locked items are counted as they are, without a prompt. The null schema leaves the two
        // attributes as the only criteria.
        GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
        g_hash_table_unref(attributes);
        const int n = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        return n;
    }
    // Stores an item in the named collection alias, as an older version or another tool might.
    void store(const char* collection, const std::string& service_name, const std::string& account, const Bytes& data) {
        // DONT_MATCH_NAME leaves the schema name out of lookups, so items are matched by service
        // and account. The entry with a null name ends the attribute list.
        static const SecretSchema schema = {"org.skiv.Item", SECRET_SCHEMA_DONT_MATCH_NAME,
                                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        // The explicit length lets the data contain zero bytes.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                              static_cast<gssize>(data.size()), "application/octet-stream");
        GError* error = nullptr;
        // The trailing arguments are attribute names and values in pairs, closed by a null. The
        // names must be those the schema declares.
        secret_password_store_binary_sync(&schema, collection, "elsewhere", value, nullptr, &error, "service",
                                          service_name.c_str(), "account", account.c_str(), nullptr);
        // The store call is synchronous, so this reference can go right after it, whether or not
        // it succeeded.
        secret_value_unref(value);
        if (error != nullptr) {
            ADD_FAILURE() << "store: " << error->message;
            g_error_free(error);
        }
    }
};

// A missing item and a failed read both give empty bytes. The tests below compare with non-empty
// data, so either one fails them.
Bytes read_bytes(shell::Keychain& k, const std::string& account) {
    shell::KeychainRead r = k.read(account);
    if (auto* data = std::get_if<Bytes>(&r)) return *data;
    return {};
}

TEST(SecretServiceKeychain, WritesUpdateTheItemInTheCollectionThatHoldsIt) {
    Keyring keyring;
    shell::SecretServiceKeychain keychain("org.skiv.inplace");
    // Uses the attributes the keychain itself searches by, but in the session collection, before
    // the keychain has written anything.
    keyring.store(SECRET_COLLECTION_SESSION, "org.skiv.inplace", "group-key.g", Bytes{'o', 'l', 'd'});
    // The rest depends on this: the keychain has to find the item outside the default collection
    // before it can update it there.
    ASSERT_EQ(read_bytes(keychain, "group-key.g"), (Bytes{'o', 'l', 'd'}));

    ASSERT_TRUE(keychain.write("group-key.g", Bytes{'n', 'e', 'w'}));
    // The count spans all collections. A write that went straight to the default one would leave
    // two items, and a later read could return either.
    EXPECT_EQ(keyring.count("org.skiv.inplace", "group-key.g"), 1) << "no second item in the default collection";
    EXPECT_EQ(read_bytes(keychain, "group-key.g"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(keychain.remove("group-key.g"), 0);
    EXPECT_EQ(keyring.count("org.skiv.inplace", "group-key.g"), 0);
}

// Runs last in this program: it locks the keyring for good (unlocking needs a prompt).
TEST(SecretServiceKeychain, LockedKeyringIsAFailureNeverNotFound) {
    Keyring keyring;
    shell::SecretServiceKeychain keychain("org.skiv.locked");
    // A second keychain object for the same service, so the Identity and the direct calls below
    // work on the same items.
    shell::Identity identity(std::make_shared<shell::SecretServiceKeychain>("org.skiv.locked"));
    // Creates the device key while the keyring is still open. Both items must exist before
    // lock_all, since nothing can be written afterwards.
    const std::optional<std::string> device = identity.device_public_key();
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(keychain.write("group-key.g", Bytes{'k'}));
    keyring.lock_all();

    shell::KeychainRead read = keychain.read("device-key");
    ASSERT_TRUE(std::holds_alternative<KeychainFailure>(read)) << "a locked item is not a missing item";
    // The status must not be the not-found code either, or a caller that looks only at numbers
    // would take the item for absent.
    EXPECT_NE(std::get<KeychainFailure>(read).status, shell::kKeychainNotFound);
    EXPECT_TRUE(std::holds_alternative<KeychainFailure>(keychain.read("nothing-here")))
        << "with the default collection locked an absent item cannot be told from a hidden one";
    // Taking the failure for a first start would give the device a new identity. The count below
    // confirms that the one stored key is still the only one.
    EXPECT_EQ(identity.device_public_key(), std::nullopt) << "no key is made after a failed read";
    EXPECT_EQ(keyring.count("org.skiv.locked", "device-key"), 1);

    // Removal has three outcomes, and both checks are needed to leave only the third: 0 for
    // deleted, kKeychainNotFound for absent, anything else for a failure.
    const int removed = keychain.remove("group-key.g");
    EXPECT_NE(removed, 0);
    EXPECT_NE(removed, shell::kKeychainNotFound) << "a delete on a locked keyring is a failure";
    EXPECT_EQ(keyring.count("org.skiv.locked", "group-key.g"), 1);
    EXPECT_FALSE(keychain.write("group-key.g", Bytes{'x'}));
    // The refused write has neither removed the item nor added a second one beside it.
    EXPECT_EQ(keyring.count("org.skiv.locked", "group-key.g"), 1);

    // Presence is about the service, not about its lock state. A false here would count a locked
    // keyring as a session without one.
    EXPECT_TRUE(shell::secret_service_present()) << "a locked keyring still is a Secret Service";
}

}  // namespace
}  // namespace skiv::test
