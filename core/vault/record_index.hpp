// The record index of a group's vault: which record files exist and, per group key, the winning
// record of every file, so that listing a vault and answering for its record digests read no
// record file. The record files stay the truth; the index is a cache of them that is checked
// cheaply when it is loaded and rebuilt from them when it cannot be trusted.
//
// Layout inside the group directory:
//
//   index/records    the snapshot, written whole and renamed into place:
//                      "skivrix1"                  8 bytes
//                      journal id                  8 bytes: the journal this snapshot goes with
//                      entry count n               8 bytes, big-endian
//                      n entries                   64 bytes each, sorted by digest, each once:
//                                                  record digest (32) || file id (32)
//                      section length s            8 bytes, big-endian
//                      winners section             s bytes (0 when no group key was at hand):
//                                                  nonce (24) || XChaCha20-Poly1305 ciphertext
//                      check                       32 bytes: BLAKE3 of everything before it
//   index/journal    the records written since the snapshot, appended to as they are written:
//                      "skivrjl1" || journal id (8) || boot id (16)     the header, 32 bytes
//                      entries                     72 bytes each: record digest (32) ||
//                                                  file id (32) || first 8 bytes of the BLAKE3
//                                                  of those 64 bytes
//   index/.<name>.<random>.tmp   a snapshot or journal being written (locked by its writer;
//                                swept when a store opens, like every other temporary)
//
// The entries say only what the names of the record files say already (file ids and digests).
// The winners section holds, for every file with a record that opens under one group key, its
// winning record's digest, epoch and opened metadata; it is sealed under a key derived from the
// group's metadata key (HKDF-SHA256, salt "skiv.record-index", info "skiv.record-index.winners")
// with the BLAKE3 of the header and the entries as associated data, so it is bound to exactly
// those entries and a store of another key simply cannot open it.
//
// Invariants and crash safety:
//  - A record is appended to the journal before its file is renamed into place (step
//    "index.journaled"), and added to the in-memory index after. So every record file written
//    by this process is named by the snapshot or by the journal, whatever moment the process
//    dies at; a journal entry whose record file never appeared is passed over when loading.
//  - The journal is not flushed to the disk for each record (a record costs the flushes of its
//    own file only). What a power loss or a system crash can take from the journal's end is
//    caught by the boot id in its header: a journal written during an earlier boot of the
//    machine is not trusted, and the index is checked against the record files instead.
//  - Loading trusts the snapshot and journal only when the snapshot's check matches, the
//    journal's id is the snapshot's, its boot id is this boot's and every entry's check
//    matches. Otherwise (missing, truncated, damaged, older boot) every record file's name is
//    read ("metadata"/<file id>/<digest>.meta): the entries become exactly those files; the
//    winners section is still used when every record it covers is still there, and the records
//    it does not cover are read and opened. Then a new snapshot and an empty journal are
//    written.
//  - A new snapshot is written with a new journal id; the journal with that id replaces the
//    old one only after the snapshot is in place (steps "index.saved", "index.journal"). A
//    crash between the two leaves ids that do not match, which the next load notices.
//  - The index never loses a record file to a crash, and never lists a record file that is
//    not there after a load that did not trust the journal. Records removed by hand behind a
//    trusted index are not noticed until the next such load (records are never removed by
//    the store itself).
//
// Sharing: one `RecordIndex` per group directory and process, shared by every store opened on
// that directory (and by `adopt`), guarded by its own mutex, so that stores see each other's
// records at once. It is dropped when its last store goes; the next store loads it again. Only
// one process at a time writes a vault (the application); a second writing process would keep
// its own journal position and its compactions could hide the other's records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "vault/blob_store.hpp"
#include "vault/io.hpp"
#include "vault/record.hpp"

namespace skiv::vault {

// A record's digest (`Sealed::digest()`) as the 32 bytes its 64 hexadecimal characters spell;
// a record file is named by it. Ordered bytewise, as the hexadecimal text orders.
using RecordDigest = std::array<std::uint8_t, 32>;

// The 32 bytes of a digest text; none when it is not 64 lower-case hexadecimal characters.
std::optional<RecordDigest> digest_of_text(std::string_view text);

// A listed file and whether its sealed content is complete on this device.
struct ListedFile {
    FileMetadata metadata;
    bool available = false;
};

// A listing of a vault's files with the generation it belongs to (`RecordIndex::listing`).
struct FileListing {
    // Names the listing: the same text only for the same files with the same availability,
    // within this process (never again for another listing of any index or key).
    std::string generation;
    // None when the caller already held this generation.
    std::optional<std::vector<ListedFile>> files;
};

// A record file known to the index: its digest and the file directory it lies in.
struct IndexedRecord {
    RecordDigest digest;
    keys::FileId id;
};

// The listing `RecordIndex::files` must give, read the slow way: every record file of the
// group directory `group` is read and opened. For checks of the index and for comparison.
Result<std::vector<ListedFile>, DataError> files_from_record_files(
    const std::filesystem::path& group, const ContentKeys& keys, const BlobStore& blobs);

class RecordIndex {
public:
    // The index of the group directory `group`, shared by this process's stores; loaded from
    // "index" (or rebuilt from the record files) when no store holds it. With `keys`, the
    // winners under those keys are made ready, and a snapshot is written when the load found
    // one missing, untrusted or with a long journal.
    static Result<std::shared_ptr<RecordIndex>, DataError> acquire(
        const std::filesystem::path& group, const ContentKeys* keys);
    // Drops this process's shared index of `group` (its directory was moved or re-keyed
    // behind it): stores that still hold it keep it, the next `acquire` loads it again.
    static void forget(const std::filesystem::path& group);

    // Writes `sealed` (of digest `digest`) as its record file: journal, file, then memory.
    // With `keys`, a long journal may be folded into a new snapshot afterwards.
    Result<void, DataError> write(const Sealed& sealed, const RecordDigest& digest,
                                  const ContentKeys* keys);
    // Writes several records as `write` writes one, with the flushes of their files taken
    // together (`write_record_files`). The records renamed
    // into place before a failure are in the index.
    // `unflushed` as `write_record_files` takes it.
    Result<void, DataError> write_all(std::span<const Sealed* const> records,
                                      std::span<const RecordDigest> digests,
                                      const ContentKeys* keys,
                                      std::vector<std::filesystem::path>* unflushed = nullptr);
    // Adds a record file that is on the disk already (put there behind the index's back).
    Result<void, DataError> note(const Sealed& sealed, const RecordDigest& digest);

    bool contains(const RecordDigest& digest);
    // Every record, sorted by digest.
    std::vector<IndexedRecord> records();
    std::vector<RecordDigest> digests();
    // The records among `digests` that the index holds, sorted by digest.
    std::vector<IndexedRecord> records_with(std::span<const RecordDigest> digests);
    // The files whose winner under `keys` is not a tombstone, newest first, equal times by
    // name, with their availability in `blobs` (a complete blob is never removed, so each is
    // asked for only until it is complete).
    Result<std::vector<ListedFile>, DataError> files(const ContentKeys& keys,
                                                     const BlobStore& blobs);

    // The listing as `files` gives it, with its generation; the files are left out when
    // `known` is that generation already, so that an unchanged vault costs no copy of it.
    Result<FileListing, DataError> listing(const ContentKeys& keys, const BlobStore& blobs,
                                           std::string_view known);
    // Changes whenever a record is added (written, noted, or received by any store on the
    // group directory); drawn from a counter of the process, so that no two states of any
    // index share one.
    std::uint64_t generation();

    const std::filesystem::path& group() const { return group_; }
    std::filesystem::path record_path(const IndexedRecord& record) const;

    // How the last load went; for tests and the bench.
    enum class Load { Trusted, Rebuilt };
    Load last_load() const { return last_load_; }

    RecordIndex(const RecordIndex&) = delete;
    RecordIndex& operator=(const RecordIndex&) = delete;
    ~RecordIndex();

    struct Winner {
        RecordDigest digest;
        std::uint64_t epoch = 0;
        FileMetadata metadata;
    };
    struct IdHash {
        std::size_t operator()(const keys::FileId& id) const;
    };
    struct View;

private:
    explicit RecordIndex(std::filesystem::path group);

    Result<void, DataError> load();
    View& view(const ContentKeys& keys);
    // Brings the availability in `view`'s listing up to date; answers how many are available.
    Result<std::size_t, DataError> refresh_listing(View& view, const BlobStore& blobs);
    void merge_pending();
    void add(const IndexedRecord& record, const Sealed* sealed);
    Result<void, DataError> append_journal(std::span<const IndexedRecord> records);
    // Writes a snapshot with the winners of `view` and an empty journal; keeps the old files
    // when it fails or while a write is in flight.
    void save(const View* view);
    void maybe_save(const ContentKeys* keys);

    std::filesystem::path group_;
    std::filesystem::path directory_;  // group_/"index"
    std::mutex mutex_;
    std::vector<IndexedRecord> sorted_;   // by digest, each once
    std::vector<IndexedRecord> pending_;  // added since the last merge, may repeat
    // Records added since the snapshot the winners section belongs to.
    std::vector<IndexedRecord> since_snapshot_;
    std::vector<std::uint8_t> section_;      // the snapshot's sealed winners, until used
    std::vector<std::uint8_t> section_ad_;   // its associated data
    std::vector<std::unique_ptr<View>> views_;
    // The file directories of the records journaled since the snapshot.
    std::vector<keys::FileId> written_;
    File journal_;
    std::array<std::uint8_t, 8> journal_id_{};
    std::size_t journal_entries_ = 0;
    std::size_t in_flight_ = 0;
    std::uint64_t generation_ = 0;
    bool needs_save_ = false;
    Load last_load_ = Load::Rebuilt;
};

}  // namespace skiv::vault
