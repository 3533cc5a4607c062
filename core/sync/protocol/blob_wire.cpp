#include "sync/protocol/blob_wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <vector>

#include "vault/io.hpp"

namespace skiv::sync::protocol {

namespace {

constexpr std::uint64_t kChunk = 1024 * 1024;
constexpr std::uint64_t kFrameOverhead = 4 + 16;  // length prefix and tag of each chunk
// The head of an answer: the status and, for a "here" answer, the body's length.
constexpr std::size_t kAnswerHead = 1 + 8;
// Bytes moved per read or write of a blob body.
constexpr std::size_t kTransferBuffer = 1024 * 1024;

// Fills from the last byte backwards, lowest eight bits first, which gives big-endian order: 258
// ends in the bytes 1, 2 after six zeros. get_u64 is the inverse.
void put_u64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

DataError other(const char* text) { return DataError::other(text); }

// Receives the body of a "here" answer after the length into `partial`, a buffer at a time:
// each buffer is filled before it is handed over, so that the partial blob gets whole aligned
// blocks, which it writes straight to the disk on a thread of its own while the next buffer is
// filled. What was received when the stream fails is still written, for a later fetch to resume
// from.
asio::awaitable<Result<void, DataError>> receive_body(ByteStream& stream,
                                                      vault::PartialBlob& partial,
                                                      std::uint64_t remaining) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kTransferBuffer));
    auto buffer = vault::aligned_buffer(size);
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size));
        std::size_t filled = 0;
        std::optional<DataError> failure;
        while (filled < want) {
            auto got = co_await stream.read_some(
                std::span<std::uint8_t>(buffer.get() + filled, want - filled));
            if (!got) {
                failure = std::move(got.error());
                break;
            }
            if (*got == 0) {
                failure = other(kBlobShortText);
                break;
            }
            filled += *got;
        }
        if (filled > 0) {
            auto next = partial.write_buffer(std::move(buffer), filled);
            if (!next) co_return fail(std::move(next.error()));
            buffer = std::move(*next);
            remaining -= filled;
        }
        if (failure) co_return fail(std::move(*failure));
    }
    auto end = co_await at_end(stream);
    if (!end) co_return fail(std::move(end.error()));
    if (!*end) co_return fail(other(kBlobLongText));
    co_return Result<void, DataError>{};
}

// Whether `needed` more bytes fit in the free space of the store's file system; unknown when
// the file system cannot be asked.
std::optional<bool> room_for(const vault::BlobStore& store, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(store.directory().c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts blocks in units of f_frsize, and the widening to 64 bits comes before the
    // multiplication.
    const std::uint64_t free = std::uint64_t{info.f_bavail} * info.f_frsize;
    return needed <= free;
}

}  // namespace

std::optional<std::uint64_t> sealed_size(std::uint64_t plaintext) {
    // Rounds up to whole chunks, and an empty file still has one. So 0 bytes seal to 20, 1048576
    // to 1048596 (one chunk), and 1048577 to 1048617 (two chunks). Subtracting 1 first avoids the
    // overflow that adding kChunk - 1 could cause, and needs zero handled apart.
    const std::uint64_t chunks = plaintext == 0 ? 1 : (plaintext - 1) / kChunk + 1;
    const std::uint64_t overhead = chunks * kFrameOverhead;
    // Compares before adding, since the unsigned sum would wrap silently.
    if (plaintext > std::numeric_limits<std::uint64_t>::max() - overhead) return std::nullopt;
    return plaintext + overhead;
}

bool is_small_blob(std::uint64_t plaintext) {
    const auto sealed = sealed_size(plaintext);
    return sealed && *sealed <= vault::BlobStore::kSmallBlob;
}

Result<PreparedBlob, DataError> prepare_blob(const vault::BlobStore& store,
                                             const keys::FileId& id,
                                             std::uint64_t plaintext_size) {
    const auto expected = sealed_size(plaintext_size);
    if (!expected) return fail(other(kBlobLengthText));
    // The size comes from the peer's record: refuse one the store cannot hold before anything
    // is asked for or written.
    if (*expected > kMaxBlobSize) return fail(other(kBlobRoomText));
    std::error_code none_kept;
    const auto kept = std::filesystem::file_size(store.partial_path(id), none_kept);
    const std::uint64_t held = none_kept ? 0 : std::min<std::uint64_t>(kept, *expected);
    if (room_for(store, *expected - held) == false) return fail(other(kBlobRoomText));

    // A small blob with nothing kept is received in memory and written whole by its commit.
    if (none_kept && is_small_blob(plaintext_size))
        return PreparedBlob{store.begin_small(id), *expected};
    auto partial = store.begin_partial(id);
    if (!partial) return fail(std::move(partial.error()));
    // A kept prefix that is not shorter than the blob cannot be resumed from.
    if (partial->offset() >= *expected) {
        if (auto restarted = partial->restart(); !restarted) return fail(std::move(restarted.error()));
    }
    return PreparedBlob{std::move(*partial), *expected};
}

std::array<std::uint8_t, kBlobRequestSize> blob_request(const keys::FileId& id,
                                                        std::uint64_t offset) {
    std::array<std::uint8_t, kBlobRequestSize> request{};
    std::copy(id.bytes().begin(), id.bytes().end(), request.begin());
    put_u64(request.data() + 32, offset);
    return request;
}

asio::awaitable<Result<vault::PartialBlob, DataError>> receive_prepared(ByteStream& stream,
                                                                        PreparedBlob prepared,
                                                                        bool asked) {
    auto& partial = prepared.partial;
    const std::uint64_t expected = prepared.expected;
    const std::uint64_t offset = partial.offset();

    if (!asked) {
        const auto request = blob_request(partial.hash(), offset);
        if (auto sent = co_await stream.write_last(request); !sent)
            co_return fail(std::move(sent.error()));
    }

    // The status and, for a "here" answer, the length: usually in one read, as the server
    // writes them with the first bytes of the body.
    std::array<std::uint8_t, kAnswerHead> head{};
    auto got = co_await stream.read_some(head);
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return fail(other(kStreamEndedEarly));
    const std::uint8_t status = head[0];
    if (status == kBlobNotHere) co_return fail(other(kBlobNotHereText));
    if (status == kBlobRefused) co_return fail(other(kBlobRefusedText));
    if (status != kBlobHere) co_return fail(other(kBlobAnswerText));
    if (*got < head.size()) {
        if (auto rest = co_await read_exact(stream, std::span(head).subspan(*got)); !rest)
            co_return fail(std::move(rest.error()));
    }
    if (get_u64(head.data() + 1) != expected) co_return fail(other(kBlobLengthText));

    if (auto received = co_await receive_body(stream, partial, expected - offset); !received) {
        // A body cut short is kept for a later resume; a peer that sent more than it announced
        // is not trusted with what it sent before.
        if (received.error().message() == kBlobLongText) partial.discard();
        co_return fail(std::move(received.error()));
    }
    co_return std::move(partial);
}

asio::awaitable<Result<vault::PartialBlob, DataError>> receive_blob(
    ByteStream& stream, const vault::BlobStore& store, const keys::FileId& id,
    std::uint64_t plaintext_size) {
    auto prepared = prepare_blob(store, id, plaintext_size);
    if (!prepared) co_return fail(std::move(prepared.error()));
    co_return co_await receive_prepared(stream, std::move(*prepared));
}

asio::awaitable<Result<void, DataError>> fetch_blob(ByteStream& stream,
                                                    const vault::BlobStore& store,
                                                    const keys::FileId& id,
                                                    std::uint64_t plaintext_size) {
    auto received = co_await receive_blob(stream, store, id, plaintext_size);
    if (!received) co_return fail(std::move(received.error()));
    co_return received->commit();
}

asio::awaitable<Result<void, DataError>> serve_blob_request(ByteStream& stream,
                                                            const vault::BlobStore& store) {
    std::array<std::uint8_t, kBlobRequestSize> request{};
    if (auto got = co_await read_exact(stream, request); !got) co_return got;
    const auto id = keys::FileId::from_bytes(std::span<const std::uint8_t, 32>(request.data(), 32));
    const std::uint64_t offset = get_u64(request.data() + 32);

    auto answer_status = [&](std::uint8_t status) -> asio::awaitable<Result<void, DataError>> {
        co_return co_await stream.write_last(std::span<const std::uint8_t>(&status, 1));
    };

    // A complete blob never changes once in the store, so its file can be read directly from
    // the requested offset; a hash without one in "data" is not complete here.
    auto file = vault::File::open(store.complete_path(id), O_RDONLY);
    if (!file) co_return co_await answer_status(kBlobNotHere);
    struct stat status {};
    if (::fstat(file->fd(), &status) != 0) co_return fail(vault::errno_error());
    if (!S_ISREG(status.st_mode)) co_return co_await answer_status(kBlobNotHere);
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (offset > length) co_return co_await answer_status(kBlobRefused);
    if (offset > 0 && ::lseek(file->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        co_return fail(vault::errno_error());

    // The status and length go out with the first bytes of the body, and the stream's end with
    // its last bytes: a small blob is one write, and one packet.
    std::uint64_t remaining = length - offset;
    std::vector<std::uint8_t> buffer(
        kAnswerHead +
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kTransferBuffer)));
    buffer[0] = kBlobHere;
    put_u64(buffer.data() + 1, length);
    std::size_t filled = kAnswerHead;
    for (;;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining, buffer.size() - filled));
        if (want > 0) {
            auto got = vault::read_full(*file, std::span<std::uint8_t>(buffer.data() + filled, want));
            if (!got) co_return fail(std::move(got.error()));
            if (*got < want) co_return fail(DataError::blob_store("the blob ended before its length"));
            filled += want;
            remaining -= want;
        }
        const std::span<const std::uint8_t> piece(buffer.data(), filled);
        if (remaining == 0) {
            if (auto sent = co_await stream.write_last(piece); !sent) co_return sent;
            vault::step("blob.sent");
            co_return Result<void, DataError>{};
        }
        if (auto sent = co_await stream.write_all(piece); !sent) co_return sent;
        vault::step("blob.sent");
        filled = 0;
    }
}

}  // namespace skiv::sync::protocol
