// Waiting for work that runs on threads of its own (a blob's commit, a load or a batch of
// records being stored) without holding a thread of the session's runtime: the wait runs on a
// thread pool of the phase, and the phase resumes on its own executor when the wait ends.
//
// Why it matters: the runtime's io_context favours running a handler's follow-ups on the
// thread that posted them (see `TaskRuntime`), so a handler that blocked would also hold back
// the stream writes and acknowledgements it had just posted.
//
// Teardown: a stop tears the runtime down without waiting for the phases, so a phase may still
// wait on its pool then. `JoinedPools`, a service of the io_context, lets those waits end first
// (they wait only for local work that ends by itself), while the io_context can still take
// their ends, which it then drops with the phase. It is a service so that its teardown comes
// before the io_context's scheduler and strands go (a context's services are shut down newest
// first, and this one is made after them, by the first phase that uses it).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vault/io.hpp"

namespace skiv::sync::protocol {

// The pools of the phases of one kind running on one io_context, joined when that io_context
// is torn down; `Kind::kJoiningStep` names the step taken then.
template <class Kind>
class JoinedPools : public asio::execution_context::service {
public:
    using key_type = JoinedPools;
    static inline asio::execution_context::id id;

    explicit JoinedPools(asio::execution_context& context) : service(context) {}

    void add(asio::thread_pool& pool) {
        std::lock_guard lock(mutex_);
        pools_.push_back(&pool);
    }
    void remove(asio::thread_pool& pool) {
        std::lock_guard lock(mutex_);
        std::erase(pools_, &pool);
    }

private:
    void shutdown() override {
        std::vector<asio::thread_pool*> pools;
        {
            std::lock_guard lock(mutex_);
            pools = pools_;
        }
        if (!pools.empty()) vault::step(Kind::kJoiningStep);
        for (auto* pool : pools) pool->join();
    }

    std::mutex mutex_;
    std::vector<asio::thread_pool*> pools_;
};

// Runs `wait` (which blocks until some local work has ended) on a thread of `pool`, so that the
// caller's executor stays free; the caller resumes on its executor afterwards.
template <class F>
asio::awaitable<void> wait_on(asio::thread_pool& pool, F wait) {
    co_await asio::co_spawn(
        pool,
        [&wait]() -> asio::awaitable<void> {
            wait();
            co_return;
        },
        asio::use_awaitable);
}

// Waits, on a thread of `pool` so that the caller's executor stays free, until `future` is ready.
template <class T>
asio::awaitable<void> until_ready(std::future<T>& future, asio::thread_pool& pool) {
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) co_return;
    co_await wait_on(pool, [&future] { future.wait(); });
}

// One thread of a phase for its waits, joined (and taken off `JoinedPools`) when the phase
// ends. Where no thread is to be had, the waits block the caller, as a plain wait would.
template <class Kind>
class WaitingThread {
public:
    WaitingThread() = default;
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
    ~WaitingThread() {
        if (!pool_) return;
        pool_->join();
        pools_->remove(*pool_);
    }

    // Runs `wait` (as `wait_on` takes it) off the caller's executor.
    template <class F>
    asio::awaitable<void> run(F wait) {
        const auto executor = co_await asio::this_coro::executor;
        if (!start(executor)) {
            wait();
            co_return;
        }
        co_await wait_on(*pool_, std::move(wait));
    }

    template <class T>
    asio::awaitable<void> until_ready(std::future<T>& future) {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) co_return;
        co_await run([&future] { future.wait(); });
    }

private:
    // Makes the thread on the first wait, known to the pools of the caller's io_context; false
    // when there is none to be had.
    template <class Executor>
    bool start(const Executor& executor) {
        if (pool_) return true;
        if (failed_) return false;
        try {
            pool_.emplace(1);
        } catch (const std::system_error&) {
            failed_ = true;
            return false;
        }
        pools_ = &asio::use_service<JoinedPools<Kind>>(
            asio::query(executor, asio::execution::context));
        pools_->add(*pool_);
        return true;
    }

    std::optional<asio::thread_pool> pool_;
    JoinedPools<Kind>* pools_ = nullptr;
    bool failed_ = false;
};

}  // namespace skiv::sync::protocol
