// Two devices of one group on loopback: this process's data plane (device A, started and handed
// peers through the plane's operations) and a second device built from the same parts (B).
// Records and blobs travel both ways, renames and deletions come back, a record of another
// group is stored but never fetched, and a peer outside the presence map is refused. Each of
// these runs with both devices on "skiv/sync/2" and with either one speaking "skiv/sync/1" only.
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "peer_device.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Which devices speak "skiv/sync/2" (the other speaks "skiv/sync/1" only).
struct Speakers {
    const char* name;
    bool a_sync2;
    bool b_sync2;
    bool sync2() const { return a_sync2 && b_sync2; }
};

class TwoDevices : public ::testing::Test {
protected:
    virtual Speakers speakers() const { return {"both", true, true}; }

    void SetUp() override {
        set_plane_settings(plane_settings());
        auto started = start(root_a_.path(), group_, 1, master_, vault::testing::device_key(0xA));
        ASSERT_TRUE(started) << started.error().message();
        session_ = *current();
        b_ = std::make_unique<testing::PeerDevice>(root_b_.path(), group_, 1, master_,
                                                   vault::testing::device_key(0xB), testing::BlobRequestObserver(),
                                                   speakers().b_sync2);
    }
    void TearDown() override {
        b_.reset();
        session_.reset();
        stop();
        reset_plane_settings();
    }

    PlaneSettings plane_settings() {
        PlaneSettings settings;
        settings.clock = [this] { return start_ + std::chrono::seconds(clock_s_.load()); };
        settings.diagnostic = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
        };
        settings.sync2 = speakers().a_sync2;
        return settings;
    }

    const vault::SkivStore& a() { return session_->store(); }
    SyncState& a_state() { return *session_->state(); }
    std::vector<keys::SocketAddr> a_addresses() {
        return {::skiv::sync::testing::loopback4(a_state().endpoint.port_v4())};
    }
    // Hands B in to A (the next dial is at least 5 seconds after the last one).
    void hand_in_b() {
        clock_s_ += 5;
        ASSERT_TRUE(sync_peers({b_->as_peer()}));
    }
    void b_knows_a() { b_->set_presence({{a_state().endpoint.key(), a_addresses()}}); }
    std::vector<std::string> a_lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // name -> available, of a store's listing.
    static std::map<std::string, bool> listing(const vault::SkivStore& store) {
        std::map<std::string, bool> out;
        auto files = store.files();
        EXPECT_TRUE(files) << files.error().message();
        if (files)
            for (const auto& file : *files) out[file.metadata.name.text()] = file.available;
        return out;
    }
    static std::vector<std::string> digests(const vault::SkivStore& store) {
        std::vector<std::string> out;
        auto records = store.records();
        EXPECT_TRUE(records);
        for (const auto& record : *records) out.push_back(record.digest());
        std::sort(out.begin(), out.end());
        return out;
    }

    vault::testing::TempDir root_a_, root_b_, sources_;
    keys::GroupId group_ = vault::testing::group_id(7);
    keys::MasterKey master_ = vault::testing::master_key(7);
    Clock::time_point start_ = Clock::now();
    std::atomic<int> clock_s_{0};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<SkivSync> session_;
    std::unique_ptr<testing::PeerDevice> b_;
};

class EndToEnd : public TwoDevices, public ::testing::WithParamInterface<Speakers> {
protected:
    Speakers speakers() const override { return GetParam(); }
    // The syncs each device answered so far were on "skiv/sync/2" exactly when both speak it.
    void expect_protocol() {
        EXPECT_EQ(a_state().admitted_sync2, speakers().sync2() ? a_state().admitted_sync.load() : 0);
        EXPECT_EQ(b_->state().admitted_sync2,
                  speakers().sync2() ? b_->state().admitted_sync.load() : 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Protocols, EndToEnd,
                         ::testing::Values(Speakers{"both", true, true},
                                           Speakers{"AOnlySync1", false, true},
                                           Speakers{"BOnlySync1", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EndToEnd, FilesRenamesAndDeletionsConvergeAndForeignRecordsAreNeverFetched) {
    const fs::path report = sources_.path() / "report.bin";
    vault::testing::write_bytes(report, vault::testing::pattern_bytes(3 * 1024 * 1024 + 7, 3));
    vault::testing::write_bytes(sources_.path() / "old.txt", vault::testing::pattern_bytes(100, 4));
    vault::testing::write_bytes(sources_.path() / "gone.txt", vault::testing::pattern_bytes(0, 5));
    auto imported = a().import_files({report.string(), (sources_.path() / "old.txt").string(),
                                      (sources_.path() / "gone.txt").string()});
    ASSERT_TRUE(imported) << imported.error().message();
    // A record of another group (another key) that A happens to hold.
    vault::testing::TempDir other_root;
    auto other = *vault::SkivStore::open(other_root.path(), vault::testing::group_id(8), 1,
                                         vault::testing::master_key(8),
                                         vault::testing::device_key(0xC));
    const auto foreign = other.import_files({report.string()})->front();
    ASSERT_TRUE(*a().insert(other.records()->front()));

    // Nothing is listed on B before a sync, and B refuses nobody it knows.
    EXPECT_TRUE(listing(b_->store()).empty());
    b_knows_a();
    hand_in_b();
    const std::map<std::string, bool> all_there = {
        {"report.bin", true}, {"old.txt", true}, {"gone.txt", true}};
    ASSERT_TRUE(eventually([&] { return listing(b_->store()) == all_there; }))
        << "B lists " << ::testing::PrintToString(listing(b_->store())) << ", B's lines "
        << ::testing::PrintToString(b_->lines()) << ", A's lines "
        << ::testing::PrintToString(a_lines());
    EXPECT_EQ(digests(b_->store()), digests(a()));
    EXPECT_TRUE(a_lines().empty());
    EXPECT_TRUE(b_->lines().empty());

    // The foreign record is stored on B, but its blob was never asked for.
    EXPECT_FALSE(*b_->store().blobs().is_complete(foreign.id));
    EXPECT_FALSE(fs::exists(b_->store().blobs().partial_path(foreign.id)));

    const fs::path exported = sources_.path() / "out" / "report.bin";
    const auto report_id = std::find_if(imported->begin(), imported->end(), [](const auto& m) {
                               return m.name.text() == "report.bin";
                           })->id;
    ASSERT_TRUE(b_->store().export_file(report_id, exported.string()));
    EXPECT_EQ(vault::testing::read_bytes(exported), vault::testing::read_bytes(report));

    // A rename and a deletion on B reach A with B's sync.
    const auto id_of = [&](const std::string& name) {
        for (const auto& file : *imported)
            if (file.name.text() == name) return file.id;
        return report_id;
    };
    ASSERT_TRUE(b_->store().rename(id_of("old.txt"), *keys::FileName::parse("new.txt")));
    ASSERT_TRUE(b_->store().delete_file(id_of("gone.txt")));
    auto synced = b_->sync_with(a_state().endpoint.key(), a_addresses());
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(listing(a()), (std::map<std::string, bool>{{"report.bin", true}, {"new.txt", true}}));
    EXPECT_EQ(digests(b_->store()), digests(a()));

    // Stores that hold the same records and blobs exchange no blob connection.
    const int blobs_a = a_state().admitted_blobs, blobs_b = b_->state().admitted_blobs;
    const int syncs_b = b_->state().admitted_sync;
    hand_in_b();
    ASSERT_TRUE(eventually([&] { return b_->state().admitted_sync == syncs_b + 1; }));
    ASSERT_TRUE(b_->sync_with(a_state().endpoint.key(), a_addresses()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a_state().admitted_blobs, blobs_a);
    EXPECT_EQ(b_->state().admitted_blobs, blobs_b);
    EXPECT_TRUE(a_lines().empty());
    EXPECT_GT(a_state().admitted_sync, 0);
    expect_protocol();
}

TEST_P(EndToEnd, APeerOutsideThePresenceMapIsRefusedBeforeAnyStream) {
    vault::testing::write_bytes(sources_.path() / "a.txt", vault::testing::pattern_bytes(10, 1));
    ASSERT_TRUE(a().import_files({(sources_.path() / "a.txt").string()}));

    // B has not been handed A: A's dial is refused and nothing reaches B.
    hand_in_b();
    ASSERT_TRUE(eventually([&] { return !a_lines().empty(); }));
    EXPECT_EQ(b_->state().admitted_sync, 0);
    EXPECT_TRUE(b_->store().records()->empty());

    // A has not been handed B either: B's dial to A is refused the same way.
    ASSERT_TRUE(sync_peers({}));
    auto refused = b_->sync_with(a_state().endpoint.key(), a_addresses());
    ASSERT_FALSE(refused);
    EXPECT_EQ(a_state().admitted_sync, 0);
    EXPECT_TRUE(b_->store().records()->empty());

    // Once each knows the other, the next sync goes through.
    b_knows_a();
    hand_in_b();
    ASSERT_TRUE(eventually([&] { return listing(b_->store()).count("a.txt") == 1 &&
                                        listing(b_->store()).at("a.txt"); }));
}

TEST_P(EndToEnd, ADeletionWhoseBlobThePeerLacksGivesOneLineAndTheSyncSucceeds) {
    // A holds only the tombstone of a file whose blob neither device holds.
    vault::testing::TempDir scratch_root;
    auto scratch = *vault::SkivStore::open(scratch_root.path(), group_, 1, master_,
                                           vault::testing::device_key(0xD));
    std::array<std::uint8_t, 32> id{};
    id.fill(0x5A);
    const auto file_id = keys::FileId::from_bytes(id);
    ASSERT_TRUE(scratch.store_imported(file_id, *keys::FileName::parse("lost.txt"), 10,
                                       *vault::FileKey::random(), *vault::FileNonce::random()));
    const auto tombstone = *scratch.delete_file(file_id);
    auto scratch_records = scratch.records();
    for (const auto& record : *scratch_records) {
        if (scratch.keys().open_metadata(record)->deleted) {
            ASSERT_TRUE(*a().insert(record));
        }
    }
    ASSERT_EQ(a().records()->size(), 1u);
    ASSERT_TRUE(tombstone.deleted);

    b_knows_a();
    hand_in_b();
    // B receives the tombstone and lacks the blob: one line, and no failed sync. On
    // "skiv/sync/1" A gets its own tombstone back in the answer and writes the same line; on
    // "skiv/sync/2" only what A lacks comes back, which is nothing.
    const bool back_to_a = !speakers().sync2();
    ASSERT_TRUE(eventually([&] { return !b_->lines().empty() && (!back_to_a || !a_lines().empty()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> one_line = {file_id.text() + ": the peer does not hold the blob"};
    EXPECT_EQ(b_->lines(), one_line);
    EXPECT_EQ(a_lines(), back_to_a ? one_line : std::vector<std::string>{});
    expect_protocol();
    EXPECT_EQ(digests(b_->store()), digests(a()));
    EXPECT_FALSE(*b_->store().blobs().is_complete(file_id));
}

// A peer that keeps its connections open but stops sending holds none of A's work past the sync
// deadline: neither A's answer to its sync (the exchange and A's fetches from it) nor A's
// serving of a blob request that never completes.
TEST_F(TwoDevices, APeerThatStallsIsDroppedAtTheDeadlineWhenAnsweringAndServing) {
    auto settings = plane_settings();
    // Ample for an exchange and a dial on loopback even on a loaded machine, so that the
    // deadline finds A's fetch waiting on the stalled stream.
    settings.sync_deadline = std::chrono::seconds(5);
    set_plane_settings(settings);
    const std::string sync_alpn(kSyncAlpn), blob_alpn(kBlobAlpn);

    // The stalling peer holds a file A lacks. Its blob service accepts A's request and never
    // answers; it notes how each blob connection ended.
    testing::Device device(7, 0xE, 7);
    device.import("stalled.bin", 1000);
    ::skiv::sync::testing::Runtime runtime;
    auto peer = runtime.bind();
    std::mutex ends_mutex;
    std::vector<std::string> ends;
    const auto note_end = [&](const CloseInfo& info) {
        std::lock_guard lock(ends_mutex);
        ends.push_back(info.reason);
    };
    const auto ends_seen = [&] {
        std::lock_guard lock(ends_mutex);
        return ends;
    };
    peer.serve({{blob_alpn, [&](Connection connection) -> asio::awaitable<void> {
                     auto request = co_await connection.accept_stream();
                     note_end(co_await connection.closed());
                 }}});
    {
        auto held = a_state().presence_lock.hold();
        a_state().presence[peer.key()] = {::skiv::sync::testing::loopback4(peer.port_v4())};
    }

    // The peer syncs with A: the exchange completes, then A's fetch of the blob stalls.
    std::optional<Connection> sync_connection;
    auto exchanged = runtime.run([&]() -> asio::awaitable<std::string> {
        auto connection = co_await peer.dial(a_state().endpoint.key(), a_addresses(), sync_alpn);
        if (!connection) co_return connection.error().message();
        sync_connection = *connection;
        auto stream = co_await connection->open_stream();
        if (!stream) co_return stream.error().message();
        EndpointStream view(std::move(*stream));
        auto list = co_await request_records(view, device.store);
        co_return list ? std::string("exchanged") : list.error().message();
    }());
    ASSERT_EQ(exchanged, "exchanged");
    ASSERT_TRUE(eventually([&] { return ends_seen().size() == 1; }))
        << "A's answer to the sync still holds its blob connection; A's lines "
        << ::testing::PrintToString(a_lines());
    EXPECT_EQ(ends_seen(), std::vector<std::string>{"timeout"});
    EXPECT_EQ(a_lines(), std::vector<std::string>{"the peer did not answer in time"});
    auto sync_end = runtime.run(sync_connection->closed());
    EXPECT_EQ(sync_end.reason, "timeout");

    // The peer asks A for a blob and never completes its request.
    auto served_end = std::make_shared<std::optional<CloseInfo>>();
    std::mutex served_mutex;
    asio::co_spawn(
        runtime.executor(),
        [&, served_end]() -> asio::awaitable<void> {
            auto connection =
                co_await peer.dial(a_state().endpoint.key(), a_addresses(), blob_alpn);
            if (!connection) co_return;
            auto stream = co_await connection->open_stream();
            if (!stream) co_return;
            const std::array<std::uint8_t, 1> first{0};
            co_await stream->write_all(first);
            auto info = co_await connection->closed();
            std::lock_guard lock(served_mutex);
            *served_end = std::move(info);
        },
        asio::detached);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(served_mutex);
            return served_end->has_value();
        }))
        << "A still serves a blob request that never completed";
    {
        std::lock_guard lock(served_mutex);
        EXPECT_EQ((*served_end)->reason, "timeout");
    }
    EXPECT_TRUE(eventually([&] { return a_state().endpoint.connection_count() == 0; }))
        << a_state().endpoint.connection_count() << " connections";
    runtime.run(peer.close());
}

// The step hook of the next test: holds the first blob commit before its flush until a
// teardown waits for the fetch phases' threads (20 s at most, so that a fault fails rather
// than hangs).
struct CommitHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, joining = false;
};
CommitHold* commit_hold = nullptr;

void hold_commit(std::string_view step) {
    CommitHold& hold = *commit_hold;
    std::unique_lock lock(hold.mutex);
    if (step == "fetch.joining") {
        hold.joining = true;
        hold.changed.notify_all();
        return;
    }
    if (step != "blob.verified" || hold.held) return;
    hold.held = true;
    hold.changed.notify_all();
    hold.changed.wait_for(lock, std::chrono::seconds(20), [&] { return hold.joining; });
}

// A stop while this device's sync waits for a received blob's commit (the app quits, or
// switches groups, as a sync stores a file): the stop ends once that commit has, and the blob
// is complete in the store.
TEST_F(TwoDevices, AStopWhileABlobWaitsForItsCommitEndsAfterTheCommit) {
    const fs::path source = sources_.path() / "f.bin";
    vault::testing::write_bytes(source, vault::testing::pattern_bytes(5000, 9));
    auto imported = b_->store().import_files({source.string()});
    ASSERT_TRUE(imported) << imported.error().message();
    const keys::FileId id = imported->front().id;
    CommitHold hold;
    commit_hold = &hold;
    vault::set_step_hook(hold_commit);
    // However the test ends, the hold is let go and the hook removed.
    struct Cleanup {
        CommitHold& hold;
        ~Cleanup() {
            {
                std::lock_guard lock(hold.mutex);
                hold.joining = true;
                hold.changed.notify_all();
            }
            vault::set_step_hook(nullptr);
        }
    } cleanup{hold};
    b_knows_a();
    hand_in_b();
    {
        std::unique_lock lock(hold.mutex);
        ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(20), [&] { return hold.held; }))
            << "A's sync never came to the commit; A's lines " << ::testing::PrintToString(a_lines());
    }
    session_.reset();
    stop();
    {
        std::lock_guard lock(hold.mutex);
        EXPECT_TRUE(hold.joining) << "the stop ended while the commit was still held";
    }
    auto reopened = vault::SkivStore::open(root_a_.path(), group_, 1, master_, vault::testing::device_key(0xA));
    ASSERT_TRUE(reopened) << reopened.error().message();
    auto complete = reopened->blobs().is_complete(id);
    ASSERT_TRUE(complete) << complete.error().message();
    EXPECT_TRUE(*complete) << "the held commit did not complete the blob";
}

}  // namespace
}  // namespace skiv::sync::protocol
