// Several matchmaker instances on one PostgreSQL database, as behind a load balancer: what one
// instance accepted, every other one knows; changes that must not interleave stay whole when
// they reach different instances at once. And an existing SQLite matchmaker moves into
// PostgreSQL with nothing lost.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "harness.hpp"
#include "postgres.hpp"

namespace skiv::matchmaker::testing {
namespace {

std::string random_server_key() {
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    return b64url(key.data(), key.size());
}

class MatchmakerSharedDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(postgres().failure(), "");
        database_ = postgres().create_database();
        ASSERT_FALSE(database_.empty());
    }

    static TestPostgres& postgres() { return TestPostgres::instance(); }

    // An instance on the test's database, with the server key every instance shares.
    std::unique_ptr<ServerProcess> instance(const std::string& name) {
        auto server = std::make_unique<ServerProcess>(
            dir_.path() / name, dir_.path() / (name + ".log"),
            std::vector<std::string>{"--database", postgres().uri(database_)},
            std::vector<std::string>{postgres().password_environment(),
                                     "SKIV_MATCHMAKER_KEY=" + key_});
        EXPECT_TRUE(server->start()) << server->log();
        return server;
    }

    static std::unique_ptr<httplib::Client> client_of(const ServerProcess& server) {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        client->set_keep_alive(true);
        return client;
    }

    TempDir dir_;
    std::string database_;
    std::string key_ = random_server_key();
};

TEST_F(MatchmakerSharedDatabaseTest, WhatOneInstanceAcceptedTheOtherKnows) {
    auto one = instance("one");
    auto two = instance("two");
    auto client_one = client_of(*one);
    auto client_two = client_of(*two);
    const Device a, b;
    const std::string check = random_check();

    const Answer created = a.send(*client_one, "POST", "/v1/groups", Json{{"check", check}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json.at("groupId");

    // A join on the first instance is seen by a read on the second.
    const std::string join_path = "/v1/groups/" + id + "/join";
    const std::string join_body = Json{{"check", check}}.dump();
    const Signed join = b.sign("POST", join_path, join_body, unix_now());
    const Answer joined = send_raw(*client_one, "POST", join_path, join_body, Device::headers(join));
    ASSERT_EQ(joined.status, 200) << joined.body;
    const Answer read = a.send(*client_two, "GET", "/v1/groups/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json.at("group"), joined.json);

    // The same signed join sent to the second instance is a replay there too.
    const Answer replay = send_raw(*client_two, "POST", join_path, join_body, Device::headers(join));
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.json.value("error", ""), "the request was already received");

    // A change made through the second instance is signed by the authority the first sealed:
    // the server key is shared.
    const Answer changed = b.send(*client_two, "POST", "/v1/groups/" + id + "/epoch",
                                  Json{{"epoch", 1}, {"check", random_check()}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json.at("authority"), created.json.at("authority"));
    EXPECT_TRUE(signed_by_own_authority(changed.json));

    // Presence published on one instance is listed by the other.
    const std::string presence =
        Json{{"endpointId", "e-b"}, {"addresses", {"127.0.0.1:4433"}}, {"ttlSeconds", 60}}.dump();
    ASSERT_EQ(b.send(*client_two, "PUT", "/v1/groups/" + id + "/presence", presence).status, 204);
    const Answer peers = a.send(*client_one, "GET", "/v1/groups/" + id + "/presence");
    ASSERT_EQ(peers.status, 200);
    ASSERT_EQ(peers.json.at("peers").size(), 1u);
    EXPECT_EQ(peers.json.at("peers")[0].at("device"), b.key());
}

TEST_F(MatchmakerSharedDatabaseTest, ConcurrentJoinsAndAnEpochChangeOnTwoInstancesLeaveOneSignedList) {
    auto one = instance("one");
    auto two = instance("two");
    const Device founder;
    const std::string first_check = random_check();
    const std::string second_check = random_check();
    std::string id;
    {
        auto client = client_of(*one);
        const Answer created =
            founder.send(*client, "POST", "/v1/groups", Json{{"check", first_check}}.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        id = created.json.at("groupId");
    }

    // Every joiner and the epoch change start together, alternately on the two instances.
    constexpr int kJoiners = 24;
    std::vector<Device> joiners(kJoiners);
    std::vector<Answer> answers(kJoiners);
    Answer epoch_answer;
    std::barrier start(kJoiners + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoiners; ++i) {
        threads.emplace_back([&, i] {
            auto client = client_of(i % 2 == 0 ? *one : *two);
            start.arrive_and_wait();
            answers[static_cast<std::size_t>(i)] =
                joiners[static_cast<std::size_t>(i)].send(*client, "POST", "/v1/groups/" + id + "/join",
                                                          Json{{"check", first_check}}.dump());
        });
    }
    threads.emplace_back([&] {
        auto client = client_of(*two);
        start.arrive_and_wait();
        epoch_answer = founder.send(*client, "POST", "/v1/groups/" + id + "/epoch",
                                    Json{{"epoch", 1}, {"check", second_check}}.dump());
    });
    for (auto& t : threads) t.join();

    // A join before the epoch change is accepted (and the change keeps it); one after it
    // carries the old check and is refused. Nothing else may happen.
    ASSERT_EQ(epoch_answer.status, 200) << epoch_answer.body;
    std::vector<std::string> expected = {founder.key()};
    for (int i = 0; i < kJoiners; ++i) {
        const Answer& answer = answers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(answer.status == 200 || answer.status == 403) << answer.status << " " << answer.body;
        if (answer.status == 200) {
            expected.push_back(joiners[static_cast<std::size_t>(i)].key());
            EXPECT_EQ(answer.json.at("epoch"), 1);
            EXPECT_TRUE(signed_by_own_authority(answer.json));
        }
    }
    std::sort(expected.begin(), expected.end());

    auto client = client_of(*one);
    const Answer read = founder.send(*client, "GET", "/v1/groups/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    const Json& group = read.json.at("group");
    EXPECT_EQ(group.at("members"), Json(expected));
    EXPECT_EQ(group.at("epoch"), 2);
    EXPECT_EQ(group.at("check"), second_check);
    EXPECT_TRUE(signed_by_own_authority(group));
    // The epoch change answered with the members it signed: all joins accepted before it.
    const auto signed_members = epoch_answer.json.at("members").get<std::vector<std::string>>();
    for (const auto& member : signed_members) {
        EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), member)) << member;
    }
}

TEST_F(MatchmakerSharedDatabaseTest, MigrateFromSqliteCopiesGroupsAndSeenRequests) {
    // A matchmaker on its own SQLite file, with a group of two.
    const auto data = dir_.path() / "single";
    ServerProcess single(data, dir_.path() / "single.log", {},
                         {"SKIV_MATCHMAKER_KEY=" + key_});
    ASSERT_TRUE(single.start()) << single.log();
    httplib::Client client("127.0.0.1", single.port());
    const Device a, b;
    const std::string check = random_check();
    const Answer created = a.send(client, "POST", "/v1/groups", Json{{"check", check}}.dump());
    ASSERT_EQ(created.status, 201);
    const std::string id = created.json.at("groupId");
    const std::string join_path = "/v1/groups/" + id + "/join";
    const std::string join_body = Json{{"check", check}}.dump();
    const Signed join = b.sign("POST", join_path, join_body, unix_now());
    ASSERT_EQ(send_raw(client, "POST", join_path, join_body, Device::headers(join)).status, 200);
    const std::string presence =
        Json{{"endpointId", "e-a"}, {"addresses", {"127.0.0.1:4433"}}, {"ttlSeconds", 600}}.dump();
    ASSERT_EQ(a.send(client, "PUT", "/v1/groups/" + id + "/presence", presence).status, 204);
    const Answer before = a.send(client, "GET", "/v1/groups/" + id);
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(single.stop(), 0);

    auto migrate = [&] {
        const std::string command = std::string("'") + SKIV_MATCHMAKER_BINARY +
                                    "' --migrate-from-sqlite '" + (data / "matchmaker.db").string() +
                                    "' --database '" + postgres().uri(database_) + "' 2>>'" +
                                    (dir_.path() / "migrate.log").string() + "'";
        // The password reaches the tool through its environment, as an operator's would.
        ::setenv("PGPASSWORD", postgres().password().c_str(), 1);
        const int status = std::system(command.c_str());
        ::unsetenv("PGPASSWORD");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(migrate(), 0) << read_text(dir_.path() / "migrate.log");
    // A second copy into a database that holds groups is refused.
    EXPECT_EQ(migrate(), 1);

    auto shared = instance("shared");
    auto shared_client = client_of(*shared);
    EXPECT_EQ(a.send(*shared_client, "GET", "/v1/groups/" + id).json, before.json);
    EXPECT_EQ(send_raw(*shared_client, "POST", join_path, join_body, Device::headers(join)).status, 401);
    const Answer peers = b.send(*shared_client, "GET", "/v1/groups/" + id + "/presence");
    ASSERT_EQ(peers.status, 200);
    EXPECT_EQ(peers.json.at("peers").size(), 1u);
    // The authority key sealed on the single machine opens in PostgreSQL.
    const Answer changed = a.send(*shared_client, "POST", "/v1/groups/" + id + "/epoch",
                                  Json{{"epoch", 1}, {"check", random_check()}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json.at("authority"), created.json.at("authority"));
    EXPECT_TRUE(signed_by_own_authority(changed.json));
}

TEST_F(MatchmakerSharedDatabaseTest, AnInstanceSweepsExpiredPresenceOutOfTheDatabase) {
    // The instance that takes the presence never sweeps within the test; the other one does.
    auto serving = std::make_unique<ServerProcess>(
        dir_.path() / "serving", dir_.path() / "serving.log",
        std::vector<std::string>{"--database", postgres().uri(database_), "--sweep-interval", "86400"},
        std::vector<std::string>{postgres().password_environment(), "SKIV_MATCHMAKER_KEY=" + key_});
    ASSERT_TRUE(serving->start()) << serving->log();
    auto client = client_of(*serving);
    const Device a, b;
    const std::string check = random_check();
    const Answer created = a.send(*client, "POST", "/v1/groups", Json{{"check", check}}.dump());
    ASSERT_EQ(created.status, 201);
    const std::string id = created.json.at("groupId");
    ASSERT_EQ(b.send(*client, "POST", "/v1/groups/" + id + "/join", Json{{"check", check}}.dump()).status, 200);
    auto publish = [&](const Device& d, int ttl) {
        return d.send(*client, "PUT", "/v1/groups/" + id + "/presence",
                      Json{{"endpointId", "e"}, {"addresses", {"127.0.0.1:4433"}}, {"ttlSeconds", ttl}}.dump());
    };
    ASSERT_EQ(publish(a, 1).status, 204);
    ASSERT_EQ(publish(b, 600).status, 204);

    auto stored_devices = [&] {
        std::vector<std::string> devices;
        PGconn* conn = PQconnectdb(postgres().conninfo(database_).c_str());
        PGresult* result = PQexec(conn, "SELECT device FROM presence ORDER BY device");
        for (int i = 0; i < PQntuples(result); ++i) devices.emplace_back(PQgetvalue(result, i, 0));
        PQclear(result);
        PQfinish(conn);
        return devices;
    };
    ASSERT_EQ(stored_devices().size(), 2u);

    auto sweeping = std::make_unique<ServerProcess>(
        dir_.path() / "sweeping", dir_.path() / "sweeping.log",
        std::vector<std::string>{"--database", postgres().uri(database_), "--sweep-interval", "1"},
        std::vector<std::string>{postgres().password_environment(), "SKIV_MATCHMAKER_KEY=" + key_});
    ASSERT_TRUE(sweeping->start()) << sweeping->log();
    // The expired record goes at one of the next sweeps; the live one stays.
    std::vector<std::string> left = stored_devices();
    for (int i = 0; i < 300 && left.size() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = stored_devices();
    }
    EXPECT_EQ(left, std::vector<std::string>{b.key()});
}

TEST_F(MatchmakerSharedDatabaseTest, APasswordInTheDatabaseLocationIsRefused) {
    const std::string password = postgres().password();
    const std::string port = postgres().uri(database_).substr(postgres().uri(database_).rfind(':'));
    const std::vector<std::string> locations = {
        "postgresql://skiv:" + password + "@127.0.0.1" + port,
        "postgresql:host=127.0.0.1 user=skiv password=" + password,
    };
    for (const auto& location : locations) {
        ServerProcess server(dir_.path() / "data", dir_.path() / "refused.log",
                             {"--database", location}, {"SKIV_MATCHMAKER_KEY=" + key_});
        EXPECT_FALSE(server.start());
        EXPECT_EQ(server.exit_status(), 1);
        const std::string log = server.log();
        EXPECT_NE(log.find("the database location carries a password"), std::string::npos) << log;
        EXPECT_EQ(log.find(password), std::string::npos);
    }
}

}  // namespace
}  // namespace skiv::matchmaker::testing
