// In-memory byte streams for the protocol tests: a pipe is two directions of bytes, each with
// a "finished" mark and a "broken" mark, between two `ByteStream` ends on one io_context.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "sync/protocol/byte_stream.hpp"

namespace skiv::sync::protocol::testing {

// Carries bytes in memory between two stream ends, with one shared queue and its end marks per
// direction. A write appends to the queue and wakes the reader, which sleeps on a timer while the
// queue is empty and unmarked. Nothing here locks, so both ends must run without overlapping
// threads.
struct Direction {
    // The expiry is the farthest time point, so a wait ends through a cancel and not by time
    // passing.
    explicit Direction(asio::any_io_executor executor)
        : signal(executor, asio::steady_timer::time_point::max()) {}
    std::deque<std::uint8_t> bytes;
    bool finished = false;
    bool broken = false;
    // Reads don't lower this: after writing 5 bytes and reading 3, `bytes` holds 2 and this is
    // still 5.
    std::size_t written = 0;  // bytes ever written into this direction
    asio::steady_timer signal;
    // Cancelling with nobody waiting has no effect, which loses nothing because readers check the
    // queue and marks before they sleep.
    void wake() { signal.cancel(); }
};

class PipeEnd : public ByteStream {
public:
    PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) override {
        while (in_->bytes.empty() && !in_->finished && !in_->broken) {
            std::error_code cancelled;
            // A wake arrives as a cancellation error; redirecting it keeps the await from
            // throwing, and the loop then checks the state again.
            co_await in_->signal.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        }
        // Bytes queued before a reset are still delivered; the error comes once they are drained.
        if (in_->broken && in_->bytes.empty()) co_return fail(DataError::other("the stream was reset"));
        // With 10 bytes queued and room for 4, this takes 4 and leaves 6. A finished, empty
        // direction gives 0, the end of the stream.
        const std::size_t take = std::min(buffer.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), take, buffer.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<long>(take));
        co_return take;
    }

    asio::awaitable<Result<void, DataError>> write_all(
        std::span<const std::uint8_t> bytes) override {
        if (out_->broken) co_return fail(DataError::other("the stream was reset"));
        if (out_->finished) co_return fail(DataError::other("the stream is finished"));
        // The queue has no size limit, so a write never waits for the reader.
        out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
        out_->written += bytes.size();
        out_->wake();
        co_return Result<void, DataError>{};
    }

    asio::awaitable<Result<void, DataError>> finish() override {
        out_->finished = true;
        out_->wake();
        co_return Result<void, DataError>{};
    }

    // Breaks both directions, as a reset stream or a closed connection does.
    void reset() {
        in_->broken = out_->broken = true;
        in_->wake();
        out_->wake();
    }

    Direction& incoming() { return *in_; }
    Direction& outgoing() { return *out_; }

private:
    std::shared_ptr<Direction> in_;
    std::shared_ptr<Direction> out_;
};

struct Pipe {
    explicit Pipe(asio::any_io_executor executor)
        : a_to_b(std::make_shared<Direction>(executor)),
          b_to_a(std::make_shared<Direction>(executor)),
          a(b_to_a, a_to_b),
          b(a_to_b, b_to_a) {}
    // Declared before the ends, because members are initialised in this order and the ends copy
    // these pointers.
    std::shared_ptr<Direction> a_to_b;
    std::shared_ptr<Direction> b_to_a;
    PipeEnd a;
    PipeEnd b;
};

// Bytes of a text.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // The span borrows the text, which must outlive it.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace skiv::sync::protocol::testing
