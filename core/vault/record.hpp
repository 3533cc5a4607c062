// Sealed file records. Everything the vault knows about a file besides its sealed content lives
// in small immutable records, one per revision:
//
//   `FileMetadata`  the plaintext record: id, name, size, the wrapped file key, the file nonce,
//                   importedAt, device, revision, deleted;
//   `Sealed`        what is stored and exchanged: {id, epoch, nonce, ciphertext}, the metadata
//                   JSON sealed with XChaCha20-Poly1305 under the metadata key, associated
//                   data "skiv.metadata" || epoch (big-endian);
//   record digest   SHA-256(id text || epoch big-endian || nonce text || ciphertext text) in
//                   lower-case hexadecimal; a record file is named digest + ".meta".
//
// The two keys of a store (`ContentKeys`) come from the group's master key by HKDF-SHA256 with
// the salt "skiv.content" and the infos "skiv.metadata" and "skiv.wrapping". JSON is written
// with the members in their fixed order and no spaces, and read strictly: members in any
// order, unknown members ignored, a missing or repeated member rejected.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "vault/content.hpp"

namespace skiv::vault {

// A file key sealed under the wrapping key (associated data "skiv.file-key"); both members are
// base64url texts, kept as read and decoded when unwrapping.
struct WrappedKey {
    std::string nonce;
    std::string ciphertext;
    bool operator==(const WrappedKey&) const = default;
};

struct FileMetadata {
    keys::FileId id;
    keys::FileName name;
    std::uint64_t size = 0;
    WrappedKey key;
    FileNonce nonce;
    std::uint64_t imported_at = 0;  // "importedAt"
    keys::DeviceKey device;
    std::uint64_t revision = 0;
    bool deleted = false;
    bool operator==(const FileMetadata&) const = default;
};

// The metadata JSON, members in their fixed order, no spaces.
Result<std::string, ContentError> metadata_json(const FileMetadata& metadata);
// Strict reading; any failure (including a member whose value its type rejects) is `Json`.
Result<FileMetadata, ContentError> read_metadata_json(std::string_view text);

struct Sealed {
    keys::FileId id;
    std::uint64_t epoch = 0;
    std::string nonce;       // base64url, as read
    std::string ciphertext;  // base64url, as read

    // 64 lower-case hexadecimal characters.
    std::string digest() const;
    // The same digest as its 32 bytes.
    std::array<std::uint8_t, 32> digest_bytes() const;
    std::string json() const;
    bool operator==(const Sealed&) const = default;
};

// Strict reading of a `Sealed` object; `Metadata` when the text is not one. JSON whitespace
// around the object is accepted, anything else after it is not.
Result<Sealed, InvalidError> read_sealed_json(std::string_view text);

// Collects one `Sealed` from the events of its JSON object, from the object's opening to its
// closing (a larger document hands over just those events). The four members are kept as they
// arrive; any other member's value is passed over without being kept, whatever its size.
class SealedEvents final : public JsonEvents {
public:
    // True once the object has closed.
    bool done() const { return done_; }
    // After `done()`: the record, or nothing when a member is missing or does not read.
    std::optional<Sealed> take();

    bool begin_object() override;
    bool key(std::string_view decoded, std::string_view raw) override;
    bool end_object() override;
    bool begin_array() override;
    bool end_array() override;
    bool string(std::string_view decoded, std::string_view raw) override;
    bool number(const JsonNumber& value) override;
    bool boolean(bool value) override;
    bool null() override;

private:
    enum class Member { Other, Id, Epoch, Nonce, Ciphertext };
    bool open();
    bool close();
    bool scalar();

    std::size_t depth_ = 0;  // 1 inside the record itself
    bool done_ = false;
    bool bad_ = false;
    Member member_ = Member::Other;
    std::optional<std::string> id_;
    std::optional<std::uint64_t> epoch_;
    std::optional<std::string> nonce_;
    std::optional<std::string> ciphertext_;
};

// The metadata key and the wrapping key of one store. Wiped from memory when the value goes.
class ContentKeys {
public:
    ContentKeys(const ContentKeys&) = default;
    ContentKeys& operator=(const ContentKeys&) = default;
    ~ContentKeys();

    const std::array<std::uint8_t, 32>& metadata_key() const { return metadata_; }
    const std::array<std::uint8_t, 32>& wrapping_key() const { return wrapping_; }

    Result<WrappedKey, ContentError> wrap(const FileKey& key) const;
    Result<FileKey, ContentError> unwrap(const WrappedKey& wrapped) const;
    Result<Sealed, ContentError> seal_metadata(std::uint64_t epoch,
                                               const FileMetadata& metadata) const;
    Result<FileMetadata, ContentError> open_metadata(const Sealed& sealed) const;

private:
    friend Result<ContentKeys, ContentError> content_keys(const keys::MasterKey& master);
    ContentKeys() = default;
    std::array<std::uint8_t, 32> metadata_{};
    std::array<std::uint8_t, 32> wrapping_{};
};

Result<ContentKeys, ContentError> content_keys(const keys::MasterKey& master);

// RFC 5869 HKDF with SHA-256 for one 32-byte output block.
std::array<std::uint8_t, 32> hkdf_sha256(std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> input_key,
                                         std::span<const std::uint8_t> info);

// A record file: the `Sealed` JSON and nothing else. Reading fails with the file-system error
// or `Metadata`; writing creates the directory and any missing parents and replaces a file of
// the same name atomically (a reader never sees half a record). A record counts as written
// only once its bytes and its directory entry are flushed to the disk.
Result<Sealed, DataError> read_record_file(const std::filesystem::path& path);
Result<void, DataError> write_record_file(const std::filesystem::path& path,
                                          const Sealed& sealed);
// Writes several records as `write_record_file` writes one, the flushes taken together: the
// records go in groups of `record_group_size()`; a group's temporaries (unnamed files in the
// records' folders where the file system has them) are written, flushed together
// (on Linux by one flush of the file system, run beside the writing of the next group's
// temporaries) and given their places in order once that flush has finished; the directories
// are flushed after the last rename (on Linux by one more flush of the file system). A
// temporary that cannot be written, or a rename that fails, ends the batch with that failure
// once the records before it are written. Holds at most two groups' files open at a time.
// `placed` receives how many of the first records were renamed into place, also when the call
// fails; those count as written once the call succeeds (their directory entries are flushed
// last).
// Fewer than `kFlushTogetherAt` records are written one by one, each flushed on its own.
inline constexpr std::size_t kFlushTogetherAt = 16;
inline constexpr std::size_t kMaxRecordGroup = 1024;
// How many batches of records one sync may be writing at a time: it stores two batches of
// received records at once, each in two halves.
inline constexpr std::size_t kRecordWritersAtOnce = 4;
// Each batch being written holds two groups' files open, beside whatever else the process holds
// open: a group takes at most a (4 x `kRecordWritersAtOnce`)th of the process's limit on open
// files, so that one sync's batches together stay within half of it, between
// `kFlushTogetherAt` and `kMaxRecordGroup` records (larger groups cost fewer flushes of the file
// system).
std::size_t record_group_size();
// Grows the process's table of open files once, to what `kRecordWritersAtOnce` batches writing
// at a time hold (two groups each) and a margin, within the process's limit. The kernel grows
// the table as files are opened, a doubling at a time, and in a process of several threads each
// growth waits for a grace period of the kernel (tens of milliseconds): a first large batch paid
// for several. Costs nothing more when called before the process starts a thread; the application
// calls it at startup, and a batch of records calls it once otherwise.
void reserve_record_descriptors();
struct RecordFile {
    std::filesystem::path path;
    const Sealed* sealed = nullptr;
};
// With `unflushed`, the directories are not flushed: the directories of the records renamed
// into place are added to it instead (on Linux only the first, since one flush of the file
// system covers them all), for the caller to flush once after several batches
// (`flush_record_directories`); until then those records count as not yet written.
Result<void, DataError> write_record_files(std::span<const RecordFile> files, std::size_t& placed,
                                           std::vector<std::filesystem::path>* unflushed = nullptr);
// Flushes the entries of record directories (on Linux by one flush of the file system).
Result<void, DataError> flush_record_directories(std::vector<std::filesystem::path> directories);

// The temporaries that `write_record_file` leaves beside a record when the process dies:
// names that begin with "." and end in ".tmp".
bool is_record_temporary(std::string_view name);

// An opened record with its digest.
struct OpenedRecord {
    Sealed sealed;
    std::string digest;
    FileMetadata metadata;
};

// True when `candidate` beats `current`: greater epoch, then greater revision, then the
// greater digest text.
bool outranks(const OpenedRecord& candidate, const OpenedRecord& current);

}  // namespace skiv::vault
