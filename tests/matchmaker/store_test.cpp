// The storage engines on their own, one table of engines: expired records are purged by the
// sweep, and a database written by a newer matchmaker is refused rather than misread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.hpp"
#include "matchmaker/store.hpp"
#include "postgres.hpp"

namespace skiv::matchmaker::testing {
namespace {

// Runs the same storage checks once against SQLite and once against PostgreSQL, with the engine
// taken from the test parameter. SetUp prepares a PostgreSQL database by name, while SQLite uses a
// file in the fixture's temporary directory. Within a test, open() reaches the same database on
// each call, so data can be written, the store closed and the result read through a second one.
// mark_newer() bypasses the store and edits the recorded version over a raw connection, so it has
// to follow an open() that created the schema.
class MatchmakerStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // sodium_init returns 1 when the library is already initialised, as it is from the second
        // test on, so just a negative result counts as failure.
        ASSERT_GE(sodium_init(), 0);
        if (GetParam() == Backend::Postgresql) {
            // A fatal failure in SetUp makes googletest skip the test body, so an unusable server
            // is reported here and not as a confusing store error.
            ASSERT_EQ(TestPostgres::instance().failure(), "");
            database_ = TestPostgres::instance().create_database();
            ASSERT_FALSE(database_.empty());
        }
    }

    Result<std::unique_ptr<Store>, StoreError> open() {
        if (GetParam() == Backend::Sqlite) return Store::open_sqlite(dir_.path() / "matchmaker.db");
        return Store::open_postgresql(TestPostgres::instance().conninfo(database_), 2);
    }

    // Marks the database as written by a matchmaker one schema version ahead.
    void mark_newer() {
        const std::string version = std::to_string(kSchemaVersion + 1);
        if (GetParam() == Backend::Sqlite) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir_.path() / "matchmaker.db").c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + version).c_str(), nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            return;
        }
        PGconn* conn = PQconnectdb(TestPostgres::instance().conninfo(database_).c_str());
        // An UPDATE that matches no row still reports PGRES_COMMAND_OK, so the check below proves
        // that the statement ran, not that a version row existed.
        PGresult* result = PQexec(conn, ("UPDATE skiv_schema SET version = " + version).c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
    }

    TempDir dir_;
    std::string database_;
};

TEST_P(MatchmakerStoreTest, PruneDropsExpiredPresenceAndSignaturesAndKeepsTheRest) {
    auto store = open();
    ASSERT_TRUE(store) << store.error().message;
    Store& s = **store;
    const std::vector<std::uint8_t> old_signature(64, 1), new_signature(64, 2);
    // One record of each kind falls on either side of the later cutoffs: presence 1000 and 5000
    // around 2000, signatures 10 and 50 around 20.
    ASSERT_TRUE(s.transact([&] {
        s.put_presence("g", PresenceRow{"expired", "e1", "[]", 1000});
        s.put_presence("g", PresenceRow{"live", "e2", "[]", 5000});
        EXPECT_TRUE(s.remember_signature(old_signature, 10));
        EXPECT_TRUE(s.remember_signature(new_signature, 50));
        return true;
    }));

    ASSERT_TRUE(s.transact([&] {
        // The signature cutoff comes first, then the presence cutoff. Swapped, they would drop
        // both signatures and keep both presence rows, so the test also pins the argument order.
        s.prune(20, 2000);
        return true;
    }));

    auto after = s.transact([&] {
        // Asked from the start of time, the list shows every record still stored.
        std::vector<std::string> devices;
        for (const auto& row : s.live_presence("g", 0)) devices.push_back(row.device);
        // remember_signature returns true for a signature it did not hold and false for one it
        // did, so recording again serves as the lookup.
        return std::make_tuple(devices, s.remember_signature(old_signature, 100),
                               s.remember_signature(new_signature, 100));
    });
    ASSERT_TRUE(after) << after.error().message;
    const auto& [devices, old_recorded_again, new_recorded_again] = *after;
    EXPECT_EQ(devices, std::vector<std::string>{"live"});
    EXPECT_TRUE(old_recorded_again) << "the expired signature was kept";
    EXPECT_FALSE(new_recorded_again) << "the live signature was dropped";
    EXPECT_EQ(s.errors(), 0u);
}

TEST_P(MatchmakerStoreTest, OpeningAgainKeepsTheDataAndANewerSchemaIsRefused) {
    {
        // The inner scope destroys this store before the next open, so the data must come back
        // from the database and not from memory.
        auto store = open();
        ASSERT_TRUE(store) << store.error().message;
        GroupRow group;
        group.id = "group";
        group.authority = "authority";
        // The bytes 0 and 255 would be cut or altered if the secret were handled as text.
        group.sealed_secret = {0, 1, 2, 255};
        group.check = "check";
        group.signature = "signature";
        group.members = {"a", "b"};
        ASSERT_TRUE((*store)->transact([&] {
            (*store)->insert_group(group);
            return true;
        }));
    }
    {
        auto store = open();
        ASSERT_TRUE(store) << store.error().message;
        auto found = (*store)->transact([&] { return (*store)->find_group("group", Lock::None); });
        // Two layers are checked: that the transaction succeeded, then that the group was found.
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((**found).sealed_secret, (std::vector<std::uint8_t>{0, 1, 2, 255}));
        EXPECT_EQ((**found).members, (std::vector<std::string>{"a", "b"}));
        EXPECT_FALSE((**found).move.has_value());
    }
    mark_newer();
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("newer matchmaker"), std::string::npos)
        << refused.error().message;
}

INSTANTIATE_TEST_SUITE_P(Engines, MatchmakerStoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgresql),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace skiv::matchmaker::testing
