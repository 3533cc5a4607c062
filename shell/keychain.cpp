/*
 * Keeps byte secrets by account, either in the desktop keyring through libsecret or in files of
 * one directory. Each keyring operation builds a fresh Search, which connects, finds and tries to
 * unlock the matching items, and then works on that list; its destructor drops the references.
 * Each file operation first turns the account into a path and gives up when the name is not
 * allowed. GLib errors go through take_error, which frees them and yields a status that can be
 * neither success nor not-found. The last function picks the store by asking the session bus.
 */
#include "keychain.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "log.hpp"

namespace skiv::shell {
namespace {

// Items carry exactly two attributes, "service" and "account"; the schema name is not matched
// on lookup so that items are found by those attributes alone.
const SecretSchema* schema() {
    // Static because callers hand out its address; the entry with a null name ends the attribute
    // list.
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
    // GLib error codes start at 0 in some domains (G_IO_ERROR_FAILED is 0), and a 0 passed on
    // would read as success. Such a code becomes 1, as does one equal to kKeychainNotFound, so a
    // failure cannot pass for a missing item.
    int status = error != nullptr ? error->code : 1;
    if (status == 0 || status == kKeychainNotFound) status = 1;
    return status;
}

// Takes a pending error: its status, or 0 when there was none.
int take_error(GError*& error) {
    // The pointer is reset as well as freed because GLib calls expect it to be null on entry, and
    // callers pass the same variable to several calls in a row.
    if (error == nullptr) return 0;
    const int status = failure_status(error);
    g_error_free(error);
    error = nullptr;
    return status;
}

// The items of (service, account) in every collection, after the service was asked to unlock
// the locked ones (it may prompt; a dismissed prompt leaves them locked).
struct Search {
    // Both pointers are owned by this object and stay null when the connection fails.
    SecretService* service = nullptr;
    GList* items = nullptr;
    int status = 0;  // non-zero: the search itself failed

    // Callers must look at status before items: after a failure items may be null too, which would
    // otherwise read as "no such item".
    Search(const std::string& service_name, const std::string& account) {
        GError* error = nullptr;
        service = secret_service_get_sync(
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
            &error);
        if ((status = take_error(error)) != 0) return;
        GHashTable* attributes = secret_attributes_build(schema(), "service", service_name.c_str(), "account",
                                                         account.c_str(), nullptr);
        // SECRET_SEARCH_ALL returns every match instead of just the first, so that write and
        // remove can reach duplicates in other collections. Secrets are not loaded here; read
        // fetches the one it needs.
        items = secret_service_search_sync(service, schema(), attributes,
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                           nullptr, &error);
        g_hash_table_unref(attributes);
        status = take_error(error);
    }
    // Runs after a failed search too; a null list is GLib's empty list and needs no check, while
    // the service does.
    ~Search() {
        g_list_free_full(items, g_object_unref);
        if (service != nullptr) g_object_unref(service);
    }
    // A copy would release the same references a second time.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // False for an empty list, so a write that has to create its item is not refused here.
    bool any_locked() const {
        for (GList* i = items; i != nullptr; i = i->next) {
            if (secret_item_get_locked(SECRET_ITEM(i->data))) return true;
        }
        return false;
    }

    // With no item found: whether the default collection is locked even after asking the
    // service to unlock it. A locked collection may hide its items, so "not found" cannot be
    // told then.
    bool default_collection_locked() const {
        GError* error = nullptr;
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        // Doubt counts as locked: the caller then reports a failure rather than claiming that the
        // item does not exist.
        if (take_error(error) != 0) return true;
        if (collection == nullptr) return false;  // no default collection yet: storing creates one
        bool locked = secret_collection_get_locked(collection);
        if (locked) {
            // The list only borrows the collection, so g_list_free releases its node and the
            // reference is dropped at the end.
            GList* objects = g_list_append(nullptr, collection);
            secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
            g_list_free(objects);
            (void)take_error(error);
            // The lock state is read again instead of relying on the unlock call's result, as a
            // dismissed prompt leaves the collection locked.
            locked = secret_collection_get_locked(collection);
        }
        g_object_unref(collection);
        return locked;
    }
};

}  // namespace

// When several items match, the first in the list is the one read.
KeychainRead SecretServiceKeychain::read(const std::string& account) {
    Search search(service_, account);
    if (search.status != 0) return KeychainFailure{search.status};
    if (search.items == nullptr) {
        if (search.default_collection_locked()) return KeychainFailure{kKeychainLocked};
        return KeychainNotFound{};
    }
    auto* item = SECRET_ITEM(search.items->data);
    if (secret_item_get_locked(item)) return KeychainFailure{kKeychainLocked};
    GError* error = nullptr;
    secret_item_load_secret_sync(item, nullptr, &error);
    if (const int status = take_error(error); status != 0) return KeychainFailure{status};
    SecretValue* value = secret_item_get_secret(item);
    // An item without a loaded secret is reported as locked, not as missing.
    if (value == nullptr) return KeychainFailure{kKeychainLocked};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the secret value, so they are copied before it is released. The length
    // is explicit, and zero bytes inside a key survive.
    std::vector<unsigned char> data(reinterpret_cast<const unsigned char*>(bytes),
                                    reinterpret_cast<const unsigned char*>(bytes) + length);
    secret_value_unref(value);
    // An empty value reads as no item, as in the file store.
    if (data.empty()) return KeychainNotFound{};
    return data;
}

// A single locked match refuses the whole write before anything changes, so unlocked copies do not
// get a new value while a locked one keeps the old.
bool SecretServiceKeychain::write(const std::string& account, const std::vector<unsigned char>& data) {
    Search search(service_, account);
    if (search.status != 0 || search.any_locked()) return false;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    bool stored = true;
    if (search.items != nullptr) {
        // Every existing item is updated in its own collection; no second item appears.
        for (GList* i = search.items; i != nullptr && stored; i = i->next) {
            stored = secret_item_set_secret_sync(SECRET_ITEM(i->data), value, nullptr, &error) != FALSE;
            if (take_error(error) != 0) stored = false;
        }
    } else {
        // The label is for display; lookups go by the two attributes passed below, whose list the
        // final nullptr ends.
        const std::string label = service_ + " " + account;
        stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                   &error, "service", service_.c_str(), "account", account.c_str(),
                                                   nullptr) != FALSE;
        if (take_error(error) != 0) stored = false;
    }
    secret_value_unref(value);
    return stored;
}

// Deletes every match, since a duplicate left behind would be found by the next read. Locked items
// are checked for before the first deletion.
int SecretServiceKeychain::remove(const std::string& account) {
    Search search(service_, account);
    if (search.status != 0) return search.status;
    if (search.items == nullptr) {
        return search.default_collection_locked() ? kKeychainLocked : kKeychainNotFound;
    }
    if (search.any_locked()) return kKeychainLocked;
    for (GList* i = search.items; i != nullptr; i = i->next) {
        GError* error = nullptr;
        secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &error);
        if (const int status = take_error(error); status != 0) return status;
    }
    return 0;
}

// --- file store ----------------------------------------------------------------------------

std::optional<std::string> FileKeychain::path_of(const std::string& account) const {
    // Refusing a leading dot rules out "." and ".." and keeps accounts apart from the ".write-"
    // temporary names. With no slash allowed either, the path stays directly inside the directory:
    // "device-key" passes, "../x" does not.
    if (account.empty() || account.front() == '.') return std::nullopt;
    for (char c : account) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return std::nullopt;
    }
    return directory_ + "/" + account;
}

KeychainRead FileKeychain::read(const std::string& account) {
    const std::optional<std::string> path = path_of(account);
    if (!path) return KeychainNotFound{};
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, which comes back as a
    // failure rather than as not found.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return KeychainNotFound{};
        return KeychainFailure{errno};
    }
    std::vector<unsigned char> data;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int status = errno;
            ::close(fd);
            return KeychainFailure{status};
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (data.empty()) return KeychainNotFound{};
    return data;
}

bool FileKeychain::write(const std::string& account, const std::vector<unsigned char>& data) {
    const std::optional<std::string> path = path_of(account);
    if (!path) return false;
    // The parent is the user's data directory; the store's own directory is private.
    const std::string parent = directory_.substr(0, directory_.find_last_of('/'));
    if (!parent.empty()) {
        std::string partial;
        // Creates each missing ancestor from the top down, starting at 1 to skip a leading slash.
        // For "/a/b" it makes "/a" at 2 and "/a/b" at 4, the end of the string.
        for (std::size_t at = 1; at <= parent.size(); ++at) {
            if (at == parent.size() || parent[at] == '/') {
                partial = parent.substr(0, at);
                if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
            }
        }
    }
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // mkdir leaves an existing directory's mode as it was, so the private mode is set explicitly.
    if (::chmod(directory_.c_str(), 0700) != 0) return false;

    // The temporary file sits in the same directory so that the rename stays within one file
    // system and replaces the old file in one step. mkostemp fills in the X characters in place.
    std::string temp = directory_ + "/.write-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6. A result of 0 counts as failure, so the loop cannot spin.
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename, or a crash could leave the final name on
    // incomplete data.
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path->c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Flushes the directory so that the rename itself lasts through a crash. The new value is
    // already in place, so a failure here does not change the result.
    if (const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

int FileKeychain::remove(const std::string& account) {
    const std::optional<std::string> path = path_of(account);
    if (!path) return kKeychainNotFound;
    // A zero errno becomes 1, because 0 would tell the caller that the file was deleted.
    if (::unlink(path->c_str()) != 0) return errno == ENOENT ? kKeychainNotFound : (errno != 0 ? errno : 1);
    return 0;
}

// --- choice of store -----------------------------------------------------------------------

bool secret_service_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        (void)take_error(error);
        return false;  // no session bus: nothing can offer the service
    }
    // Asks the bus whether the service runs or can be started; a bus that cannot answer counts
    // as having it, so that a doubt never moves the keys to files.
    auto ask = [&](const char* method, GVariant* arguments, const GVariantType* type) -> GVariant* {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, arguments, type,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        (void)take_error(error);
        return reply;
    };
    // Turns false only when both questions are answered: the name has no owner, and it is not
    // among the activatable names. A null reply to either leaves it true.
    bool present = true;
    if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
        gboolean has_owner = FALSE;
        g_variant_get(owner, "(b)", &has_owner);
        g_variant_unref(owner);
        if (!has_owner) {
            if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
                GVariantIter* iter = nullptr;
                const gchar* name = nullptr;
                present = false;
                g_variant_get(names, "(as)", &iter);
                // "&s" borrows each string from the reply, so the names need no freeing.
                while (g_variant_iter_loop(iter, "&s", &name)) {
                    if (g_strcmp0(name, "org.freedesktop.secrets") == 0) present = true;
                }
                g_variant_iter_free(iter);
                g_variant_unref(names);
            }
        }
    }
    g_object_unref(bus);
    return present;
}

// The choice is made once per call; the returned store does not switch later if the service
// appears or goes away.
std::shared_ptr<Keychain> application_keychain(const std::string& service, const std::string& fallback_directory) {
    if (secret_service_present()) {
        log_shell(Level::Info, "keys are kept by the Secret Service");
        return std::make_shared<SecretServiceKeychain>(service);
    }
    log_shell(Level::Warn, "no Secret Service on the session bus: keys are kept in " + fallback_directory);
    return std::make_shared<FileKeychain>(fallback_directory);
}

}  // namespace skiv::shell
