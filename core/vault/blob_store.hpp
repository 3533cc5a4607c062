// The group's blob store: immutable blobs named by the BLAKE3 hash of their bytes.
//
// Layout inside the group's "blobs" directory:
//
//   data/<hash>      complete blobs, <hash> being 64 lower-case hexadecimal characters. A file
//                    appears here only by an atomic rename after its whole content was hashed
//                    and matched its name, and after its bytes were flushed to the disk; so a
//                    name in "data" is always a complete, verified blob. Blobs are never
//                    removed or changed once here (there is no garbage collection, so every
//                    blob is kept for good and needs no tag).
//   partial/<hash>   the data received so far for a blob being fetched. A writer holds an
//                    exclusive advisory lock (flock) on it while it writes; an interrupted
//                    fetch leaves it behind for the next fetch of that hash to resume.
//   tmp/<random>     files being copied or moved in, and the private data of a second
//                    concurrent writer of one hash; removed when their operation ends.
//
// A small blob being fetched (`kSmallBlob` bytes at most) has no partial data on the disk: it is
// held in memory until its commit, which writes it as an unnamed file in "data" (or, where the
// file system has none, in "tmp"), flushes it and only then gives it its name. So receiving one
// costs the file system nothing on the fetch's way, and an interrupted fetch of one starts over.
//
// Concurrency: every operation may run from several threads and processes at once. Two writers
// of one hash both verify what they wrote, and the second rename replaces a verified blob with
// identical bytes, which a reader holding the first one open never notices.
//
// Use by the blob exchange (fetching from a peer):
//
//   auto partial = store.begin_partial(hash);     // resumes partial/<hash> if present
//   write from partial->offset() on:  partial->write(bytes) ...
//   partial->commit();   // hashes matched: the blob is complete; else the data is dropped
//
// `PartialBlob` hashes everything it holds (what was kept from an earlier, interrupted fetch is
// read back and hashed when the writer opens), so `commit` verifies the whole content and never
// trusts a prefix. A writer dropped without `commit` keeps its data for a later resume; a
// writer that finds the lock taken writes a private copy in "tmp" (no resume) instead.
// Serving a blob is `is_complete` + `read`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blake3.h"
#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "vault/io.hpp"

namespace skiv::vault {

// A blob's name: the BLAKE3 hash of its bytes (for vault content, the file's `FileId`).
using BlobHash = keys::FileId;

// Incremental BLAKE3 over the official C implementation (SIMD variant chosen at run time).
class Blake3 {
public:
    Blake3() { blake3_hasher_init(&state_); }
    void update(std::span<const std::uint8_t> bytes) {
        blake3_hasher_update(&state_, bytes.data(), bytes.size());
    }
    BlobHash finalize() const;

private:
    blake3_hasher state_;
};

BlobHash blake3_of(std::span<const std::uint8_t> bytes);

// A complete blob opened for reading.
class BlobReader : public ByteSource {
public:
    explicit BlobReader(File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) override;
    std::uint64_t size() const { return size_; }

private:
    File file_;
    std::uint64_t size_;
};

class BlobStore;

// A new blob written as a stream of unknown hash: every byte is hashed as it is written, and
// `commit` flushes the file and renames it into "data" under the hash of exactly the bytes
// written. Until then the bytes wait in the file given to `BlobStore::begin_blob`, which is
// removed when the writer goes without a commit.
class NewBlob : public ByteSink {
public:
    NewBlob(NewBlob&&) = default;
    NewBlob& operator=(NewBlob&&) = default;
    ~NewBlob() override;

    Result<void, DataError> write(std::span<const std::uint8_t> bytes) override;
    // Answers the new blob's hash; the writer is finished either way.
    Result<BlobHash, DataError> commit();

private:
    friend class BlobStore;
    NewBlob(std::filesystem::path store, std::filesystem::path path, File file)
        : store_(std::move(store)), path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path store_;  // the store's directory
    std::filesystem::path path_;
    File file_;
    Blake3 hasher_;
};

// The data of one blob being received. See the header comment for its life.
class PartialBlob : public ByteSink {
public:
    PartialBlob(PartialBlob&&) noexcept;
    PartialBlob& operator=(PartialBlob&&) noexcept;
    ~PartialBlob() override;

    const BlobHash& hash() const { return hash_; }
    // Bytes already held; the next `write` appends after them.
    std::uint64_t offset() const { return offset_; }
    // True when this writer resumes "partial/<hash>" (false for a private copy or a small blob).
    bool shared() const { return shared_; }

    // When the first write is of whole `File::kDirectAlign` blocks from memory aligned to them,
    // at an offset that is a multiple of them, it and the later such writes go straight to the
    // disk (see `File::write_direct`); everything else through the page cache.
    Result<void, DataError> write(std::span<const std::uint8_t> bytes) override;
    // Takes the first `length` bytes of `buffer` (from `aligned_buffer`) as `write` takes them,
    // and answers a buffer of the same size to fill next. A full buffer is hashed and written to
    // the disk (directly, see `write`) by a thread of this writer's own while the caller fills
    // the next one, so that the hashing and the disk's time overlap the caller's. At most three
    // buffers exist (one written, one waiting, one filled): this waits while one is still
    // waiting. A failed disk write fails a later call or `commit`, and nothing handed over after
    // it is written. Step "blob.received" once the bytes are written.
    Result<AlignedBuffer, DataError> write_buffer(AlignedBuffer buffer, std::size_t length);
    // Drops what is held and starts again from offset 0 (for a source that cannot resume).
    Result<void, DataError> restart();
    // Verifies the whole content against the hash; when it matches, flushes it and renames it
    // into "data" (the blob is then complete) and answers true. When it does not match, the
    // data is removed and the answer is a blob-store error "the blob does not match its hash".
    // The writer is finished either way. Steps (see `step`): "blob.verified" before the flush,
    // "blob.flushed" after it and before the rename. May run on any thread. A small blob is
    // written and flushed here, then named.
    Result<void, DataError> commit();
    // Removes what is held; the writer is finished.
    void discard();

private:
    friend class BlobStore;
    PartialBlob(std::filesystem::path path, std::filesystem::path complete, BlobHash hash,
                File file, bool shared);
    bool finished() const { return small_ ? small_finished_ : !file_.is_open(); }
    // Writes `bytes` to the file (not hashed: the caller hashed them).
    Result<void, DataError> write_file(std::span<const std::uint8_t> bytes);
    // Ends the background writer, if any, once it has written everything handed to it; keeps
    // its failure.
    void stop_background();
    // `stop_background`, answering the failure of any write it made.
    Result<void, DataError> end_background();
    // The commit of a small blob, after its hash matched: writes, flushes and names it.
    Result<void, DataError> store_small();

    std::filesystem::path path_;
    std::filesystem::path complete_;
    BlobHash hash_;
    File file_;
    bool shared_;
    // Taken by the background writer while there is one (see `write_buffer`).
    Blake3 hasher_;
    std::uint64_t offset_ = 0;
    bool direct_decided_ = false;
    // The thread that writes full buffers (see `write_buffer`), once one was handed over.
    class Background;
    std::unique_ptr<Background> background_;
    std::optional<DataError> background_failure_;
    // A small blob: its bytes so far, held here instead of in a file.
    bool small_ = false;
    bool small_finished_ = false;
    std::vector<std::uint8_t> held_;
};

class BlobStore {
public:
    // Opens the store in `directory`, creating it and its inner directories when missing.
    // Failures are of the blob-store-opening kind.
    static Result<BlobStore, DataError> open(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }

    // Copies the bytes of the file at `path` into the store and answers their hash.
    Result<BlobHash, DataError> add_file(const std::filesystem::path& path) const;
    // Moves a file that the caller hands over (it is gone afterwards, whatever the outcome)
    // into the store, hashing it there; falls back to a copy across file systems.
    Result<BlobHash, DataError> take_file(const std::filesystem::path& path) const;

    // A writer for a new blob whose bytes wait in `path` (created, must not exist) until they
    // are committed; `path` must lie on the store's file system (a sibling directory of the
    // store, such as the group's "importing", or the store's own "tmp").
    Result<NewBlob, DataError> begin_blob(const std::filesystem::path& path) const;

    // Whether the complete blob of `hash` is here.
    Result<bool, DataError> is_complete(const BlobHash& hash) const;
    // The complete blob of `hash` as a stream; a blob-store error when it is not complete.
    Result<BlobReader, DataError> read(const BlobHash& hash) const;
    // A writer for the data of `hash` (see the header comment).
    Result<PartialBlob, DataError> begin_partial(const BlobHash& hash) const;
    // A writer for a small blob of `hash` (at most `kSmallBlob` bytes), held in memory until
    // its commit; it starts from offset 0 and keeps nothing when it goes without one.
    PartialBlob begin_small(const BlobHash& hash) const;
    static constexpr std::size_t kSmallBlob = 64 * 1024;
    // Buffers of at least this many bytes are written by a partial blob's background writer.
    static constexpr std::size_t kBackgroundWrites = 1024 * 1024;

    std::filesystem::path complete_path(const BlobHash& hash) const;
    std::filesystem::path partial_path(const BlobHash& hash) const;

private:
    friend class NewBlob;
    friend class PartialBlob;
    explicit BlobStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
    // Hashes the file at `temporary` (in "tmp", owned by the caller), flushes it and renames it
    // to its hash's name in "data".
    Result<BlobHash, DataError> commit_temporary(const std::filesystem::path& temporary,
                                                 File& file) const;
    Result<std::filesystem::path, DataError> temporary_path() const;

    std::filesystem::path directory_;
};

}  // namespace skiv::vault
