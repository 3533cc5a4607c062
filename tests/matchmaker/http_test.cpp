// The matchmaker's HTTP layer under clients that are slow, idle, numerous or oversized, and
// its operations endpoints: health, metrics and a stop that finishes what is in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.hpp"
#include "postgres.hpp"

namespace skiv::matchmaker::testing {
namespace {

// A raw TCP connection from a chosen loopback source address.
class RawConnection {
public:
    RawConnection(const char* source, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Whether the server has neither closed the connection nor written to it, right now.
    bool open_and_silent() const {
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Everything the server sends until it closes the connection (or 10 s pass).
    std::string read_until_closed() {
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class MatchmakerHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_FALSE(dir_.path().empty());
    }
    void start(std::vector<std::string> arguments = {}, std::vector<std::string> environment = {}) {
        server_ = std::make_unique<ServerProcess>(dir_.path() / "data", dir_.path() / "server.log",
                                                  std::move(arguments), std::move(environment));
        ASSERT_TRUE(server_->start()) << server_->log();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }
    Answer get(const std::string& path) {
        return send_raw(*client_, "GET", path, "", {});
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(MatchmakerHttpTest, HalfSentRequestsDoNotHoldUpOtherDevices) {
    // A read deadline far beyond the test's length: no stalled connection is closed for it.
    start({"--idle-timeout", "600"});
    // 150 connections, 15 from each of ten loopback addresses, each with a request line and
    // part of its headers sent and the rest never coming.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 150; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 10);
        auto connection = std::make_unique<RawConnection>(source.c_str(), server_->port());
        ASSERT_TRUE(connection->connected()) << i;
        ASSERT_TRUE(connection->send("PUT /v1/groups/x/presence HTTP/1.1\r\nHost: a\r\nx-skiv-dev"));
        stalled.push_back(std::move(connection));
    }

    const Device a;
    const Answer created = a.send(*client_, "POST", "/v1/groups", Json{{"check", random_check()}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    // The answer came while every stalled connection was still waiting, not after they were
    // timed out to free the server.
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        EXPECT_TRUE(stalled[i]->open_and_silent()) << i;
    }
}

TEST_F(MatchmakerHttpTest, ConnectionsBeyondTheCapOfOneAddressAreClosed) {
    start({"--max-connections-per-address", "4"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>("127.0.0.5", server_->port()));
        ASSERT_TRUE(held.back()->connected());
    }
    // The fifth from the same address is closed unanswered; the held ones stay open.
    RawConnection fifth("127.0.0.5", server_->port());
    ASSERT_TRUE(fifth.connected());
    fifth.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(fifth.read_until_closed(), "");
    for (auto& h : held) EXPECT_TRUE(h->open_and_silent());
    // Another address is served as usual, and so is a held connection.
    RawConnection other("127.0.0.6", server_->port());
    ASSERT_TRUE(other.send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(other.read_until_closed().starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(held[0]->send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(held[0]->read_until_closed().starts_with("HTTP/1.1 200"));
}

TEST_F(MatchmakerHttpTest, OversizedHeadersAndBodiesAreRefused) {
    start();
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    const std::vector<Case> cases = {
        {"headers of 64 KiB",
         "GET /healthz HTTP/1.1\r\nHost: a\r\nx-filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"a body declared over 64 KiB",
         "POST /v1/groups HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 413"},
        {"a chunked body over 64 KiB",
         "POST /v1/groups HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
             std::string(0x10000, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        RawConnection connection("127.0.0.1", server_->port());
        ASSERT_TRUE(connection.connected());
        connection.send(c.request);
        const std::string answer = connection.read_until_closed();
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 200);
    }
}

TEST_F(MatchmakerHttpTest, HealthAndMetricsDescribeTheServer) {
    start();
    const Answer health = get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json, Json({{"status", "ok"}}));

    const Device a;
    ASSERT_EQ(a.send(*client_, "POST", "/v1/groups", Json{{"check", random_check()}}.dump()).status, 201);
    const std::string unknown = "/v1/groups/" + b64url(std::array<std::uint8_t, 16>{}.data(), 16);
    ASSERT_EQ(a.send(*client_, "GET", unknown).status, 404);
    ASSERT_EQ(a.send(*client_, "GET", unknown + "/presence").status, 404);

    const Answer metrics = get("/metrics");
    ASSERT_EQ(metrics.status, 200);
    for (const char* line : {
             "skiv_matchmaker_requests_total{route=\"POST /v1/groups\",status=\"201\"} 1\n",
             "skiv_matchmaker_requests_total{route=\"GET /v1/groups/{id}\",status=\"404\"} 1\n",
             "skiv_matchmaker_requests_total{route=\"GET /v1/groups/{id}/presence\",status=\"404\"} 1\n",
             "skiv_matchmaker_requests_total{route=\"GET /healthz\",status=\"200\"} 1\n",
             "skiv_matchmaker_request_duration_seconds_count 4\n",
             "skiv_matchmaker_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
             "skiv_matchmaker_database_errors_total 0\n",
             "# TYPE skiv_matchmaker_request_duration_seconds histogram\n",
         }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
    }
    // No group id becomes a label.
    EXPECT_EQ(metrics.body.find(unknown), std::string::npos);
}

TEST_F(MatchmakerHttpTest, HealthReportsALostDatabaseAndErrorsAreCounted) {
    auto& postgres = TestPostgres::instance();
    ASSERT_EQ(postgres.failure(), "");
    const std::string database = postgres.create_database();
    ASSERT_FALSE(database.empty());
    start({"--database", postgres.uri(database)}, {postgres.password_environment()});
    ASSERT_EQ(get("/healthz").status, 200);

    // The database goes away under the running matchmaker.
    PGconn* conn = PQconnectdb(postgres.conninfo("postgres").c_str());
    PGresult* dropped = PQexec(conn, ("DROP DATABASE " + database + " WITH (FORCE)").c_str());
    ASSERT_EQ(PQresultStatus(dropped), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(dropped);
    PQfinish(conn);

    const Answer health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.json.value("error", ""), "the database does not answer");
    const Device a;
    EXPECT_EQ(a.send(*client_, "POST", "/v1/groups", Json{{"check", random_check()}}.dump()).status, 500);
    const Answer metrics = get("/metrics");
    EXPECT_EQ(metrics.body.find("skiv_matchmaker_database_errors_total 0\n"), std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("skiv_matchmaker_database_errors_total"), std::string::npos);
}

TEST_F(MatchmakerHttpTest, StopFinishesTheRequestInFlight) {
    start();
    const Device a;
    const std::string body = Json{{"check", random_check()}}.dump();
    const Signed s = a.sign("POST", "/v1/groups", body, unix_now());
    RawConnection slow("127.0.0.1", server_->port());
    ASSERT_TRUE(slow.send("POST /v1/groups HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nx-skiv-device: " + s.device +
                          "\r\nx-skiv-timestamp: " + s.timestamp + "\r\nx-skiv-signature: " +
                          s.signature + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body.substr(0, 10)));
    // Wait until the server counts the request as begun.
    bool begun = false;
    for (int i = 0; i < 500 && !begun; ++i) {
        begun = get("/metrics").body.find("skiv_matchmaker_requests_in_flight 2\n") != std::string::npos;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(begun);
    client_.reset();

    // SIGTERM: the server stops listening but still answers the request it has begun (the
    // rest of the body is sent after the signal, or, on a slow machine, just before it).
    std::thread stopper([&] { server_->stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(slow.send(body.substr(10)));
    const std::string answer = slow.read_until_closed();
    stopper.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    EXPECT_EQ(server_->exit_status(), 0);
    EXPECT_NE(server_->log().find("POST /v1/groups 201"), std::string::npos);
}

}  // namespace
}  // namespace skiv::matchmaker::testing
