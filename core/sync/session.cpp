// The data-plane session: start, info, peers, stop, the endpoint key file, the admission of
// incoming connections, the syncs of both sides under their deadline, and moves between groups.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <condition_variable>
#include <future>
#include <system_error>

#include "sync/session.hpp"
#include "sync/protocol/handlers.hpp"
#include "vault/io.hpp"

namespace skiv::sync {

namespace {

constexpr unsigned kRuntimeThreads = 2;

DataError system_error(int error) { return DataError(std::error_code(error, std::system_category())); }

// The temporaries of a new endpoint key: ".endpoint.key." + a random name + ".tmp".
bool is_endpoint_key_temporary(std::string_view name) {
    return name.starts_with(".endpoint.key.") && name.ends_with(".tmp");
}

// --- settings --------------------------------------------------------------------------------

std::mutex settings_mutex;
PlaneSettings settings_value;

PlaneSettings default_settings() {
    PlaneSettings settings;
    settings.clock = [] { return std::chrono::steady_clock::now(); };
    settings.diagnostic = [](const std::string& text) {
        const std::string line = "skiv sync: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
    settings.address_filter = [](std::vector<keys::SocketAddr> addresses) { return addresses; };
    return settings;
}

PlaneSettings settings() {
    std::lock_guard lock(settings_mutex);
    if (!settings_value.clock) settings_value = default_settings();
    return settings_value;
}

void diagnostic(const std::string& text) { settings().diagnostic(text); }

// --- process-wide state ----------------------------------------------------------------------

NamedLock session_lock{"the sync session is not poisoned"};
NamedLock slot_lock{"the sync slot is not poisoned"};
std::shared_ptr<SkivSync> slot;

// Sessions whose runtime and store have not been released yet, out of the slot or in it. Kept
// for the life of the process (never destroyed), since a release thread may still be ending
// while the process exits.
struct SessionCount {
    std::mutex mutex;
    std::condition_variable released;
    int alive = 0;
};
SessionCount& sessions() {
    static SessionCount* count = new SessionCount;
    return *count;
}

// Runs `work` on the runtime and waits for it.
template <class F>
void run_on(TaskRuntime& runtime, F&& work) {
    std::promise<void> done;
    asio::post(runtime.executor(), [&] {
        try {
            work();
        } catch (...) {
            done.set_exception(std::current_exception());
            return;
        }
        done.set_value();
    });
    done.get_future().get();
}

// Runs the coroutine `task` on the runtime and waits for it.
void block_on(TaskRuntime& runtime, asio::awaitable<void> task) {
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), std::move(task), [&](std::exception_ptr error) {
        if (error) done.set_exception(error);
        else done.set_value();
    });
    done.get_future().get();
}

asio::awaitable<void> shut_endpoint(Endpoint endpoint) {
    co_await endpoint.shutdown_router();
    co_await endpoint.close();
}

EndpointInfo endpoint_info(const Endpoint& endpoint) {
    const auto own = endpoint.address();
    auto id = keys::EndpointId::parse(endpoint_key_text(own.key));
    std::vector<keys::SocketAddr> addresses;
    for (const auto& address : settings().address_filter(own.addresses)) {
        const auto bytes = address.address();
        if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
            continue;  // unspecified
        addresses.push_back(address);
    }
    return EndpointInfo{std::move(*id), std::move(addresses)};
}

// Takes the session out of the slot, shuts its router and endpoint down on its runtime, and
// drops this reference. Called with the session lock held.
void stop_locked() {
    std::shared_ptr<SkivSync> session;
    {
        auto held = slot_lock.hold();
        session = std::move(slot);
        slot.reset();
    }
    if (!session) return;
    block_on(session->runtime(), shut_endpoint(session->state()->endpoint));
    // Stop runs off the interface's thread: when it holds the last reference it also waits
    // for the release, so that nothing of the session outlives a stop that nobody else holds
    // (nor runs on while the process exits).
    auto released = session->released();
    const bool last = session.use_count() == 1;
    session.reset();
    if (last) released->wait();
}

// --- syncs under their deadline --------------------------------------------------------------

// What one sync owns. It lives on the sync's strand, where the sync's work, its deadline timer
// and every access to this state run: the deadline and the sync's own steps never race.
struct TaskEnd {
    bool ended = false;
    std::vector<Connection> connections;  // every connection the sync has started using
};

// One sync's work on either side: the dialler's peer sync, the answer to an admitted sync
// connection, or the serving of one blob connection.
using SyncWork =
    std::function<asio::awaitable<Result<void, DataError>>(const protocol::PeerSyncHooks&)>;

// The hooks of one sync: each connection it starts using is noted in `end` so that the deadline
// can close it (one that comes after the deadline is closed at once); every dial of the sync is
// given up at the deadline itself, and from then on the sync counts as given up.
protocol::PeerSyncHooks deadline_hooks(std::shared_ptr<TaskEnd> end,
                                       std::chrono::steady_clock::time_point deadline) {
    protocol::PeerSyncHooks hooks;
    hooks.deadline = deadline;
    hooks.track = [end](const Connection& connection) {
        if (end->ended) {
            Connection(connection).close(0, "timeout");
            return;
        }
        end->connections.push_back(connection);
    };
    hooks.abandoned = [end, deadline] {
        return end->ended || std::chrono::steady_clock::now() >= deadline;
    };
    hooks.diagnostic = [](std::string_view text) { diagnostic(std::string(text)); };
    if (!settings().sync2) hooks.sync_alpns = {kSyncAlpn};
    return hooks;
}

// Runs `work` under the sync deadline; must run on a strand of its own, where the work runs
// too. Ends when the work ends or at the deadline, whichever comes first. At the deadline the
// work is dropped where it is: every connection it uses is closed (so its operations fail at
// once) and, when `report_deadline`, the line "the peer did not answer in time" is written. A
// failure of work that ends before the deadline is written as a line.
asio::awaitable<void> under_deadline(SyncWork work, bool report_deadline) {
    auto strand = co_await asio::this_coro::executor;
    const auto deadline_at = std::chrono::steady_clock::now() + settings().sync_deadline;
    auto end = std::make_shared<TaskEnd>();
    auto deadline = std::make_shared<asio::steady_timer>(strand, deadline_at);
    asio::co_spawn(
        strand,
        [work = std::move(work), end, deadline, deadline_at]() -> asio::awaitable<void> {
            const auto hooks = deadline_hooks(end, deadline_at);
            auto result = co_await work(hooks);
            if (end->ended) co_return;  // given up at the deadline
            // A dial given up at the deadline can end the sync just before the timer fires:
            // the timer, due now, reports it as the deadline.
            if (std::chrono::steady_clock::now() >= deadline_at) co_return;
            end->ended = true;
            deadline->cancel();
            if (!result) diagnostic(result.error().message());
        },
        asio::detached);
    auto [ec] = co_await deadline->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || end->ended) co_return;
    end->ended = true;
    if (report_deadline) diagnostic("the peer did not answer in time");
    for (auto& connection : end->connections) connection.close(0, "timeout");
    end->connections.clear();
}

// Runs `work` under the sync deadline on a strand of its own, from a router handler: the
// handler ends with it.
asio::awaitable<void> handle_under_deadline(SyncWork work, bool report_deadline) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, under_deadline(std::move(work), report_deadline),
                            asio::use_awaitable);
}

// A sync task: the peer sync with one peer, the record exchange and the blob fetches. Runs on a
// strand of its own (see `sync_peers`).
asio::awaitable<void> sync_task(std::shared_ptr<SyncState> state, PublicKey key,
                                std::vector<keys::SocketAddr> addresses) {
    SyncWork work = [state, key, addresses](const protocol::PeerSyncHooks& hooks)
        -> asio::awaitable<Result<void, DataError>> {
        co_return co_await protocol::peer_sync(*state, key, addresses, hooks);
    };
    co_await under_deadline(std::move(work), true);
}

// --- the two handlers of the router ----------------------------------------------------------

// An admitted sync connection answers the record exchange and then fetches from the peer at the
// addresses copied at admission, all under the sync deadline like a sync task; a refused one is
// closed before any stream is accepted.
Handler sync_protocol(std::weak_ptr<SyncState> weak) {
    return [weak](Connection connection) -> asio::awaitable<void> {
        auto state = weak.lock();
        if (!state) co_return;
        auto addresses = state->admit(connection.remote_key());
        if (!addresses) {
            connection.close(kRefusedCode, DataError(InvalidError::PeerNotKnown).message());
            co_return;
        }
        ++state->admitted_sync;
        if (connection.alpn() == kSync2Alpn) ++state->admitted_sync2;
        SyncWork work = [state, connection, addresses = std::move(*addresses)](
                            const protocol::PeerSyncHooks& hooks)
            -> asio::awaitable<Result<void, DataError>> {
            co_await protocol::answer_sync(state, connection, addresses, hooks);
            co_return Result<void, DataError>{};
        };
        co_await handle_under_deadline(std::move(work), true);
    };
}

// The blob service admits like the sync protocol, then serves any blob of the group's store. A
// blob connection carries the requests of one sync's fetch, which ends at that sync's deadline:
// the connection is closed at the sync deadline, whatever request is still in flight, and no
// line is written for it.
Handler gated_blobs(std::weak_ptr<SyncState> weak) {
    return [weak](Connection connection) -> asio::awaitable<void> {
        auto state = weak.lock();
        if (!state) co_return;
        if (!state->admit(connection.remote_key())) {
            connection.close(kRefusedCode, DataError(InvalidError::PeerNotKnown).message());
            co_return;
        }
        ++state->admitted_blobs;
        SyncWork work = [state, connection](const protocol::PeerSyncHooks& hooks)
            -> asio::awaitable<Result<void, DataError>> {
            hooks.track(connection);
            co_await protocol::serve_blob_connection(state, connection);
            co_return Result<void, DataError>{};
        };
        co_await handle_under_deadline(std::move(work), false);
    };
}

}  // namespace

// --- NamedLock -------------------------------------------------------------------------------

NamedLock::Guard::Guard(NamedLock& lock)
    : lock_(lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {
    if (lock_.poisoned_) throw LockPoisoned(lock_.text_);
}

NamedLock::Guard::~Guard() {
    if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_ = true;
}

// --- TaskRuntime -----------------------------------------------------------------------------

// The io_context is made with the concurrency hint 1: a handler posted from a handler then runs
// on the thread that posted it, after that handler, instead of waking another thread. Most of
// the runtime's work is chains of short handlers (a stream write, the flush of its packets, the
// next read), and a fetch of a small blob is dozens of them: handed from thread to thread, each
// cost a wake-up of the other thread. The second thread is still woken for work handed in from
// outside the runtime (by the store's and the phases' own threads) while the first is busy, and
// the io_context stays fully thread-safe. Handlers must not block for long, or the follow-ups
// they posted wait with them: the phases wait for their loads, batches and commits on threads of
// their own (sync/protocol/waiting.hpp).
TaskRuntime::TaskRuntime(unsigned threads) : io_(1), work_(asio::make_work_guard(io_)) {
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

TaskRuntime::~TaskRuntime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

// --- Released ------------------------------------------------------------------------------

void Released::set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

void Released::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
}

// --- SyncState and SkivSync ------------------------------------------------------------------

SyncState::SyncState(vault::SkivStore store_, Endpoint endpoint_)
    : store(std::move(store_)), endpoint(std::move(endpoint_)) {}

std::optional<std::vector<keys::SocketAddr>> SyncState::admit(const PublicKey& key) {
    auto held = presence_lock.hold();
    auto it = presence.find(key);
    if (it == presence.end()) return std::nullopt;
    return it->second;
}

SkivSync::SkivSync(std::unique_ptr<TaskRuntime> runtime, std::shared_ptr<SyncState> state,
                   std::filesystem::path root, keys::DeviceKey device)
    : runtime_(std::move(runtime)),
      state_(std::move(state)),
      root_(std::move(root)),
      device_(std::move(device)) {
    std::lock_guard lock(sessions().mutex);
    ++sessions().alive;
}

SkivSync::~SkivSync() {
    // The last reference can go on any thread, the interface's included, and releasing waits
    // for the runtime's workers to end: that happens on a thread of its own. The state goes
    // first, while the runtime's io_context still exists: the endpoint's strand must be
    // destroyed before the io_context's services are. Then the runtime stops its threads and
    // drops the remaining tasks, which may hold the state; the store closes with the last of
    // them. Only then does the session count as released.
    auto release = [state = std::move(state_), runtime = std::move(runtime_),
                    targets = std::move(targets_), released = released_]() mutable {
        state.reset();
        runtime.reset();
        targets.clear();
        {
            std::lock_guard lock(sessions().mutex);
            --sessions().alive;
            sessions().released.notify_all();
        }
        released->set();
    };
    try {
        std::thread(std::move(release)).detach();
    } catch (const std::system_error&) {
        release();  // no thread to be had: released here
    }
}

Result<void, DataError> SkivSync::move_to(const keys::GroupId& target_group_id,
                                          std::uint64_t target_epoch,
                                          const keys::MasterKey& target_master_key,
                                          const keys::FileId& id) {
    const auto& own = state_->store;
    if (target_group_id == own.group_id()) {
        auto found = own.find(id);
        if (!found) return fail(found.error());
        if (!*found) return fail(InvalidError::FileNotInGroup);
        return {};
    }
    auto held = targets_lock_.hold();
    auto it = targets_.find(target_group_id);
    if (it == targets_.end() || it->second.epoch != target_epoch) {
        auto opened =
            vault::SkivStore::open(root_, target_group_id, target_epoch, target_master_key, device_);
        if (!opened) return fail(opened.error());
        targets_.insert_or_assign(
            target_group_id,
            TargetStore{target_epoch, std::make_shared<vault::SkivStore>(std::move(*opened))});
        it = targets_.find(target_group_id);
    }
    const vault::SkivStore& target = *it->second.store;
    auto found = own.find(id);
    if (!found) return fail(found.error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    auto moved = own.reseal_into(target, **found, (*found)->metadata.name);
    if (!moved) return fail(moved.error());
    auto deleted = own.delete_file(id);
    if (!deleted) return fail(deleted.error());
    return {};
}

// --- endpoint key ----------------------------------------------------------------------------

Result<SecretKey, DataError> load_endpoint_key(const std::filesystem::path& root) {
    const auto path = root / "endpoint.key";
    vault::sweep_temporaries(root, is_endpoint_key_temporary);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::uint8_t> content;
        std::uint8_t buffer[64];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                ::close(fd);
                return fail(system_error(error));
            }
            if (n == 0) break;
            content.insert(content.end(), buffer, buffer + n);
            if (content.size() > 32) break;  // already the wrong length
        }
        ::close(fd);
        if (content.size() != 32) return fail(InvalidError::EndpointKey);
        SecretKey key{};
        std::copy(content.begin(), content.end(), key.begin());
        return key;
    }
    if (errno != ENOENT) return fail(system_error(errno));

    SecretKey key{};
    if (!vault::os_random(key)) return fail(InvalidError::Random);
    // Written in full to a temporary, flushed, and only then given the key file's name with
    // link(2), which fails when the name exists (create-new): a crash can leave a temporary,
    // which the next start removes, but never a short key file, which every later start would
    // refuse.
    const auto fail_with = [&](DataError error) -> Result<SecretKey, DataError> {
        sodium_memzero(key.data(), key.size());
        return fail(std::move(error));
    };
    auto name = vault::random_name();
    if (!name) return fail_with(name.error());
    const auto temporary = root / (".endpoint.key." + *name + ".tmp");
    auto file = vault::File::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return fail_with(file.error());
    vault::RemoveOnExit cleanup(temporary);
    if (auto locked = file->try_lock(); !locked) return fail_with(locked.error());
    if (auto put = file->write(key); !put) return fail_with(put.error());
    vault::step("endpoint-key.written");
    if (auto synced = file->sync_data(); !synced) return fail_with(synced.error());
    if (::link(temporary.c_str(), path.c_str()) != 0) return fail_with(vault::errno_error());
    vault::step("endpoint-key.linked");
    if (auto synced = vault::sync_directory(root); !synced) return fail_with(synced.error());
    return key;
}

// --- the plane's operations ------------------------------------------------------------------

Result<EndpointInfo, DataError> start(const std::filesystem::path& root,
                                      const keys::GroupId& group_id, std::uint64_t epoch,
                                      const keys::MasterKey& master_key,
                                      const keys::DeviceKey& device) {
    auto held = session_lock.hold();
    stop_locked();

    std::unique_ptr<TaskRuntime> runtime;
    try {
        runtime = std::make_unique<TaskRuntime>(kRuntimeThreads);
    } catch (const std::exception& error) {
        return fail(DataError::other(error.what()));
    }

    std::shared_ptr<SyncState> state;
    std::optional<Endpoint> bound;
    std::optional<DataError> failure;
    run_on(*runtime, [&] {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) {
            failure = DataError(ec);
            return;
        }
        auto secret = load_endpoint_key(root);
        if (!secret) {
            failure = secret.error();
            return;
        }
        auto endpoint = Endpoint::bind(runtime->executor(), *secret);
        sodium_memzero(secret->data(), secret->size());
        if (!endpoint) {
            failure = endpoint.error();
            return;
        }
        bound = *endpoint;
        auto store = vault::SkivStore::open(root, group_id, epoch, master_key, device);
        if (!store) {
            failure = store.error();
            return;
        }
        state = std::make_shared<SyncState>(std::move(*store), *endpoint);
        std::weak_ptr<SyncState> weak = state;
        std::map<std::string, Handler> handlers = {{kSyncAlpn, sync_protocol(weak)},
                                                   {kBlobAlpn, gated_blobs(weak)}};
        if (settings().sync2) handlers.emplace(kSync2Alpn, sync_protocol(weak));
        state->endpoint.serve(std::move(handlers));
    });
    if (failure) {
        // What was created so far is released: the endpoint is closed before the runtime goes.
        if (bound) block_on(*runtime, shut_endpoint(*bound));
        bound.reset();
        state.reset();
        runtime.reset();
        return fail(*failure);
    }
    bound.reset();

    auto session = std::make_shared<SkivSync>(std::move(runtime), state, root, device);
    auto information = endpoint_info(state->endpoint);
    if (information.addresses.empty()) {
        block_on(session->runtime(), shut_endpoint(state->endpoint));
        state.reset();
        session.reset();
        return fail(InvalidError::NoDirectAddress);
    }
    {
        auto slot_held = slot_lock.hold();
        slot = session;
    }
    return information;
}

void wait_for_stopped_sessions() {
    for (;;) {
        bool running;
        {
            auto held = slot_lock.hold();
            running = slot != nullptr;
        }
        auto& count = sessions();
        std::unique_lock lock(count.mutex);
        if (count.alive <= (running ? 1 : 0)) return;
        // The slot can change meanwhile (a start or stop): look again at least now and then.
        count.released.wait_for(lock, std::chrono::milliseconds(100));
    }
}

Result<std::shared_ptr<SkivSync>, DataError> current() {
    auto held = slot_lock.hold();
    if (!slot) return fail(InvalidError::SyncNotRunning);
    return slot;
}

Result<EndpointInfo, DataError> info() {
    auto session = current();
    if (!session) return fail(session.error());
    return endpoint_info((*session)->state()->endpoint);
}

Result<void, DataError> sync_peers(const std::vector<Peer>& peers) {
    auto session = current();
    if (!session) return fail(session.error());
    const auto& state = (*session)->state();

    std::vector<std::pair<PublicKey, std::vector<keys::SocketAddr>>> converted;
    for (const auto& peer : peers) {
        auto key = read_endpoint_key(peer.endpoint_id);
        if (!key) {
            diagnostic("skip peer " + peer.endpoint_id + ": " +
                       DataError(InvalidError::PeerEndpointId).message());
            continue;
        }
        converted.emplace_back(*key, peer.addresses);
    }
    {
        auto held = state->presence_lock.hold();
        state->presence.clear();
        for (const auto& [key, addresses] : converted) state->presence[key] = addresses;
    }
    const auto now = settings().clock();
    for (const auto& [key, addresses] : converted) {
        {
            auto held = state->clock_lock.hold();
            auto it = state->sync_clock.find(key);
            if (it != state->sync_clock.end() &&
                std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <= 4)
                continue;
            state->sync_clock[key] = now;
        }
        asio::co_spawn(asio::make_strand((*session)->runtime().executor()),
                       sync_task(state, key, addresses), asio::detached);
    }
    return {};
}

void stop() {
    auto held = session_lock.hold();
    stop_locked();
}

void set_plane_settings(PlaneSettings value) {
    auto defaults = default_settings();
    if (!value.clock) value.clock = defaults.clock;
    if (!value.diagnostic) value.diagnostic = defaults.diagnostic;
    if (!value.address_filter) value.address_filter = defaults.address_filter;
    std::lock_guard lock(settings_mutex);
    settings_value = std::move(value);
}

void reset_plane_settings() {
    std::lock_guard lock(settings_mutex);
    settings_value = default_settings();
}

}  // namespace skiv::sync
