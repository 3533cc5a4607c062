// The data-plane session: the endpoint key file, start replacing a running session, the stopped
// state, admission by the presence map, the 5-second dial rule, diagnostic lines, stop with work
// in flight, and moves between groups.

#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "endpoint_fixture.hpp"
#include "sync/session.hpp"
#include "vault/exported.hpp"

namespace skiv::sync {
namespace {

namespace fs = std::filesystem;
using testing::Runtime;
using Clock = std::chrono::steady_clock;

// Both groups of a test come from here, 16 random bytes each, so a clash between them is
// practically ruled out and tests can treat them as different groups.
keys::GroupId random_group() {
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return keys::GroupId::from_bytes(bytes);
}

keys::MasterKey random_master_key() {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return keys::MasterKey::from_bytes(bytes);
}

keys::DeviceKey random_device() {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return keys::DeviceKey::from_bytes(bytes);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to two seconds for `condition`.
template <class F>
bool eventually(F condition) {
    // 200 turns of 10 ms make the two seconds; the time spent in the condition itself comes on
    // top.
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so a change during the final 10 ms still counts.
    return condition();
}

// Tests act on one process-wide session through start, sync_peers and stop, while the fixture
// supplies its clock and collects its diagnostic lines. The settings hold lambdas that capture
// this object, so they must be taken back before it goes.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/skiv-session-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ / "vault";
        PlaneSettings settings;
        // Time stands still at epoch_ until a test stores another clock_ms_, which makes the dial
        // rule testable without real waiting. The value is atomic so a test can change it while
        // another thread reads the clock.
        settings.clock = [this] { return epoch_ + std::chrono::milliseconds(clock_ms_.load()); };
        settings.diagnostic = [this](const std::string& text) {
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(text);
        };
        set_plane_settings(settings);
    }
    void TearDown() override {
        // The session stops first, while the objects its settings capture are still alive; then
        // the settings are dropped, and the directory goes last.
        stop();
        reset_plane_settings();
        fs::remove_all(base_);
    }

    Result<EndpointInfo, DataError> start_group(const keys::GroupId& group) {
        // Only the group varies between calls. Root, key and device stay the same, so an endpoint
        // id that survives a change of group cannot depend on the group.
        return start(root_, group, 1, key_, device_);
    }

    std::vector<std::string> lines() {
        // Returns a copy made under the lock, so a test can compare the lines while the session
        // may still be adding to them.
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

    std::string own_id() {
        auto information = info();
        // A failure comes back as its message, so a single string comparison covers both the
        // running and the stopped state.
        return information ? information->endpoint_id.text() : information.error().message();
    }

    // A peer endpoint that counts the sync connections it accepts.
    Endpoint serving_peer(Runtime& runtime, std::atomic<int>& accepted) {
        auto peer = runtime.bind();
        // The handler holds a reference to the counter, so the counter must outlive the peer.
        // Tests declare it before the peer and close the peer at the end.
        peer.serve({{kSyncAlpn, [&accepted](Connection) -> asio::awaitable<void> {
                         ++accepted;
                         co_return;
                     }}});
        return peer;
    }

    static Peer peer_of(const Endpoint& endpoint) {
        return Peer{endpoint_key_text(endpoint.key()), {testing::loopback4(endpoint.port_v4())}};
    }

    fs::path base_;
    fs::path root_;
    keys::GroupId group_a_ = random_group();
    keys::GroupId group_b_ = random_group();
    keys::MasterKey key_ = random_master_key();
    keys::DeviceKey device_ = random_device();
    Clock::time_point epoch_ = Clock::now();
    std::atomic<std::int64_t> clock_ms_{0};
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

TEST_F(Session, KeepsOneEndpointIdAcrossRestartsAndGroups) {
    auto first = start_group(group_a_);
    ASSERT_TRUE(first) << first.error().message();
    const fs::path key_file = root_ / "endpoint.key";
    ASSERT_TRUE(fs::exists(key_file));
    EXPECT_EQ(fs::file_size(key_file), 32u);
    struct stat status {};
    ASSERT_EQ(::stat(key_file.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string id = first->endpoint_id.text();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_FALSE(first->addresses.empty());
    EXPECT_EQ(own_id(), id);
    // Kept for the comparison at the end, which shows that later starts read the key file and do
    // not replace its content.
    const auto key_bytes = read_file(key_file);

    // A second start replaces the running session, here with another group.
    auto second = start_group(group_b_);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->endpoint_id.text(), id);
    auto session = current();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->store().group_id(), group_b_);

    // Here no session is running when the next start comes, so the same id has to come from the
    // key file and not from a predecessor.
    stop();
    auto third = start_group(group_a_);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->endpoint_id.text(), id);
    EXPECT_EQ(read_file(key_file), key_bytes);
}

TEST_F(Session, RefusesAKeyFileOfAnotherLengthAndKeepsIt) {
    // The empty file, and the lengths one below and one above the required 32.
    for (std::size_t length : {0u, 31u, 33u}) {
        fs::create_directories(root_);
        std::vector<char> content(length, 'k');
        {
            // The inner scope closes the stream, so the bytes have reached the file before the
            // start reads it.
            std::ofstream out(root_ / "endpoint.key", std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        // A running session is stopped by the failing start.
        std::error_code ignored;
        auto started = start_group(group_a_);
        ASSERT_FALSE(started) << length;
        EXPECT_EQ(started.error().message(), "the endpoint key is not 32 bytes") << length;
        // The refused file must stay byte for byte: a start that wrote a new key over it would
        // silently change the endpoint id.
        EXPECT_EQ(read_file(root_ / "endpoint.key"), std::vector<std::uint8_t>(length, 'k'));
        EXPECT_EQ(own_id(), "the sync is not running");
    }
}

TEST_F(Session, FailsEveryOperationWhenStopped) {
    stop();  // before any start: nothing happens
    auto started = start_group(group_a_);
    ASSERT_TRUE(started);
    stop();
    stop();
    EXPECT_EQ(own_id(), "the sync is not running");
    // An empty list is valid for a running session, so this error can only come from the stopped
    // state.
    auto peers = sync_peers({});
    ASSERT_FALSE(peers);
    EXPECT_EQ(peers.error().message(), "the sync is not running");
    auto session = current();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "the sync is not running");
}

TEST_F(Session, FailsWithoutADirectAddressAndLeavesNothingRunning) {
    PlaneSettings settings;
    settings.address_filter = [](std::vector<keys::SocketAddr>) {
        const std::array<std::uint8_t, 4> any{};
        return std::vector<keys::SocketAddr>{keys::SocketAddr::v4(any, 4000)};
    };
    set_plane_settings(settings);
    auto started = start_group(group_a_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "the endpoint has no direct address");
    EXPECT_EQ(own_id(), "the sync is not running");
}

TEST_F(Session, AdmitsOnlyPeersOfThePresenceMap) {
    auto started = start_group(group_a_);
    ASSERT_TRUE(started);
    // Keeps the session referenced for the whole test, so its state can be read at the end as
    // well.
    auto session = *current();
    const auto own_key = *read_endpoint_key(started->endpoint_id.text());
    std::vector<keys::SocketAddr> own_addresses;
    for (const auto& address : started->addresses)
        if (address.text().rfind("127.0.0.1:", 0) == 0) own_addresses.push_back(address);
    // The dials below need one loopback address; the prefix test above includes the colon, so it
    // matches the complete host part.
    ASSERT_EQ(own_addresses.size(), 1u);

    Runtime runtime;
    std::atomic<int> accepted{0};
    auto peer = serving_peer(runtime, accepted);
    // Both ways a refusal can show up, a failed dial or a close after a successful one, end in the
    // same text, so callers compare one string.
    auto dial_session = [&]() -> asio::awaitable<std::string> {
        auto connection = co_await peer.dial(own_key, own_addresses, kSyncAlpn);
        if (!connection) co_return connection.error().message();
        auto info = co_await connection->closed();
        co_return info.message;
    };

    // Right after start the presence map is empty: refused before any stream (the refusal may
    // reach the dialler before its handshake is confirmed, failing the dial itself).
    const std::string refused =
        "the peer closed the connection (code 1: the peer is not in this group's presence)";
    EXPECT_EQ(runtime.run(dial_session()), refused);
    EXPECT_EQ(session->state()->admitted_sync.load(), 0);

    // This one call does two things: it puts the peer into the presence map, which admits its
    // dials, and it makes the session dial the peer.
    ASSERT_TRUE(sync_peers({peer_of(peer)}));
    EXPECT_TRUE(eventually([&] { return accepted.load() == 1; }));  // the session dialled it
    // This dialler closes the connection itself, since an admitted connection is not ended by a
    // refusal. The lambda is called on the spot; its closure lives until run returns, so the
    // references it captured stay valid inside the coroutine.
    auto admitted = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await peer.dial(own_key, own_addresses, kSyncAlpn);
        if (!connection) co_return connection.error().message();
        connection->close(0, "done");
        co_return std::string("connected");
    }());
    EXPECT_EQ(admitted, "connected");
    // The count is waited for because the session may register the connection after the dialler
    // has finished. It is 1 although two connections were made: the session's own outgoing dial is
    // not counted.
    EXPECT_TRUE(eventually([&] { return session->state()->admitted_sync.load() == 1; }));

    // An empty list empties the map: refused again.
    ASSERT_TRUE(sync_peers({}));
    EXPECT_EQ(runtime.run(dial_session()), refused);
    runtime.run(peer.close());
}

TEST_F(Session, DialsEachPeerAtMostOncePerFiveWholeSeconds) {
    ASSERT_TRUE(start_group(group_a_));
    Runtime runtime;
    std::atomic<int> accepted_a{0};
    std::atomic<int> accepted_b{0};
    auto peer_a = serving_peer(runtime, accepted_a);
    auto peer_b = serving_peer(runtime, accepted_b);
    Peer a = peer_of(peer_a);
    Peer b = peer_of(peer_b);
    Peer a_again{a.endpoint_id, {}};  // the same peer later in the list, without addresses

    // Four entries lead to two dials: the invalid id costs one line and is skipped without failing
    // the call, and the second mention of the first peer falls under the five-second rule.
    ASSERT_TRUE(sync_peers({a, Peer{"not-a-key", {}}, b, a_again}));
    EXPECT_TRUE(eventually([&] { return accepted_a.load() == 1 && accepted_b.load() == 1; }));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "skip peer not-a-key: the peer endpoint id is not valid"});
    {
        auto session = *current();
        // The map is shared with the session's threads, so it is read under its lock. The scope
        // lets the lock go before the next sync_peers, which updates the map.
        auto held = session->state()->presence_lock.hold();
        const auto& presence = session->state()->presence;
        ASSERT_EQ(presence.size(), 2u);
        EXPECT_TRUE(presence.at(peer_a.key()).empty());  // the later entry's list won
    }

    // 4900 ms after the first dial is only 4 whole seconds, so neither peer is due.
    clock_ms_ = 4900;
    ASSERT_TRUE(sync_peers({a, b}));
    // A dial that must not happen cannot be waited for, so a fixed pause gives a wrong one time to
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(accepted_a.load(), 1);
    EXPECT_EQ(accepted_b.load(), 1);

    // Exactly 5 whole seconds after the first dial the peer is due again, so the limit is
    // inclusive. The other peer is due as well but not listed, and its count stays at 1.
    clock_ms_ = 5000;
    ASSERT_TRUE(sync_peers({a}));
    EXPECT_TRUE(eventually([&] { return accepted_a.load() == 2; }));
    EXPECT_EQ(accepted_b.load(), 1);
    EXPECT_EQ(lines().size(), 1u);  // the successful syncs wrote nothing
    runtime.run(peer_a.close());
    runtime.run(peer_b.close());
}

TEST_F(Session, WritesOneLinePerFailedOrLateSync) {
    ASSERT_TRUE(start_group(group_a_));
    Runtime runtime;
    std::atomic<int> accepted{0};
    auto peer = serving_peer(runtime, accepted);
    // A peer that proves another key.
    Peer impostor{endpoint_key_text(public_key_of(testing::random_secret())),
                  {testing::loopback4(peer.port_v4())}};
    ASSERT_TRUE(sync_peers({impostor}));
    EXPECT_TRUE(eventually([&] { return lines().size() == 1; }));
    EXPECT_EQ(lines(), std::vector<std::string>{"the peer did not prove the dialled endpoint key"});

    // A peer that swallows every datagram: the deadline passes first.
    PlaneSettings settings;
    // The new settings replace the old ones as a whole, so the clock and the diagnostic must be
    // given again.
    settings.clock = [this] { return epoch_ + std::chrono::milliseconds(clock_ms_.load()); };
    settings.diagnostic = [this](const std::string& text) {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back(text);
    };
    settings.sync_deadline = std::chrono::milliseconds(300);
    // The session is not restarted: the shorter deadline applies to its next sync.
    set_plane_settings(settings);
    // The socket is bound but never read. The system takes the datagrams without an error, so the
    // dialler meets pure silence instead of an unreachable port.
    const int hole = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so bind picks a free one, and getsockname then reads it back for the
    // peer's address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(hole, reinterpret_cast<sockaddr*>(&address), &length);
    Peer silent{endpoint_key_text(public_key_of(testing::random_secret())),
                {testing::loopback4(ntohs(address.sin_port))}};
    ASSERT_TRUE(sync_peers({silent}));
    EXPECT_TRUE(eventually([&] { return lines().size() == 2; }));
    EXPECT_EQ(lines().back(), "the peer did not answer in time");
    // The deadline also ends the dial that was still in its handshake (its own limit is 10
    // seconds): the endpoint soon holds no connection.
    auto& endpoint = (*current())->state()->endpoint;
    // The wait of about two seconds is far below the handshake's own limit, so reaching zero shows
    // that the deadline ended the dial.
    EXPECT_TRUE(eventually([&] { return endpoint.connection_count() == 0; }))
        << endpoint.connection_count() << " connections";

    // Stop with that dial still in flight completes at once; a held session keeps its store.
    clock_ms_ = 10000;
    // The clock has moved on to 10000 ms, so the silent peer is due again and a fresh dial is in
    // flight when stop comes.
    ASSERT_TRUE(sync_peers({silent, peer_of(peer)}));
    // Taken before the stop, since current() fails afterwards.
    auto held = *current();
    const auto before = Clock::now();
    stop();
    // The bound lies below the 10-second handshake limit, so a stop that waited for the dial to
    // run out would fail here.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(vault::files_of(held->store()));
    held.reset();
    ::close(hole);
    runtime.run(peer.close());
}

// The last reference to a stopped session can be dropped on the interface's thread (a listing
// that ends after the stop): dropping it must not wait for the runtime's workers.
TEST_F(Session, DroppingTheLastReferenceNeverWaitsForTheRuntime) {
    ASSERT_TRUE(start_group(group_a_));
    auto held = *current();
    std::promise<void> release;
    // The posted task copies this shared future and so has its own handle on the release.
    auto released = release.get_future().share();
    std::promise<void> busy;
    asio::post(held->runtime().executor(), [released, &busy] {
        busy.set_value();
        released.wait();
    });
    // Without this wait the stop could come before the task runs, and no worker would be busy when
    // the reference is dropped.
    busy.get_future().wait();
    stop();
    // The drop runs on a thread of its own, so one that blocks shows up as a timeout instead of
    // hanging the test.
    auto dropped = std::async(std::launch::async, [&] { held.reset(); });
    const bool returned = dropped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The worker is released before the result is judged: if the drop does wait for the worker, it
    // can end now and the wait below returns.
    release.set_value();
    dropped.wait();
    EXPECT_TRUE(returned) << "dropping the last reference waited for a busy worker";
    // Must follow the release, since the blocked worker could not finish before it.
    wait_for_stopped_sessions();
}

TEST_F(Session, MovesFilesToOwnAndOtherGroups) {
    ASSERT_TRUE(start_group(group_a_));
    auto session = *current();
    const fs::path source = base_ / "note.txt";
    {
        std::ofstream out(source);
        out << "moving content";
    }
    auto imported = vault::import_into(session->store(), {source.string()});
    ASSERT_TRUE(imported) << imported.error().message();
    const auto id = *keys::FileId::parse((*imported)[0].id);

    // To its own group: nothing changes.
    ASSERT_TRUE(session->move_to(group_a_, 1, key_, id));
    EXPECT_EQ(vault::files_of(session->store())->size(), 1u);

    // To another group: a new file there, a tombstone here.
    const auto key_b = random_master_key();
    auto moved = session->move_to(group_b_, 3, key_b, id);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(vault::files_of(session->store())->empty());
    // Opens the target group from disk with its own key, so the checks read what the move stored
    // there and not what it returned.
    auto store_b = vault::SkivStore::open(root_, group_b_, 3, key_b, device_);
    ASSERT_TRUE(store_b);
    auto files_b = vault::files_of(*store_b);
    ASSERT_EQ(files_b->size(), 1u);
    EXPECT_EQ((*files_b)[0].name, "note.txt");
    // A file id is the hash of the sealed blob, so content sealed anew for another group gets
    // another id.
    EXPECT_NE((*files_b)[0].id, id.text());
    EXPECT_TRUE((*files_b)[0].available);

    // Moving it again: it is no longer in this group.
    auto again = session->move_to(group_b_, 3, key_b, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the file is not in this group");

    // A file whose record arrived but whose blob did not.
    auto other = vault::SkivStore::open(base_ / "elsewhere", group_a_, 1, key_, device_);
    ASSERT_TRUE(other);
    auto remote = vault::import_into(*other, {source.string()});
    ASSERT_TRUE(remote);
    auto records = other->records();
    ASSERT_TRUE(records);
    for (const auto& record : *records) {
        // Inserting a record brings the file into the listing but carries no blob along.
        auto inserted = session->store().insert(record);
        ASSERT_TRUE(inserted) << inserted.error().message();
    }
    const auto remote_id = *keys::FileId::parse((*remote)[0].id);
    auto unavailable = session->move_to(group_b_, 3, key_b, remote_id);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message(), "the file is not available on this device");
    // The file without a blob is still listed here and the other group still has just the first
    // file, so the refused move wrote neither a tombstone nor a new record.
    EXPECT_EQ(vault::files_of(session->store())->size(), 1u);
    EXPECT_EQ(vault::files_of(*store_b)->size(), 1u);
}

}  // namespace
}  // namespace skiv::sync
