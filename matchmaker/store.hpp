// The matchmaker's storage: one SQLite file (WAL) holding the groups with their signed member
// lists and sealed authority keys, the presence records, and the request signatures seen
// recently (to refuse replays, also across a restart). All access goes through `transact`,
// which runs a function as one write transaction under the store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace skiv::matchmaker {

struct StoreError {
    std::string message;
};

struct GroupRow {
    std::string id;
    std::int64_t epoch = 1;
    std::string authority;
    std::vector<std::uint8_t> sealed_secret;  // the authority secret key, sealed
    std::string check;
    std::string signature;
    std::vector<std::string> members;  // sorted ascending
    std::optional<std::string> move;   // JSON text of the group move once the group was reset
};

struct PresenceRow {
    std::string device;
    std::string endpoint_id;
    std::string addresses;  // JSON text of the address array
    std::int64_t expires_ms = 0;
};

class Store {
public:
    static Result<std::unique_ptr<Store>, StoreError> open(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `body` as one transaction: committed when it returns, rolled back when a storage
    // step fails (the failure then comes back as the error).
    template <class F>
    auto transact(F&& body) -> Result<decltype(body()), StoreError> {
        using T = decltype(body());
        std::lock_guard lock(mutex_);
        std::optional<T> value;
        auto status = run_transaction([&] { value.emplace(body()); });
        if (!status) return fail(std::move(status).error());
        return std::move(*value);
    }

    // The operations below run inside `transact` only.

    // Records a request signature until `expires_s`; false when it was already recorded.
    bool remember_signature(const std::vector<std::uint8_t>& signature, std::int64_t expires_s);
    bool group_exists(std::string_view id);
    std::optional<GroupRow> find_group(std::string_view id);
    void insert_group(const GroupRow& group);
    // Writes the epoch, check, signature, members and move of an existing group.
    void update_group(const GroupRow& group);
    void put_presence(std::string_view group_id, const PresenceRow& presence);
    std::vector<PresenceRow> live_presence(std::string_view group_id, std::int64_t now_ms);
    void delete_presence(std::string_view group_id, std::string_view device);
    void delete_group_presence(std::string_view group_id);
    // Drops expired presence records and request signatures.
    void prune(std::int64_t now_s, std::int64_t now_ms);

private:
    explicit Store(sqlite3* db) : db_(db) {}
    Result<void, StoreError> run_transaction(const std::function<void()>& body);
    sqlite3_stmt* statement(const char* sql);

    sqlite3* db_;
    std::mutex mutex_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

}  // namespace skiv::matchmaker
