// Sealed content: every vault file is stored and exchanged as a sealed stream.
//
// A file is cut into chunks of exactly 1 MiB (the last holds the remainder; an empty file is
// one empty chunk), numbered from 0. Each chunk becomes one frame:
//
//   offset 0, 4 bytes   L, the sealed chunk's length, unsigned 32-bit big-endian
//   offset 4, L bytes   XChaCha20-Poly1305 ciphertext of the chunk followed by its 16-byte tag
//
// and the stream is the frames in chunk order, nothing before or after. L therefore lies in
// [16, 1,048,592]. Chunk `index` is encrypted under the file's own `FileKey` with the chunk
// nonce (the `FileNonce` with its last 8 bytes XORed with `index`, big-endian) and the
// associated data "skiv.chunk" || index (big-endian), so frames cannot be reordered or moved.
//
// Sealing and opening stream through one buffer of one frame (1 MiB plus 20 bytes) and never
// hold a whole file in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "vault/io.hpp"

namespace skiv::vault {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMinSealedChunk = kTagSize;
inline constexpr std::size_t kMaxSealedChunk = kChunkSize + kTagSize;

// A sealed stream's own key: 32 random bytes drawn for every sealed stream. Wiped from memory
// when the value goes; never printed.
class FileKey {
public:
    static Result<FileKey, ContentError> random();
    static FileKey from_bytes(std::span<const std::uint8_t, 32> bytes);

    FileKey(const FileKey&) = default;
    FileKey& operator=(const FileKey&) = default;
    ~FileKey();

    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    bool operator==(const FileKey&) const = default;

private:
    FileKey() = default;
    std::array<std::uint8_t, 32> bytes_{};
};

// A sealed stream's 24-byte nonce, drawn with its key. Text form: 32 characters of base64url.
class FileNonce {
public:
    static Result<FileNonce, ContentError> random();
    static FileNonce from_bytes(std::span<const std::uint8_t, 24> bytes);
    // Strict base64url of exactly 24 bytes.
    static std::optional<FileNonce> parse(std::string_view text);

    std::string text() const;
    const std::array<std::uint8_t, 24>& bytes() const { return bytes_; }
    bool operator==(const FileNonce&) const = default;

private:
    FileNonce() = default;
    std::array<std::uint8_t, 24> bytes_{};
};

// The nonce and associated data of chunk `index`.
std::array<std::uint8_t, 24> chunk_nonce(const FileNonce& nonce, std::uint64_t index);
std::array<std::uint8_t, 18> chunk_associated_data(std::uint64_t index);

// One chunk: plaintext -> ciphertext || tag, and back.
Result<std::vector<std::uint8_t>, ContentError> encrypt_chunk(
    const FileKey& key, const FileNonce& nonce, std::uint64_t index,
    std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>, ContentError> decrypt_chunk(
    const FileKey& key, const FileNonce& nonce, std::uint64_t index,
    std::span<const std::uint8_t> sealed);

// In place: `data` holds `length` plaintext bytes followed by room for the tag; afterwards it
// holds the sealed chunk (length + 16 bytes).
Result<void, ContentError> seal_chunk_in_place(const FileKey& key, const FileNonce& nonce,
                                               std::uint64_t index, std::uint8_t* data,
                                               std::size_t length);
// In place: `data` holds a sealed chunk of `sealed_length` bytes; answers the plaintext length,
// the plaintext starting at `data`.
Result<std::size_t, ContentError> open_chunk_in_place(const FileKey& key, const FileNonce& nonce,
                                                      std::uint64_t index, std::uint8_t* data,
                                                      std::size_t sealed_length);

// Seals all of `source` into `sink` as a sealed stream; answers the plaintext size.
Result<std::uint64_t, DataError> seal_stream(ByteSource& source, ByteSink& sink,
                                             const FileKey& key, const FileNonce& nonce);

// The same sealed stream as `seal_stream`, byte for byte, with the work on two cores: this
// thread and a second one each read and seal a chunk into a frame buffer of their own, in turn,
// and hand their sealed frames to `sink` in order (for an import: hash and write them), so that
// one seals while the other writes. A source of one chunk or less is sealed and written on
// this thread alone. Memory stays two frames whatever the size. `sink` is only ever used by
// one thread at a time, and no more once this returns; what reached it before a failure is the
// caller's to discard.
Result<std::uint64_t, DataError> seal_stream_pipelined(ByteSource& source, ByteSink& sink,
                                                       const FileKey& key,
                                                       const FileNonce& nonce);

// Opens the sealed stream in `source` frame by frame into `sink`; answers the plaintext size.
// A length prefix outside [16, 1,048,592] is `BlobChunk` (nothing more is read); a chunk that
// does not authenticate is `ContentError::Open`; a stream that ends inside a frame is a
// file-system error. What reached `sink` before a failure is the caller's to discard.
Result<std::uint64_t, DataError> open_stream(ByteSource& source, ByteSink& sink,
                                             const FileKey& key, const FileNonce& nonce);

// The same as `open_stream`, with the work on two cores as `seal_stream_pipelined` shares it:
// this thread and a second one each read and open a frame in a buffer of their own, in turn,
// and hand their plaintext to `sink` in order (for an export: write it), so that one opens
// while the other writes. The second thread starts only after a full first frame (most files
// are one frame). A damaged stream fails with the error of its first damaged frame, as
// `open_stream` would; what reached `sink` before a failure is the caller's to discard.
Result<std::uint64_t, DataError> open_stream_pipelined(ByteSource& source, ByteSink& sink,
                                                       const FileKey& key,
                                                       const FileNonce& nonce);

// Opens the sealed stream in `source` under the old key and nonce and seals its plaintext
// again under the new ones into `sink`, keeping chunk boundaries at multiples of 1 MiB;
// answers the plaintext size.
Result<std::uint64_t, DataError> reseal_stream(ByteSource& source, ByteSink& sink,
                                               const FileKey& old_key,
                                               const FileNonce& old_nonce,
                                               const FileKey& new_key,
                                               const FileNonce& new_nonce);

}  // namespace skiv::vault
