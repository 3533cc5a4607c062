/*
 * Keeps the set of a group's record digests and file ids in memory and on disk, so that a start
 * can read a snapshot and a journal instead of every record file. A load uses those two when their
 * checks, their shared id and the boot agree, and otherwise walks the metadata directories.
 * Writers append to the journal, put the record file in place, then add the entry in memory, where
 * a view per metadata key keeps the winning record of each file. Saving folds all of it into a new
 * snapshot and an empty journal. The private steps expect the index mutex to be held by their
 * caller.
 */
#include "vault/record_index.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_set>

#include "keys/base64.hpp"

namespace skiv::vault {

namespace fs = std::filesystem;

namespace {

// Snapshot layout: magic (8 bytes), journal id (8), record count (8), the entries in ascending
// digest order, section length (8), the sealed winners, and a 32-byte check over everything before
// it. With no records and no winners that is 8 + 8 + 8 + 8 + 32 = 64 bytes.
constexpr std::string_view kSnapshotMagic = "skivrix1";
constexpr std::string_view kJournalMagic = "skivrjl1";
// 8 bytes of magic, the 8-byte id shared with the snapshot, and 16 bytes for the boot.
constexpr std::size_t kJournalHeader = 32;
// A 32-byte digest, a 32-byte file id and the first 8 bytes of the BLAKE3 hash of those 64.
constexpr std::size_t kJournalEntry = 72;
constexpr std::size_t kSnapshotEntry = 64;
// A journal longer than this (and than an eighth of the records) is folded into a snapshot.
constexpr std::size_t kJournalFold = 4096;

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Big-endian, as `Reader::u64` reads it: 258 becomes six zero bytes, then 1, then 2.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// No length is written, so the reader has to ask for the same N.
template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length goes first as 8 bytes, so a text may hold any byte, zero included.
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the fields that `put_*` wrote; any read past the end makes `ok` false.
class Reader {
public:
    // Holds only a view of the bytes; they must stay alive and unchanged while it is read.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size() - at_; }
    // A failed read moves nothing and makes every later read fail too, so callers can read a whole
    // run of fields and ask `ok()` once. Comparing `n` with what is left, rather than adding it to
    // the position, keeps a huge `n` from overflowing.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (!ok_ || left() < n) {
            ok_ = false;
            return {};
        }
        auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    // Gives 0 after a failed read, which looks like a real zero: ask `ok()` before relying on it.
    std::uint64_t u64() {
        const auto b = take(8);
        std::uint64_t value = 0;
        for (auto byte : b) value = value << 8 | byte;
        return value;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        const auto b = take(N);
        if (ok_) std::memcpy(out.data(), b.data(), N);
        return out;
    }
    // A length greater than what is left fails in `take`, before any memory is set aside for the
    // text.
    std::string text() {
        const auto n = u64();
        const auto b = take(n);
        return ok_ ? std::string(b.begin(), b.end()) : std::string();
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::array<std::uint8_t, 32> blake3_bytes(std::span<const std::uint8_t> bytes) {
    return blake3_of(bytes).bytes();
}

// This boot of the machine: a journal written during another one may have lost its end.
std::array<std::uint8_t, 16> boot_id() {
    std::array<std::uint8_t, 16> id{};
    std::string text;
#if defined(__APPLE__)
    char buffer[64] = {};
    // One byte is held back so that the buffer still ends in a zero when it is assigned to `text`.
    std::size_t size = sizeof buffer - 1;
    if (::sysctlbyname("kern.bootsessionuuid", buffer, &size, nullptr, 0) == 0) text = buffer;
#else
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::getline(in, text);
#endif
    // Hashing brings the text of either platform to the fixed 16 bytes of the journal header.
    const auto hash = blake3_bytes(bytes_of(text));
    std::copy_n(hash.begin(), id.size(), id.begin());
    return id;
}

// Order and equality look at the digest alone, so a search may use a probe with any id.
bool by_digest(const IndexedRecord& a, const IndexedRecord& b) { return a.digest < b.digest; }
bool same_digest(const IndexedRecord& a, const IndexedRecord& b) { return a.digest == b.digest; }

Result<std::vector<std::uint8_t>, DataError> read_whole(const fs::path& path) {
    auto file = File::open(path, O_RDONLY);
    if (!file) return fail(std::move(file).error());
    struct stat status;
    if (::fstat(file->fd(), &status) != 0) return fail(errno_error());
    // Sized from the file's length at this moment; when the read yields fewer bytes, the vector is
    // cut to what came.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    auto got = read_full(*file, bytes);
    if (!got) return fail(std::move(got).error());
    bytes.resize(*got);
    return bytes;
}

// Derived from the metadata key, so the winners open only for a holder of that key, while the salt
// and info keep this key apart from those used for records.
std::array<std::uint8_t, 32> section_key(const ContentKeys& keys) {
    return hkdf_sha256(bytes_of("skiv.record-index"), keys.metadata_key(),
                       bytes_of("skiv.record-index.winners"));
}

using Winners = std::unordered_map<keys::FileId, RecordIndex::Winner, RecordIndex::IdHash>;

// True when the record (`epoch`, `revision`, `digest`) beats `current`, as `outranks` decides.
bool beats(std::uint64_t epoch, std::uint64_t revision, const RecordDigest& digest,
           const RecordIndex::Winner& current) {
    // Epoch decides first: epoch 2 with revision 1 beats epoch 1 with revision 9. Comparing the
    // digest bytes gives the same order as comparing their lower-case hexadecimal texts, because
    // digits sort before letters. A record does not beat itself, so offering it twice changes
    // nothing.
    if (epoch != current.epoch) return epoch > current.epoch;
    if (revision != current.metadata.revision) return revision > current.metadata.revision;
    return digest > current.digest;
}

// The plain form of the winners section: a count, then each winner's fields in the order
// `decode_winners` reads them. A change on one side needs the same change on the other. Deleted
// files are written as well, since their tombstones still have to outrank older revisions.
std::vector<std::uint8_t> encode_winners(const Winners& winners) {
    std::vector<std::uint8_t> out;
    // 320 bytes per winner is only a reservation; longer names make the vector grow.
    out.reserve(winners.size() * 320 + 8);
    put_u64(out, winners.size());
    for (const auto& [id, winner] : winners) {
        const auto& m = winner.metadata;
        put_bytes(out, winner.digest);
        put_u64(out, winner.epoch);
        put_bytes(out, m.id.bytes());
        put_text(out, m.name.text());
        put_u64(out, m.size);
        put_text(out, m.key.nonce);
        put_text(out, m.key.ciphertext);
        put_bytes(out, m.nonce.bytes());
        put_u64(out, m.imported_at);
        put_bytes(out, m.device.bytes());
        put_u64(out, m.revision);
        out.push_back(m.deleted ? 1 : 0);
    }
    return out;
}

// Gives nothing unless the whole input reads as winners; the view then falls back to opening every
// record.
std::optional<Winners> decode_winners(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    const auto count = in.u64();
    // A winner takes at least 177 bytes even with empty texts, so dividing by 100 refuses no valid
    // count, yet it keeps a damaged one from reserving far more memory than the input could fill.
    if (!in.ok() || count > in.left() / 100) return std::nullopt;
    Winners winners;
    winners.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto digest = in.array<32>();
        const auto epoch = in.u64();
        const auto id = keys::FileId::from_bytes(in.array<32>());
        auto name = keys::FileName::parse(in.text());
        const auto size = in.u64();
        // Braces evaluate their items from left to right, so the nonce is read before the
        // ciphertext, as they were written. Function arguments would not promise that order.
        WrappedKey key{in.text(), in.text()};
        const auto nonce = FileNonce::from_bytes(in.array<24>());
        const auto imported_at = in.u64();
        const auto device = keys::DeviceKey::from_bytes(in.array<32>());
        const auto revision = in.u64();
        const auto deleted = in.take(1);
        // One test covers all the reads above, and it must come before `deleted[0]`, because a
        // failed `take` returns an empty span.
        if (!in.ok() || !name) return std::nullopt;
        winners.emplace(id, RecordIndex::Winner{
                                digest, epoch,
                                FileMetadata{id, std::move(*name), size, std::move(key), nonce,
                                             imported_at, device, revision, deleted[0] != 0}});
    }
    // Bytes left over mean the count and the content disagree.
    if (in.left() != 0) return std::nullopt;
    return winners;
}

std::string name_of(const RecordDigest& digest) { return keys::hex_encode(digest) + ".meta"; }

// The generations of every index and listing view of this process.
std::atomic<std::uint64_t> next_generation{1};
// One counter serves both index generations and view serials, so a number is not handed out twice
// within the process.
std::uint64_t new_generation() { return next_generation.fetch_add(1); }

// The registry of shared indexes, one per group directory of this process.
std::mutex registry_mutex;
// Callers hold `registry_mutex`. The weak pointers let an index go with its last user; the entry
// stays behind, expired, and the next `acquire` fills it again.
std::map<std::string, std::weak_ptr<RecordIndex>>& registry() {
    static std::map<std::string, std::weak_ptr<RecordIndex>> map;
    return map;
}

// Different spellings of one directory, through links or "..", have to give the same key, or two
// indexes would append to one journal. `weakly_canonical` also accepts a path whose last parts do
// not exist yet.
std::string registry_key(const fs::path& group) {
    std::error_code code;
    auto canonical = fs::weakly_canonical(group, code);
    if (code) canonical = fs::absolute(group, code).lexically_normal();
    return canonical.string();
}

}  // namespace

// Accepts exactly 64 lower-case hexadecimal characters. Capitals are refused, so an accepted name
// is the very text that `hex_encode` gives for the digest.
std::optional<RecordDigest> digest_of_text(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    RecordDigest digest;
    for (std::size_t i = 0; i < 32; ++i) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            int nibble;
            if (c >= '0' && c <= '9') nibble = c - '0';
            else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
            else return std::nullopt;
            // The first character becomes the high half: "a3" gives 10, then 10 * 16 + 3 = 163.
            value = value << 4 | nibble;
        }
        digest[i] = static_cast<std::uint8_t>(value);
    }
    return digest;
}

std::size_t RecordIndex::IdHash::operator()(const keys::FileId& id) const {
    std::size_t value;
    // Copied rather than read through a cast pointer, since the id's bytes need not be aligned for
    // a `size_t`. The value depends on the machine's byte order and must not be stored.
    std::memcpy(&value, id.bytes().data(), sizeof value);
    return value;
}

// The winners of every file under one group key, and the listing made of them until a record
// changes them.
struct RecordIndex::View {
    explicit View(const ContentKeys& k) : keys(k), serial(new_generation()) {}
    ContentKeys keys;
    // Tells this view's listings from those of other views (another key, an index loaded anew).
    std::uint64_t serial;
    Winners winners;
    std::optional<std::vector<ListedFile>> listing;

    // Takes the record if it opens under this view's keys and beats the file's present winner.
    // Because `beats` orders any two different records, the outcome does not depend on the order
    // in which records are offered.
    void offer(const Sealed& sealed, const RecordDigest& digest) {
        auto metadata = keys.open_metadata(sealed);
        if (!metadata) return;
        auto it = winners.find(metadata->id);
        if (it != winners.end() && !beats(sealed.epoch, metadata->revision, digest, it->second))
            return;
        Winner winner{digest, sealed.epoch, std::move(*metadata)};
        if (it == winners.end()) winners.emplace(winner.metadata.id, std::move(winner));
        else it->second = std::move(winner);
        // Reached only when a winner changed. The availability marks go with the listing and are
        // asked for again.
        listing.reset();
    }
};

// Only sets the paths; `acquire` calls `load` before anyone else can see the index.
RecordIndex::RecordIndex(fs::path group)
    : group_(std::move(group)), directory_(group_ / "index") {}

RecordIndex::~RecordIndex() = default;

fs::path RecordIndex::record_path(const IndexedRecord& record) const {
    // Put together as one text and made a path once: each `/` of paths builds a new path with
    // its parts, and a batch of received records asks for thousands of these.
    std::string text = group_.native();
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text.append("metadata/").append(record.id.text()).push_back('/');
    text.append(name_of(record.digest));
    return fs::path(std::move(text));
}

// Gives the index shared by the whole process for this directory, loading it on first use. With
// keys it also makes their view at once and saves if the load or the view asked for it.
Result<std::shared_ptr<RecordIndex>, DataError> RecordIndex::acquire(const fs::path& group,
                                                                     const ContentKeys* keys) {
    std::shared_ptr<RecordIndex> index;
    {
        // Held through the load, so two callers cannot both load the same group. Here and below
        // the registry lock is taken before an index's own, and the reverse order could deadlock.
        std::lock_guard lock(registry_mutex);
        auto& slot = registry()[registry_key(group)];
        index = slot.lock();
        if (!index) {
            index.reset(new RecordIndex(group));
            std::lock_guard inner(index->mutex_);
            if (auto loaded = index->load(); !loaded) return fail(std::move(loaded).error());
            index->generation_ = new_generation();
            // Stored only after the load succeeded: a failure leaves the slot empty and the next
            // call tries again.
            slot = index;
        }
    }
    {
        // What writers that died left beside the records they were writing: only the file
        // directories named since the snapshot can hold any (a rebuild swept them all).
        std::lock_guard lock(index->mutex_);
        auto& written = index->written_;
        // A file with several new revisions is named once for each; sorting and dropping repeats
        // sweeps its directory once.
        std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) {
            return a.bytes() < b.bytes();
        });
        written.erase(std::unique(written.begin(), written.end()), written.end());
        for (const auto& id : written)
            sweep_temporaries(group / "metadata" / id.text(), is_record_temporary);
    }
    if (keys) {
        std::lock_guard lock(index->mutex_);
        // Making the view can itself set `needs_save_`, when the stored winners do not open under
        // these keys, so it has to come before the test.
        index->view(*keys);
        if (index->needs_save_) index->save(&index->view(*keys));
    }
    return index;
}

// Holders of the old index keep using it; the next `acquire` loads a new one from the disk.
void RecordIndex::forget(const fs::path& group) {
    std::lock_guard lock(registry_mutex);
    registry().erase(registry_key(group));
}

// --- Loading ------------------------------------------------------------------------------------

Result<void, DataError> RecordIndex::load() {
    // A missing or damaged snapshot or journal is not an error, it only leads to the rebuild at
    // the end. The load fails when the index directory cannot be made or the record directories
    // cannot be walked.
    std::error_code code;
    fs::create_directories(directory_, code);
    if (code) return fail(DataError(code));
    sweep_temporaries(directory_, is_record_temporary);

    // The snapshot, when its check matches.
    std::vector<IndexedRecord> snapshot;
    bool snapshot_ok = false;
    std::array<std::uint8_t, 8> snapshot_journal{};
    if (auto bytes = read_whole(directory_ / "records"); bytes && bytes->size() >= 32) {
        const auto body = std::span<const std::uint8_t>(*bytes).first(bytes->size() - 32);
        const auto check = blake3_bytes(body);
        Reader in(body);
        const auto magic = in.take(kSnapshotMagic.size());
        snapshot_journal = in.array<8>();
        const auto count = in.u64();
        // `ok()` has to be asked first: after a failed read `magic` is empty, and `std::equal`
        // over nothing is true. The count is held against the bytes left before anything is
        // reserved for it.
        if (in.ok() && std::equal(magic.begin(), magic.end(), kSnapshotMagic.begin()) &&
            std::equal(check.begin(), check.end(), bytes->end() - 32) &&
            count <= in.left() / kSnapshotEntry) {
            snapshot.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto digest = in.array<32>();
                snapshot.push_back({digest, keys::FileId::from_bytes(in.array<32>())});
            }
            // Where the entries end, for example 24 + 2 * 64 = 152 for two records. `save` hashes
            // the same bytes as the associated data of the winners, so the section opens only
            // beside this exact list.
            const std::size_t entries_end = body.size() - in.left();
            const auto section_length = in.u64();
            const auto section = in.take(section_length);
            // The searches and set operations below rely on strictly ascending digests, so a list
            // out of order or with repeats is refused as a whole.
            if (in.ok() && in.left() == 0 &&
                std::is_sorted(snapshot.begin(), snapshot.end(), by_digest) &&
                std::adjacent_find(snapshot.begin(), snapshot.end(), same_digest) ==
                    snapshot.end()) {
                snapshot_ok = true;
                // Kept sealed, as no keys are at hand here; `view` opens it.
                section_.assign(section.begin(), section.end());
                const auto ad = blake3_bytes(body.first(entries_end));
                section_ad_.assign(ad.begin(), ad.end());
            }
        }
    }
    // Entries may have been read before a later test failed, and none of them may count.
    if (!snapshot_ok) snapshot.clear();

    // The journal, trusted when it goes with the snapshot, was written during this boot and
    // every entry's check matches.
    std::vector<IndexedRecord> journal;
    bool trusted = false;
    if (auto bytes = read_whole(directory_ / "journal");
        snapshot_ok && bytes && bytes->size() >= kJournalHeader) {
        Reader in(*bytes);
        const auto magic = in.take(kJournalMagic.size());
        const auto id = in.array<8>();
        const auto boot = in.array<16>();
        // The shared id fails to match when a crash fell between the two renames of `save`. The
        // length test refuses a journal that ends inside an entry.
        trusted = std::equal(magic.begin(), magic.end(), kJournalMagic.begin()) &&
                  id == snapshot_journal && boot == boot_id() &&
                  in.left() % kJournalEntry == 0;
        while (trusted && in.left() > 0) {
            const auto entry = in.take(kJournalEntry);
            const auto check = blake3_bytes(entry.first(64));
            if (!std::equal(check.begin(), check.begin() + 8, entry.begin() + 64)) {
                trusted = false;
                break;
            }
            RecordDigest digest;
            std::memcpy(digest.data(), entry.data(), 32);
            journal.push_back({digest, keys::FileId::from_bytes(entry.subspan(32).first<32>())});
        }
        journal_entries_ = journal.size();
    }

    if (trusted) {
        sorted_ = std::move(snapshot);
        for (const auto& record : journal) {
            // The journal may name a record that the snapshot holds already, or name one twice;
            // the first is passed over here, the second is dropped by `merge_pending`.
            if (std::binary_search(sorted_.begin(), sorted_.end(), record, by_digest)) continue;
            // A record whose file never appeared: the process died before its rename.
            if (!fs::exists(record_path(record), code)) continue;
            pending_.push_back(record);
            since_snapshot_.push_back(record);
        }
        // Every journaled id counts, also those whose record file never appeared: a writer that
        // died there may have left its temporary.
        for (const auto& record : journal) written_.push_back(record.id);
        merge_pending();
        journal_id_ = snapshot_journal;
        // When the journal cannot be opened for appending, control goes on to the rebuild below.
        auto opened = File::open(directory_ / "journal", O_WRONLY | O_APPEND);
        if (opened) {
            journal_ = std::move(*opened);
            last_load_ = Load::Trusted;
            needs_save_ = journal_entries_ > std::max(kJournalFold, sorted_.size() / 8);
            return {};
        }
    }

    // Not trusted: the entries become exactly the record files there are.
    last_load_ = Load::Rebuilt;
    // The files on disk no longer describe the index, and `journal_` stays closed until a save has
    // written a matching pair.
    needs_save_ = true;
    journal_entries_ = 0;
    pending_.clear();
    since_snapshot_.clear();
    std::error_code walk;
    fs::directory_iterator files(group_ / "metadata", walk);
    if (walk) return fail(DataError(walk));
    std::vector<IndexedRecord> found;
    for (; files != fs::directory_iterator(); files.increment(walk)) {
        const std::string directory = files->path().filename().native();
        auto id = keys::FileId::parse(directory);
        // Only the spelling that `record_path` builds is accepted; a record found under another
        // one could not be opened again by its id.
        if (!id || id->text() != directory) continue;
        fs::directory_iterator records(files->path(), walk);
        if (walk) {
            if (!files->is_directory(code)) {  // a stray file where a directory belongs
                walk.clear();
                continue;
            }
            return fail(DataError(walk));
        }
        for (; records != fs::directory_iterator(); records.increment(walk)) {
            const std::string name = records->path().filename().native();
            if (!name.ends_with(".meta")) continue;
            // The digest is taken from the file name, five characters of ".meta" removed, so the
            // walk opens no record.
            if (auto digest = digest_of_text(name.substr(0, name.size() - 5)))
                found.push_back({*digest, *id});
        }
        if (walk) return fail(DataError(walk));
        sweep_temporaries(files->path(), is_record_temporary);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and the error shows only here. Without this test a partial walk would pass for the
    // full set.
    if (walk) return fail(DataError(walk));
    std::sort(found.begin(), found.end(), by_digest);
    found.erase(std::unique(found.begin(), found.end(), same_digest), found.end());
    // The winners section still holds when every record it covers is still there; the
    // records it does not cover are opened when a view is made.
    const bool covered = std::includes(found.begin(), found.end(), snapshot.begin(),
                                       snapshot.end(), by_digest);
    // A record that is gone may be one of the stored winners and would hide the revisions that are
    // left, so the section is given up entirely.
    if (!covered) {
        section_.clear();
        snapshot.clear();
    }
    // With files {a, b, c} and a snapshot of {a, b}, only c has to be opened on top of the stored
    // winners.
    std::set_difference(found.begin(), found.end(), snapshot.begin(), snapshot.end(),
                        std::back_inserter(since_snapshot_), by_digest);
    sorted_ = std::move(found);
    return {};
}

RecordIndex::View& RecordIndex::view(const ContentKeys& keys) {
    // Views are told apart by the metadata key alone, the key that opens records. A view is made
    // on first use and kept as long as the index.
    for (auto& view : views_)
        if (view->keys.metadata_key() == keys.metadata_key()) return *view;
    auto view = std::make_unique<View>(keys);
    // From the sealed winners when they open under these keys, plus the records they do not
    // cover; otherwise from every record file.
    std::optional<Winners> winners;
    // The section must be longer than its nonce, or the ciphertext length below would wrap around.
    // It is empty after a save and when the load could not use the stored one.
    if (section_.size() > crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
        sodium_ready();
        const auto key = section_key(keys);
        // Larger than needed: the plain text is shorter by the 24-byte nonce and the 16-byte tag,
        // and `length` gives its true size.
        std::vector<std::uint8_t> plain(section_.size());
        unsigned long long length = 0;
        const auto* nonce = section_.data();
        const auto* cipher = nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
        const auto cipher_length = section_.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
        // Fails under other keys as well as for altered bytes. Either way `winners` stays empty
        // and all records are opened instead.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, cipher,
                                                       cipher_length, section_ad_.data(),
                                                       section_ad_.size(), nonce,
                                                       key.data()) == 0) {
            plain.resize(length);
            winners = decode_winners(plain);
        }
    }
    // `sorted_` may be opened in full below, so the records still waiting have to be in it.
    merge_pending();
    std::vector<IndexedRecord> to_open;
    if (winners) {
        view->winners = std::move(*winners);
        to_open = since_snapshot_;
    } else {
        // Saved again with these keys' winners, so that the next load need not do this.
        to_open = sorted_;
        if (!sorted_.empty()) needs_save_ = true;
    }
    for (const auto& record : to_open) {
        auto sealed = read_record_file(record_path(record));
        if (!sealed) {
            // One unreadable record is reported and left out; it does not keep the others from
            // being listed.
            sync_diagnostic(sealed.error().message());
            continue;
        }
        view->offer(*sealed, record.digest);
    }
    views_.push_back(std::move(view));
    return *views_.back();
}

// --- Writing ------------------------------------------------------------------------------------

Result<void, DataError> RecordIndex::append_journal(std::span<const IndexedRecord> records) {
    if (!journal_.is_open()) return {};  // no trusted journal: the next load checks the files
    // One write for all of them: a load passes over an entry cut short at the end.
    std::vector<std::uint8_t> entries(records.size() * kJournalEntry);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint8_t* entry = entries.data() + i * kJournalEntry;
        std::memcpy(entry, records[i].digest.data(), 32);
        std::memcpy(entry + 32, records[i].id.bytes().data(), 32);
        // Each entry carries its own check, so a load can verify entries one by one as it reads
        // them.
        const auto check = blake3_bytes(std::span<const std::uint8_t>(entry, 64));
        std::memcpy(entry + 64, check.data(), 8);
    }
    // Not flushed here. Written bytes outlive the death of the process but perhaps not that of the
    // machine, which is why a load compares the boot.
    if (auto put = journal_.write(entries); !put) return put;
    journal_entries_ += records.size();
    return {};
}

// Called with the mutex held, once the record is journaled and its file is in place. Without
// `sealed` the record is read back from its file; if that fails, it is still indexed but the views
// do not change.
void RecordIndex::add(const IndexedRecord& record, const Sealed* sealed) {
    generation_ = new_generation();
    // Left unsorted until a reader needs the order, so a batch of additions costs one merge
    // instead of one for each record.
    pending_.push_back(record);
    since_snapshot_.push_back(record);
    if (sealed)
        for (auto& view : views_) view->offer(*sealed, record.digest);
    else {
        auto read = read_record_file(record_path(record));
        if (read)
            for (auto& view : views_) view->offer(*read, record.digest);
    }
}

Result<void, DataError> RecordIndex::write(const Sealed& sealed, const RecordDigest& digest,
                                           const ContentKeys* keys) {
    // The journal entry comes before the record file. Should the process die between them, the
    // entry names a file that is not there and a load skips it; the other way round, a trusted
    // load would miss a record that exists.
    const IndexedRecord record{digest, sealed.id};
    {
        std::lock_guard lock(mutex_);
        if (auto journaled = append_journal(std::span(&record, 1)); !journaled) return journaled;
        written_.push_back(record.id);
        // Holds back `save` while the mutex is free during the file write. A save in that time
        // would replace the journal with an empty one and lose the entry of a record its snapshot
        // does not hold yet.
        ++in_flight_;
    }
    step("index.journaled");
    auto written = write_record_file(record_path(record), sealed);
    std::lock_guard lock(mutex_);
    // Lowered before the result is looked at, since a failed write that left it raised would block
    // saving for as long as the index lives.
    --in_flight_;
    if (!written) return written;
    add(record, &sealed);
    maybe_save(keys);
    return {};
}

Result<void, DataError> RecordIndex::write_all(std::span<const Sealed* const> records,
                                               std::span<const RecordDigest> digests,
                                               const ContentKeys* keys,
                                               std::vector<fs::path>* unflushed) {
    // `digests` must run parallel to `records`, entry i being the digest of record i. The steps
    // are those of `write`, with a single journal append for the batch.
    std::vector<RecordFile> files;
    files.reserve(records.size());
    {
        std::vector<IndexedRecord> entries;
        entries.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            entries.push_back(IndexedRecord{digests[i], records[i]->id});
        std::lock_guard lock(mutex_);
        // Entries journaled before a failure name record files that never appear, which a load
        // passes over.
        if (auto journaled = append_journal(entries); !journaled) return journaled;
        for (const auto& record : entries) {
            written_.push_back(record.id);
            // `files.size()` is read before the push, so it is the position of the current record.
            files.push_back(RecordFile{record_path(record), records[files.size()]});
        }
        in_flight_ += files.size();
    }
    for (std::size_t i = 0; i < files.size(); ++i) step("index.journaled");
    std::size_t placed = 0;
    auto written = write_record_files(files, placed, unflushed);
    std::lock_guard lock(mutex_);
    in_flight_ -= files.size();
    // Also after a failure: the first `placed` records have their files under their final names
    // and belong in the index. With 10 records and a failure at the sixth, five are added and the
    // error is returned.
    for (std::size_t i = 0; i < placed; ++i) add({digests[i], records[i]->id}, records[i]);
    if (!written) return written;
    maybe_save(keys);
    return {};
}

// Journals and indexes a record without writing its file. Nor does it save; the longer journal is
// folded by a later `write`, `write_all` or `acquire` with keys.
Result<void, DataError> RecordIndex::note(const Sealed& sealed, const RecordDigest& digest) {
    const IndexedRecord record{digest, sealed.id};
    std::lock_guard lock(mutex_);
    if (auto journaled = append_journal(std::span(&record, 1)); !journaled) return journaled;
    add(record, &sealed);
    return {};
}

// Does nothing without keys, as there would be no view to seal, or while another writer is between
// its journal entry and its record file; a later call then saves.
void RecordIndex::maybe_save(const ContentKeys* keys) {
    if (!keys || in_flight_ != 0) return;
    // With 80,000 records the journal may reach 10,000 entries before it is folded, with 8,000
    // records the floor of 4,096 applies. The limit grows with the index because each fold
    // rewrites the whole snapshot.
    if (!needs_save_ && journal_entries_ <= std::max(kJournalFold, sorted_.size() / 8)) return;
    save(&view(*keys));
}

// Reports no error: when a step before the first rename fails, the old pair of files stays in use
// and the state in memory still asks for a save. A null view writes an empty winners section, and
// the next load then opens every record for its first view.
void RecordIndex::save(const View* view) {
    if (in_flight_ != 0) return;
    merge_pending();
    // A fresh random id goes into both files and ties them together.
    std::array<std::uint8_t, 8> id;
    if (!os_random(id)) return;

    std::vector<std::uint8_t> snapshot;
    snapshot.reserve(32 + sorted_.size() * kSnapshotEntry);
    snapshot.insert(snapshot.end(), kSnapshotMagic.begin(), kSnapshotMagic.end());
    put_bytes(snapshot, id);
    put_u64(snapshot, sorted_.size());
    for (const auto& record : sorted_) {
        put_bytes(snapshot, record.digest);
        put_bytes(snapshot, record.id.bytes());
    }
    // Taken before the section is added, over the header and all entries. As associated data it
    // binds the winners to this list of records.
    const auto ad = blake3_bytes(snapshot);
    std::vector<std::uint8_t> section;
    if (view) {
        sodium_ready();
        const auto plain = encode_winners(view->winners);
        const auto key = section_key(view->keys);
        // Nonce, ciphertext and tag in one buffer: 24 + plain size + 16 bytes. `view` takes it
        // apart in the same order.
        section.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                       crypto_aead_xchacha20poly1305_ietf_ABYTES);
        if (!os_random(std::span(section).first(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)))
            return;
        unsigned long long length = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            section.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &length, plain.data(),
            plain.size(), ad.data(), ad.size(), nullptr, section.data(), key.data());
    }
    put_u64(snapshot, section.size());
    snapshot.insert(snapshot.end(), section.begin(), section.end());
    // Covers the section too, so a load can detect damage to it without having the keys.
    const auto check = blake3_bytes(snapshot);
    put_bytes(snapshot, check);

    // The new journal is only its 32-byte header, as the snapshot holds everything journaled so
    // far.
    std::vector<std::uint8_t> journal(kJournalMagic.begin(), kJournalMagic.end());
    put_bytes(journal, id);
    put_bytes(journal, boot_id());

    // Each file is written beside its place under a temporary name, flushed and renamed; the
    // snapshot first, so that a crash between the two renames leaves ids that do not match.
    const auto write_temporary = [&](const std::string& name,
                                     const std::vector<std::uint8_t>& bytes)
        -> std::optional<std::pair<fs::path, File>> {
        auto random = random_name();
        if (!random) return std::nullopt;
        const auto path = directory_ / ("." + name + "." + *random + ".tmp");
        auto file = File::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!file) return std::nullopt;
        auto locked = file->try_lock();
        // The bytes are flushed before the rename; otherwise a crash of the machine could leave
        // the final name on a file with missing content.
        if (!locked || !*locked || !file->write(bytes) || !file->sync_data()) {
            ::unlink(path.c_str());
            return std::nullopt;
        }
        // The open file is handed on with its path, so it stays open and locked until `save`
        // returns.
        return std::make_pair(path, std::move(*file));
    };
    auto snapshot_file = write_temporary("records", snapshot);
    if (!snapshot_file) return;
    RemoveOnExit remove_snapshot(snapshot_file->first);
    // Both temporaries are complete before either is renamed, so a full disk leaves the old
    // snapshot and journal as they were.
    auto journal_file = write_temporary("journal", journal);
    if (!journal_file) return;
    RemoveOnExit remove_journal(journal_file->first);
    step("index.written");
    if (::rename(snapshot_file->first.c_str(), (directory_ / "records").c_str()) != 0) return;
    remove_snapshot.keep();
    step("index.saved");
    if (::rename(journal_file->first.c_str(), (directory_ / "journal").c_str()) != 0) {
        // The snapshot no longer goes with the journal: appending to it would be in vain.
        journal_.close();
        return;
    }
    remove_journal.keep();
    step("index.journal");
    (void)sync_directory(directory_);
    // The handle held so far belongs to the file that was just replaced, and entries appended
    // through it would never be loaded.
    auto appender = File::open(directory_ / "journal", O_WRONLY | O_APPEND);
    journal_ = appender ? std::move(*appender) : File();
    journal_id_ = id;
    journal_entries_ = 0;
    needs_save_ = false;
    // The snapshot now covers these records, and their directories need no sweep at the next load.
    since_snapshot_.clear();
    written_.clear();
    // The views made from here on open every record: the winners just saved are in memory.
    section_.clear();
    section_.shrink_to_fit();
    section_ad_.clear();
}

// --- Reading ------------------------------------------------------------------------------------

void RecordIndex::merge_pending() {
    if (pending_.empty()) return;
    std::sort(pending_.begin(), pending_.end(), by_digest);
    pending_.erase(std::unique(pending_.begin(), pending_.end(), same_digest), pending_.end());
    // A position rather than an iterator, because the insert may move the vector's memory.
    const auto middle = sorted_.size();
    sorted_.insert(sorted_.end(), pending_.begin(), pending_.end());
    // Only the new part was sorted; merging two sorted runs is cheaper than sorting the whole. [a,
    // c] with [b, c] becomes [a, b, c, c], and the repeat is dropped next. The merge is stable, so
    // the entry that was there first is the one kept.
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(middle),
                       sorted_.end(), by_digest);
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end(), same_digest), sorted_.end());
    pending_.clear();
}

bool RecordIndex::contains(const RecordDigest& digest) {
    std::lock_guard lock(mutex_);
    merge_pending();
    // The id is only there to fill the field; the comparison ignores it.
    const IndexedRecord probe{digest, keys::FileId::from_bytes(digest)};
    return std::binary_search(sorted_.begin(), sorted_.end(), probe, by_digest);
}

// Returns a copy in ascending digest order, which stays valid after the lock is released.
std::vector<IndexedRecord> RecordIndex::records() {
    std::lock_guard lock(mutex_);
    merge_pending();
    return sorted_;
}

std::vector<RecordDigest> RecordIndex::digests() {
    std::lock_guard lock(mutex_);
    merge_pending();
    std::vector<RecordDigest> out;
    out.reserve(sorted_.size());
    for (const auto& record : sorted_) out.push_back(record.digest);
    return out;
}

std::vector<IndexedRecord> RecordIndex::records_with(std::span<const RecordDigest> digests) {
    // Prepared before the lock is taken. The result follows digest order, not the order asked for;
    // repeated digests give one record, and unknown ones are left out.
    std::vector<RecordDigest> wanted(digests.begin(), digests.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::lock_guard lock(mutex_);
    merge_pending();
    std::vector<IndexedRecord> out;
    for (const auto& digest : wanted) {
        const IndexedRecord probe{digest, keys::FileId::from_bytes(digest)};
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), probe, by_digest);
        // `lower_bound` stops at the first digest that is not smaller, which may be a different
        // one, so equality is tested as well.
        if (it != sorted_.end() && it->digest == digest) out.push_back(*it);
    }
    return out;
}

namespace {

// The listing of `winners`: tombstones left out, newest first, equal times by name.
std::vector<ListedFile> listing_of(const Winners& winners) {
    std::vector<ListedFile> listing;
    listing.reserve(winners.size());
    // A tombstone is the winner of its file, so leaving it out hides the older revisions too.
    // Availability starts as false and is filled in by the caller.
    for (const auto& [id, winner] : winners)
        if (!winner.metadata.deleted) listing.push_back(ListedFile{winner.metadata, false});
    // Times 30, 20, 20 keep 30 first, and the two equal ones are ordered by name.
    std::sort(listing.begin(), listing.end(), [](const ListedFile& a, const ListedFile& b) {
        if (a.metadata.imported_at != b.metadata.imported_at)
            return a.metadata.imported_at > b.metadata.imported_at;
        return a.metadata.name.text() < b.metadata.name.text();
    });
    return listing;
}

}  // namespace

Result<std::vector<ListedFile>, DataError> files_from_record_files(const fs::path& group,
                                                                   const ContentKeys& keys,
                                                                   const BlobStore& blobs) {
    std::error_code code;
    // A view of its own, tied to no index: every record file is opened, and neither snapshot nor
    // journal is read or changed.
    RecordIndex::View view(keys);
    fs::directory_iterator files(group / "metadata", code);
    if (code) return fail(DataError(code));
    for (; files != fs::directory_iterator(); files.increment(code)) {
        fs::directory_iterator records(files->path(), code);
        // An entry that cannot be walked as a directory, such as a stray file, is passed over.
        if (code) {
            code.clear();
            continue;
        }
        for (; records != fs::directory_iterator(); records.increment(code)) {
            const std::string name = records->path().filename().native();
            if (!name.ends_with(".meta")) continue;
            auto sealed = read_record_file(records->path());
            if (!sealed) continue;
            // The digest is computed from the content read, not taken from the file name.
            view.offer(*sealed, sealed->digest_bytes());
        }
        if (code) return fail(DataError(code));
    }
    if (code) return fail(DataError(code));
    auto listing = listing_of(view.winners);
    for (auto& file : listing) {
        auto complete = blobs.is_complete(file.metadata.id);
        if (!complete) return fail(std::move(complete).error());
        file.available = *complete;
    }
    return listing;
}

Result<std::size_t, DataError> RecordIndex::refresh_listing(View& current,
                                                            const BlobStore& blobs) {
    // Made again only after a winner changed. The result of this method is the number of available
    // files.
    if (!current.listing) current.listing = listing_of(current.winners);
    // A blob once complete stays so: only the others are asked for again, each on its own
    // when they are few, else by one read of the blob store's directory.
    std::vector<ListedFile*> unknown;
    // The pointers lead into the listing, which must not be resized until they have been used.
    for (auto& file : *current.listing)
        if (!file.available) unknown.push_back(&file);
    const std::size_t known = current.listing->size() - unknown.size();
    // 64 unknown files are asked for one by one; from 65 on the directory is read once instead.
    if (unknown.size() > 64) {
        std::vector<RecordDigest> present;
        std::error_code code;
        // Any file's path will do, since only the directory is wanted. The names in it are
        // compared as digests with the file ids, and names of another form are ignored.
        const fs::path data = blobs.complete_path(unknown.front()->metadata.id).parent_path();
        fs::directory_iterator it(data, code);
        for (; !code && it != fs::directory_iterator(); it.increment(code)) {
            const std::string name = it->path().filename().native();
            if (auto hash = digest_of_text(name); hash && it->is_regular_file(code))
                present.push_back(*hash);
        }
        // Marks are changed only after a complete walk. When the directory is missing or a read
        // fails, each file is asked for on its own below.
        if (!code) {
            std::sort(present.begin(), present.end());
            std::size_t available = known;
            for (auto* file : unknown) {
                file->available = std::binary_search(present.begin(), present.end(),
                                                     file->metadata.id.bytes());
                available += file->available ? 1 : 0;
            }
            return available;
        }
    }
    std::size_t available = known;
    for (auto* file : unknown) {
        auto complete = blobs.is_complete(file->metadata.id);
        if (!complete) return fail(std::move(complete).error());
        file->available = *complete;
        available += file->available ? 1 : 0;
    }
    return available;
}

Result<std::vector<ListedFile>, DataError> RecordIndex::files(const ContentKeys& keys,
                                                              const BlobStore& blobs) {
    std::lock_guard lock(mutex_);
    View& current = view(keys);
    if (auto refreshed = refresh_listing(current, blobs); !refreshed)
        return fail(std::move(refreshed).error());
    // Copied while the lock is held, since a later record may reset the view's listing.
    return *current.listing;
}

Result<FileListing, DataError> RecordIndex::listing(const ContentKeys& keys,
                                                    const BlobStore& blobs,
                                                    std::string_view known) {
    std::lock_guard lock(mutex_);
    View& current = view(keys);
    auto available = refresh_listing(current, blobs);
    if (!available) return fail(std::move(available).error());
    // The files of a view change only with its winners, which change only when a record is
    // added; within them, availability only ever grows. So the index's generation, the view
    // and the number of available files name the listing.
    FileListing out;
    // Index generation 7, view serial 3 and 12 available files give "7.3.12".
    out.generation = std::to_string(generation_) + "." + std::to_string(current.serial) + "." +
                     std::to_string(*available);
    // A caller that already has this listing gets only its name back, which spares copying the
    // files.
    if (out.generation != known) out.files = *current.listing;
    return out;
}

// Moves with each added record, but not when a blob becomes available; only the name made in
// `listing` shows that.
std::uint64_t RecordIndex::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

}  // namespace skiv::vault
