// Shared pieces of the fuzz targets: a check that stops the run on a broken property, byte
// streams over the input, and a way to run one coroutine to its end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sync/protocol/byte_stream.hpp"
#include "vault/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace skiv::fuzz {

// A property of the code under test that must hold for every input.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of the input.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint64_t u64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return value;
    }
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

// A stream whose peer sends `incoming` (in reads of at most `step` bytes), then finishes;
// what is written to it is kept.
class ScriptedStream final : public sync::protocol::ByteStream {
public:
    ScriptedStream(std::span<const std::uint8_t> incoming, std::size_t step)
        : incoming_(incoming), step_(std::max<std::size_t>(step, 1)) {}

    asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), incoming_.size(), step_});
        std::copy_n(incoming_.begin(), n, buffer.begin());
        incoming_ = incoming_.subspan(n);
        co_return n;
    }
    asio::awaitable<Result<void, DataError>> write_all(
        std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        co_return Result<void, DataError>{};
    }
    asio::awaitable<Result<void, DataError>> finish() override {
        finished = true;
        co_return Result<void, DataError>{};
    }

    std::vector<std::uint8_t> written;
    bool finished = false;

private:
    std::span<const std::uint8_t> incoming_;
    std::size_t step_;
};

// Runs `task` on a fresh context; it must finish.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        asio::detached);
    io.run();
    require(out.has_value(), "the task finished");
    return std::move(*out);
}

class MemorySource final : public vault::ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min(buffer.size(), rest_.size());
        std::copy_n(rest_.begin(), n, buffer.begin());
        rest_ = rest_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> rest_;
};

class MemorySink final : public vault::ByteSink {
public:
    Result<void, DataError> write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace skiv::fuzz
