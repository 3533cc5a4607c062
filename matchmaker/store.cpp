/*
 * Keeps groups, presence records and seen request signatures in SQLite, and chooses between SQLite
 * and PostgreSQL by the form of the location. The data methods of SqliteStore take no lock
 * themselves: they rely on run_transaction, which holds the mutex and an immediate transaction
 * while the caller's body runs. Each method borrows a cached prepared statement through a
 * short-lived Query. Failures travel as StorageFailure exceptions up to the transaction, which
 * rolls back and returns a StoreError. copy_store reads one store and fills another through the
 * same interface.
 */
#include "matchmaker/store.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "matchmaker/store_detail.hpp"

namespace skiv::matchmaker {

namespace {

// IF NOT EXISTS lets the whole script run at each opening. Members and move hold JSON text.
// presence.expires_ms counts milliseconds while seen.expires counts seconds, and the two indexes
// serve the deletions in prune. No foreign key ties presence to groups, so whoever retires a group
// must delete its presence too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  epoch INTEGER NOT NULL,
  authority TEXT NOT NULL,
  sealed_secret BLOB NOT NULL,
  check_text TEXT NOT NULL,
  signature TEXT NOT NULL,
  members TEXT NOT NULL,
  move TEXT
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS presence (
  group_id TEXT NOT NULL,
  device TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  addresses TEXT NOT NULL,
  expires_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, device)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS presence_expiry ON presence (expires_ms);
CREATE TABLE IF NOT EXISTS seen (
  signature BLOB PRIMARY KEY,
  expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS seen_expiry ON seen (expires);
)sql";

// One use of a cached prepared statement: binds in order, resets when done.
class Query {
public:
    // Borrows the statement from the store's cache. Two live Query objects for the same SQL would
    // share one statement and disturb each other, so end one before starting the next.
    Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    // Runs on exceptions as well. Without the reset, SQLite would refuse to bind new values to the
    // statement at its next use; clearing keeps old values from lingering in the cache.
    ~Query() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // Parameters are numbered from 1 in SQLite, hence the increment before use. SQLITE_TRANSIENT
    // makes SQLite copy the bytes, so a temporary such as the result of members_json may be gone
    // before the step.
    Query& bind(std::string_view text) {
        check(sqlite3_bind_text(statement_, ++index_, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Query& bind(std::int64_t value) {
        check(sqlite3_bind_int64(statement_, ++index_, value));
        return *this;
    }
    Query& bind(const std::vector<std::uint8_t>& blob) {
        check(sqlite3_bind_blob(statement_, ++index_, blob.data(), static_cast<int>(blob.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // A null takes up a position like any other value, so the binds after it stay aligned.
    Query& bind_null() {
        check(sqlite3_bind_null(statement_, ++index_));
        return *this;
    }
    // Steps once: true when a row is ready, false when done.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StorageFailure(sqlite3_errmsg(db_));
    }
    // Steps an insert; false on a primary-key conflict.
    bool insert() {
        // A conflict is an answer rather than a failure: remember_signature reports it as a
        // repeated request, and insert_group turns it into an exception.
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_DONE) return true;
        if (rc == SQLITE_CONSTRAINT) return false;
        throw StorageFailure(sqlite3_errmsg(db_));
    }
    std::string text(int column) const {
        // A NULL column reads as empty text, so a caller that must tell the two apart asks is_null
        // first. The byte count is fetched after the text, since the conversion to text can change
        // it, and it preserves embedded zero bytes.
        const auto* p = sqlite3_column_text(statement_, column);
        return p == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(p),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    // Copies the bytes because SQLite's pointer lasts only until the next step or reset. An empty
    // blob comes back as a null pointer with length 0, which gives an empty vector.
    std::vector<std::uint8_t> blob(int column) const {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
        return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(statement_, column));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StorageFailure(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* statement_;
    // Position of the last bound parameter; the order of the bind calls must follow the
    // placeholders in the SQL.
    int index_ = 0;
};

// For statements without parameters or results. SQLite allocates the message, so it is copied into
// a string and freed before the throw.
void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StorageFailure(text);
    }
}

// One connection shared by all threads. It is opened with SQLITE_OPEN_NOMUTEX, so SQLite does no
// locking of its own and mutex_ must be held whenever db_ or the cache is used.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    ~SqliteStore() override;

    Result<void, StoreError> ping() override;
    const char* engine() const override { return "sqlite"; }
    bool remember_signature(const std::vector<std::uint8_t>& signature,
                            std::int64_t expires_s) override;
    bool group_exists(std::string_view id) override;
    std::optional<GroupRow> find_group(std::string_view id, Lock lock) override;
    void insert_group(const GroupRow& group) override;
    void update_group(const GroupRow& group) override;
    void put_presence(std::string_view group_id, const PresenceRow& presence) override;
    std::vector<PresenceRow> live_presence(std::string_view group_id, std::int64_t now_ms) override;
    void delete_presence(std::string_view group_id, std::string_view device) override;
    void delete_group_presence(std::string_view group_id) override;
    void prune(std::int64_t now_s, std::int64_t now_ms) override;
    std::vector<GroupRow> all_groups() override;
    std::vector<std::pair<std::string, PresenceRow>> all_presence() override;
    std::vector<SeenRow> all_seen() override;

    sqlite3_stmt* statement(const char* sql);

protected:
    Result<void, StoreError> run_transaction(const std::function<void()>& body,
                                             Commit commit) override;

private:
    // Owned: the destructor closes it.
    sqlite3* db_;
    std::mutex mutex_;
    // The cache is keyed by the address of the SQL text, not by its content.
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

}  // namespace

// Opens or creates the file, sets the connection up, refuses a newer schema version and creates
// missing tables. Once the store object exists it owns the handle, so each later return closes the
// connection through its destructor.
Result<std::unique_ptr<Store>, StoreError> Store::open_sqlite(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite usually hands out a handle even when opening fails. It carries the error message
        // and must still be closed; closing a null handle does nothing.
        sqlite3_close(db);
        return fail(StoreError{"the database " + file.string() + " cannot be opened: " + message});
    }
    auto store = std::make_unique<SqliteStore>(db);
    try {
        // Waits up to 5000 ms for another process's lock before a statement fails as busy. It is
        // set first so that it already covers the statements below.
        sqlite3_busy_timeout(db, 5000);
        execute(db, "PRAGMA journal_mode=WAL");
        // In WAL mode this setting may lose the latest commits on a power failure but keeps the
        // database consistent, and it saves a sync per commit.
        execute(db, "PRAGMA synchronous=NORMAL");
        execute(db, "PRAGMA foreign_keys=ON");
        std::int64_t found = 0;
        {
            // The inner block ends the Query, which resets the statement before the transaction
            // below starts. A new file reports version 0.
            Query version(db, store->statement("PRAGMA user_version"));
            if (version.step()) found = version.integer(0);
        }
        // Stands before the schema script, so a file from a newer version keeps its tables and
        // version number.
        if (found > kSchemaVersion) {
            return fail(StoreError{"the database " + file.string() +
                                   " was written by a newer matchmaker"});
        }
        // Tables and version number are committed together, so an interrupted start leaves neither
        // behind. Taking the write lock at once makes two processes that open the same new file go
        // one after the other.
        execute(db, "BEGIN IMMEDIATE");
        execute(db, kSchema);
        execute(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        execute(db, "COMMIT");
    } catch (const StorageFailure& failure) {
        return fail(StoreError{"the database " + file.string() +
                               " cannot be prepared: " + failure.what()});
    }
    return std::unique_ptr<Store>(std::move(store));
}

SqliteStore::~SqliteStore() {
    // Has to come before the close: sqlite3_close refuses a connection that still has unfinalized
    // statements.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

// Prepares each SQL text once and returns the same statement afterwards. The cache owns the
// statement, so callers must not finalize it.
sqlite3_stmt* SqliteStore::statement(const char* sql) {
    // Compares pointers, not text. That works because callers pass constants that live as long as
    // the program; text built at run time could be freed and its address reused for other SQL.
    for (auto& [known, statement] : statements_) {
        if (known == sql) return statement;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        throw StorageFailure(sqlite3_errmsg(db_));
    }
    statements_.emplace_back(sql, statement);
    return statement;
}

Result<void, StoreError> SqliteStore::ping() {
    // Takes the mutex itself, so it waits for a running transaction and must not be called from
    // inside one, where it would deadlock.
    std::lock_guard lock(mutex_);
    try {
        Query query(db_, statement("SELECT 1"));
        query.step();
        return {};
    } catch (const StorageFailure& failure) {
        return fail(StoreError{failure.what()});
    }
}

// Always one transaction: with one writer at a time it costs no round trip.
Result<void, StoreError> SqliteStore::run_transaction(const std::function<void()>& body, Commit) {
    // Held until the transaction has ended, so bodies run one at a time. A body must not start
    // another transaction on the same store, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    try {
        // Takes the write lock at the start, so a body that reads first and writes later cannot be
        // overtaken by another connection in between. If it fails, no transaction is open and
        // there is nothing to roll back.
        execute(db_, "BEGIN IMMEDIATE");
    } catch (const StorageFailure& failure) {
        return fail(StoreError{failure.what()});
    }
    try {
        body();
        // Inside the try, so that a failed commit is rolled back and reported like a failure of
        // the body.
        execute(db_, "COMMIT");
        return {};
    } catch (const std::exception& failure) {
        // Its result is ignored: SQLite may already have rolled back by itself, and the first
        // failure is the one worth reporting.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(StoreError{failure.what()});
    }
}

// The insert is itself the test. The primary key decides in one step whether the signature is new,
// and false means it was there already; an expired row counts until prune removes it.
bool SqliteStore::remember_signature(const std::vector<std::uint8_t>& signature, std::int64_t expires_s) {
    static constexpr const char* kSql = "INSERT INTO seen (signature, expires) VALUES (?, ?)";
    Query query(db_, statement(kSql));
    return query.bind(signature).bind(expires_s).insert();
}

bool SqliteStore::group_exists(std::string_view id) {
    static constexpr const char* kSql = "SELECT 1 FROM groups WHERE id = ?";
    Query query(db_, statement(kSql));
    return query.bind(id).step();
}

// One write transaction at a time (the store's lock and BEGIN IMMEDIATE): a read is already
// safe to write back.
std::optional<GroupRow> SqliteStore::find_group(std::string_view id, Lock) {
    static constexpr const char* kSql =
        "SELECT epoch, authority, sealed_secret, check_text, signature, members, move "
        "FROM groups WHERE id = ?";
    Query query(db_, statement(kSql));
    // read_group_row reads the columns by position, so the order in the SELECT is part of the
    // contract. The id is already known and is handed over instead of selected.
    if (!query.bind(id).step()) return std::nullopt;
    return read_group_row(query, std::string(id));
}

std::vector<GroupRow> SqliteStore::all_groups() {
    // The id is selected last, as column 7, so that columns 0 to 6 agree with find_group and both
    // can use read_group_row.
    static constexpr const char* kSql =
        "SELECT epoch, authority, sealed_secret, check_text, signature, members, move, id "
        "FROM groups ORDER BY id";
    Query query(db_, statement(kSql));
    std::vector<GroupRow> groups;
    while (query.step()) groups.push_back(read_group_row(query, query.text(7)));
    return groups;
}

std::vector<std::pair<std::string, PresenceRow>> SqliteStore::all_presence() {
    // No expiry filter: expired records that have not been pruned are returned too.
    static constexpr const char* kSql =
        "SELECT group_id, device, endpoint_id, addresses, expires_ms FROM presence";
    Query query(db_, statement(kSql));
    std::vector<std::pair<std::string, PresenceRow>> rows;
    while (query.step()) {
        rows.emplace_back(query.text(0), PresenceRow{query.text(1), query.text(2), query.text(3),
                                                     query.integer(4)});
    }
    return rows;
}

std::vector<SeenRow> SqliteStore::all_seen() {
    static constexpr const char* kSql = "SELECT signature, expires FROM seen";
    Query query(db_, statement(kSql));
    std::vector<SeenRow> rows;
    while (query.step()) rows.push_back(SeenRow{query.blob(0), query.integer(1)});
    return rows;
}

void SqliteStore::insert_group(const GroupRow& group) {
    static constexpr const char* kSql =
        "INSERT INTO groups (id, epoch, authority, sealed_secret, check_text, signature, members, "
        "move) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    Query query(db_, statement(kSql));
    query.bind(group.id).bind(group.epoch).bind(group.authority).bind(group.sealed_secret);
    query.bind(group.check).bind(group.signature).bind(members_json(group.members));
    // Every placeholder is bound explicitly; a group that has not moved stores NULL, which reads
    // back as having no move.
    if (group.move) {
        query.bind(*group.move);
    } else {
        query.bind_null();
    }
    // Unlike remember_signature, a conflict here is an error, and throwing it makes the
    // surrounding transaction roll back.
    if (!query.insert()) throw StorageFailure("a group with this id already exists");
}

// Writes epoch, check, signature, members and move. Authority and sealed secret are fixed at
// insertion, so changing them in the row has no effect here. An unknown id updates nothing and
// raises no error.
void SqliteStore::update_group(const GroupRow& group) {
    static constexpr const char* kSql =
        "UPDATE groups SET epoch = ?, check_text = ?, signature = ?, members = ?, move = ? "
        "WHERE id = ?";
    Query query(db_, statement(kSql));
    query.bind(group.epoch).bind(group.check).bind(group.signature).bind(members_json(group.members));
    if (group.move) {
        query.bind(*group.move);
    } else {
        query.bind_null();
    }
    // Bound last because its placeholder stands in the WHERE clause, after those of the SET list.
    query.bind(group.id);
    query.step();
}

// Keeps one record per group and device: publishing again overwrites endpoint, addresses and
// expiry. In the SQL, "excluded" names the row that could not be inserted.
void SqliteStore::put_presence(std::string_view group_id, const PresenceRow& presence) {
    static constexpr const char* kSql =
        "INSERT INTO presence (group_id, device, endpoint_id, addresses, expires_ms) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (group_id, device) DO UPDATE SET "
        "endpoint_id = excluded.endpoint_id, addresses = excluded.addresses, "
        "expires_ms = excluded.expires_ms";
    Query query(db_, statement(kSql));
    query.bind(group_id).bind(presence.device).bind(presence.endpoint_id).bind(presence.addresses);
    query.bind(presence.expires_ms);
    query.step();
}

std::vector<PresenceRow> SqliteStore::live_presence(std::string_view group_id, std::int64_t now_ms) {
    // The strict comparison is the counterpart of the one in prune: a record expiring at 5000 is
    // live at 4999 and gone at 5000, whether or not it has been deleted yet.
    static constexpr const char* kSql =
        "SELECT device, endpoint_id, addresses, expires_ms FROM presence "
        "WHERE group_id = ? AND expires_ms > ? ORDER BY device";
    Query query(db_, statement(kSql));
    query.bind(group_id).bind(now_ms);
    std::vector<PresenceRow> rows;
    while (query.step()) {
        rows.push_back(PresenceRow{query.text(0), query.text(1), query.text(2), query.integer(3)});
    }
    return rows;
}

// Deleting a record that does not exist is no error, so a member that never published can leave as
// well.
void SqliteStore::delete_presence(std::string_view group_id, std::string_view device) {
    static constexpr const char* kSql = "DELETE FROM presence WHERE group_id = ? AND device = ?";
    Query query(db_, statement(kSql));
    query.bind(group_id).bind(device).step();
}

void SqliteStore::delete_group_presence(std::string_view group_id) {
    static constexpr const char* kSql = "DELETE FROM presence WHERE group_id = ?";
    Query query(db_, statement(kSql));
    query.bind(group_id).step();
}

void SqliteStore::prune(std::int64_t now_s, std::int64_t now_ms) {
    static constexpr const char* kPresence = "DELETE FROM presence WHERE expires_ms <= ?";
    // Strictly less, unlike presence: a signature with expiry 1301 is still kept in second 1301
    // and dropped from 1302 on.
    static constexpr const char* kSeen = "DELETE FROM seen WHERE expires < ?";
    {
        Query query(db_, statement(kPresence));
        query.bind(now_ms).step();
    }
    Query query(db_, statement(kSeen));
    query.bind(now_s).step();
}

// The comparison is case-sensitive. The short form is recognised only as "postgresql:";
// "postgres:" without the two slashes counts as a file name.
bool Store::is_postgresql(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://") ||
           location.starts_with("postgresql:");
}

Result<std::unique_ptr<Store>, StoreError> Store::open(const std::string& location,
                                                       int connections) {
    // Whatever is not recognised as PostgreSQL is taken as a file path, and the connection count
    // has no meaning there.
    if (!is_postgresql(location)) return open_sqlite(location);
    std::string conninfo = location;
    // "postgresql:key=value ..." carries a libpq key=value string after the scheme.
    if (!location.starts_with("postgresql://") && !location.starts_with("postgres://")) {
        // "postgresql:host=db dbname=x" becomes "host=db dbname=x". A URI keeps its scheme, since
        // libpq reads it whole.
        conninfo = location.substr(std::string_view("postgresql:").size());
    }
    // A password written here would stand on a command line for every process listing to
    // show: it must come from libpq's own sources instead.
    char* message = nullptr;
    // Parses only what the string itself says and adds no defaults, so a password from PGPASSWORD
    // does not show up here and is not refused.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) {
        // libpq leaves the message null when it ran out of memory. Its messages can end in a
        // newline, which is trimmed below to keep the error on one line.
        std::string text = message != nullptr ? message : "out of memory";
        PQfreemem(message);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return fail(StoreError{"the database location is not readable: " + text});
    }
    bool has_password = false;
    // The array ends with an entry whose keyword is null. An empty password counts as none.
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
            has_password = true;
        }
    }
    // Frees the values as well, so the flag has to be worked out before this call.
    PQconninfoFree(options);
    if (has_password) {
        return fail(StoreError{"the database location carries a password; give it through "
                               "PGPASSWORD, a password file or a service file instead"});
    }
    return open_postgresql(conninfo, connections);
}

// Reads the whole source into memory in one transaction, then writes it in another, so a failure
// leaves nothing half copied in the target. The two are separate: what changes in the source after
// the read is not carried over.
Result<std::size_t, StoreError> copy_store(Store& from, Store& to) {
    auto everything = from.transact([&] {
        return std::make_tuple(from.all_groups(), from.all_presence(), from.all_seen());
    });
    if (!everything) return fail(std::move(everything).error());
    // Named references rather than a structured binding: clang 14 (the fuzz build's compiler)
    // cannot capture a binding in a lambda.
    const auto& groups = std::get<0>(*everything);
    const auto& presence = std::get<1>(*everything);
    const auto& seen = std::get<2>(*everything);
    auto copied = to.transact([&]() -> std::optional<std::size_t> {
        // Checked in the same transaction as the inserts. The empty result ends it without a write
        // and lets the caller tell an occupied target from a storage failure.
        if (!to.all_groups().empty()) return std::nullopt;
        for (const auto& group : groups) to.insert_group(group);
        for (const auto& [group_id, row] : presence) to.put_presence(group_id, row);
        // The result is not needed: a signature the target already holds simply stays.
        for (const auto& row : seen) to.remember_signature(row.signature, row.expires_s);
        // Counts groups only, not presence records or signatures.
        return groups.size();
    });
    if (!copied) return fail(std::move(copied).error());
    // Two layers are unwrapped: the outer result says whether storage worked, the inner optional
    // whether the target was empty.
    if (!*copied) return fail(StoreError{"the target database already holds groups"});
    return **copied;
}

}  // namespace skiv::matchmaker
