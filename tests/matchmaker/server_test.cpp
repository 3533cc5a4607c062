// Integration tests: the real skiv-matchmaker on a loopback port, spoken to with signed
// requests as devices send them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "harness.hpp"
#include "postgres.hpp"

namespace skiv::matchmaker::testing {
namespace {

// Every test of the matchmaker's behaviour runs once with each storage engine.
class MatchmakerTest : public ::testing::TestWithParam<Backend> {
protected:
    // Runs before each test and works as its precondition: a failed ASSERT here makes GoogleTest
    // skip the test body, so no test runs against a missing directory, database or server. On
    // SQLite `database_` stays empty, and `start()` reads that emptiness as "no `--database`
    // argument".
    void SetUp() override {
        // `sodium_init()` answers 0 the first time, 1 when the library is already initialised and
        // -1 on failure. With many tests in one process 1 is normal, so the check is for at least
        // 0.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_FALSE(dir_.path().empty());
        if (GetParam() == Backend::Postgresql) {
            auto& postgres = TestPostgres::instance();
            ASSERT_EQ(postgres.failure(), "");
            // A new database for each test keeps groups and seen requests of one test out of the
            // next, although all of them share one `TestPostgres`.
            database_ = postgres.create_database();
            ASSERT_FALSE(database_.empty());
        }
        ASSERT_TRUE(start());
    }

    // Starts the server on this test's data directory and database, so a second call after
    // `stop_server()` is a restart with the stored state kept. On false `client_` stays null, and
    // nothing may be sent until a later start succeeds.
    bool start(std::vector<std::string> arguments = {}, std::vector<std::string> environment = {}) {
        client_.reset();
        if (!database_.empty()) {
            arguments.insert(arguments.end(), {"--database", TestPostgres::instance().uri(database_)});
            environment.push_back(TestPostgres::instance().password_environment());
        }
        // The new ServerProcess is constructed before the assignment destroys the old one. Both
        // name the same data directory, so a caller that restarts has first stopped the old server
        // or seen it exit.
        server_ = std::make_unique<ServerProcess>(dir_.path() / "data", dir_.path() / "server.log",
                                                  std::move(arguments), std::move(environment));
        if (!server_->start()) return false;
        // The port is asked for again after every start, and the client is built anew with it, so
        // that a restarted server is free to listen elsewhere.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_keep_alive(true);
        client_->set_tcp_nodelay(true);
        return true;
    }

    // Closes the client's connection first so that the server need not wait it out.
    int stop_server() {
        client_.reset();
        // `server_` is kept after the stop, which lets a test still read its log. The tests that
        // restart expect 0 here, a clean exit.
        return server_->stop();
    }

    // Signs with the default time offset. A test that repeats an identical change calls
    // `device.send` itself with an offset of 1, because the same change signed in the same second
    // would be refused as a replay.
    Answer send(const Device& device, const std::string& method, const std::string& path,
                const std::string& body = "") {
        return device.send(*client_, method, path, body);
    }

    // Creates a group as `device` and checks the answer's basic shape.
    Json create(const Device& device, const std::string& check) {
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one. After a failure the caller still gets the answer's JSON, and
        // its `at()` calls throw on missing fields.
        const Answer answer = send(device, "POST", "/v1/groups", Json{{"check", check}}.dump());
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.json;
    }

    // The status is left to the caller, since the tests use this for joins that must succeed as
    // well as for ones that must be refused.
    Answer join(const Device& device, const std::string& id, const std::string& check) {
        return send(device, "POST", "/v1/groups/" + id + "/join", Json{{"check", check}}.dump());
    }

    Answer publish(const Device& device, const std::string& id, std::int64_t ttl,
                   const std::string& endpoint = "endpoint-1") {
        // The braces become a JSON object because each element is a pair that starts with a
        // string. The inner list holds two plain strings and so becomes an array: one IPv4 and one
        // bracketed IPv6 address.
        return send(device, "PUT", "/v1/groups/" + id + "/presence",
                    Json{{"endpointId", endpoint}, {"addresses", {"127.0.0.1:4433", "[::1]:4433"}},
                         {"ttlSeconds", ttl}}
                        .dump());
    }

    // Keeps the order in which the server lists the peers. An answer other than 200 is recorded as
    // a failure first; `at("peers")` then throws if the list is missing, which also ends the test
    // as failed.
    std::vector<std::string> peers_seen_by(const Device& device, const std::string& id) {
        const Answer answer = send(device, "GET", "/v1/groups/" + id + "/presence");
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::vector<std::string> devices;
        for (const auto& peer : answer.json.at("peers")) devices.push_back(peer.at("device"));
        return devices;
    }

    // The declaration order matters: members are destroyed in reverse, so the client's connection
    // closes first, then the server goes, and the directory with its data and log outlives both.
    TempDir dir_;
    std::string database_;  // the PostgreSQL database, when the test runs on one
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<httplib::Client> client_;
};

// Device keys differ from run to run, so an expected member list cannot be written down in a fixed
// order. The server lists members in ascending order, and this puts the expected keys in the same
// one.
std::vector<std::string> sorted(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST_P(MatchmakerTest, CreateJoinReadLeaveKeepTheMemberListSignedByOneAuthority) {
    const Device a, b;
    const std::string check = random_check();

    const Json created = create(a, check);
    ASSERT_TRUE(created.is_object());
    const std::string id = created.at("groupId");
    // An id is 16 bytes in base64url without padding: 128 bits at 6 bits a character need 21.3
    // characters, so 22.
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(created.at("epoch"), 1);
    EXPECT_EQ(created.at("members"), Json::array({a.key()}));
    EXPECT_EQ(created.at("check"), check);
    EXPECT_TRUE(signed_by_own_authority(created));
    // Kept as a copy because every later answer about this group must name the same authority,
    // through joins and leaves alike.
    const std::string authority = created.at("authority");

    // Every create gets its own id and authority.
    const Json other = create(a, random_check());
    EXPECT_NE(other.at("groupId"), id);
    EXPECT_NE(other.at("authority"), authority);

    Answer joined = join(b, id, check);
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.json.at("groupId"), id);
    EXPECT_EQ(joined.json.at("authority"), authority);
    EXPECT_EQ(joined.json.at("members"), Json(sorted({a.key(), b.key()})));
    EXPECT_TRUE(signed_by_own_authority(joined.json));

    // Joining again changes nothing. (One second later: the same change signed in the same
    // second is byte-identical, which is a replay.)
    const Answer again = b.send(*client_, "POST", "/v1/groups/" + id + "/join",
                                Json{{"check", check}}.dump(), 1);
    ASSERT_EQ(again.status, 200);
    // Comparing the whole answer, not just the member list, also rules out that a repeated join
    // raises the epoch or alters the check.
    EXPECT_EQ(again.json, joined.json);

    const Answer read = send(a, "GET", "/v1/groups/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    // A read wraps the group in `group`. The wrapper lets the same path answer with `moved`
    // instead once the group has been reset.
    EXPECT_EQ(read.json, Json({{"group", joined.json}}));

    const Answer left = send(b, "POST", "/v1/groups/" + id + "/leave");
    ASSERT_EQ(left.status, 200) << left.body;
    EXPECT_EQ(left.json.at("members"), Json::array({a.key()}));
    EXPECT_EQ(left.json.at("authority"), authority);
    EXPECT_TRUE(signed_by_own_authority(left.json));
    // The group still exists with `a` in it, so a device that has left gets 403 like any other
    // outsider, not 404.
    EXPECT_EQ(send(b, "GET", "/v1/groups/" + id).status, 403);

    // The last member may leave too; the empty list is still signed.
    const Answer empty = send(a, "POST", "/v1/groups/" + id + "/leave");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.json.at("members"), Json::array());
    EXPECT_TRUE(signed_by_own_authority(empty.json));
}

// Each refused case departs from an acceptable request in one respect, so its 401 can be put down
// to that one rule. The later parts show where the limits of the window and of the replay rule
// lie.
TEST_P(MatchmakerTest, RequestsThatAreNotProperlySignedAreRefused) {
    const Device a, stranger;
    const std::string path = "/v1/groups";
    const std::string body = Json{{"check", random_check()}}.dump();
    // Taken once, so that the signatures below share one timestamp and the offsets of 1, 290 and
    // 330 seconds are exact relative to it.
    const std::int64_t now = unix_now();

    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string sent_body;
    };
    const Signed good = a.sign("POST", path, body, now);
    const Signed other_key = stranger.sign("POST", path, body, now);
    // `s` is a copy, so a change made for one case does not carry over into `good` and the cases
    // after it.
    auto with = [](Signed s, auto change) {
        change(s);
        return Device::headers(s);
    };
    // The cut lengths follow from 6 bits a character. A 32-byte key takes 43 characters, and the
    // first 42 hold 252 bits, enough for 31 bytes. A 64-byte signature takes 86, and the first 84
    // hold 504 bits, exactly 63 bytes.
    const std::vector<Case> cases = {
        {"no headers", {}, body},
        {"no signature", {{"x-skiv-device", good.device}, {"x-skiv-timestamp", good.timestamp}}, body},
        {"no timestamp", {{"x-skiv-device", good.device}, {"x-skiv-signature", good.signature}}, body},
        {"device key of 31 bytes", with(good, [](Signed& s) { s.device = s.device.substr(0, 42); }), body},
        {"device key padded", with(good, [](Signed& s) { s.device += "="; }), body},
        {"signature by another device", with(good, [&](Signed& s) { s.signature = other_key.signature; }), body},
        {"body changed after signing", Device::headers(good), Json{{"check", random_check()}}.dump()},
        {"timestamp changed after signing", with(good, [&](Signed& s) { s.timestamp = std::to_string(now + 1); }), body},
        {"timestamp not a number", with(a.sign("POST", path, body, now), [](Signed& s) { s.timestamp = "-1"; }), body},
        {"signature for another path", Device::headers(a.sign("POST", "/v1/groups/x", body, now)), body},
        {"signature for another method", Device::headers(a.sign("PUT", path, body, now)), body},
        {"timestamp 330 s old", Device::headers(a.sign("POST", path, body, now - 330)), body},
        {"timestamp 330 s ahead", Device::headers(a.sign("POST", path, body, now + 330)), body},
        {"signature of 63 bytes", with(good, [](Signed& s) { s.signature = s.signature.substr(0, 84); }), body},
    };
    for (const auto& c : cases) {
        const Answer answer = send_raw(*client_, "POST", path, c.sent_body, c.headers);
        // Missing and malformed headers get the same 401 as a wrong signature, not a 400.
        EXPECT_EQ(answer.status, 401) << c.name << ": " << answer.body;
        EXPECT_TRUE(answer.json.is_object() && answer.json.contains("error")) << c.name;
    }

    // Within the window both ways is fine.
    for (std::int64_t offset : {-290, 290}) {
        EXPECT_EQ(a.send(*client_, "POST", path, Json{{"check", random_check()}}.dump(), offset).status,
                  201) << offset;
    }

    // The same signed change twice: the second is a replay, and changes nothing.
    const Signed once = a.sign("POST", path, body, now);
    const Answer first = send_raw(*client_, "POST", path, body, Device::headers(once));
    ASSERT_EQ(first.status, 201);
    const Answer replay = send_raw(*client_, "POST", path, body, Device::headers(once));
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.json.at("error"), "the request was already received");
    const std::string id = first.json.at("groupId");
    const Device b;
    const std::string leave_path = "/v1/groups/" + id + "/leave";
    ASSERT_EQ(join(b, id, first.json.at("check")).status, 200);
    // Kept so that it can be sent again after `b` has rejoined. Were the old leave accepted a
    // second time, it would throw `b` out of a group it had meanwhile returned to.
    const Signed leave = b.sign("POST", leave_path, "", unix_now());
    ASSERT_EQ(send_raw(*client_, "POST", leave_path, "", Device::headers(leave)).status, 200);
    // The offset of 1 sets this join apart from the first one, which has the same path and body
    // and may have been signed within the same second.
    ASSERT_EQ(b.send(*client_, "POST", "/v1/groups/" + id + "/join",
                     Json{{"check", first.json.at("check")}}.dump(), 1)
                  .status,
              200);
    EXPECT_EQ(send_raw(*client_, "POST", leave_path, "", Device::headers(leave)).status, 401);
    // Two members, `a` and `b`: the repeated leave was not only answered with 401 but also had no
    // effect.
    EXPECT_EQ(send(a, "GET", "/v1/groups/" + id).json.at("group").at("members").size(), 2u);

    // Reads and presence publications are idempotent: the same one twice within a second (a
    // device's own timestamps are whole seconds) is served both times.
    const std::string read_path = "/v1/groups/" + id + "/presence";
    const Signed read = a.sign("GET", read_path, "", unix_now());
    EXPECT_EQ(send_raw(*client_, "GET", read_path, "", Device::headers(read)).status, 200);
    EXPECT_EQ(send_raw(*client_, "GET", read_path, "", Device::headers(read)).status, 200);
    const std::string presence =
        Json{{"endpointId", "e"}, {"addresses", {"1.2.3.4:5"}}, {"ttlSeconds", 60}}.dump();
    const Signed put = a.sign("PUT", read_path, presence, unix_now());
    EXPECT_EQ(send_raw(*client_, "PUT", read_path, presence, Device::headers(put)).status, 204);
    EXPECT_EQ(send_raw(*client_, "PUT", read_path, presence, Device::headers(put)).status, 204);
}

TEST_P(MatchmakerTest, MembershipCheckAndInputRulesGiveTheirStatus) {
    const Device a, outsider;
    const std::string check = random_check();
    const std::string id = create(a, check).at("groupId");
    const std::string group = "/v1/groups/" + id;
    // Has the right length for an id, so it passes the format check and the lookup itself must
    // answer 404. A malformed id is refused earlier, with 400.
    const std::string unknown = "/v1/groups/" + b64url(std::array<std::uint8_t, 16>{}.data(), 16);

    struct Case {
        const char* name;
        // A reference, so the devices must outlive the table; they are declared before it in the
        // test.
        const Device& device;
        std::string method, path, body;
        int status;
    };
    const std::string presence =
        Json{{"endpointId", "e"}, {"addresses", {"1.2.3.4:5"}}, {"ttlSeconds", 60}}.dump();
    // Besides the statuses, the cases fix which rule applies. An outsider with a valid body gets
    // 403, a member with a malformed one 400, and a well-formed epoch that is not the current one
    // 409. That includes 2^64 - 1, which must not wrap to 0 when the server reckons with the next
    // epoch. Cutting the id to 20 characters leaves 120 bits, or 15 bytes.
    const std::vector<Case> cases = {
        {"outsider reads", outsider, "GET", group, "", 403},
        {"outsider reads presence", outsider, "GET", group + "/presence", "", 403},
        {"outsider publishes", outsider, "PUT", group + "/presence", presence, 403},
        {"outsider leaves", outsider, "POST", group + "/leave", "", 403},
        {"outsider changes epoch", outsider, "POST", group + "/epoch",
         Json{{"epoch", 1}, {"check", check}}.dump(), 403},
        {"outsider resets", outsider, "POST", group + "/reset",
         Json{{"device", a.key()}, {"check", check}}.dump(), 403},
        {"join with a wrong check", outsider, "POST", group + "/join",
         Json{{"check", random_check()}}.dump(), 403},
        {"unknown group", a, "GET", unknown, "", 404},
        {"join an unknown group", a, "POST", unknown + "/join", Json{{"check", check}}.dump(), 404},
        {"group id of 15 bytes", a, "GET", "/v1/groups/" + id.substr(0, 20), "", 400},
        {"no such action", a, "POST", group + "/rename", "", 404},
        {"wrong method", a, "POST", group + "/presence", presence, 405},
        {"create without body", a, "POST", "/v1/groups", "", 400},
        {"create with a short check", a, "POST", "/v1/groups",
         Json{{"check", check.substr(0, 42)}}.dump(), 400},
        {"create with a numeric check", a, "POST", "/v1/groups", Json{{"check", 5}}.dump(), 400},
        {"create with an array body", a, "POST", "/v1/groups", "[]", 400},
        {"epoch 0", a, "POST", group + "/epoch", Json{{"epoch", 0}, {"check", check}}.dump(), 400},
        {"epoch as text", a, "POST", group + "/epoch", Json{{"epoch", "1"}, {"check", check}}.dump(), 400},
        {"epoch not current", a, "POST", group + "/epoch", Json{{"epoch", 2}, {"check", check}}.dump(), 409},
        {"epoch far beyond", a, "POST", group + "/epoch",
         Json{{"epoch", 18446744073709551615ull}, {"check", check}}.dump(), 409},
        {"reset with a wrong check", a, "POST", group + "/reset",
         Json{{"device", outsider.key()}, {"check", random_check()}}.dump(), 403},
        {"reset of a non-member", a, "POST", group + "/reset",
         Json{{"device", outsider.key()}, {"check", check}}.dump(), 400},
        {"reset of oneself", a, "POST", group + "/reset", Json{{"device", a.key()}, {"check", check}}.dump(), 400},
        {"reset without device", a, "POST", group + "/reset", Json{{"check", check}}.dump(), 400},
    };
    for (const auto& c : cases) {
        const Answer answer = send(c.device, c.method, c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // Stops the test here, because `value()` below throws on anything that is not a JSON
        // object.
        ASSERT_TRUE(answer.json.is_object()) << c.name << ": " << answer.body;
        const std::string error = answer.json.value("error", "");
        // EXPECT lets the test run on, so the next check tests for an empty text once more before
        // it calls `front()` and `back()`, which are undefined on an empty string.
        EXPECT_FALSE(error.empty()) << c.name;
        // A lower-case sentence without a final full stop.
        EXPECT_TRUE(!error.empty() && std::islower(static_cast<unsigned char>(error.front())) &&
                    error.back() != '.')
            << c.name << ": " << error;
    }
    // None of the refusals changed the group.
    const Answer read = send(a, "GET", group);
    // Several refused requests carried the group's right check or came from its member, so this
    // read shows that the other rules stopped them before anything was written.
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.json.at("group").at("epoch"), 1);
    EXPECT_EQ(read.json.at("group").at("members"), Json::array({a.key()}));

    // A body over the size limit is refused before it is read.
    const Answer large = send(a, "POST", "/v1/groups", std::string(100 * 1024, ' '));
    EXPECT_EQ(large.status, 413);
}

TEST_P(MatchmakerTest, ChangeEpochMovesToTheNextEpochWithTheNewCheck) {
    const Device a, b, c;
    const std::string first = random_check();
    const std::string second = random_check();
    const Json created = create(a, first);
    const std::string id = created.at("groupId");
    ASSERT_EQ(join(b, id, first).status, 200);

    // The epoch sent is the one the device believes to be current, and the server moves on only if
    // it is: 1 is sent and 2 comes back. Of two members acting on the same epoch only the first
    // can succeed. `b` sends it, so this is not reserved for the group's creator.
    const Answer changed =
        send(b, "POST", "/v1/groups/" + id + "/epoch", Json{{"epoch", 1}, {"check", second}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json.at("epoch"), 2);
    EXPECT_EQ(changed.json.at("check"), second);
    EXPECT_EQ(changed.json.at("authority"), created.at("authority"));
    EXPECT_TRUE(signed_by_own_authority(changed.json));

    // The old epoch is refused now, and only the new check lets a device join.
    EXPECT_EQ(send(a, "POST", "/v1/groups/" + id + "/epoch", Json{{"epoch", 1}, {"check", first}}.dump())
                  .status,
              409);
    EXPECT_EQ(join(c, id, first).status, 403);
    // The same device succeeds right after its refusal, so a failed join leaves nothing behind
    // that bars it.
    const Answer joined = join(c, id, second);
    ASSERT_EQ(joined.status, 200);
    EXPECT_EQ(joined.json.at("epoch"), 2);
}

TEST_P(MatchmakerTest, ResetMovesTheRemainingMembersAndShutsOutTheRemovedDevice) {
    const Device a, b, removed;
    const std::string check = random_check();
    const Json old_group = create(a, check);
    const std::string old_id = old_group.at("groupId");
    const std::string old_authority = old_group.at("authority");
    ASSERT_EQ(join(b, old_id, check).status, 200);
    ASSERT_EQ(join(removed, old_id, check).status, 200);
    // The removed device has live presence at the time of the reset. The last check of this test
    // relies on it to show that the record does not pass into the new group.
    ASSERT_EQ(publish(removed, old_id, 60).status, 204);

    const Answer reset = send(a, "POST", "/v1/groups/" + old_id + "/reset",
                              Json{{"device", removed.key()}, {"check", check}}.dump());
    ASSERT_EQ(reset.status, 200) << reset.body;
    // Refers into `reset`, which stays alive and unchanged to the end of the test.
    const Json& group = reset.json.at("group");
    const std::string new_id = group.at("groupId");
    EXPECT_NE(new_id, old_id);
    EXPECT_NE(group.at("authority"), old_authority);
    // The count goes on from the old group's epoch 1 although the id and the authority are new; it
    // does not start over.
    EXPECT_EQ(group.at("epoch"), 2);
    EXPECT_EQ(group.at("check"), check);
    EXPECT_EQ(group.at("members"), Json(sorted({a.key(), b.key()})));
    EXPECT_TRUE(signed_by_own_authority(group));
    // The new group is signed by its own new authority, which a member has no reason to accept
    // yet. The old authority's signature over the same statement is what ties the new group to the
    // one the member knows.
    EXPECT_TRUE(verifies(old_authority, reset.json.at("witness"), statement(group)));

    // A remaining member reading the old id is shown the move, witnessed by the old authority.
    const Answer seen_by_b = send(b, "GET", "/v1/groups/" + old_id);
    ASSERT_EQ(seen_by_b.status, 200) << seen_by_b.body;
    // `b` gets the very answer the reset gave to `a`, witness included, so a member that was
    // offline can check the move just as well.
    EXPECT_EQ(seen_by_b.json, Json({{"moved", reset.json}}));
    EXPECT_TRUE(verifies(old_authority, seen_by_b.json.at("moved").at("witness"),
                         statement(seen_by_b.json.at("moved").at("group"))));
    // The old group's presence and changes answer 410 to remaining members.
    EXPECT_EQ(send(b, "GET", "/v1/groups/" + old_id + "/presence").status, 410);
    // Remaining members get 410, which tells them to look for the move, while the removed device
    // below gets 403 and no hint that there was one.
    EXPECT_EQ(publish(b, old_id, 60).status, 410);
    EXPECT_EQ(send(b, "POST", "/v1/groups/" + old_id + "/leave").status, 410);
    EXPECT_EQ(b.send(*client_, "POST", "/v1/groups/" + old_id + "/join", Json{{"check", check}}.dump(), 1)
                  .status,
              410);

    // The removed device learns nothing of the new id.
    for (const std::string& path : {"/v1/groups/" + old_id, "/v1/groups/" + old_id + "/presence",
                                    "/v1/groups/" + new_id, "/v1/groups/" + new_id + "/presence"}) {
        const Answer answer = send(removed, "GET", path);
        EXPECT_EQ(answer.status, 403) << path;
        // The body is searched as well as the status checked, since an error text could give the
        // new id away.
        EXPECT_EQ(answer.body.find(new_id), std::string::npos) << path;
    }
    // The removed device still knows the right check, so this is its best attempt to get back in.
    // Only the absence of the new id is required here, not a particular status.
    EXPECT_EQ(join(removed, old_id, check).body.find(new_id), std::string::npos);

    // The new group works for the remaining members.
    const Answer fresh = send(b, "GET", "/v1/groups/" + new_id);
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.json.at("group"), group);
    ASSERT_EQ(publish(a, new_id, 60).status, 204);
    // Only `a` is listed: the presence the removed device published before the reset has not come
    // along.
    EXPECT_EQ(peers_seen_by(b, new_id), std::vector<std::string>{a.key()});
}

TEST_P(MatchmakerTest, PresenceListsOtherLiveMembersUntilTheirTtlRunsOut) {
    const Device a, b, c;
    const std::string check = random_check();
    const std::string id = create(a, check).at("groupId");
    ASSERT_EQ(join(b, id, check).status, 200);
    ASSERT_EQ(join(c, id, check).status, 200);

    EXPECT_TRUE(peers_seen_by(a, id).empty());
    // 100000 seconds is more than the 3600 a record may live, while the 1 second for `b` below is
    // short enough to run out within the test.
    ASSERT_EQ(publish(a, id, 100000, "endpoint-a").status, 204);
    ASSERT_EQ(publish(b, id, 1, "endpoint-b").status, 204);

    // A device never sees its own record.
    EXPECT_EQ(peers_seen_by(a, id), std::vector<std::string>{b.key()});
    const Answer seen_by_c = send(c, "GET", "/v1/groups/" + id + "/presence");
    ASSERT_EQ(seen_by_c.status, 200);
    ASSERT_EQ(seen_by_c.json.at("peers").size(), 2u);
    for (const auto& peer : seen_by_c.json.at("peers")) {
        // Tells the two records apart by their device, so the test does not depend on the order in
        // which they are listed.
        const bool is_a = peer.at("device") == a.key();
        EXPECT_EQ(peer.at("endpointId"), is_a ? "endpoint-a" : "endpoint-b");
        // Two strings in braces make a JSON array here, not a key with its value, because an
        // object would need each element to be a pair itself.
        EXPECT_EQ(peer.at("addresses"), Json({"127.0.0.1:4433", "[::1]:4433"}));
        // This is the time left, in whole seconds. For `a` the lower bound of 3590 allows for a
        // slow run, and for `b` it must still read 1 although part of that second has passed.
        const auto ttl = peer.at("ttlSeconds").get<std::int64_t>();
        // The long ttl is cut to the hour.
        EXPECT_TRUE(is_a ? (ttl > 3590 && ttl <= 3600) : ttl == 1) << ttl;
    }

    // Publishing again replaces the record.
    ASSERT_EQ(publish(a, id, 60, "endpoint-a2").status, 204);
    const Answer replaced = send(c, "GET", "/v1/groups/" + id + "/presence");
    ASSERT_EQ(replaced.status, 200);
    // The quotation marks are part of the search: without them `endpoint-a` would also be found
    // inside `endpoint-a2`.
    EXPECT_EQ(replaced.body.find("\"endpoint-a\""), std::string::npos);
    EXPECT_NE(replaced.body.find("endpoint-a2"), std::string::npos);

    // 1100 ms is longer than the 1 second `b` asked for and far shorter than the 60 seconds `a`
    // has since published, so exactly one of the two records expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(peers_seen_by(c, id), std::vector<std::string>{a.key()});

    // A member that leaves takes its presence with it.
    ASSERT_EQ(send(a, "POST", "/v1/groups/" + id + "/leave").status, 200);
    EXPECT_TRUE(peers_seen_by(c, id).empty());
}

TEST_P(MatchmakerTest, PresenceBodiesFollowTheDeviceRules) {
    const Device a;
    const std::string id = create(a, random_check()).at("groupId");
    struct Case {
        Json body;
        const char* error;
    };
    // A JSON array with a single valid address; the braces around one string make an array, not a
    // string. The cases use it where something other than the addresses is at fault.
    const Json two = {"1.2.3.4:5"};
    // The exact texts are compared, so each body breaks one rule only. A no-break space counts as
    // whitespace, one bad address spoils a list that also holds a good one, a host name is no
    // substitute for a numeric address, and a ttl of 1.5 is refused, not rounded.
    const std::vector<Case> cases = {
        {Json{{"addresses", two}, {"ttlSeconds", 60}}, "the presence carries no endpoint id"},
        {Json{{"endpointId", ""}, {"addresses", two}, {"ttlSeconds", 60}},
         "the endpoint id is empty or carries whitespace"},
        {Json{{"endpointId", "a\u00a0b"}, {"addresses", two}, {"ttlSeconds", 60}},
         "the endpoint id is empty or carries whitespace"},
        {Json{{"endpointId", "e"}, {"addresses", Json::array()}, {"ttlSeconds", 60}},
         "the presence carries no direct address"},
        {Json{{"endpointId", "e"}, {"addresses", {1}}, {"ttlSeconds", 60}},
         "the presence carries no direct address"},
        {Json{{"endpointId", "e"}, {"addresses", {"1.2.3.4:5", ":80"}}, {"ttlSeconds", 60}},
         "the address carries no port"},
        {Json{{"endpointId", "e"}, {"addresses", {"localhost:443"}}, {"ttlSeconds", 60}},
         "the address is not a socket address"},
        {Json{{"endpointId", "e"}, {"addresses", two}, {"ttlSeconds", 0}}, "the presence carries no ttl"},
        {Json{{"endpointId", "e"}, {"addresses", two}, {"ttlSeconds", 1.5}}, "the presence carries no ttl"},
        {Json{{"endpointId", "e"}, {"addresses", two}}, "the presence carries no ttl"},
    };
    for (const auto& c : cases) {
        const Answer answer = send(a, "PUT", "/v1/groups/" + id + "/presence", c.body.dump());
        EXPECT_EQ(answer.status, 400) << c.body.dump();
        EXPECT_EQ(answer.json.value("error", ""), c.error) << c.body.dump();
    }
}

TEST_P(MatchmakerTest, GroupsAuthoritiesAndSeenRequestsSurviveARestart) {
    const Device a, b;
    const std::string check = random_check();
    const Json created = create(a, check);
    const std::string id = created.at("groupId");
    const std::string body = Json{{"check", check}}.dump();
    // Signed by hand and kept, so that the identical request can be sent again after the restart.
    const Signed join_request = b.sign("POST", "/v1/groups/" + id + "/join", body, unix_now());
    ASSERT_EQ(send_raw(*client_, "POST", "/v1/groups/" + id + "/join", body,
                       Device::headers(join_request))
                  .status,
              200);
    const Answer before = send(a, "GET", "/v1/groups/" + id);
    ASSERT_EQ(before.status, 200);

    ASSERT_EQ(stop_server(), 0);
    // `struct` is needed because `stat` is also the name of the function called on the next line.
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / "data" / "server.key").c_str(), &info), 0);
    // The mask drops the file type bits that `st_mode` also carries and leaves the permissions:
    // read and write for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(start());

    EXPECT_EQ(send(a, "GET", "/v1/groups/" + id).json, before.json);
    // The server process that accepted this join is gone, so the 401 can only come from a record
    // of seen requests that was stored.
    EXPECT_EQ(send_raw(*client_, "POST", "/v1/groups/" + id + "/join", body,
                       Device::headers(join_request))
                  .status,
              401);
    // The authority key opened from storage still signs for the same authority.
    const Answer changed = send(a, "POST", "/v1/groups/" + id + "/epoch",
                                Json{{"epoch", 1}, {"check", random_check()}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json.at("authority"), created.at("authority"));
    EXPECT_TRUE(signed_by_own_authority(changed.json));

    // The log names each request but carries no signature, check or body.
    stop_server();
    const std::string log = server_->log();
    // Only the first run answered this join with 200, as the repetition after the restart got 401.
    // The log must therefore keep its earlier lines when the server starts again.
    EXPECT_NE(log.find("POST /v1/groups/" + id + "/join 200"), std::string::npos) << log;
    EXPECT_EQ(log.find(join_request.signature), std::string::npos);
    EXPECT_EQ(log.find(check), std::string::npos);
    const std::string key_text = read_text(dir_.path() / "data" / "server.key");
    // The first 43 characters are the 32-byte key in base64url. Searching for the whole file text
    // could miss the key because of whatever follows it there.
    EXPECT_EQ(log.find(key_text.substr(0, 43)), std::string::npos);
}

TEST_P(MatchmakerTest, ServerKeyMustBePrivateOrComeFromTheEnvironment) {
    const Device a;
    const Json created = create(a, random_check());
    const std::string id = created.at("groupId");
    ASSERT_EQ(stop_server(), 0);

    // A key file that others may read is refused.
    const auto key_file = dir_.path() / "data" / "server.key";
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    // With no server running there is no client either, so nothing is sent until the `start`
    // further down has succeeded.
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->exit_status(), 1);
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);

    // The same key given in the environment (with the file gone) opens the stored authorities.
    const std::string key_text = read_text(key_file).substr(0, 43);
    std::filesystem::remove(key_file);
    ASSERT_TRUE(start({}, {"SKIV_MATCHMAKER_KEY=" + key_text}));
    // A server that is given its key does not write it to disk.
    EXPECT_FALSE(std::filesystem::exists(key_file));
    const Answer changed = send(a, "POST", "/v1/groups/" + id + "/epoch",
                                Json{{"epoch", 1}, {"check", random_check()}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(signed_by_own_authority(changed.json));
    stop_server();

    // Another key cannot open them: the change fails and nothing is written.
    std::array<std::uint8_t, 32> wrong{};
    // The server starts even with a key that does not fit the stored authorities; the mismatch
    // shows only when an authority key has to be opened.
    ASSERT_TRUE(start({}, {"SKIV_MATCHMAKER_KEY=" + b64url(wrong.data(), wrong.size())}));
    EXPECT_EQ(send(a, "POST", "/v1/groups/" + id + "/epoch",
                   Json{{"epoch", 2}, {"check", random_check()}}.dump())
                  .status,
              500);
    // Still 2, as the change before left it. The 500 above did not come from a stale epoch, which
    // would have been 409, and a plain read works because it needs no new signature.
    EXPECT_EQ(send(a, "GET", "/v1/groups/" + id).json.at("group").at("epoch"), 2);
}

INSTANTIATE_TEST_SUITE_P(Storage, MatchmakerTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgresql),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace skiv::matchmaker::testing

namespace skiv::matchmaker::testing {
namespace {

// With a certificate and key the same API is served over HTTPS.
TEST(MatchmakerTls, ServesTheApiOverHttpsWhenGivenACertificate) {
    // This test does not use the fixture, so it has to initialise libsodium itself.
    ASSERT_GE(sodium_init(), 0);
    TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() +
        "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl tool is not available";

    ServerProcess server(dir.path() / "data", dir.path() / "server.log",
                         {"--tls-cert", cert.string(), "--tls-key", key.string()});
    ASSERT_TRUE(server.start()) << server.log();
    httplib::Client client("https://127.0.0.1:" + std::to_string(server.port()));
    // The certificate is self-signed and therefore serves as its own CA; without this line the
    // verification enabled next would reject the server.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    const Device a;
    // `random_check()` is called twice, so the body sent and the body signed differ.
    const Answer created = send_raw(client, "POST", "/v1/groups", Json{{"check", random_check()}}.dump(),
                                    Device::headers(a.sign("POST", "/v1/groups",
                                                           Json{{"check", random_check()}}.dump(), unix_now())));
    // A signature over another body is refused: the request did reach the handler over TLS.
    EXPECT_EQ(created.status, 401);
    const std::string body = Json{{"check", random_check()}}.dump();
    const Answer signed_create = send_raw(client, "POST", "/v1/groups", body,
                                          Device::headers(a.sign("POST", "/v1/groups", body, unix_now())));
    EXPECT_EQ(signed_create.status, 201) << signed_create.body;

    // Plain HTTP to the HTTPS port gets no answer.
    httplib::Client plain("127.0.0.1", server.port());
    // Status 0 stands for no HTTP answer at all. The device is a member of this group, so a server
    // that did speak plain HTTP here would have answered the read.
    EXPECT_EQ(a.send(plain, "GET", "/v1/groups/" + signed_create.json.value("groupId", "")).status, 0);
}

}  // namespace
}  // namespace skiv::matchmaker::testing
