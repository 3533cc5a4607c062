// Runs endpoint coroutines from a test: one io_context with two worker threads, and helpers to
// await a coroutine's result from the test thread with a generous limit.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sync/endpoint.hpp"

namespace skiv::sync::testing {

inline SecretKey random_secret() {
    SecretKey key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

inline keys::SocketAddr loopback4(std::uint16_t port) {
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    return keys::SocketAddr::v4(ip, port);
}

class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `task` on the runtime and waits for its result on the calling thread.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not finish in time";
            std::abort();
        }
        return future.get();
    }

    Endpoint bind() {
        auto endpoint = Endpoint::bind(executor(), random_secret());
        if (!endpoint) {
            ADD_FAILURE() << endpoint.error().message();
            std::abort();
        }
        return *endpoint;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace skiv::sync::testing
