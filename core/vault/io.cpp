/*
 * Moves vault bytes between memory and Linux files, and pushes written data towards the disk early
 * so that the closing flush has little left to do. A File writes either directly, past the page
 * cache, while buffer, length and offset stay aligned, or through the page cache with
 * write-behind, and it drops from the first way to the second by itself. Write-behind starts
 * write-out in steps, holds the writer to a bounded backlog and hands longer stretches to a
 * flushing thread. Failures met on the way are kept in the File, and sync_data reports them, so it
 * has to be called before the File closes. The remaining helpers deal with temporary files, random
 * names and readable text.
 */
#include "vault/io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "keys/base64.hpp"

namespace skiv::vault {

DataError errno_error() { return errno_error(errno); }
DataError errno_error(int error) {
    return DataError(std::error_code(error, std::generic_category()));
}

// The memory comes from aligned_alloc, so it must go back through free, not delete.
void AlignedFree::operator()(std::uint8_t* bytes) const { std::free(bytes); }

AlignedBuffer aligned_buffer(std::size_t size) {
    // Rounds up to whole alignment units, with at least one. With an alignment of 4096, for
    // instance, 5000 bytes become 8192 and 0 bytes become 4096.
    const std::size_t rounded =
        std::max<std::size_t>(1, (size + File::kDirectAlign - 1) / File::kDirectAlign) *
        File::kDirectAlign;
    auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(File::kDirectAlign, rounded));
    if (bytes == nullptr) throw std::bad_alloc();
    return AlignedBuffer(bytes);
}

// Repeats short reads until the buffer is full, so a count below the buffer's size means the
// source has ended. An error discards the count of what was already read.
Result<std::size_t, DataError> read_full(ByteSource& source, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = source.read(buffer.subspan(filled));
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

namespace {

// Null means the real system calls. Only the pointer is kept, so the object behind it must outlive
// every flush and write that may still use it.
std::atomic<const DiskCalls*> disk_calls{nullptr};

int sync_range(int fd, std::int64_t offset, std::int64_t length, unsigned flags) {
    if (const DiskCalls* calls = disk_calls.load())
        return calls->sync_range(fd, offset, length, flags);
    return ::sync_file_range(fd, offset, length, flags);
}

// Replaced calls must set errno when they fail, since the flushing thread and push_behind read it
// afterwards.
int flush_data(int fd) {
    if (const DiskCalls* calls = disk_calls.load()) return calls->flush(fd);
    int rv;
    do {
        rv = ::fdatasync(fd);
    } while (rv != 0 && errno == EINTR);
    return rv;
}

}  // namespace

void set_disk_calls(const DiskCalls* calls) { disk_calls = calls; }

// Flushes one file (fdatasync) on a thread of its own, one flush at a time, while its writer
// goes on writing. A flush asked for while one runs starts when that one ends. Keeps the
// first failure.
class File::Flusher {
public:
    explicit Flusher(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Flusher() { finish(); }

    void ask() {
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
        }
        changed_.notify_all();
    }

    // Lets the flush that runs or was asked for end, then ends the thread. Answers the first
    // failure (an errno value), or 0.
    int finish() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return asked_ || ending_; });
            // The request is tested before the end, so a flush asked for just before finish still
            // runs.
            if (!asked_) return;
            // Cleared before the flush, so a request that arrives during it causes another one,
            // which covers the bytes written meanwhile. Several such requests merge into one.
            asked_ = false;
            // The lock is released during the flush, otherwise ask would hold up the writer for as
            // long as the disk takes.
            lock.unlock();
            const int failed = flush_data(fd_) != 0 ? errno : 0;
            lock.lock();
            if (failed != 0 && error_ == 0) error_ = failed;
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool ending_ = false;
    int error_ = 0;
    // Declared last because members are built in order: the thread starts at once and uses the
    // mutex, the condition and the flags above.
    std::thread thread_;
};

File::File() = default;

File::File(int fd) : fd_(fd) {}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      behind_(other.behind_),
      written_(other.written_),
      waited_(other.waited_),
      flushed_(other.flushed_),
      behind_error_(other.behind_error_),
      direct_(other.direct_),
      flusher_(std::move(other.flusher_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Ends this file's own flusher and descriptor first. That may still set behind_error_, so
        // the other file's state is copied only afterwards.
        close();
        behind_ = other.behind_;
        written_ = other.written_;
        waited_ = other.waited_;
        flushed_ = other.flushed_;
        behind_error_ = other.behind_error_;
        direct_ = other.direct_;
        // The flusher stays at its heap address, so its running thread is undisturbed by the move,
        // and it holds its own copy of the descriptor number.
        flusher_ = std::move(other.flusher_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    // The thread must end before the descriptor closes, or it could flush an unrelated file that
    // was given the same number.
    end_flusher();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void File::end_flusher() {
    if (!flusher_) return;
    if (const int failed = flusher_->finish(); failed != 0 && behind_error_ == 0)
        behind_error_ = failed;
    flusher_.reset();
}

Result<File, DataError> File::open(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_error());
    return File(fd);
}

// Reads and writes move at most this many bytes per system call: on the machines measured,
// copies between the page cache and a 1 MiB buffer in one call ran several times slower than
// the same bytes in 256 KiB pieces, which stay in the processor's cache.
constexpr std::size_t kMaxTransfer = 256 * 1024;

// May return less than was asked for, and 0 at the end of the file. A 1 MiB buffer needs at least
// four calls, which read_full makes.
Result<std::size_t, DataError> File::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.data(), std::min(buffer.size(), kMaxTransfer));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(errno_error());
    }
}

// Writes all the bytes or fails, in which case a leading part may already be in the file.
Result<void, DataError> File::write(std::span<const std::uint8_t> bytes) {
    if (direct_ && !direct_fits(bytes)) end_direct();
    while (!bytes.empty()) {
        // A direct write copies nothing, so it goes whole.
        const std::size_t length = direct_ ? bytes.size() : std::min(bytes.size(), kMaxTransfer);
        const ssize_t put = ::write(fd_, bytes.data(), length);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (direct_ && errno == EINVAL) {
                // The file system will not take this write directly: the page cache takes it.
                end_direct();
                continue;
            }
            return fail(errno_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        if (direct_) {
            // A short direct write leaves an offset or a rest that may not be aligned.
            if (!direct_fits(bytes)) end_direct();
            continue;
        }
        if (behind_ >= 0) {
            written_ += put;
            if (written_ - behind_ >= kWriteBehindStep) push_behind();
        }
    }
    return {};
}

void File::write_behind() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return;  // not a seekable file: nothing to hand on early
    // Counting starts at the current offset, so bytes before it are left to the final flush.
    behind_ = written_ = waited_ = flushed_ = at;
}

Result<File, DataError> open_unnamed(const std::filesystem::path& directory, int flags,
                                     unsigned mode) {
#if defined(__linux__)
    // link_unnamed can name the file only through this directory, so without access to it no
    // unnamed file is opened and the caller gets operation_not_supported.
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (can_name) return File::open(directory, flags | O_TMPFILE, mode);
#endif
    return fail(DataError(std::make_error_code(std::errc::operation_not_supported)));
}

// Following the symbolic link reaches the open file itself. An existing path is not replaced: the
// answer is then EEXIST.
int link_unnamed(const File& file, const std::filesystem::path& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

// Direct writing needs an aligned offset to begin with. On false the file goes on writing through
// the page cache.
bool File::write_direct() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || at % static_cast<off_t>(kDirectAlign) != 0) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) return false;
    direct_ = true;
    return true;
}

bool File::fits_direct(std::span<const std::uint8_t> bytes) {
    return reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectAlign == 0 &&
           bytes.size() % kDirectAlign == 0;
}

bool File::direct_fits(std::span<const std::uint8_t> bytes) const {
    // Nothing left to write fits anywhere, so a finished write does not end direct mode.
    if (bytes.empty()) return true;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    return at >= 0 && at % static_cast<off_t>(kDirectAlign) == 0 && fits_direct(bytes);
}

void File::end_direct() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    direct_ = false;
    // Write-behind takes over from here, at the offset the direct writes reached.
    write_behind();
}

void File::push_behind() {
    // Only starts write-out of the new bytes. Its failure is not kept here, as the waiting call
    // below or the final flush covers the same range.
    sync_range(fd_, behind_, written_ - behind_, SYNC_FILE_RANGE_WRITE);
    behind_ = written_;
    if (behind_ - flushed_ >= kWriteBehindWindow) {
        if (!flusher_) {
            try {
                flusher_ = std::make_unique<Flusher>(fd_);
            } catch (const std::system_error&) {
                // No thread to be had: `sync_data` flushes everything at the end.
            }
        }
        if (flusher_) flusher_->ask();
        // Moves on even when no thread could be started, so the next attempt comes a full window
        // later.
        flushed_ = behind_;
    }
    // Holds the writer until all but the last window is written out, which bounds the dirty pages.
    // With a window W, waited_ at 0 and behind_ at W + 10, it waits for bytes 0 to 10 and sets
    // waited_ to 10.
    if (behind_ - waited_ > kWriteBehindWindow) {
        const std::int64_t until = behind_ - kWriteBehindWindow;
        if (sync_range(fd_, waited_, until - waited_,
                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                           SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
            behind_error_ == 0)
            behind_error_ = errno;
        waited_ = until;
    }
}

Result<void, DataError> File::sync_data() {
    end_flusher();
    // An earlier failure must be reported here, because the kernel may report a write-out error
    // only once and the flush below could then succeed. The error is not cleared, so later calls
    // fail too.
    if (behind_error_ != 0)
        return fail(errno_error(behind_error_));
    if (flush_data(fd_) != 0) return fail(errno_error());
    return {};
}

// False means another open of the file holds the lock. The lock lasts until the descriptor closes.
Result<bool, DataError> File::try_lock() {
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(errno_error());
    }
}

// Makes names created, renamed or removed in the directory durable, which flushing the files alone
// does not. An empty path, as a bare file name's parent gives, means the current directory.
Result<void, DataError> sync_directory(const std::filesystem::path& directory) {
    auto opened = File::open(directory.empty() ? std::filesystem::path(".") : directory,
                             O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(std::move(opened).error());
    if (::fsync(opened->fd()) != 0) return fail(errno_error());
    return {};
}

std::size_t sweep_temporaries(const std::filesystem::path& directory,
                              bool (*is_temporary)(std::string_view name)) {
    std::size_t removed = 0;
    std::error_code code;
    std::filesystem::directory_iterator it(directory, code);
    if (code) return 0;
    // A failed increment turns the iterator into the end, so the sweep stops with the count so
    // far.
    for (; it != std::filesystem::directory_iterator(); it.increment(code)) {
        const std::filesystem::path path = it->path();
        if (!is_temporary(path.filename().native())) continue;
        // O_NOFOLLOW and the regular-file check: only our own files are ever removed.
        auto file = File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file) continue;
        struct stat status;
        if (::fstat(file->fd(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // The lock is held until the end of this pass, so it still covers the unlink.
        auto free = file->try_lock();
        if (!free || !*free) continue;  // a live operation owns it
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {
std::atomic<StepHook> step_hook{nullptr};
}  // namespace

void set_step_hook(StepHook hook) { step_hook.store(hook); }

void step(std::string_view name) {
    if (const StepHook hook = step_hook.load(std::memory_order_relaxed)) hook(name);
}

bool os_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may give fewer bytes than asked for, so the loop continues behind them.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

Result<std::string, DataError> random_name() {
    // Eight bytes give 16 hex digits, the length is_random_name asks for.
    std::uint8_t bytes[8];
    if (!os_random(bytes)) return fail(InvalidError::Random);
    return keys::hex_encode(bytes);
}

bool is_random_name(std::string_view name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

RemoveOnExit::~RemoveOnExit() {
    // An empty path means there is nothing to remove.
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // Some lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to
        // exclude surrogates, F4 to stay within U+10FFFF. Lead bytes C0, C1 and F5 upwards are
        // never valid and keep length 0.
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b0 < 0x80) length = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence becomes one replacement character.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
            ++valid;
        }
        if (valid == length) out.append(bytes.substr(i, length));
        else out += kReplacement;
        // Skips only the bytes that matched. E2 82 41 gives one replacement for E2 82 and then
        // keeps 41 as the letter A.
        i += valid;
    }
    return out;
}

void sodium_ready() {
    // A local static is initialised once, even when several threads arrive together, so this can
    // be called before each use.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

void sync_diagnostic(std::string_view message) {
    // The line is built whole and written in one call, so messages from different threads do not
    // mix.
    std::string line = "skiv sync: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace skiv::vault
