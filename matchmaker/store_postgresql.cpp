// The PostgreSQL engine of the matchmaker's storage (libpq). A pool of connections, each
// with every statement prepared once; a transaction holds one connection for its duration
// (the calling thread finds it in `current`).
#include <endian.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "matchmaker/store.hpp"
#include "matchmaker/store_detail.hpp"

namespace skiv::matchmaker {

namespace {

// Any number of matchmakers may open the database at once: the schema is created or migrated
// under this transaction-scoped advisory lock, so only one of them does it.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7215418190)";

// The primary key may hold just true, because `CHECK (one)` refuses false, so a second row cannot
// be inserted and the version stays a single value. `IF NOT EXISTS` lets every open run this
// before the version is known.
constexpr const char* kSchemaTable = R"sql(
CREATE TABLE IF NOT EXISTS skiv_schema (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  version integer NOT NULL
))sql";

// Version 1: the first schema.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE groups (
  id text PRIMARY KEY,
  epoch bigint NOT NULL,
  authority text NOT NULL,
  sealed_secret bytea NOT NULL,
  check_text text NOT NULL,
  signature text NOT NULL,
  members text NOT NULL,
  move text
);
CREATE TABLE presence (
  group_id text NOT NULL,
  device text NOT NULL,
  endpoint_id text NOT NULL,
  addresses text NOT NULL,
  expires_ms bigint NOT NULL,
  PRIMARY KEY (group_id, device)
);
CREATE INDEX presence_expiry ON presence (expires_ms);
CREATE TABLE seen (
  signature bytea PRIMARY KEY,
  expires bigint NOT NULL
);
CREATE INDEX seen_expiry ON seen (expires);
)sql";

// Each migration takes the schema from version i to i + 1.
constexpr const char* kMigrations[] = {kSchemaV1};
// Keeps `kMigrations[v]` in range for every v the loop in `start` reaches: raising kSchemaVersion
// without adding a migration stops the build.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Each id is an index into kStatements and also the number in the prepared statement's name, so
// both lists must keep the same order. A new statement goes at the same place in both, ahead of
// kStatementCount, which sizes the array and ends the loop in `prepare`.
enum StatementId {
    kSeenInsert,
    kGroupExists,
    kGroupFind,
    kGroupFindForChange,
    kGroupInsert,
    kGroupUpdate,
    kPresencePut,
    kPresenceLive,
    kPresenceDelete,
    kPresenceDeleteGroup,
    kPrunePresence,
    kPruneSeen,
    kAllGroups,
    kAllPresence,
    kAllSeen,
    kStatementCount,
};

// The order is the one `read_group_row` reads by index, from epoch at 0 to move at 6. In the
// insert, id takes $1 and these seven take $2 to $8.
#define SKIV_GROUP_COLUMNS "epoch, authority, sealed_secret, check_text, signature, members, move"

// `FOR UPDATE` holds the group's row until the transaction ends, so it needs Commit::Whole to
// protect a later write. Collation "C" sorts by bytes whatever the database's locale. Presence is
// pruned at `expires_ms <= now`, the exact complement of the live query's `> now`, while a seen
// signature is still kept during the second it expires. The group update leaves the authority and
// its sealed secret alone.
constexpr const char* kStatements[kStatementCount] = {
    "INSERT INTO seen (signature, expires) VALUES ($1, $2) ON CONFLICT DO NOTHING",
    "SELECT 1 FROM groups WHERE id = $1",
    "SELECT " SKIV_GROUP_COLUMNS " FROM groups WHERE id = $1",
    "SELECT " SKIV_GROUP_COLUMNS " FROM groups WHERE id = $1 FOR UPDATE",
    "INSERT INTO groups (id, " SKIV_GROUP_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
    "UPDATE groups SET epoch = $1, check_text = $2, signature = $3, members = $4, move = $5 "
    "WHERE id = $6",
    "INSERT INTO presence (group_id, device, endpoint_id, addresses, expires_ms) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (group_id, device) DO UPDATE SET "
    "endpoint_id = excluded.endpoint_id, addresses = excluded.addresses, "
    "expires_ms = excluded.expires_ms",
    "SELECT device, endpoint_id, addresses, expires_ms FROM presence "
    "WHERE group_id = $1 AND expires_ms > $2 ORDER BY device COLLATE \"C\"",
    "DELETE FROM presence WHERE group_id = $1 AND device = $2",
    "DELETE FROM presence WHERE group_id = $1",
    "DELETE FROM presence WHERE expires_ms <= $1",
    "DELETE FROM seen WHERE expires < $1",
    "SELECT " SKIV_GROUP_COLUMNS ", id FROM groups ORDER BY id COLLATE \"C\"",
    "SELECT group_id, device, endpoint_id, addresses, expires_ms FROM presence",
    "SELECT signature, expires FROM seen",
};

#undef SKIV_GROUP_COLUMNS

// The id alone fixes the name, so `prepare` and `execute` agree without a lookup: kGroupFind is 2
// and becomes "skiv_2".
std::string statement_name(int id) { return "skiv_" + std::to_string(id); }

// The primary message and SQLSTATE of a failure; never the detail, which may quote values.
std::string describe(const PGresult* result, PGconn* conn) {
    // With no result object there are no error fields to read, so the text comes from the
    // connection.
    if (result == nullptr) return "the database did not answer: " + std::string(PQerrorMessage(conn));
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // A failure raised inside libpq may carry no primary field; the whole result message then
    // stands in for it.
    std::string text = primary != nullptr ? primary : PQresultErrorMessage(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (state != nullptr) text += std::string(" (") + state + ")";
    return text;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Runs plain SQL text (no parameters): transaction control and the schema.
ResultPtr run_plain(PGconn* conn, const char* sql) {
    // PQexec accepts several statements in one string, which kSchemaV1 relies on; it stops at the
    // first failure and returns that result. A null result counts as a fatal error.
    ResultPtr result(PQexec(conn, sql));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw StorageFailure(describe(result.get(), conn));
    }
    return result;
}

// A parameter: text, or bytes sent in binary form.
struct Param {
    std::string value;
    // Binary form passes bytea contents as they are, with no escaping and with zero bytes intact.
    bool binary = false;
    // Kept apart from an empty value, so that an empty string and SQL NULL remain different.
    bool null = false;
};
Param text(std::string_view v) { return Param{std::string(v)}; }
// Sent as decimal text; the server converts it to the type it inferred for the parameter when the
// statement was prepared.
Param number(std::int64_t v) { return Param{std::to_string(v)}; }
Param bytes(const std::vector<std::uint8_t>& v) {
    return Param{std::string(v.begin(), v.end()), true};
}
Param optional_text(const std::optional<std::string>& v) {
    return v ? text(*v) : Param{{}, false, true};
}

// A row of a result in binary form.
class Row {
public:
    // Borrows the result without owning it, so the ResultPtr must outlive the row. `text` and
    // `blob` return copies that may outlive both.
    Row(const PGresult* result, int row) : result_(result), row_(row) {}
    bool is_null(int column) const { return PQgetisnull(result_, row_, column) != 0; }
    // A NULL column reads as an empty string here, so a nullable column has to be checked with
    // `is_null` first, as `read_group_row` does for move.
    std::string text(int column) const {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    std::vector<std::uint8_t> blob(int column) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_, row_, column));
        return std::vector<std::uint8_t>(p, p + PQgetlength(result_, row_, column));
    }
    // A bigint arrives in binary as eight bytes, highest first: 00 00 00 00 00 00 01 2C reads as
    // 300. An integer column would arrive as four bytes and be refused, so columns read here must
    // be bigint. The copy through memcpy avoids assuming the value is aligned.
    std::int64_t integer(int column) const {
        if (PQgetlength(result_, row_, column) != 8) throw StorageFailure("a stored number is not readable");
        std::uint64_t big = 0;
        std::memcpy(&big, PQgetvalue(result_, row_, column), 8);
        return static_cast<std::int64_t>(be64toh(big));
    }

private:
    const PGresult* result_;
    int row_;
};

class PostgresStore;
// The connection of the transaction running on this thread.
thread_local PGconn* current = nullptr;

// Lends pooled connections to transactions. `run_transaction` takes one with `acquire`, publishes
// it in `current` for the storage operations, which reach it through `execute`, and hands it back
// with `release`. The mutex guards `idle_` and `open_`; a lent connection is used by its borrowing
// thread without the lock.
class PostgresStore final : public Store {
public:
    PostgresStore(std::string conninfo, int limit) : conninfo_(std::move(conninfo)), limit_(limit) {}
    // Closes the idle connections, so every transaction must have ended before the store is
    // destroyed.
    ~PostgresStore() override {
        for (PGconn* conn : idle_) PQfinish(conn);
    }

    // Connects once, creates or migrates the schema, and keeps the connection in the pool.
    Result<void, StoreError> start() {
        auto conn = connect();
        if (!conn) return fail(std::move(conn).error());
        try {
            // The advisory lock lasts as long as its transaction, so BEGIN must come first.
            // PostgreSQL also rolls back table creation, so a migration that fails halfway leaves
            // the earlier schema in place.
            run_plain(*conn, "BEGIN");
            run_plain(*conn, kMigrationLock);
            run_plain(*conn, kSchemaTable);
            ResultPtr found = run_plain(*conn, "SELECT version FROM skiv_schema");
            int version = 0;
            // Results of PQexec are in text form, hence atoi rather than Row. A new database has
            // no row yet and stays at version 0.
            if (PQntuples(found.get()) == 1) version = std::atoi(PQgetvalue(found.get(), 0, 0));
            if (version > kSchemaVersion) {
                run_plain(*conn, "ROLLBACK");
                PQfinish(*conn);
                return fail(StoreError{"the database was written by a newer matchmaker (schema " +
                                       std::to_string(version) + ")"});
            }
            // From version 0 this runs kMigrations[0] and then inserts the row; from version 1 the
            // loop does nothing and the update writes 1 again.
            for (int v = version; v < kSchemaVersion; ++v) run_plain(*conn, kMigrations[v]);
            run_plain(*conn, version == 0 ? "INSERT INTO skiv_schema (version) VALUES (1)"
                                          : "UPDATE skiv_schema SET version = 1");
            // The statements above carry the version as a literal, so raising kSchemaVersion stops
            // the build here until they are changed too.
            static_assert(kSchemaVersion == 1, "write the new version above");
            run_plain(*conn, "COMMIT");
        } catch (const StorageFailure& failure) {
            // Closing the connection ends its session, and the server then rolls back the open
            // transaction and frees the advisory lock.
            PQfinish(*conn);
            return fail(StoreError{"the database cannot be prepared: " + std::string(failure.what())});
        }
        // Has to follow the migrations, because the server resolves table and column names while
        // preparing.
        if (auto prepared = prepare(*conn); !prepared) {
            PQfinish(*conn);
            return prepared;
        }
        std::lock_guard lock(mutex_);
        ++open_;
        idle_.push_back(*conn);
        return {};
    }

    // Calls `run_transaction` directly instead of `transact`, so a failed ping is not counted in
    // `errors()`. It still waits for a pooled connection like any transaction.
    Result<void, StoreError> ping() override {
        return run_transaction([] { run_plain(current, "SELECT 1"); }, Commit::EachStep);
    }
    const char* engine() const override { return "postgresql"; }

    bool remember_signature(const std::vector<std::uint8_t>& signature,
                            std::int64_t expires_s) override {
        auto result = execute(kSeenInsert, {bytes(signature), number(expires_s)});
        // On a duplicate signature the insert touches no row and succeeds with a count of "0", so
        // a replay shows up here and not as a failure.
        return std::strcmp(PQcmdTuples(result.get()), "1") == 0;
    }
    bool group_exists(std::string_view id) override {
        // The temporary result lives until the end of the full expression, so the row count is
        // read before it is cleared.
        return PQntuples(execute(kGroupExists, {text(id)}).get()) > 0;
    }
    std::optional<GroupRow> find_group(std::string_view id, Lock lock) override {
        auto result = execute(lock == Lock::ForChange ? kGroupFindForChange : kGroupFind, {text(id)});
        if (PQntuples(result.get()) == 0) return std::nullopt;
        return read_group_row(Row(result.get(), 0), std::string(id));
    }
    void insert_group(const GroupRow& g) override {
        execute(kGroupInsert, {text(g.id), number(g.epoch), text(g.authority), bytes(g.sealed_secret),
                               text(g.check), text(g.signature), text(members_json(g.members)),
                               optional_text(g.move)});
    }
    void update_group(const GroupRow& g) override {
        execute(kGroupUpdate, {number(g.epoch), text(g.check), text(g.signature),
                               text(members_json(g.members)), optional_text(g.move), text(g.id)});
    }
    void put_presence(std::string_view group_id, const PresenceRow& p) override {
        execute(kPresencePut, {text(group_id), text(p.device), text(p.endpoint_id),
                               text(p.addresses), number(p.expires_ms)});
    }
    std::vector<PresenceRow> live_presence(std::string_view group_id, std::int64_t now_ms) override {
        auto result = execute(kPresenceLive, {text(group_id), number(now_ms)});
        std::vector<PresenceRow> rows;
        for (int i = 0; i < PQntuples(result.get()); ++i) {
            const Row row(result.get(), i);
            rows.push_back(PresenceRow{row.text(0), row.text(1), row.text(2), row.integer(3)});
        }
        return rows;
    }
    void delete_presence(std::string_view group_id, std::string_view device) override {
        execute(kPresenceDelete, {text(group_id), text(device)});
    }
    void delete_group_presence(std::string_view group_id) override {
        execute(kPresenceDeleteGroup, {text(group_id)});
    }
    void prune(std::int64_t now_s, std::int64_t now_ms) override {
        execute(kPrunePresence, {number(now_ms)});
        execute(kPruneSeen, {number(now_s)});
    }
    std::vector<GroupRow> all_groups() override {
        auto result = execute(kAllGroups, {});
        std::vector<GroupRow> groups;
        for (int i = 0; i < PQntuples(result.get()); ++i) {
            const Row row(result.get(), i);
            // The id is selected after the seven shared columns, at index 7, so that
            // `read_group_row` finds the others at their usual places.
            groups.push_back(read_group_row(row, row.text(7)));
        }
        return groups;
    }
    std::vector<std::pair<std::string, PresenceRow>> all_presence() override {
        auto result = execute(kAllPresence, {});
        std::vector<std::pair<std::string, PresenceRow>> rows;
        for (int i = 0; i < PQntuples(result.get()); ++i) {
            const Row row(result.get(), i);
            rows.emplace_back(row.text(0),
                              PresenceRow{row.text(1), row.text(2), row.text(3), row.integer(4)});
        }
        return rows;
    }
    std::vector<SeenRow> all_seen() override {
        auto result = execute(kAllSeen, {});
        std::vector<SeenRow> rows;
        for (int i = 0; i < PQntuples(result.get()); ++i) {
            const Row row(result.get(), i);
            rows.push_back(SeenRow{row.blob(0), row.integer(1)});
        }
        return rows;
    }

protected:
    // Turns any std::exception from the body into an error result, after a rollback under
    // Commit::Whole. Under Commit::EachStep there is no BEGIN, so steps finished before a failure
    // stay committed.
    Result<void, StoreError> run_transaction(const std::function<void()>& body,
                                             Commit commit) override {
        auto conn = acquire();
        if (!conn) return fail(std::move(conn).error());
        // Saved so that a transaction run inside another on the same thread gives the outer one
        // its connection back.
        PGconn* const previous = current;
        current = *conn;
        Result<void, StoreError> outcome;
        try {
            if (commit == Commit::Whole) run_plain(current, "BEGIN");
            body();
            if (commit == Commit::Whole) run_plain(current, "COMMIT");
        } catch (const std::exception& failure) {
            // The outcome of the rollback is not examined here; `release` looks at the
            // connection's state and closes it if the transaction is still open.
            if (commit == Commit::Whole) PQclear(PQexec(current, "ROLLBACK"));
            outcome = fail(StoreError{failure.what()});
        }
        // Restored before the release, since another thread may take the connection as soon as it
        // is back in the pool.
        current = previous;
        release(*conn);
        return outcome;
    }

private:
    Result<PGconn*, StoreError> connect() {
        PGconn* conn = PQconnectdb(conninfo_.c_str());
        if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
            std::string message = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            // A failed connection attempt still leaves an object to free, and its message was
            // copied above because this call destroys it. PQfinish accepts null.
            PQfinish(conn);
            return fail(StoreError{"the database cannot be reached: " + message});
        }
        // Notices ("already exists, skipping") are not worth a log line.
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        return conn;
    }

    // Prepared statements belong to one server session, so every new connection goes through this
    // before use. No parameter types are given; the server infers them from the columns.
    Result<void, StoreError> prepare(PGconn* conn) {
        for (int id = 0; id < kStatementCount; ++id) {
            ResultPtr result(PQprepare(conn, statement_name(id).c_str(), kStatements[id], 0, nullptr));
            if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
                return fail(StoreError{"a statement cannot be prepared: " + describe(result.get(), conn)});
            }
        }
        return {};
    }

    // A pooled connection, or a new one while fewer than the limit are open.
    Result<PGconn*, StoreError> acquire() {
        {
            std::unique_lock lock(mutex_);
            // Waits without a time limit until a connection comes back or a slot frees up.
            available_.wait(lock, [this] { return !idle_.empty() || open_ < limit_; });
            if (!idle_.empty()) {
                PGconn* conn = idle_.back();
                idle_.pop_back();
                // PQstatus reports what libpq already knows and does not ask the server. When the
                // connection is known to be broken, its replacement inherits its place in `open_`,
                // which is why this branch leaves the count alone.
                if (PQstatus(conn) == CONNECTION_OK) return conn;
                // The server closed it (a restart, a terminated backend): open another.
                PQfinish(conn);
            } else {
                // Reserves the slot before the lock is dropped, so threads connecting at the same
                // time cannot exceed the limit: with a limit of 8 and 7 open, this caller makes it
                // 8 and the next one waits.
                ++open_;
            }
        }
        // Connecting and preparing take network round trips, so they run without the lock and
        // other threads can keep returning connections.
        auto conn = connect();
        if (conn) {
            if (auto prepared = prepare(*conn); !prepared) {
                PQfinish(*conn);
                conn = fail(std::move(prepared).error());
            }
        }
        // Gives the reserved slot back and wakes one waiter, which could otherwise sleep on
        // although there is room to connect.
        if (!conn) {
            std::lock_guard lock(mutex_);
            --open_;
            available_.notify_one();
        }
        return conn;
    }

    void release(PGconn* conn) {
        std::lock_guard lock(mutex_);
        // A connection still inside a transaction would carry its locks and state into the next
        // borrower's work, so it is closed instead. Either way one waiter can go on, with this
        // connection or with the freed slot.
        if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
            idle_.push_back(conn);
        } else {
            PQfinish(conn);
            --open_;
        }
        available_.notify_one();
    }

    ResultPtr execute(int id, const std::vector<Param>& params) {
        if (current == nullptr) throw StorageFailure("a storage step ran outside a transaction");
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const auto& p : params) {
            // libpq takes a null pointer as SQL NULL. The pointers refer into `params`, which must
            // stay unchanged until the call returns.
            values.push_back(p.null ? nullptr : p.value.c_str());
            // libpq uses the length for binary parameters; text ones are read up to their
            // terminating zero.
            lengths.push_back(static_cast<int>(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        // The final 1 asks for every result column in binary form, which Row depends on.
        ResultPtr result(PQexecPrepared(current, statement_name(id).c_str(),
                                        static_cast<int>(params.size()), values.data(),
                                        lengths.data(), formats.data(), 1));
        const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw StorageFailure(describe(result.get(), current));
        }
        return result;
    }

    std::string conninfo_;
    // At least 1, as `open_postgresql` ensures; with 0, `acquire` would wait forever once no
    // connection was idle.
    const int limit_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<PGconn*> idle_;
    int open_ = 0;  // connections in the pool or lent out
};

}  // namespace

Result<std::unique_ptr<Store>, StoreError> Store::open_postgresql(const std::string& conninfo,
                                                                  int connections) {
    auto store = std::make_unique<PostgresStore>(conninfo, std::max(1, connections));
    // Makes a first connection at once, so an unreachable database or an unsuitable schema is
    // reported on opening rather than at the first request.
    if (auto started = store->start(); !started) return fail(std::move(started).error());
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace skiv::matchmaker
