// `SkivStore`: one group's vault on this device.
//
//   <root>/groups/<group id>/metadata/<file id>/<digest>.meta   the sealed records of each file
//   <root>/groups/<group id>/importing/<16 hex>                 sealed streams being imported
//   <root>/groups/<group id>/exporting/<16 hex>                 exports in progress: the path of
//                                                               each one's ".part" file
//   <root>/groups/<group id>/blobs                              the group's blob store
//   <root>/groups/<group id>/index                              the record index: its snapshot
//                                                               and journal (record_index.hpp)
//
// A file is the set of its records and is what its winning record says. Operations never change
// a record: renames and deletions add records with a higher revision, while imports, copies and
// replacements create new files. The record files are the truth; the record index, shared by
// every store of this process opened on the group directory, knows which record files exist and
// the winner of every file, so that listing the files and the record digests reads no record
// file. Every record the store writes or receives goes through the index (noted in its journal
// before the record file appears). A lookup (`find`) reads the file's own records; the records
// themselves are read from their files. Records are immutable and named by their digest, so
// operations may run concurrently from several threads.
//
// Crash safety: a record, a blob and an exported file become visible under their names only by
// a rename after their bytes were flushed, and the directory is flushed after the rename. Every
// temporary is locked (flock) by its writer for its whole life; opening a store removes the
// unlocked ones, which a process that died left behind (beside the records: in the file
// directories journaled since the index's snapshot, or in all of them when the index is
// rebuilt). A crash never hides a record from the index: see record_index.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "vault/record_index.hpp"

namespace skiv::vault {

// The winning record of a file with its opened metadata.
struct FoundFile {
    Sealed sealed;
    FileMetadata metadata;
};

class SkivStore {
public:
    // Creates "metadata" and "importing" (file-system errors), opens the blob store in "blobs"
    // (opening errors), derives the content keys, removes the temporaries that no live
    // operation holds (the leftovers of a process that died) and takes the group's record
    // index: the one this process holds already, else the one on the disk when it can be
    // trusted, else one rebuilt from the record files (file-system errors).
    static Result<SkivStore, DataError> open(const std::filesystem::path& root,
                                             const keys::GroupId& group_id, std::uint64_t epoch,
                                             const keys::MasterKey& master_key,
                                             const keys::DeviceKey& device);

    // Every record file of the group, of any epoch and key, unopened. A record file that cannot
    // be read or parsed is reported on standard error and skipped. Reads every record file.
    Result<std::vector<Sealed>, DataError> records() const;
    // Stores a record received from elsewhere unless a record of that digest exists; answers
    // whether it was written. The record is neither opened nor checked.
    Result<bool, DataError> insert(const Sealed& record) const;
    // Stores the records of `records` as `insert` stores each, in order, with the flushes of
    // their files taken together (`write_record_files`) and those of their directories once at
    // the end; answers how many were written. The first failure ends it with that failure; the
    // records written before it stay.
    Result<std::size_t, DataError> insert_all(std::span<const Sealed> records) const;
    // The same for records held elsewhere, in the order given.
    Result<std::size_t, DataError> insert_all(std::span<const Sealed* const> records) const;
    // The digests of every record file of the group (the names of the files the index knows),
    // sorted ascending, each once. Reads no file.
    Result<std::vector<RecordDigest>, DataError> record_digests() const;
    // The records of this store among `digests`, in no particular order; digests it does not
    // hold are left out. Unreadable record files are skipped as in `records()`.
    Result<std::vector<Sealed>, DataError> records_with_digests(
        std::span<const RecordDigest> digests) const;
    // The winner among the records of `id` that open; none when there is no such record or the
    // winner is a tombstone. Record files that cannot be read or parsed are skipped as in
    // `records()`.
    Result<std::optional<FoundFile>, DataError> find(const keys::FileId& id) const;
    // The files of the group, tombstones left out, newest first, equal times by name. Reads no
    // record file; asks the blob store only about files not yet known to be available.
    Result<std::vector<ListedFile>, DataError> files() const;
    // The files as `files` lists them, with the listing's generation (`RecordIndex::listing`);
    // without the files when `known` is that generation: nothing changed since that listing.
    Result<FileListing, DataError> listing(std::string_view known) const;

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
    RecordIndex& index() const { return *index_; }

    // The clock behind `importedAt` (whole seconds since the Unix epoch); replaceable so that
    // tests can import several files "in the same second".
    void set_clock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

private:
    SkivStore(std::filesystem::path root, keys::GroupId group_id, std::uint64_t epoch,
              keys::DeviceKey device, ContentKeys keys, BlobStore blobs,
              std::shared_ptr<RecordIndex> index);
    std::uint64_t now() const;
    // Whether `record` (of digest `digest`) is to be written: false when its record file is
    // there and reads back as it (the index notes it when it did not know it).
    Result<bool, DataError> needs_writing(const Sealed& record, const RecordDigest& digest) const;

    std::filesystem::path root_;
    keys::GroupId group_id_;
    std::uint64_t epoch_;
    keys::DeviceKey device_;
    ContentKeys keys_;
    std::filesystem::path group_directory_;
    BlobStore blobs_;
    std::shared_ptr<RecordIndex> index_;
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
