// Frames of the record exchange: a 4-byte unsigned big-endian body length, then the body.
// Bodies are at most `kMaxSyncFrame` bytes; a sender refuses a longer body before writing
// anything, and a receiver refuses a longer length before reading any of the body.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/protocol/byte_stream.hpp"

namespace skiv::sync::protocol {

inline constexpr std::uint32_t kMaxSyncFrame = 16'777'216;  // 16 MiB, 0x1000000

std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(std::span<const std::uint8_t, 4> bytes);

// Writes one frame: `SyncFrameTooLarge` for a body over the limit (nothing is written).
asio::awaitable<Result<void, DataError>> write_frame(ByteStream& stream, std::string_view body);

// Reads one frame's body into one buffer of exactly the announced length:
// `SyncFrameTooLarge` for a length over the limit (the body is not read).
asio::awaitable<Result<std::string, DataError>> read_frame(ByteStream& stream);

}  // namespace skiv::sync::protocol
