// The blob-transfer protocol: how one device fetches a sealed blob from another by its BLAKE3
// hash, on connections with the ALPN `kBlobAlpn`.
//
// Every request has a bidirectional stream of its own, opened by the fetching side:
//
//   request (fetcher -> provider), then the fetcher finishes its direction:
//     32 bytes   the blob's BLAKE3 hash
//      8 bytes   offset: the number of bytes the fetcher already holds, unsigned big-endian
//                (0 for a fresh fetch; resuming an interrupted fetch sends what it kept)
//
//   answer (provider -> fetcher), then the provider finishes its direction:
//      1 byte    status: 0 here, 1 not here (no complete blob of that hash), 2 refused (the
//                offset lies beyond the blob's end)
//   and for status 0 only:
//      8 bytes   the blob's whole length L, unsigned big-endian
//      L-offset  the blob's bytes from the offset to the end
//
// The fetcher writes what it receives into the blob store's partial area, which hashes it as
// it goes, and the blob becomes complete only when the whole content hashes to the requested
// hash. Before taking any byte it checks L against the sealed size that the file's record
// implies (plaintext size plus 20 bytes per 1 MiB chunk, at least one chunk); and before asking
// for anything it refuses a sealed size above `kMaxBlobSize` or larger than the free space of
// the store's file system (less what a kept prefix already holds). A stream that ends
// before L bytes, or carries a byte after them, fails the fetch. A fetch that fails on content
// that did not hash right, or on a peer that sent too much, keeps nothing; one that was cut
// short keeps what it received for the next fetch of the hash to resume (that prefix is hashed
// again with the rest before the blob can become complete). A small blob (at most
// `vault::BlobStore::kSmallBlob` bytes) with nothing kept is received in memory and written
// whole by its commit; a cut fetch of one keeps nothing and the next one starts over. The body
// is written a whole buffer at a time (1 MiB, aligned), so that a large blob's partial data
// goes straight to the disk.
//
// The provider answers any number of requests on one connection, one per stream, and serves
// only complete blobs. The admission of the connection is the caller's.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "sync/protocol/byte_stream.hpp"
#include "vault/blob_store.hpp"

namespace skiv::sync::protocol {

inline constexpr std::string_view kBlobAlpn = "skiv/blobs/1";

inline constexpr std::size_t kBlobRequestSize = 40;
inline constexpr std::uint8_t kBlobHere = 0;
inline constexpr std::uint8_t kBlobNotHere = 1;
inline constexpr std::uint8_t kBlobRefused = 2;

// The length of the sealed stream of a `plaintext`-byte file; nothing when it would not fit in
// 64 bits.
std::optional<std::uint64_t> sealed_size(std::uint64_t plaintext);

// Whether the blob of a `plaintext`-byte file is small enough (`vault::BlobStore::kSmallBlob`)
// for a fetch to hold it in memory until its commit when nothing of it is kept.
bool is_small_blob(std::uint64_t plaintext);

// Failure texts of a fetch (all of the `Other` kind).
inline constexpr const char* kBlobNotHereText = "the peer does not hold the blob";
inline constexpr const char* kBlobRefusedText = "the peer refused the blob request";
inline constexpr const char* kBlobAnswerText = "the blob answer is not valid";
inline constexpr const char* kBlobLengthText =
    "the announced blob length does not match the file's size";
inline constexpr const char* kBlobShortText = "the peer sent fewer bytes than it announced";
inline constexpr const char* kBlobLongText = "the peer sent more bytes than it announced";
inline constexpr const char* kBlobRoomText = "the blob is larger than the store can hold";

// The largest sealed blob a fetch takes (1 TiB), whatever the record declares.
inline constexpr std::uint64_t kMaxBlobSize = std::uint64_t{1} << 40;

// Fetches the blob `id` of a file whose plaintext is `plaintext_size` bytes over `stream` (a
// fresh stream of a blob-transfer connection) into `store`. Success means the blob is complete.
asio::awaitable<Result<void, DataError>> fetch_blob(ByteStream& stream,
                                                    const vault::BlobStore& store,
                                                    const keys::FileId& id,
                                                    std::uint64_t plaintext_size);

// What a fetch needs from the local store before it asks the peer: the blob's partial data
// (resuming what an interrupted fetch kept, from `partial.offset()`) and the sealed size the
// file's record implies.
struct PreparedBlob {
    vault::PartialBlob partial;
    std::uint64_t expected = 0;
};

// The local part of a fetch, which needs no connection and may run on any thread (so that it
// overlaps the dial): checks the sealed size against `kMaxBlobSize` and the free space, and
// opens the partial data (a small blob with nothing kept opens no file). Dropping the result
// keeps what the partial data held.
Result<PreparedBlob, DataError> prepare_blob(const vault::BlobStore& store,
                                             const keys::FileId& id,
                                             std::uint64_t plaintext_size);

// The request for the bytes of blob `id` from `offset` on.
std::array<std::uint8_t, kBlobRequestSize> blob_request(const keys::FileId& id,
                                                        std::uint64_t offset);

// `receive_blob` from a prepared blob: asks for the bytes from its offset on and receives them.
// With `asked`, the stream already carries the request (`blob_request` from the prepared
// offset) and only the answer is read.
asio::awaitable<Result<vault::PartialBlob, DataError>> receive_prepared(ByteStream& stream,
                                                                        PreparedBlob prepared,
                                                                        bool asked = false);

// The first half of `fetch_blob`: every byte of the blob has arrived in the store's partial
// area and the peer has finished its direction, but nothing is verified or flushed yet and the
// blob is not complete. Its `commit` (verify, flush, rename) is the second half, which may run
// on another thread while the next blob is fetched.
asio::awaitable<Result<vault::PartialBlob, DataError>> receive_blob(
    ByteStream& stream, const vault::BlobStore& store, const keys::FileId& id,
    std::uint64_t plaintext_size);

// Answers the one request of `stream` from `store`.
asio::awaitable<Result<void, DataError>> serve_blob_request(ByteStream& stream,
                                                            const vault::BlobStore& store);

}  // namespace skiv::sync::protocol
