// Small file and byte-stream helpers of the vault: an owned file descriptor that reads and
// writes whole buffers, the byte source and sink interfaces that sealing and opening stream
// through, the operating system's random source, and random temporary names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/data_error.hpp"
#include "common/result.hpp"

namespace skiv::vault {

// The size of one plaintext chunk, and of the one buffer every stream works with.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

// Reads bytes; `read` answers 0 only at the end of the data.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) = 0;
};

// Takes bytes; `write` takes all of them or fails.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Result<void, DataError> write(std::span<const std::uint8_t> bytes) = 0;
};

// A buffer of `size` bytes (rounded up to a whole number of `File::kDirectAlign` blocks) whose
// address is aligned for direct writes.
struct AlignedFree {
    void operator()(std::uint8_t* bytes) const;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBuffer aligned_buffer(std::size_t size);

// Reads until `buffer` is full or the source ends; answers the number of bytes read.
Result<std::size_t, DataError> read_full(ByteSource& source, std::span<std::uint8_t> buffer);

// The system calls that hand a file's written bytes to the disk. Tests replace them to make
// the disk fail as a real one does (`set_disk_calls`); null restores the system's own.
struct DiskCalls {
    int (*sync_range)(int fd, std::int64_t offset, std::int64_t length, unsigned flags);
    int (*flush)(int fd);  // fdatasync(2)
};
void set_disk_calls(const DiskCalls* calls);

// An owned POSIX file descriptor, closed when the object goes. Every failure is a file-system
// `DataError` carrying the system's description.
class File : public ByteSource, public ByteSink {
public:
    File();
    explicit File(int fd);
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File() override;

    // open(2) with O_CLOEXEC added.
    static Result<File, DataError> open(const std::filesystem::path& path, int flags,
                                        unsigned mode = 0600);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) override;
    Result<void, DataError> write(std::span<const std::uint8_t> bytes) override;
    // From here on, the bytes written through `write` go to the disk while the file is being
    // written, so that `sync_data` has little left to do:
    // - every `kWriteBehindStep` bytes are handed to the disk at once (sync_file_range);
    // - every `kWriteBehindWindow` bytes, a flush of the file (fdatasync) starts on a thread
    //   of its own while writing goes on. A disk with a write cache (virtual disks most of all)
    //   keeps what it was handed in that cache until it is told to flush, which is then
    //   `sync_data`'s whole wait otherwise;
    // - the writer waits for the disk to finish what lies more than `kWriteBehindWindow`
    //   behind, so that it never holds more than the window in unwritten memory.
    // The kernel reports a failed disk write of a file once, to whichever of these calls
    // waits for it first: every such failure is kept and answered by `sync_data`.
    void write_behind();
    static constexpr std::int64_t kWriteBehindStep = 8 * 1024 * 1024;
    static constexpr std::int64_t kWriteBehindWindow = 32 * 1024 * 1024;

    // From here on, each `write` that starts at a multiple of `kDirectAlign` bytes into the
    // file, from memory aligned to it and with a length that is a multiple of it, goes straight
    // to the disk (O_DIRECT): no copy into the page cache and nothing left for write-back; it
    // returns once the disk took the bytes, and fails there if the disk does (its own cache
    // still needs `sync_data`). The first write that is not so aligned, or that the file system
    // will not take that way, ends it: that write and every later one go through the page
    // cache with write-behind (as after `write_behind`; write-behind asked for earlier pauses
    // while writes go directly). False, with nothing changed, when the file's offset is not
    // aligned or its file system has no direct writes.
    bool write_direct();
    static constexpr std::size_t kDirectAlign = 4096;
    // Whether `bytes` lie in memory aligned to `kDirectAlign` and are a whole number of such
    // blocks, as a direct write takes them (the file's offset aside).
    static bool fits_direct(std::span<const std::uint8_t> bytes);

    // fdatasync(2): the written bytes are on the disk before a rename makes them visible. With
    // write-behind, it first waits for a flush that runs or was asked for, and fails with the
    // first failure that any of them met.
    Result<void, DataError> sync_data();
    // Takes an exclusive advisory lock (flock) without waiting; false when another open file
    // holds it. A writer of a temporary file holds it for the file's whole life, so that the
    // sweep of crash leftovers can tell a live temporary from an abandoned one.
    Result<bool, DataError> try_lock();

private:
    class Flusher;

    void push_behind();
    // Whether `bytes` may go as a direct write at the current offset.
    bool direct_fits(std::span<const std::uint8_t> bytes) const;
    // Ends direct writes; the file goes on with write-behind.
    void end_direct();
    // Ends the flusher, if any, after the flush that runs or was asked for; keeps its failure.
    void end_flusher();

    int fd_ = -1;
    // Write-behind: off (-1), or the file offset up to which the disk write has been started;
    // the offset written up to; the offset up to which the disk write has been waited for;
    // the offset up to which a flush has been asked for.
    std::int64_t behind_ = -1;
    std::int64_t written_ = 0;
    std::int64_t waited_ = 0;
    std::int64_t flushed_ = 0;
    // The first failure (an errno value) of a write-behind call that waited for the disk.
    int behind_error_ = 0;
    // Direct writes are on (see `write_direct`).
    bool direct_ = false;
    std::unique_ptr<Flusher> flusher_;
};

// Unnamed files (O_TMPFILE, Linux): a file made in `directory` without an entry there, named
// later by `link_unnamed`. Making one adds nothing to the folder, so it holds no lock of the
// folder while the file system finds the new file a place (which renames into or out of that
// folder would wait for). Naming goes through the file's /proc/self/fd entry, so unnamed files
// are made only where that entry exists; elsewhere, and on a file system without them, this
// fails and callers make a named file instead.
Result<File, DataError> open_unnamed(const std::filesystem::path& directory, int flags,
                                     unsigned mode);
// Gives the unnamed `file` the name `path` (a new entry: EEXIST when the name is taken).
// Answers 0 or the errno value.
int link_unnamed(const File& file, const std::filesystem::path& path);

// The file-system error of the current errno.
DataError errno_error();
// The file-system error of the errno value `error`.
DataError errno_error(int error);

// Flushes a directory's entries (a rename or a new file in it) to the disk.
Result<void, DataError> sync_directory(const std::filesystem::path& directory);

// Removes the crash leftovers among the entries of `directory` that `is_temporary` names:
// every such regular file whose lock (see `File::try_lock`) nobody holds. Answers how many
// were removed; a directory that does not exist has none.
std::size_t sweep_temporaries(const std::filesystem::path& directory,
                              bool (*is_temporary)(std::string_view name));

// Named steps of the vault's and the data plane's writes, told to a hook that only tests
// install: to stop the process at a step (crash tests) or to see the order of the steps.
// Without a hook a step costs one atomic load.
using StepHook = void (*)(std::string_view step);
void set_step_hook(StepHook hook);
void step(std::string_view name);

// Fills `out` from the operating system's random source (getrandom); false when it fails.
bool os_random(std::span<std::uint8_t> out);

// A temporary name: 8 random bytes as 16 lower-case hexadecimal characters; `Random` when the
// random source fails.
Result<std::string, DataError> random_name();
// Whether `name` has the form of `random_name` (the temporaries of imports and of the blob
// store).
bool is_random_name(std::string_view name);

// Removes a file when the guard goes out of scope, unless `keep` was called. Used for the
// temporary files of imports, re-seals, exports and the blob store, so that every failure
// path cleans up after itself.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Text of a path component: UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Initialises libsodium once (it picks the fastest cipher implementations for this
// processor); every vault function that uses it calls this first.
void sodium_ready();

// Writes one diagnostic line "skiv sync: " + message to standard error.
void sync_diagnostic(std::string_view message);

}  // namespace skiv::vault
