// The matchmaker's storage: the groups with their signed member lists and sealed authority
// keys, the presence records, and the request signatures seen recently (to refuse replays,
// also across a restart and across instances). Two engines keep it:
//
//   - SQLite (the default): one file (WAL) for one matchmaker process. Transactions are
//     serialised by the store's lock and `BEGIN IMMEDIATE`.
//   - PostgreSQL (libpq): one database shared by any number of matchmaker processes. Each
//     transaction runs on a pooled connection at READ COMMITTED; a change of a group first
//     locks the group's row (`SELECT ... FOR UPDATE`), so that joins, epoch changes, leaves
//     and resets on one group run one after the other whichever instance receives them, and
//     a request signature is the primary key of `seen`, so that of two instances receiving
//     the same request only one records it.
//
// Both keep a schema version (SQLite: `PRAGMA user_version`; PostgreSQL: the one row of
// `skiv_schema`), create or migrate the schema on open and refuse a database written by a
// newer matchmaker. All access goes through `transact`, which runs a function as one
// transaction; the operations below are only called from inside one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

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

struct SeenRow {
    std::vector<std::uint8_t> signature;
    std::int64_t expires_s = 0;
};

// How the steps of `transact` are committed. `Whole`: as one transaction, all or nothing.
// `EachStep`: each on its own, for work of reads and at most one write that locks nothing,
// where a transaction would add two round trips to the database and change no outcome (a
// read-committed transaction gives each statement its own snapshot anyway).
enum class Commit { Whole, EachStep };

// How `find_group` reads a group: `ForChange` when the transaction may write it back, so that
// no other transaction changes the group in between.
enum class Lock { None, ForChange };

inline constexpr int kSchemaVersion = 1;

class Store {
public:
    // Opens `location`: a "postgresql://" or "postgres://" URI (or "postgresql:" followed by a
    // libpq key=value string) opens PostgreSQL; anything else is the path of a SQLite file.
    // The password of a PostgreSQL connection comes from libpq's own sources (PGPASSWORD,
    // the password file, a service file): a location that carries one is refused, since it
    // stands on a command line. `open_postgresql` takes any libpq connection string.
    static Result<std::unique_ptr<Store>, StoreError> open(const std::string& location,
                                                           int connections = 8);
    static Result<std::unique_ptr<Store>, StoreError> open_sqlite(const std::filesystem::path& file);
    static Result<std::unique_ptr<Store>, StoreError> open_postgresql(const std::string& conninfo,
                                                                      int connections);
    static bool is_postgresql(std::string_view location);

    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `body` as one transaction: committed when it returns, rolled back when a storage
    // step fails (the failure then comes back as the error).
    template <class F>
    auto transact(F&& body, Commit commit = Commit::Whole) -> Result<decltype(body()), StoreError> {
        using T = decltype(body());
        std::optional<T> value;
        auto status = run_transaction([&] { value.emplace(body()); }, commit);
        if (!status) {
            errors_.fetch_add(1, std::memory_order_relaxed);
            return fail(std::move(status).error());
        }
        return std::move(*value);
    }

    // Whether the database answers now.
    virtual Result<void, StoreError> ping() = 0;
    // Failed transactions since the store was opened.
    std::uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
    // "sqlite" or "postgresql", for logs and metrics.
    virtual const char* engine() const = 0;

    // The operations below run inside `transact` only.

    // Records a request signature until `expires_s`; false when it was already recorded.
    virtual bool remember_signature(const std::vector<std::uint8_t>& signature,
                                    std::int64_t expires_s) = 0;
    virtual bool group_exists(std::string_view id) = 0;
    virtual std::optional<GroupRow> find_group(std::string_view id, Lock lock) = 0;
    virtual void insert_group(const GroupRow& group) = 0;
    // Writes the epoch, check, signature, members and move of an existing group.
    virtual void update_group(const GroupRow& group) = 0;
    virtual void put_presence(std::string_view group_id, const PresenceRow& presence) = 0;
    // The group's records that expire after `now_ms`, by device.
    virtual std::vector<PresenceRow> live_presence(std::string_view group_id,
                                                   std::int64_t now_ms) = 0;
    virtual void delete_presence(std::string_view group_id, std::string_view device) = 0;
    virtual void delete_group_presence(std::string_view group_id) = 0;
    // Drops expired presence records and request signatures.
    virtual void prune(std::int64_t now_s, std::int64_t now_ms) = 0;

    // Everything stored, for copying one store into another.
    virtual std::vector<GroupRow> all_groups() = 0;
    virtual std::vector<std::pair<std::string, PresenceRow>> all_presence() = 0;
    virtual std::vector<SeenRow> all_seen() = 0;

protected:
    Store() = default;
    virtual Result<void, StoreError> run_transaction(const std::function<void()>& body,
                                                     Commit commit) = 0;

private:
    std::atomic<std::uint64_t> errors_{0};
};

// Copies every group, presence record and seen signature of `from` into `to` in one
// transaction of `to`; refused when `to` already holds a group. The number of groups copied.
Result<std::size_t, StoreError> copy_store(Store& from, Store& to);

}  // namespace skiv::matchmaker
