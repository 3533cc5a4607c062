#include "vault/store.hpp"

#include "keys/base64.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

namespace skiv::vault {

namespace fs = std::filesystem;

namespace {

// The final component of a path as the name of an imported file: trailing "/" and "."
// components are ignored; nothing is left, or "..", means the path has no name.
std::optional<std::string> final_component(const std::string& path) {
    fs::path p(path);
    std::string last;
    for (const auto& part : p) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "/") continue;
        last = text;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return last;
}

Result<void, DataError> require_regular_file(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(InvalidError::not_a_file(path));
    return {};
}

// Opens a source file for reading, refusing anything but a regular file; opening does not
// block on a FIFO that took the path's place.
Result<File, DataError> open_source(const std::string& path) {
    auto file = File::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return fail(std::move(file).error());
    struct stat status;
    if (::fstat(file->fd(), &status) != 0) return fail(errno_error());
    if (!S_ISREG(status.st_mode)) return fail(InvalidError::not_a_file(path));
    const int flags = ::fcntl(file->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errno_error());
    return file;
}

// Record files are the files whose names end in ".meta".
bool is_record_name(const fs::path& path) {
    return std::string_view(path.filename().native()).ends_with(".meta");
}

// The opened records of one file's directory; unreadable record files are reported and skipped.
Result<std::vector<OpenedRecord>, DataError> open_directory(const ContentKeys& keys,
                                                            const fs::path& directory) {
    std::vector<OpenedRecord> opened;
    std::error_code code;
    fs::directory_iterator it(directory, code);
    if (code) return fail(DataError(code));
    for (; it != fs::directory_iterator(); it.increment(code)) {
        const fs::path path = it->path();
        if (!is_record_name(path)) continue;
        auto sealed = read_record_file(path);
        if (!sealed) {
            sync_diagnostic(sealed.error().message());
            continue;
        }
        auto metadata = keys.open_metadata(*sealed);
        if (!metadata) continue;
        std::string digest = sealed->digest();
        opened.push_back(OpenedRecord{std::move(*sealed), std::move(digest), std::move(*metadata)});
    }
    if (code) return fail(DataError(code));
    return opened;
}

// An export in progress is noted in "exporting"/<random> (the path of its ".part" file), locked
// for the export's life, so that a ".part" file left next to the user's destination by a crash
// can be found and removed when the store next opens.
bool is_part_name(std::string_view name) {
    return name.size() > 1 && name.front() == '.' && name.ends_with(".part");
}

void sweep_exports(const fs::path& exporting) {
    std::error_code code;
    fs::directory_iterator it(exporting, code);
    if (code) return;
    for (; it != fs::directory_iterator(); it.increment(code)) {
        const fs::path note = it->path();
        if (!is_random_name(note.filename().native())) continue;
        auto file = File::open(note, O_RDONLY | O_NOFOLLOW);
        if (!file) continue;
        auto free = file->try_lock();
        if (!free || !*free) continue;  // that export is still running
        std::string text(4096, '\0');
        auto got = read_full(*file, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        if (got) {
            text.resize(*got);
            const fs::path part(text);
            struct stat status;
            if (part.is_absolute() && is_part_name(part.filename().native()) &&
                ::lstat(part.c_str(), &status) == 0 && S_ISREG(status.st_mode))
                ::unlink(part.c_str());
        }
        ::unlink(note.c_str());
    }
}

// Removes what operations that died with their process left behind: import streams in
// "importing" and the ".part" files of exports (the record index removes the record
// temporaries beside the records). A temporary whose lock a live operation holds is left
// alone; "blobs/partial" is the blob store's, kept for resumed fetches.
void sweep_leftovers(const fs::path& group) {
    sweep_temporaries(group / "importing", is_random_name);
    sweep_exports(group / "exporting");
}

// The plaintext of a sealed blob must be exactly as long as its record says: a stream cut at
// a frame boundary opens without a failure but is shorter.
Result<void, DataError> check_opened_size(std::uint64_t opened, const FileMetadata& metadata) {
    if (opened != metadata.size)
        return fail(DataError::blob_store("the blob does not hold the whole file"));
    return {};
}

const OpenedRecord* winner_of(const std::vector<OpenedRecord>& records) {
    const OpenedRecord* winner = nullptr;
    for (const auto& record : records)
        if (!winner || outranks(record, *winner)) winner = &record;
    return winner;
}

}  // namespace

fs::path group_directory(const fs::path& root, const keys::GroupId& group_id) {
    return root / "groups" / group_id.text();
}

Result<std::vector<fs::path>, DataError> record_files(const fs::path& metadata_directory) {
    std::vector<fs::path> paths;
    std::error_code code;
    fs::directory_iterator files(metadata_directory, code);
    if (code) return fail(DataError(code));
    for (; files != fs::directory_iterator(); files.increment(code)) {
        if (!files->is_directory(code)) {
            code.clear();
            continue;
        }
        fs::directory_iterator records(files->path(), code);
        if (code) return fail(DataError(code));
        for (; records != fs::directory_iterator(); records.increment(code)) {
            if (is_record_name(records->path())) paths.push_back(records->path());
        }
        if (code) return fail(DataError(code));
    }
    if (code) return fail(DataError(code));
    return paths;
}

SkivStore::SkivStore(fs::path root, keys::GroupId group_id, std::uint64_t epoch,
                     keys::DeviceKey device, ContentKeys keys, BlobStore blobs,
                     std::shared_ptr<RecordIndex> index)
    : root_(std::move(root)),
      group_id_(std::move(group_id)),
      epoch_(epoch),
      device_(device),
      keys_(std::move(keys)),
      group_directory_(vault::group_directory(root_, group_id_)),
      blobs_(std::move(blobs)),
      index_(std::move(index)) {}

Result<SkivStore, DataError> SkivStore::open(const fs::path& root, const keys::GroupId& group_id,
                                             std::uint64_t epoch,
                                             const keys::MasterKey& master_key,
                                             const keys::DeviceKey& device) {
    const fs::path directory = vault::group_directory(root, group_id);
    for (const char* inner : {"metadata", "importing"}) {
        std::error_code code;
        fs::create_directories(directory / inner, code);
        if (code) return fail(DataError(code));
    }
    auto blobs = BlobStore::open(directory / "blobs");
    if (!blobs) return fail(std::move(blobs).error());
    auto keys = content_keys(master_key);
    if (!keys) return fail(keys.error());
    sweep_leftovers(directory);
    auto index = RecordIndex::acquire(directory, &*keys);
    if (!index) return fail(std::move(index).error());
    return SkivStore(root, group_id, epoch, device, std::move(*keys), std::move(*blobs),
                     std::move(*index));
}

std::uint64_t SkivStore::now() const {
    if (clock_) return clock_();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<Sealed, DataError> SkivStore::write_record(const FileMetadata& metadata) const {
    auto sealed = keys_.seal_metadata(epoch_, metadata);
    if (!sealed) return fail(sealed.error());
    if (auto written = index_->write(*sealed, sealed->digest_bytes(), &keys_); !written)
        return fail(written.error());
    return std::move(*sealed);
}

namespace {

// The record files of `records`, read; unreadable ones are reported and skipped.
std::vector<Sealed> read_records(const RecordIndex& index,
                                 const std::vector<IndexedRecord>& records) {
    std::vector<Sealed> out;
    out.reserve(records.size());
    for (const auto& record : records) {
        auto sealed = read_record_file(index.record_path(record));
        if (!sealed) {
            sync_diagnostic(sealed.error().message());
            continue;
        }
        out.push_back(std::move(*sealed));
    }
    return out;
}

}  // namespace

Result<std::vector<Sealed>, DataError> SkivStore::records() const {
    return read_records(*index_, index_->records());
}

Result<std::vector<RecordDigest>, DataError> SkivStore::record_digests() const {
    return index_->digests();
}

Result<std::vector<Sealed>, DataError> SkivStore::records_with_digests(
    std::span<const RecordDigest> digests) const {
    auto records = read_records(*index_, index_->records_with(digests));
    step("records.loaded");
    return records;
}

Result<bool, DataError> SkivStore::needs_writing(const Sealed& record,
                                                 const RecordDigest& digest) const {
    const fs::path path = index_->record_path(IndexedRecord{digest, record.id});
    std::error_code code;
    if (fs::exists(path, code)) {
        // A file under the record's name that does not read back as the record (left empty
        // or cut short by a crash) is replaced; otherwise the record would be lost for good.
        auto stored = read_record_file(path);
        if (stored && *stored == record) {
            // Put there behind the index's back: the index learns of it now.
            if (!index_->contains(digest)) {
                if (auto noted = index_->note(record, digest); !noted)
                    return fail(noted.error());
            }
            return false;
        }
    } else if (code) {
        return fail(DataError(code));
    }
    return true;
}

Result<bool, DataError> SkivStore::insert(const Sealed& record) const {
    const RecordDigest digest = record.digest_bytes();
    auto needed = needs_writing(record, digest);
    if (!needed || !*needed) return needed;
    if (auto written = index_->write(record, digest, &keys_); !written)
        return fail(written.error());
    return true;
}

Result<std::size_t, DataError> SkivStore::insert_all(std::span<const Sealed> records) const {
    std::vector<const Sealed*> pointers;
    pointers.reserve(records.size());
    for (const auto& record : records) pointers.push_back(&record);
    return insert_all(std::span<const Sealed* const>(pointers));
}

Result<std::size_t, DataError> SkivStore::insert_all(std::span<const Sealed* const> records) const {
    std::vector<const Sealed*> needed;
    std::vector<RecordDigest> digests;
    std::set<RecordDigest> seen;
    std::optional<DataError> failure;
    // Most received records are the first of their file here: where the file's folder is not
    // there, no record file of the file is either, and its records need no look of their own.
    std::map<keys::FileId, bool> folder_there;
    const fs::path metadata = metadata_directory();
    for (const Sealed* pointer : records) {
        const Sealed& record = *pointer;
        const RecordDigest digest = record.digest_bytes();
        // A record twice in `records` is written once.
        if (!seen.insert(digest).second) continue;
        auto [folder, first] = folder_there.try_emplace(record.id, true);
        if (first) {
            struct stat status;
            const fs::path directory = metadata / record.id.text();
            folder->second = ::stat(directory.c_str(), &status) == 0 || errno != ENOENT;
        }
        if (!folder->second) {
            needed.push_back(pointer);
            digests.push_back(digest);
            continue;
        }
        auto writing = needs_writing(record, digest);
        if (!writing) {
            // The records before it are still written.
            failure = std::move(writing).error();
            break;
        }
        if (!*writing) continue;
        needed.push_back(pointer);
        digests.push_back(digest);
    }
    // The directory entries of the records written, flushed once at the end (also when a
    // failure ends the call early, for the records written before it).
    std::vector<fs::path> unflushed;
    if (!needed.empty()) {
        auto written = index_->write_all(needed, digests, &keys_, &unflushed);
        if (!written) failure = std::move(written).error();
    }
    auto flushed = flush_record_directories(std::move(unflushed));
    if (failure) return fail(std::move(*failure));
    if (!flushed) return fail(std::move(flushed).error());
    return needed.size();
}

Result<std::optional<FoundFile>, DataError> SkivStore::find(const keys::FileId& id) const {
    const fs::path directory = metadata_directory() / id.text();
    std::error_code code;
    if (!fs::exists(directory, code)) {
        if (code) return fail(DataError(code));
        return std::optional<FoundFile>();
    }
    auto opened = open_directory(keys_, directory);
    if (!opened) return fail(std::move(opened).error());
    const OpenedRecord* winner = winner_of(*opened);
    if (!winner || winner->metadata.deleted) return std::optional<FoundFile>();
    return std::optional<FoundFile>(FoundFile{winner->sealed, winner->metadata});
}

Result<std::vector<ListedFile>, DataError> SkivStore::files() const {
    return index_->files(keys_, blobs_);
}

Result<FileListing, DataError> SkivStore::listing(std::string_view known) const {
    return index_->listing(keys_, blobs_, known);
}

Result<FileMetadata, DataError> SkivStore::store_imported(const keys::FileId& id,
                                                          const keys::FileName& name,
                                                          std::uint64_t size, const FileKey& key,
                                                          const FileNonce& nonce) const {
    auto wrapped = keys_.wrap(key);
    if (!wrapped) return fail(wrapped.error());
    FileMetadata metadata{id,    name,    size, std::move(*wrapped), nonce,
                          now(), device_, 0,    false};
    if (auto written = write_record(metadata); !written) return fail(std::move(written).error());
    return metadata;
}

Result<FileMetadata, DataError> SkivStore::import_one(const fs::path& path,
                                                      const keys::FileName& name) const {
    if (auto regular = require_regular_file(path.string()); !regular)
        return fail(regular.error());
    auto key = FileKey::random();
    if (!key) return fail(key.error());
    auto nonce = FileNonce::random();
    if (!nonce) return fail(nonce.error());
    auto random = random_name();
    if (!random) return fail(std::move(random).error());
    auto source = open_source(path.string());
    if (!source) return fail(std::move(source).error());

    // The sealed stream is written to "importing"/<random> through the blob store, which
    // hashes it on the way and on commit renames it into its place; the temporary file is
    // removed on every failure. This thread and a second one seal, hash and write chunks in
    // turn (see `seal_stream_pipelined`).
    auto blob = blobs_.begin_blob(importing_directory() / *random);
    if (!blob) return fail(std::move(blob).error());
    auto size = seal_stream_pipelined(*source, *blob, *key, *nonce);
    if (!size) return fail(std::move(size).error());
    step("import.sealed");
    auto hash = blob->commit();
    if (!hash) return fail(std::move(hash).error());
    step("import.stored");
    return store_imported(*hash, name, *size, *key, *nonce);
}

Result<std::vector<FileMetadata>, DataError> SkivStore::import_files(
    const std::vector<std::string>& paths) const {
    std::vector<FileMetadata> imported;
    for (const auto& path : paths) {
        if (auto regular = require_regular_file(path); !regular) return fail(regular.error());
        const auto component = final_component(path);
        if (!component) return fail(InvalidError::missing_name(path));
        auto name = keys::FileName::parse(lossy_utf8(*component));
        if (!name) return fail(InvalidError::Name);
        auto file = import_one(path, *name);
        if (!file) return fail(std::move(file).error());
        imported.push_back(std::move(*file));
    }
    return imported;
}

Result<void, DataError> SkivStore::export_file(const keys::FileId& id,
                                               const std::string& destination) const {
    auto found = find(id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    auto complete = blobs_.is_complete(id);
    if (!complete) return fail(std::move(complete).error());
    if (!*complete) return fail(InvalidError::FileNotAvailable);
    auto key = keys_.unwrap((*found)->metadata.key);
    if (!key) return fail(key.error());

    const fs::path target(destination);
    const fs::path parent = target.parent_path();
    std::error_code code;
    if (!parent.empty()) {
        fs::create_directories(parent, code);
        if (code) return fail(DataError(code));
    }
    auto random = random_name();
    if (!random) return fail(std::move(random).error());
    const fs::path temporary =
        parent / ("." + target.filename().string() + "." + *random + ".part");
    auto blob = blobs_.read(id);
    if (!blob) return fail(std::move(blob).error());

    // The note of this export (see `sweep_exports`), written before the ".part" file exists.
    const fs::path note = exporting_directory() / *random;
    fs::create_directories(exporting_directory(), code);
    if (code) return fail(DataError(code));
    auto noted = File::open(note, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!noted) return fail(std::move(noted).error());
    RemoveOnExit remove_note(note);
    if (auto locked = noted->try_lock(); !locked) return fail(std::move(locked).error());
    const std::string part_path = fs::absolute(temporary, code).string();
    if (code) return fail(DataError(code));
    if (auto put = noted->write({reinterpret_cast<const std::uint8_t*>(part_path.data()),
                                 part_path.size()});
        !put)
        return put;

    auto out = File::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) return fail(std::move(out).error());
    RemoveOnExit cleanup(temporary);
    // Its bytes go to the disk as they are written, so that the flush before the rename has
    // little left to do.
    out->write_behind();
    // Opened on two threads in turn (see `open_stream_pipelined`).
    auto opened = open_stream_pipelined(*blob, *out, *key, (*found)->metadata.nonce);
    if (!opened) return fail(std::move(opened).error());
    if (auto whole = check_opened_size(*opened, (*found)->metadata); !whole) return whole;
    step("export.written");
    // Flushed before it takes the destination's name: after a crash the destination holds
    // either the user's previous file or the whole export, never an empty file.
    if (auto synced = out->sync_data(); !synced) return synced;
    out->close();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_error());
    cleanup.keep();
    step("export.renamed");
    return sync_directory(parent);
}

Result<FileMetadata, DataError> SkivStore::rename(const keys::FileId& id,
                                                  const keys::FileName& name) const {
    auto found = find(id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    FileMetadata metadata = (*found)->metadata;
    metadata.name = name;
    metadata.revision += 1;
    if (auto written = write_record(metadata); !written) return fail(std::move(written).error());
    return metadata;
}

Result<FileMetadata, DataError> SkivStore::delete_file(const keys::FileId& id) const {
    auto found = find(id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    FileMetadata metadata = (*found)->metadata;
    metadata.revision += 1;
    metadata.deleted = true;
    if (auto written = write_record(metadata); !written) return fail(std::move(written).error());
    return metadata;
}

Result<keys::FileName, DataError> SkivStore::copy_name(const keys::FileName& name) const {
    auto listed = files();
    if (!listed) return fail(std::move(listed).error());
    std::set<std::string> taken;
    for (const auto& file : *listed) taken.insert(file.metadata.name.text());
    for (std::uint64_t number = 1;; ++number) {
        std::string candidate = name.text() + " copy";
        if (number > 1) candidate += " " + std::to_string(number);
        auto parsed = keys::FileName::parse(candidate);
        if (!parsed) return fail(InvalidError::Name);
        if (!taken.contains(parsed->text())) return std::move(*parsed);
    }
}

Result<FileMetadata, DataError> SkivStore::reseal_into(const SkivStore& target,
                                                       const FoundFile& source,
                                                       const keys::FileName& name) const {
    const keys::FileId& id = source.metadata.id;
    auto complete = blobs_.is_complete(id);
    if (!complete) return fail(std::move(complete).error());
    if (!*complete) return fail(InvalidError::FileNotAvailable);
    auto old_key = keys_.unwrap(source.metadata.key);
    if (!old_key) return fail(old_key.error());
    auto key = FileKey::random();
    if (!key) return fail(key.error());
    auto nonce = FileNonce::random();
    if (!nonce) return fail(nonce.error());
    auto random = random_name();
    if (!random) return fail(std::move(random).error());

    auto blob = blobs_.read(id);
    if (!blob) return fail(std::move(blob).error());
    auto sealed = target.blobs_.begin_blob(target.importing_directory() / *random);
    if (!sealed) return fail(std::move(sealed).error());
    auto size = reseal_stream(*blob, *sealed, *old_key, source.metadata.nonce, *key, *nonce);
    if (!size) return fail(std::move(size).error());
    if (auto whole = check_opened_size(*size, source.metadata); !whole) return fail(whole.error());
    auto hash = sealed->commit();
    if (!hash) return fail(std::move(hash).error());
    return target.store_imported(*hash, name, *size, *key, *nonce);
}

Result<FileMetadata, DataError> SkivStore::copy(const keys::FileId& id) const {
    auto found = find(id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    auto name = copy_name((*found)->metadata.name);
    if (!name) return fail(std::move(name).error());
    return reseal_into(*this, **found, *name);
}

Result<FileMetadata, DataError> SkivStore::replace(const keys::FileId& id,
                                                   const std::string& path) const {
    auto found = find(id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(InvalidError::FileNotInGroup);
    auto imported = import_one(path, (*found)->metadata.name);
    if (!imported) return fail(std::move(imported).error());
    if (auto deleted = delete_file(id); !deleted) return fail(std::move(deleted).error());
    return std::move(*imported);
}

}  // namespace skiv::vault
