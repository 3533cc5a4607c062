/*
 * Carries length-prefixed bodies over a byte stream whose reads may return less than asked. A
 * writer sends the prefix and then the body; a reader fills the prefix, checks the length and then
 * fills a body of that size. Nothing is remembered between calls, so a frame read has to start at
 * a frame boundary.
 */
#include "sync/protocol/frames.hpp"

#include <algorithm>

namespace skiv::sync::protocol {

asio::awaitable<Result<void, DataError>> read_exact(ByteStream& stream,
                                                    std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    // A 4-byte buffer that gets 3 bytes asks next for the remaining 1. An empty buffer succeeds
    // without touching the stream, which is how a zero-length body is read.
    while (filled < buffer.size()) {
        auto got = co_await stream.read_some(buffer.subspan(filled));
        if (!got) co_return fail(std::move(got.error()));
        if (*got == 0) co_return fail(DataError::other(kStreamEndedEarly));
        filled += *got;
    }
    co_return Result<void, DataError>{};
}

asio::awaitable<Result<bool, DataError>> at_end(ByteStream& stream) {
    std::uint8_t extra = 0;
    // If data is still waiting, its first byte is consumed by this check and lost.
    auto got = co_await stream.read_some(std::span<std::uint8_t>(&extra, 1));
    if (!got) co_return fail(std::move(got.error()));
    co_return *got == 0;
}

std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_frame_length(std::span<const std::uint8_t, 4> bytes) {
    // Widening before the shift keeps a top byte of 0x80 or more out of an int's sign bit. Bytes
    // 0, 0, 1, 44 give 256 + 44 = 300.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

asio::awaitable<Result<void, DataError>> write_frame(ByteStream& stream, std::string_view body) {
    if (body.size() > kMaxSyncFrame) co_return fail(InvalidError::SyncFrameTooLarge);
    const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    auto head = co_await stream.write_all(prefix);
    if (!head) co_return head;
    co_return co_await stream.write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

asio::awaitable<Result<std::string, DataError>> read_frame(ByteStream& stream) {
    std::array<std::uint8_t, 4> prefix{};
    auto head = co_await read_exact(stream, prefix);
    if (!head) co_return fail(std::move(head.error()));
    const std::uint32_t length = decode_frame_length(prefix);
    // Has to come before the allocation below, which a 32-bit length could otherwise push to
    // nearly 4 GiB.
    if (length > kMaxSyncFrame) co_return fail(InvalidError::SyncFrameTooLarge);
    std::string body(length, '\0');
    auto read = co_await read_exact(
        stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), length));
    if (!read) co_return fail(std::move(read.error()));
    co_return body;
}

}  // namespace skiv::sync::protocol
