// `SkivStore`: one group's vault on this device.
//
//   <root>/groups/<group id>/metadata/<file id>/<digest>.meta   the sealed records of each file
//   <root>/groups/<group id>/importing/<16 hex>                 sealed streams being imported
//   <root>/groups/<group id>/exporting/<16 hex>                 exports in progress: the path of
//                                                               each one's ".part" file
//   <root>/groups/<group id>/blobs                              the group's blob store
//
// A file is the set of its records and is what its winning record says. Operations never change
// a record: renames and deletions add records with a higher revision, while imports, copies and
// replacements create new files. The store keeps no index and no lock of its own: every listing
// and lookup reads the record files again, and records are immutable and named by their digest,
// so operations may run concurrently from several threads.
//
// Crash safety: a record, a blob and an exported file become visible under their names only by
// a rename after their bytes were flushed, and the directory is flushed after the rename. Every
// temporary is locked (flock) by its writer for its whole life; opening a store removes the
// unlocked ones, which a process that died left behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "vault/blob_store.hpp"
#include "vault/content.hpp"
#include "vault/record.hpp"

namespace skiv::vault {

// The winning record of a file with its opened metadata.
struct FoundFile {
    Sealed sealed;
    FileMetadata metadata;
};

// A listed file and whether its sealed content is complete on this device.
struct ListedFile {
    FileMetadata metadata;
    bool available = false;
};

// A record's digest (`Sealed::digest()`) as the 32 bytes its 64 hexadecimal characters spell;
// a record file is named by it. Ordered bytewise, as the hexadecimal text orders.
using RecordDigest = std::array<std::uint8_t, 32>;

class SkivStore {
public:
    // Creates "metadata" and "importing" (file-system errors), opens the blob store in "blobs"
    // (opening errors), derives the content keys and removes the temporaries that no live
    // operation holds (the leftovers of a process that died).
    static Result<SkivStore, DataError> open(const std::filesystem::path& root,
                                             const keys::GroupId& group_id, std::uint64_t epoch,
                                             const keys::MasterKey& master_key,
                                             const keys::DeviceKey& device);

    // Every record file of the group, of any epoch and key, unopened. A record file that cannot
    // be read or parsed is reported on standard error and skipped.
    Result<std::vector<Sealed>, DataError> records() const;
    // Stores a record received from elsewhere unless a record of that digest exists; answers
    // whether it was written. The record is neither opened nor checked.
    Result<bool, DataError> insert(const Sealed& record) const;
    // The digests of every record file of the group, taken from the file names, sorted
    // ascending, each once.
    Result<std::vector<RecordDigest>, DataError> record_digests() const;
    // The records of this store among `digests`, in no particular order; digests it does not
    // hold are left out. Unreadable record files are skipped as in `records()`.
    Result<std::vector<Sealed>, DataError> records_with_digests(
        std::span<const RecordDigest> digests) const;
    // The winner among the records of `id` that open; none when there is no such record or the
    // winner is a tombstone. Record files that cannot be read or parsed are skipped as in
    // `records()`.
    Result<std::optional<FoundFile>, DataError> find(const keys::FileId& id) const;
    // The files of the group, tombstones left out, newest first, equal times by name.
    Result<std::vector<ListedFile>, DataError> files() const;

    // The operations behind the exported vault calls (names avoid the C++ keywords).
    Result<std::vector<FileMetadata>, DataError> import_files(
        const std::vector<std::string>& paths) const;
    Result<void, DataError> export_file(const keys::FileId& id,
                                        const std::string& destination) const;
    Result<FileMetadata, DataError> rename(const keys::FileId& id,
                                           const keys::FileName& name) const;
    Result<FileMetadata, DataError> delete_file(const keys::FileId& id) const;
    Result<FileMetadata, DataError> copy(const keys::FileId& id) const;
    Result<FileMetadata, DataError> replace(const keys::FileId& id,
                                            const std::string& path) const;

    // `name` + " copy", else + " copy 2", " copy 3", ...: the first not used by a listed file.
    Result<keys::FileName, DataError> copy_name(const keys::FileName& name) const;
    // Writes the first record (revision 0, importedAt now, this store's device) of a new file.
    Result<FileMetadata, DataError> store_imported(const keys::FileId& id,
                                                   const keys::FileName& name,
                                                   std::uint64_t size, const FileKey& key,
                                                   const FileNonce& nonce) const;
    // Seals the content of `source` (a winner of this store) again under a fresh key into
    // `target` (this store for a copy, another group's for a move) as a new file named `name`.
    // `FileNotAvailable` when the blob is not complete here.
    Result<FileMetadata, DataError> reseal_into(const SkivStore& target, const FoundFile& source,
                                                const keys::FileName& name) const;
    // Imports the regular file at `path` as a new file named `name`.
    Result<FileMetadata, DataError> import_one(const std::filesystem::path& path,
                                               const keys::FileName& name) const;

    // Seals `metadata` under this store's key and epoch and writes it as a record file.
    Result<Sealed, DataError> write_record(const FileMetadata& metadata) const;

    const std::filesystem::path& root() const { return root_; }
    const keys::GroupId& group_id() const { return group_id_; }
    std::uint64_t epoch() const { return epoch_; }
    const keys::DeviceKey& device() const { return device_; }
    const ContentKeys& keys() const { return keys_; }
    const std::filesystem::path& group_directory() const { return group_directory_; }
    std::filesystem::path metadata_directory() const { return group_directory_ / "metadata"; }
    std::filesystem::path importing_directory() const { return group_directory_ / "importing"; }
    std::filesystem::path exporting_directory() const { return group_directory_ / "exporting"; }
    const BlobStore& blobs() const { return blobs_; }

    // The clock behind `importedAt` (whole seconds since the Unix epoch); replaceable so that
    // tests can import several files "in the same second".
    void set_clock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

private:
    SkivStore(std::filesystem::path root, keys::GroupId group_id, std::uint64_t epoch,
              keys::DeviceKey device, ContentKeys keys, BlobStore blobs);
    std::uint64_t now() const;

    std::filesystem::path root_;
    keys::GroupId group_id_;
    std::uint64_t epoch_;
    keys::DeviceKey device_;
    ContentKeys keys_;
    std::filesystem::path group_directory_;
    BlobStore blobs_;
    std::function<std::uint64_t()> clock_;
};

// The directory of a group's vault: root/"groups"/group id.
std::filesystem::path group_directory(const std::filesystem::path& root,
                                      const keys::GroupId& group_id);

// Every record file of one group directory's "metadata": the path of each file whose name
// ends in ".meta" inside each file directory. A failure to read the directories is `Io`.
Result<std::vector<std::filesystem::path>, DataError> record_files(
    const std::filesystem::path& metadata_directory);

}  // namespace skiv::vault
