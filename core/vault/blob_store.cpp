#include "vault/blob_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace skiv::vault {

namespace fs = std::filesystem;

namespace {

// Turns a cause of whatever kind into a blob-store error and keeps its text, as in "the blob could
// not be read: " followed by the cause's message.
DataError store_error(std::string_view what, const DataError& cause) {
    return DataError::blob_store(std::string(what) + ": " + cause.message());
}

// Takes the cause from errno, so it must run straight after the failing call, before an unlink or
// close can overwrite the value.
DataError store_errno(std::string_view what) { return store_error(what, errno_error()); }

// Creates a temporary file (it must not exist) and takes its lock for the file's life.
Result<File, DataError> create_locked(const fs::path& path) {
    // O_EXCL makes an existing name an error, so the unlink below can only hit the file created
    // here.
    auto file = File::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) return fail(std::move(file).error());
    if (auto locked = file->try_lock(); !locked) {
        ::unlink(path.c_str());
        return fail(std::move(locked).error());
    }
    return file;
}

// Plain new[] leaves the bytes uninitialised, which saves clearing a whole chunk; callers may use
// only the part a read has filled.
std::unique_ptr<std::uint8_t[]> chunk_buffer() {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kChunkSize]);
}

// Copies `from` into `to` from their current offsets; hashes the bytes when `hasher` is given.
Result<void, DataError> copy_bytes(File& from, File& to, Blake3* hasher) {
    auto buffer = chunk_buffer();
    for (;;) {
        auto got = from.read({buffer.get(), kChunkSize});
        if (!got) return fail(std::move(got).error());
        if (*got == 0) return {};
        if (hasher) hasher->update({buffer.get(), *got});
        if (auto put = to.write({buffer.get(), *got}); !put) return put;
    }
}

// Adds to whatever `hasher` already holds and leaves the file offset at the end. begin_partial
// depends on both: the next write appends, and the hash carries on from the kept bytes.
Result<void, DataError> hash_file(File& file, Blake3& hasher, std::uint64_t* size = nullptr) {
    auto buffer = chunk_buffer();
    std::uint64_t total = 0;
    for (;;) {
        auto got = file.read({buffer.get(), kChunkSize});
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        hasher.update({buffer.get(), *got});
        total += *got;
    }
    if (size) *size = total;
    return {};
}

}  // namespace

// Finalizing leaves the BLAKE3 state as it was, so this can be const and more bytes may be added
// afterwards.
BlobHash Blake3::finalize() const {
    std::array<std::uint8_t, 32> out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return BlobHash::from_bytes(out);
}

BlobHash blake3_of(std::span<const std::uint8_t> bytes) {
    Blake3 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

Result<std::size_t, DataError> BlobReader::read(std::span<std::uint8_t> buffer) {
    auto got = file_.read(buffer);
    if (!got) return fail(store_error("the blob could not be read", got.error()));
    return *got;
}

// --- BlobStore ----------------------------------------------------------------------------------

Result<BlobStore, DataError> BlobStore::open(const fs::path& directory) {
    for (const char* inner : {"data", "partial", "tmp"}) {
        std::error_code code;
        fs::create_directories(directory / inner, code);
        // is_directory may itself fail and set `code`; the second !code keeps that error from
        // being replaced by not_a_directory.
        if (!code && !fs::is_directory(directory / inner, code) && !code)
            code = std::make_error_code(std::errc::not_a_directory);
        if (code)
            return fail(DataError::blob_store_open("the blob store could not be opened: " +
                                                   code.message()));
    }
    // What a process that died mid-copy left in "tmp" is nobody's; "partial" stays for resumes.
    sweep_temporaries(directory / "tmp", is_random_name);
    return BlobStore(directory);
}

fs::path BlobStore::complete_path(const BlobHash& hash) const {
    return directory_ / "data" / hash.text();
}

fs::path BlobStore::partial_path(const BlobHash& hash) const {
    return directory_ / "partial" / hash.text();
}

// Only makes up a name and creates nothing: create_locked or a rename puts the file there.
Result<fs::path, DataError> BlobStore::temporary_path() const {
    auto name = random_name();
    if (!name) return fail(std::move(name).error());
    return directory_ / "tmp" / *name;
}

Result<BlobHash, DataError> BlobStore::commit_temporary(const fs::path& temporary,
                                                        File& file) const {
    // add_file's copy leaves the offset at the end. Without the rewind, hash_file would read
    // nothing and every copied blob would get the hash of empty input.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) return fail(store_errno("the blob could not be read"));
    Blake3 hasher;
    if (auto hashed = hash_file(file, hasher); !hashed)
        return fail(store_error("the blob could not be read", hashed.error()));
    if (auto synced = file.sync_data(); !synced)
        return fail(store_error("the blob could not be written", synced.error()));
    const BlobHash hash = hasher.finalize();
    if (::rename(temporary.c_str(), complete_path(hash).c_str()) != 0)
        return fail(store_errno("the blob could not be stored"));
    return hash;
}

// The hash comes from the finished copy, not from the source, so a source that changes during the
// copy still yields a blob whose name fits its bytes.
Result<BlobHash, DataError> BlobStore::add_file(const fs::path& path) const {
    auto source = File::open(path, O_RDONLY);
    if (!source) return fail(std::move(source).error());
    auto temporary = temporary_path();
    if (!temporary) return fail(std::move(temporary).error());
    auto copy = create_locked(*temporary);
    if (!copy) return fail(store_error("the blob could not be created", copy.error()));
    // Set up only after create_locked succeeded: if the name was already taken, the file there
    // belongs to someone else and must stay.
    RemoveOnExit cleanup(*temporary);
    if (auto copied = copy_bytes(*source, *copy, nullptr); !copied)
        return fail(store_error("the blob could not be copied", copied.error()));
    auto hash = commit_temporary(*temporary, *copy);
    // After the rename the temporary name is gone, so there is nothing left to remove.
    if (hash) cleanup.keep();
    return hash;
}

Result<BlobHash, DataError> BlobStore::take_file(const fs::path& path) const {
    auto temporary = temporary_path();
    if (!temporary) {
        ::unlink(path.c_str());
        return fail(std::move(temporary).error());
    }
    // Moved first, so nobody else holds a name for the bytes that get hashed.
    if (::rename(path.c_str(), temporary->c_str()) != 0) {
        // EXDEV means that the two paths lie on different file systems, which rename cannot cross;
        // any other error is final.
        if (errno != EXDEV) {
            // Built before the unlink, which may change errno.
            auto error = store_errno("the blob could not be moved in");
            ::unlink(path.c_str());
            return fail(std::move(error));
        }
        auto hash = add_file(path);
        ::unlink(path.c_str());
        return hash;
    }
    // From here the caller's path no longer exists and the temporary is the only name for the
    // bytes, so each failure below removes them.
    RemoveOnExit cleanup(*temporary);
    auto file = File::open(*temporary, O_RDWR);
    if (!file) return fail(store_error("the blob could not be opened", file.error()));
    // A failed attempt and a lock held by someone else both end here; the bytes are not hashed
    // while another holder could be writing them.
    if (auto locked = file->try_lock(); !locked || !*locked)
        return fail(DataError::blob_store("the blob could not be locked"));
    auto hash = commit_temporary(*temporary, *file);
    if (hash) cleanup.keep();
    return hash;
}

Result<NewBlob, DataError> BlobStore::begin_blob(const fs::path& path) const {
    auto file = create_locked(path);
    if (!file) return fail(std::move(file).error());
    // A new blob is flushed before it is committed: its bytes start for the disk as they come.
    file->write_behind();
    // The writer gets the store's directory as a path, not a reference to this BlobStore, so it
    // may outlive it.
    return NewBlob(directory_, path, std::move(*file));
}

NewBlob::~NewBlob() {
    if (file_.is_open()) ::unlink(path_.c_str());
}

Result<void, DataError> NewBlob::write(std::span<const std::uint8_t> bytes) {
    if (!file_.is_open()) return fail(DataError::blob_store("the new blob is finished"));
    if (auto put = file_.write(bytes); !put) return put;
    hasher_.update(bytes);
    return {};
}

Result<BlobHash, DataError> NewBlob::commit() {
    if (!file_.is_open()) return fail(DataError::blob_store("the new blob is finished"));
    // Once file_ is moved out below, the destructor no longer removes the file, so this guard
    // takes over that duty first.
    RemoveOnExit cleanup(path_);
    File file = std::move(file_);
    if (auto synced = file.sync_data(); !synced)
        return fail(store_error("the blob could not be written", synced.error()));
    const BlobHash hash = hasher_.finalize();
    // Made with the private constructor rather than open, so no directories are created and "tmp"
    // is not swept.
    const BlobStore store(store_);
    if (::rename(path_.c_str(), store.complete_path(hash).c_str()) != 0) {
        if (errno != EXDEV) return fail(store_errno("the blob could not be stored"));
        // Another file system: copied in (and hashed again there).
        file.close();
        auto copied = store.add_file(path_);
        if (!copied) return fail(std::move(copied).error());
        // The left side was hashed from the file as read back, the right side from the bytes
        // passed to write. On a mismatch the copy stays in the store under its own, correct hash.
        // The guard removes path_ on each return of this branch.
        if (*copied != hash) return fail(DataError::blob_store("the blob changed while it was stored"));
        return hash;
    }
    cleanup.keep();
    return hash;
}

// Looks at the name alone and does not hash again, relying on the rule that only verified files
// enter "data". A missing name or something other than a regular file answers false; other stat
// failures are errors.
Result<bool, DataError> BlobStore::is_complete(const BlobHash& hash) const {
    struct stat status;
    if (::stat(complete_path(hash).c_str(), &status) == 0) return S_ISREG(status.st_mode);
    if (errno == ENOENT) return false;
    return fail(store_errno("the blob status could not be read"));
}

Result<BlobReader, DataError> BlobStore::read(const BlobHash& hash) const {
    auto file = File::open(complete_path(hash), O_RDONLY);
    if (!file) {
        // Relies on errno still holding the value of the failed open, so no other call may come
        // between.
        if (errno == ENOENT) return fail(DataError::blob_store("the blob is not complete"));
        return fail(store_error("the blob could not be opened", file.error()));
    }
    struct stat status;
    // Asks the open descriptor, not the path, so the size belongs to the very file that will be
    // read.
    if (::fstat(file->fd(), &status) != 0) return fail(store_errno("the blob could not be read"));
    return BlobReader(std::move(*file), static_cast<std::uint64_t>(status.st_size));
}

Result<PartialBlob, DataError> BlobStore::begin_partial(const BlobHash& hash) const {
    const fs::path path = partial_path(hash);
    // A round repeats only when the locked file turned out to have lost its name; after eight such
    // rounds the writer settles for a private copy.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto file = File::open(path, O_RDWR | O_CREAT, 0644);
        if (!file) return fail(store_error("the partial blob could not be opened", file.error()));
        int locked;
        do {
            // flock belongs to the open file description, so two writers in one process exclude
            // each other just as two processes do. LOCK_NB answers at once instead of waiting for
            // a whole fetch.
            locked = ::flock(file->fd(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            if (errno != EWOULDBLOCK) return fail(store_errno("the partial blob could not be locked"));
            break;  // another writer is at it: write a private copy
        }
        // The lock must be on the file that still carries the name: a writer that committed
        // meanwhile renamed its file into "data", and that one must never be written again.
        struct stat held, named;
        if (::fstat(file->fd(), &held) != 0)
            return fail(store_errno("the partial blob could not be read"));
        // Say this writer opened inode 7 while another held its lock. The other commits, inode 7
        // moves to "data", and the lock becomes free. The partial name is now missing or belongs
        // to, say, inode 9, so this round is dropped and the name is opened afresh. Inode numbers
        // are unique only within one device, hence the second comparison.
        if (::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        // Built as shared before the hashing, so if reading back fails, the destructor leaves the
        // data in place.
        PartialBlob partial(path, complete_path(hash), hash, std::move(*file), true);
        std::uint64_t size = 0;
        if (auto hashed = hash_file(partial.file_, partial.hasher_, &size); !hashed)
            return fail(store_error("the partial blob could not be read", hashed.error()));
        // With 3 MiB kept from an earlier fetch, offset becomes 3145728, and the caller must go on
        // with the byte at that position.
        partial.offset_ = size;
        // The received bytes go to the disk as they arrive, so the flush of the commit has
        // little left to do.
        partial.file_.write_behind();
        return partial;
    }
    auto temporary = temporary_path();
    if (!temporary) return fail(std::move(temporary).error());
    auto file = create_locked(*temporary);
    if (!file) return fail(store_error("the partial blob could not be created", file.error()));
    file->write_behind();
    // offset_ stays 0 here even if the shared file already holds data, so the caller has to supply
    // the blob from its first byte.
    return PartialBlob(*temporary, complete_path(hash), hash, std::move(*file), false);
}

PartialBlob BlobStore::begin_small(const BlobHash& hash) const {
    PartialBlob partial({}, complete_path(hash), hash, File(), false);
    partial.small_ = true;
    return partial;
}

// --- PartialBlob --------------------------------------------------------------------------------

PartialBlob::PartialBlob(fs::path path, fs::path complete, BlobHash hash, File file, bool shared)
    : path_(std::move(path)),
      complete_(std::move(complete)),
      hash_(hash),
      file_(std::move(file)),
      shared_(shared) {}

// Hashes and writes the full buffers of a partial blob handed to it, in order, on a thread of
// its own, and hands each back once written for a later fill. The partial blob's hash is this
// thread's until it ends. At most three buffers exist: one being written, one waiting for it
// and one being filled. After a failed write nothing more is written, so that no later bytes
// land where the failed ones belonged.
class PartialBlob::Background {
public:
    explicit Background(PartialBlob& owner) : owner_(owner), thread_([this] { run(); }) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { (void)finish(); }

    // Hands over `length` bytes in `buffer` once no buffer waits any more (the one before is
    // being written or done); answers the buffer to fill next (one written already, or a new
    // one of `length` bytes).
    Result<AlignedBuffer, DataError> hand(AlignedBuffer buffer, std::size_t length) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_ || failure_; });
        if (failure_) return fail(*failure_);
        waiting_ = std::move(buffer);
        waiting_length_ = length;
        changed_.notify_all();
        if (spare_) return std::move(spare_);
        lock.unlock();
        return aligned_buffer(length);
    }

    // Waits until everything handed over is written and ends the thread; the first failure.
    Result<void, DataError> finish() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (failure_) return fail(*failure_);
        return {};
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return waiting_ || stopping_; });
            if (!waiting_) return;
            AlignedBuffer buffer = std::move(waiting_);
            const std::size_t length = waiting_length_;
            const bool failed = failure_.has_value();
            lock.unlock();
            Result<void, DataError> written{};
            if (!failed) {
                owner_.hasher_.update({buffer.get(), length});
                written = owner_.write_file({buffer.get(), length});
                if (written) step("blob.received");
            }
            lock.lock();
            if (!written && !failure_) failure_ = std::move(written).error();
            spare_ = std::move(buffer);
            changed_.notify_all();
        }
    }

    PartialBlob& owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    AlignedBuffer waiting_;  // handed over, not yet written
    std::size_t waiting_length_ = 0;
    AlignedBuffer spare_;    // written, free for the next fill
    bool stopping_ = false;
    std::optional<DataError> failure_;
    std::thread thread_;  // last: started once the rest is there
};

PartialBlob::PartialBlob(PartialBlob&& other) noexcept
    : path_((other.stop_background(), std::move(other.path_))),
      complete_(std::move(other.complete_)),
      hash_(other.hash_),
      file_(std::move(other.file_)),
      shared_(other.shared_),
      hasher_(other.hasher_),
      offset_(other.offset_),
      direct_decided_(other.direct_decided_),
      background_failure_(std::move(other.background_failure_)),
      small_(other.small_),
      small_finished_(other.small_finished_),
      held_(std::move(other.held_)) {}

PartialBlob& PartialBlob::operator=(PartialBlob&& other) noexcept {
    if (this == &other) return *this;
    stop_background();
    other.stop_background();
    path_ = std::move(other.path_);
    complete_ = std::move(other.complete_);
    hash_ = other.hash_;
    file_ = std::move(other.file_);
    shared_ = other.shared_;
    hasher_ = other.hasher_;
    offset_ = other.offset_;
    direct_decided_ = other.direct_decided_;
    background_failure_ = std::move(other.background_failure_);
    small_ = other.small_;
    small_finished_ = other.small_finished_;
    held_ = std::move(other.held_);
    return *this;
}

PartialBlob::~PartialBlob() {
    // What was handed over is written first: it is kept for a resume.
    stop_background();
    // A private copy cannot be resumed by anyone: it goes with its writer.
    if (file_.is_open() && !shared_) ::unlink(path_.c_str());
}

void PartialBlob::stop_background() {
    if (!background_) return;
    auto finished = background_->finish();
    if (!finished && !background_failure_) background_failure_ = std::move(finished).error();
    background_.reset();
}

Result<void, DataError> PartialBlob::end_background() {
    stop_background();
    if (background_failure_) return fail(*background_failure_);
    return {};
}

Result<void, DataError> PartialBlob::write_file(std::span<const std::uint8_t> bytes) {
    if (!direct_decided_) {
        // A writer whose first write is of whole aligned blocks (the receiver of a blob larger
        // than one block) has its bytes written straight to the disk; the others go through
        // the page cache with write-behind.
        direct_decided_ = true;
        if (!bytes.empty() && File::fits_direct(bytes)) file_.write_direct();
    }
    if (auto put = file_.write(bytes); !put)
        return fail(store_error("the partial blob could not be written", put.error()));
    return {};
}

Result<AlignedBuffer, DataError> PartialBlob::write_buffer(AlignedBuffer buffer,
                                                           std::size_t length) {
    if (finished()) return fail(DataError::blob_store("the partial blob is finished"));
    const std::span<const std::uint8_t> bytes(buffer.get(), length);
    const auto write_here = [&]() -> Result<AlignedBuffer, DataError> {
        if (auto put = write(bytes); !put) return fail(std::move(put).error());
        step("blob.received");
        return std::move(buffer);
    };
    // A buffer of a blob's last bytes, or of a small blob, goes at once on this thread.
    if (small_ || (length < BlobStore::kBackgroundWrites && !background_)) return write_here();
    if (background_failure_) return fail(*background_failure_);
    if (!background_) {
        try {
            background_ = std::make_unique<Background>(*this);
        } catch (const std::system_error&) {
            return write_here();  // no thread to be had
        }
    }
    offset_ += length;
    return background_->hand(std::move(buffer), length);
}

Result<void, DataError> PartialBlob::write(std::span<const std::uint8_t> bytes) {
    if (finished()) return fail(DataError::blob_store("the partial blob is finished"));
    if (small_) {
        if (held_.size() + bytes.size() > BlobStore::kSmallBlob)
            return fail(DataError::blob_store("the small blob is larger than announced"));
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        hasher_.update(bytes);
        offset_ += bytes.size();
        return {};
    }
    // Bytes handed to the background writer go to the file first.
    if (auto ended = end_background(); !ended) return ended;
    if (auto put = write_file(bytes); !put) return put;
    hasher_.update(bytes);
    offset_ += bytes.size();
    return {};
}

Result<void, DataError> PartialBlob::restart() {
    if (finished()) return fail(DataError::blob_store("the partial blob is finished"));
    stop_background();
    background_failure_.reset();
    if (small_) {
        held_.clear();
    } else if (::ftruncate(file_.fd(), 0) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) < 0) {
        return fail(store_errno("the partial blob could not be written"));
    }
    hasher_ = Blake3();
    offset_ = 0;
    return {};
}

Result<void, DataError> PartialBlob::commit() {
    if (finished()) return fail(DataError::blob_store("the partial blob is finished"));
    // Every byte handed over is in the file before it is verified and flushed.
    if (auto ended = end_background(); !ended) return ended;
    if (hasher_.finalize() != hash_) {
        discard();
        return fail(DataError::blob_store("the blob does not match its hash"));
    }
    step("blob.verified");
    if (small_) {
        auto stored = store_small();
        discard();
        return stored;
    }
    if (auto synced = file_.sync_data(); !synced) {
        auto error = store_error("the blob could not be written", synced.error());
        discard();
        return fail(std::move(error));
    }
    step("blob.flushed");
    // Renamed while the lock is still held, so no other writer of this hash can be writing
    // into the file as it becomes complete.
    if (::rename(path_.c_str(), complete_.c_str()) != 0) {
        auto error = store_errno("the blob could not be stored");
        discard();
        return fail(std::move(error));
    }
    step("blob.completed");
    file_.close();
    return {};
}

Result<void, DataError> PartialBlob::store_small() {
    const std::span<const std::uint8_t> bytes(held_);
    const fs::path data = complete_.parent_path();
    if (auto unnamed = open_unnamed(data, O_WRONLY, 0644)) {
        if (auto put = unnamed->write(bytes); !put)
            return fail(store_error("the blob could not be written", put.error()));
        if (auto synced = unnamed->sync_data(); !synced)
            return fail(store_error("the blob could not be written", synced.error()));
        step("blob.flushed");
        // A name taken already is the same blob, completed by another writer.
        if (const int linked = link_unnamed(*unnamed, complete_); linked != 0 && linked != EEXIST)
            return fail(store_error("the blob could not be stored", errno_error(linked)));
        step("blob.completed");
        return {};
    }
    // A file system without unnamed files: a new blob through a temporary in "tmp" (flushed,
    // then renamed into place under the hash of what it holds, which matched above).
    const BlobStore store(data.parent_path());
    auto temporary = store.temporary_path();
    if (!temporary) return fail(std::move(temporary).error());
    auto blob = store.begin_blob(*temporary);
    if (!blob) return fail(store_error("the blob could not be created", blob.error()));
    if (auto put = blob->write(bytes); !put)
        return fail(store_error("the blob could not be written", put.error()));
    auto stored = blob->commit();
    if (!stored) return fail(std::move(stored).error());
    step("blob.completed");
    return {};
}

void PartialBlob::discard() {
    if (small_) {
        small_finished_ = true;
        held_.clear();
        held_.shrink_to_fit();
        return;
    }
    stop_background();
    if (!file_.is_open()) return;
    ::unlink(path_.c_str());
    file_.close();
}

}  // namespace skiv::vault
