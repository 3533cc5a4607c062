// A stream that hands every call to another one, for tests that watch one direction of a
// stream: they derive from it and override the call they watch.
#pragma once

#include "sync/protocol/byte_stream.hpp"

namespace skiv::sync::protocol::testing {

class ForwardingStream : public ByteStream {
public:
    explicit ForwardingStream(ByteStream& inner) : inner_(inner) {}
    asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) override {
        co_return co_await inner_.read_some(buffer);
    }
    asio::awaitable<Result<void, DataError>> write_all(
        std::span<const std::uint8_t> bytes) override {
        co_return co_await inner_.write_all(bytes);
    }
    asio::awaitable<Result<void, DataError>> finish() override {
        co_return co_await inner_.finish();
    }

protected:
    ByteStream& inner_;
};

}  // namespace skiv::sync::protocol::testing
