// The data plane: the process's one running sync session for a group.
//
// A session (`SkivSync`) owns its task runtime (an io_context with worker threads), the QUIC
// endpoint with the device's stable key ("endpoint.key" in the vault root), the group's open
// vault store, the presence map (who may connect, and where peers are dialled back), the sync
// clock (when each peer was last dialled) and the target stores of moves. The process-wide sync
// slot holds the current session; the session lock serialises `start` and `stop`.
//
// Lock order: the session lock, then the slot's lock. The presence map, the sync clock and the
// target store map each have their own lock and are never held together. A lock found unusable
// because an earlier holder failed while holding it ends the call as an internal fault (an
// exception of type `LockPoisoned`, which the exported interface turns into an internal failure)
// with the lock's fixed text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "sync/endpoint.hpp"
#include "vault/store.hpp"

namespace skiv::sync {

// The ALPNs of the record exchange (all records in one frame each way; reconciliation of the
// record digests, then only the records the other side lacks), and the one of the blob transfer.
inline constexpr const char* kSyncAlpn = "skiv/sync/1";
inline constexpr const char* kSync2Alpn = "skiv/sync/2";
inline constexpr const char* kBlobAlpn = "skiv/blobs/1";

// Refusal sent to a peer that is not in the presence map (application code 1).
inline constexpr std::uint64_t kRefusedCode = 1;

struct LockPoisoned : std::logic_error {
    using std::logic_error::logic_error;
};

// A mutex that remembers an exception escaping while it was held.
class NamedLock {
public:
    explicit NamedLock(const char* text) : text_(text) {}
    class Guard {
    public:
        explicit Guard(NamedLock& lock);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        NamedLock& lock_;
        std::unique_lock<std::mutex> held_;
        int exceptions_;
    };
    Guard hold() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    const char* text_;
};

// What this device reports about its endpoint.
struct EndpointInfo {
    keys::EndpointId endpoint_id;
    std::vector<keys::SocketAddr> addresses;
};

// A peer handed in: its endpoint identifier as text and its socket addresses.
struct Peer {
    std::string endpoint_id;
    std::vector<keys::SocketAddr> addresses;
};

// The session's multi-threaded task runtime. Destroying it stops the worker threads and drops
// every task still pending.
class TaskRuntime {
public:
    explicit TaskRuntime(unsigned threads);
    ~TaskRuntime();
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct SyncState {
    SyncState(vault::SkivStore store, Endpoint endpoint);

    vault::SkivStore store;
    Endpoint endpoint;

    NamedLock presence_lock{"the presence map is not poisoned"};
    std::map<PublicKey, std::vector<keys::SocketAddr>> presence;
    NamedLock clock_lock{"the sync clock is not poisoned"};
    std::map<PublicKey, std::chrono::steady_clock::time_point> sync_clock;

    // Copies the peer's addresses when the peer is in the presence map.
    std::optional<std::vector<keys::SocketAddr>> admit(const PublicKey& key);

    // Incoming connections admitted so far, by ALPN (for tests and diagnostics).
    std::atomic<int> admitted_sync{0};
    std::atomic<int> admitted_sync2{0};  // of them, on "skiv/sync/2"
    std::atomic<int> admitted_blobs{0};
};

// Set once a session's runtime and store are released.
class Released {
public:
    void set();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

class SkivSync {
public:
    SkivSync(std::unique_ptr<TaskRuntime> runtime, std::shared_ptr<SyncState> state,
             std::filesystem::path root, keys::DeviceKey device);
    ~SkivSync();

    TaskRuntime& runtime() { return *runtime_; }
    std::shared_ptr<Released> released() const { return released_; }
    const std::shared_ptr<SyncState>& state() const { return state_; }
    const vault::SkivStore& store() const { return state_->store; }

    // The move operation: the file `id` of this session's group into another group of this
    // device; nothing but a lookup when the target is the session's own group.
    Result<void, DataError> move_to(const keys::GroupId& target_group_id,
                                    std::uint64_t target_epoch,
                                    const keys::MasterKey& target_master_key,
                                    const keys::FileId& id);

private:
    struct TargetStore {
        std::uint64_t epoch = 0;
        std::shared_ptr<vault::SkivStore> store;
    };
    std::unique_ptr<TaskRuntime> runtime_;
    std::shared_ptr<SyncState> state_;
    std::shared_ptr<Released> released_ = std::make_shared<Released>();
    std::filesystem::path root_;
    keys::DeviceKey device_;
    NamedLock targets_lock_{"the target store map is not poisoned"};
    std::map<keys::GroupId, TargetStore> targets_;
};

// The plane's operations.
Result<EndpointInfo, DataError> start(const std::filesystem::path& root,
                                      const keys::GroupId& group_id, std::uint64_t epoch,
                                      const keys::MasterKey& master_key,
                                      const keys::DeviceKey& device);
Result<EndpointInfo, DataError> info();
Result<void, DataError> sync_peers(const std::vector<Peer>& peers);
void stop();
Result<std::shared_ptr<SkivSync>, DataError> current();
// Waits until every session but the running one (if any) is released: no operation that took
// a stopped session through `current()` and no task of its runtime can still write into its
// vault. A stopped session is released once its last reference is dropped, which never blocks
// the dropping thread.
void wait_for_stopped_sessions();

// Loads the endpoint's secret key from `root`/"endpoint.key", creating it (32 random bytes,
// create-new, 0600) when the file does not exist.
Result<SecretKey, DataError> load_endpoint_key(const std::filesystem::path& root);

// Settings that tests replace: the monotonic clock of the dial rule, the sink of the "skiv sync: "
// lines (given the text after the prefix), the deadline of one sync (a sync task's, the answer
// to an admitted sync connection's, and a served blob connection's), and a filter over the
// endpoint's own addresses, and whether the session speaks "skiv/sync/2" (offered first when
// dialling and served beside "skiv/sync/1"; off, the session speaks "skiv/sync/1" only, as a
// device of an earlier release does). `reset_plane_settings` restores the defaults.
struct PlaneSettings {
    bool sync2 = true;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<void(const std::string&)> diagnostic;
    std::chrono::milliseconds sync_deadline{30000};
    std::function<std::vector<keys::SocketAddr>(std::vector<keys::SocketAddr>)> address_filter;
};
void set_plane_settings(PlaneSettings settings);
void reset_plane_settings();

}  // namespace skiv::sync
