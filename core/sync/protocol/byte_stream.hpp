// The one view of a bidirectional stream that the exchange code needs: read what has arrived,
// write a whole buffer, and finish the sending direction. The record exchange and the blob
// transfer are written against it, so they run the same over a QUIC stream of the endpoint and
// over an in-memory pipe.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/data_error.hpp"
#include "common/result.hpp"

namespace skiv::sync::protocol {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one and at most `buffer.size()` bytes, waiting for them; 0 means the peer
    // has finished its sending direction and no more bytes will come. A reset stream or a
    // closed connection is a failure of the `Other` kind with the transport's text.
    virtual asio::awaitable<Result<std::size_t, DataError>> read_some(
        std::span<std::uint8_t> buffer) = 0;

    // Writes every byte of `bytes` (it may return before the peer has received them).
    virtual asio::awaitable<Result<void, DataError>> write_all(
        std::span<const std::uint8_t> bytes) = 0;

    // Ends the sending direction: the peer's reads return 0 once they have the bytes written.
    virtual asio::awaitable<Result<void, DataError>> finish() = 0;

    // `write_all` then `finish`; a stream that can send its end with the last bytes does so.
    virtual asio::awaitable<Result<void, DataError>> write_last(std::span<const std::uint8_t> bytes) {
        if (auto written = co_await write_all(bytes); !written) co_return written;
        co_return co_await finish();
    }
};

// Failure text of a stream that ends before the bytes a reader was waiting for.
inline constexpr const char* kStreamEndedEarly = "the stream ended before the expected bytes";

// Fills `buffer` completely; a stream that ends before fails with `kStreamEndedEarly`.
asio::awaitable<Result<void, DataError>> read_exact(ByteStream& stream,
                                                    std::span<std::uint8_t> buffer);

// True when the peer has finished its direction with no further byte; false (and one byte
// consumed) when another byte arrives.
asio::awaitable<Result<bool, DataError>> at_end(ByteStream& stream);

}  // namespace skiv::sync::protocol
