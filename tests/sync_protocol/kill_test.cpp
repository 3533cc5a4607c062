// Crash safety of the blob exchange: one device of a sync runs in a child process, which is
// killed with SIGKILL in the middle of a blob fetch.
//
// - The fetching device is killed at a named step of its fetch (after a part of the body was
//   written, with the whole blob flushed, once it is complete). Its store then lists nothing
//   half-written as available, holds no temporary once opened, keeps the received part, and the
//   next sync asks the peer for the rest only and completes the file.
// - The serving device is killed while it sends the blob. The fetching device's sync (a sync
//   task, or the answer to the peer's sync) ends at the sync deadline with its line, and the
//   next sync resumes from the part kept.
//
// The two processes tell each other their endpoint key and port over pipes; the child is
// forked before the test starts any thread of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>

#include "peer_device.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

namespace fs = std::filesystem;
using testing::PeerDevice;
using vault::testing::TempDir;

// --- the child process -------------------------------------------------------------------------

// Where a device listens: its endpoint key and its IPv4 loopback port.
struct Address {
    PublicKey key{};
    std::uint16_t port = 0;
};

// The child's end of the two pipes, or the test's.
class Link {
public:
    Link(int in, int out) : in_(in), out_(out) {}
    void send(const Address& address) const {
        std::array<std::uint8_t, 34> bytes{};
        std::copy(address.key.begin(), address.key.end(), bytes.begin());
        bytes[32] = static_cast<std::uint8_t>(address.port >> 8);
        bytes[33] = static_cast<std::uint8_t>(address.port);
        put(bytes.data(), bytes.size());
    }
    std::optional<Address> receive() const {
        std::array<std::uint8_t, 34> bytes{};
        if (!get(bytes.data(), bytes.size())) return std::nullopt;
        Address address;
        std::copy(bytes.begin(), bytes.begin() + 32, address.key.begin());
        address.port = static_cast<std::uint16_t>(bytes[32] << 8 | bytes[33]);
        return address;
    }
    void signal() const {
        const std::uint8_t byte = 1;
        put(&byte, 1);
    }
    // Waits for the other side's signal; false when the other side has gone.
    bool wait() const {
        std::uint8_t byte = 0;
        return get(&byte, 1);
    }

private:
    void put(const std::uint8_t* data, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::write(out_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    bool get(std::uint8_t* data, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::read(in_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int in_, out_;
};

// A child process running `body`. It ends with status 0 when `body` returns, unless it was killed
// first; a child still alive after a minute kills itself with SIGALRM, so a step that is never
// reached fails the test instead of hanging it.
class Child {
public:
    explicit Child(const std::function<void(const Link&)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("no pipe");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("no fork");
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::alarm(60);
            body(Link(down[0], up[1]));
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        link_.emplace(up[0], down[1]);
        fds_ = {up[0], down[1]};
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        for (int fd : fds_) ::close(fd);
    }
    const Link& link() const { return *link_; }
    pid_t pid() const { return pid_; }
    // Waits for the child's end; answers its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }
private:
    pid_t pid_ = -1;
    std::optional<Link> link_;
    std::array<int, 2> fds_{-1, -1};
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The step hooks of the two sides (plain functions, so their state is global).

// The child's: dies at the `kill_after`-th arrival at `kill_step`.
std::string kill_step;
std::atomic<int> kill_after{0};
void kill_at_step(std::string_view name) {
    if (name == kill_step && --kill_after == 0) ::raise(SIGKILL);
}

// The serving child's: stops for good after its first write of a blob's body, until it is
// killed; the writes already made are still sent by the other worker thread.
void stop_after_first_write(std::string_view name) {
    if (name == "blob.sent")
        for (;;) ::pause();
}

// The test's, while a child serves it: kills the child as soon as a first part of the body has
// been received and written, and reaps it.
std::atomic<pid_t> serving_child{0};
std::atomic<int> serving_child_status{0};
void kill_server_on_first_part(std::string_view name) {
    if (name != "blob.received") return;
    const pid_t child = serving_child.exchange(0);
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    serving_child_status = status;
}

// --- the fixture -------------------------------------------------------------------------------

// Which device dials the sync: the fetching one (its sync task fetches) or the serving one
// (the fetching device fetches in its answer).
enum class Dialler { Fetcher, Server };

std::string dialler_name(Dialler dialler) {
    return dialler == Dialler::Fetcher ? "the fetcher dials" : "the server dials";
}

class BlobKill : public ::testing::Test {
protected:
    void SetUp() override {
        // The server holds one file whose sealed blob takes several writes of the transfer.
        auto store = open(server_root_, 0xB);
        vault::testing::write_bytes(sources_.path() / "big.bin", content_);
        auto imported = store.import_files({(sources_.path() / "big.bin").string()});
        ASSERT_TRUE(imported) << imported.error().message();
        id_ = imported->front().id;
        sealed_ = *sealed_size(content_.size());
    }
    void TearDown() override { vault::set_step_hook(nullptr); }

    vault::SkivStore open(const TempDir& root, std::uint8_t device) {
        return *vault::SkivStore::open(root.path(), group_, 1, master_,
                                       vault::testing::device_key(device));
    }
    std::unique_ptr<PeerDevice> device(const TempDir& root, std::uint8_t device,
                                       testing::BlobRequestObserver observe = {}) {
        return std::make_unique<PeerDevice>(root.path(), group_, 1, master_,
                                            vault::testing::device_key(device), std::move(observe));
    }
    static Address address_of(const PeerDevice& device) {
        return {device.key(), device.address().port()};
    }
    static std::vector<keys::SocketAddr> at(const Address& address) {
        return {::skiv::sync::testing::loopback4(address.port)};
    }

    // In the child: tells the test where `device` listens, and lets in the device the test
    // names in return.
    static std::optional<Address> meet(PeerDevice& device, const Link& link) {
        link.send(address_of(device));
        const auto other = link.receive();
        if (other) device.set_presence({{other->key, at(*other)}});
        return other;
    }

    // The fetcher's file as its listing shows it: listed at all, and available.
    std::pair<bool, bool> listed(const vault::SkivStore& store) const {
        auto files = store.files();
        EXPECT_TRUE(files) << files.error().message();
        for (const auto& file : *files)
            if (file.metadata.id == id_) return {true, file.available};
        return {false, false};
    }

    // The next sync, both devices in this process: the fetcher dials the server, whose blob
    // requests are noted. Answers the offsets the fetcher asked from; the file is then whole.
    std::vector<std::uint64_t> next_sync() {
        auto requests = std::make_shared<std::vector<std::uint64_t>>();
        auto mutex = std::make_shared<std::mutex>();
        auto server = device(server_root_, 0xB, [requests, mutex, this](const keys::FileId& id,
                                                                     std::uint64_t offset) {
            std::lock_guard lock(*mutex);
            if (id == id_) requests->push_back(offset);
        });
        auto fetcher = device(fetcher_root_, 0xA);
        // Opening the store swept what the killed process left, and the fetch of the file
        // has not started yet.
        EXPECT_EQ(vault::testing::temporaries(fetcher_root_.path()), std::vector<std::string>{});
        server->set_presence({{fetcher->key(), {fetcher->address()}}});
        fetcher->set_presence({{server->key(), {server->address()}}});
        auto synced = fetcher->sync_with(server->key(), {server->address()});
        EXPECT_TRUE(synced) << synced.error().message();
        EXPECT_EQ(fetcher->lines(), std::vector<std::string>{});
        EXPECT_EQ(listed(fetcher->store()), std::make_pair(true, true));
        const auto exported = sources_.path() / "out" / "big.bin";
        EXPECT_TRUE(fetcher->store().export_file(id_, exported.string()));
        EXPECT_EQ(vault::testing::read_bytes(exported), content_);
        std::lock_guard lock(*mutex);
        return *requests;
    }

    std::uint64_t partial_size() const {
        std::error_code code;
        const auto size = fs::file_size(partial_path(), code);
        return code ? 0 : size;
    }
    fs::path partial_path() const {
        return fetcher_root_.path() / "groups" / group_.text() / "blobs" / "partial" / id_.text();
    }

    TempDir server_root_, fetcher_root_, sources_;
    keys::GroupId group_ = vault::testing::group_id(3);
    keys::MasterKey master_ = vault::testing::master_key(3);
    // 3 MiB and a bit: four writes of the transfer's 1 MiB buffer.
    std::vector<std::uint8_t> content_ = vault::testing::pattern_bytes(3 * 1024 * 1024 + 5, 9);
    keys::FileId id_ = keys::FileId::from_bytes(std::array<std::uint8_t, 32>{});
    std::uint64_t sealed_ = 0;
};

// --- the fetching device killed ----------------------------------------------------------------

struct FetcherKill {
    std::string step;
    int occurrence;
    Dialler dialler;
    // What the fetcher holds afterwards: the blob complete, and how much of it in partial/.
    enum Holds { Part, Whole, Complete } holds;
};

const std::vector<FetcherKill> kFetcherKills = {
    {"blob.received", 1, Dialler::Fetcher, FetcherKill::Part},
    {"blob.received", 2, Dialler::Server, FetcherKill::Part},
    {"blob.flushed", 1, Dialler::Fetcher, FetcherKill::Whole},
    {"blob.completed", 1, Dialler::Server, FetcherKill::Complete},
};

TEST_F(BlobKill, AFetcherKilledAtAnyStepKeepsWhatItReceivedAndTheNextSyncResumesIt) {
    for (const auto& kill : kFetcherKills) {
        SCOPED_TRACE(kill.step + " #" + std::to_string(kill.occurrence) + ", " +
                     dialler_name(kill.dialler));
        fs::remove_all(fetcher_root_.path());
        fs::create_directories(fetcher_root_.path());

        // The fetcher runs in the child and dies at the step.
        Child child([&](const Link& link) {
            kill_step = kill.step;
            kill_after = kill.occurrence;
            vault::set_step_hook(kill_at_step);
            auto fetcher = device(fetcher_root_, 0xA);
            const auto server = meet(*fetcher, link);
            if (!server) return;
            if (kill.dialler == Dialler::Fetcher) {
                (void)fetcher->sync_with(server->key, at(*server));
            } else {
                link.signal();
                (void)link.wait();  // the fetch runs in the answer, until the test lets go
            }
        });
        int status = 0;
        {
            auto server = device(server_root_, 0xB);
            const auto fetcher = child.link().receive();
            ASSERT_TRUE(fetcher);
            server->set_presence({{fetcher->key, at(*fetcher)}});
            child.link().send(address_of(*server));
            if (kill.dialler == Dialler::Server) {
                ASSERT_TRUE(child.link().wait());
                (void)server->sync_with(fetcher->key, at(*fetcher));
            }
            status = child.wait();
        }
        ASSERT_TRUE(killed(status)) << "the child was not killed at its step (status " << status
                                    << ")";

        // The records came before the fetch and stay; the file is available only once its blob
        // is complete, and the part received is kept.
        {
            const auto store = open(fetcher_root_, 0xA);
            EXPECT_EQ(vault::testing::temporaries(fetcher_root_.path()),
                      std::vector<std::string>{});
            EXPECT_EQ(listed(store), std::make_pair(true, kill.holds == FetcherKill::Complete));
            EXPECT_EQ(store.records()->size(), open(server_root_, 0xB).records()->size());
        }
        const auto kept = partial_size();
        switch (kill.holds) {
        case FetcherKill::Part:
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept, sealed_);
            break;
        case FetcherKill::Whole:
            EXPECT_EQ(kept, sealed_);
            break;
        case FetcherKill::Complete:
            EXPECT_FALSE(fs::exists(partial_path()));
            break;
        }

        // The next sync asks for what is missing only: the rest of a part, the whole blob again
        // when the part kept is as long as the blob (it cannot be resumed from), and nothing
        // for a complete blob.
        const auto requests = next_sync();
        switch (kill.holds) {
        case FetcherKill::Part:
            EXPECT_EQ(requests, std::vector<std::uint64_t>{kept});
            break;
        case FetcherKill::Whole:
            EXPECT_EQ(requests, std::vector<std::uint64_t>{0});
            break;
        case FetcherKill::Complete:
            EXPECT_EQ(requests, std::vector<std::uint64_t>{});
            break;
        }
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

// --- the serving device killed -----------------------------------------------------------------

// The fetching device is this process's data plane, under a sync deadline set short for the test
// (yet ample for an exchange, a dial back and a first part of the blob on a loaded machine).
class ServerKill : public BlobKill {
protected:
    void start_plane() {
        PlaneSettings settings;
        settings.sync_deadline = std::chrono::seconds(10);
        settings.diagnostic = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
            line_.notify_all();
        };
        set_plane_settings(settings);
        auto started = start(fetcher_root_.path(), group_, 1, master_,
                             vault::testing::device_key(0xA));
        ASSERT_TRUE(started) << started.error().message();
    }
    void TearDown() override {
        stop();
        reset_plane_settings();
        BlobKill::TearDown();
    }
    Address plane_address() {
        const auto& state = *(*current())->state();
        return {state.endpoint.key(), state.endpoint.port_v4()};
    }
    // Waits for the plane's first line (the wait is bounded only to fail instead of hanging).
    std::vector<std::string> first_lines() {
        std::unique_lock lock(mutex_);
        line_.wait_for(lock, std::chrono::seconds(60), [this] { return !lines_.empty(); });
        return lines_;
    }

    std::mutex mutex_;
    std::condition_variable line_;
    std::vector<std::string> lines_;
};

TEST_F(ServerKill, APeerKilledMidStreamEndsTheSyncAtItsDeadlineAndTheNextSyncResumes) {
    for (const auto dialler : {Dialler::Fetcher, Dialler::Server}) {
        SCOPED_TRACE(dialler_name(dialler));
        fs::remove_all(fetcher_root_.path());
        fs::create_directories(fetcher_root_.path());
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

        // The server runs in the child and stops after its first write of the blob's body;
        // this process kills it once a part of that write has arrived.
        Child child([&](const Link& link) {
            vault::set_step_hook(stop_after_first_write);
            auto server = device(server_root_, 0xB);
            const auto fetcher = meet(*server, link);
            if (!fetcher) return;
            if (dialler == Dialler::Server) {
                (void)server->sync_with(fetcher->key, at(*fetcher));
            } else {
                link.signal();
            }
            (void)link.wait();  // serves until it is killed or let go
        });
        start_plane();
        const auto server = child.link().receive();
        ASSERT_TRUE(server);
        serving_child = child.pid();
        vault::set_step_hook(kill_server_on_first_part);
        if (dialler == Dialler::Server) {
            auto state = (*current())->state();
            auto held = state->presence_lock.hold();
            state->presence[server->key] = at(*server);
        }
        child.link().send(plane_address());
        if (dialler == Dialler::Fetcher) {
            ASSERT_TRUE(child.link().wait());
            ASSERT_TRUE(sync_peers({Peer{endpoint_key_text(server->key), at(*server)}}));
        }

        // The sync that was fetching ends at its deadline with the deadline's line (the fetch
        // in flight is dropped with the rest of the sync, and writes no line of its own).
        EXPECT_EQ(first_lines(), std::vector<std::string>{"the peer did not answer in time"});
        vault::set_step_hook(nullptr);
        ASSERT_EQ(serving_child.exchange(0), 0) << "no part of the blob arrived";
        EXPECT_TRUE(killed(serving_child_status));
        (void)child.wait();
        EXPECT_EQ(listed((*current())->store()), std::make_pair(true, false));
        stop();

        const auto kept = partial_size();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, sealed_);
        EXPECT_EQ(next_sync(), std::vector<std::uint64_t>{kept});
    }
}

}  // namespace
}  // namespace skiv::sync::protocol
