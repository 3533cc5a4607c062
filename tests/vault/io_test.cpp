// Write-behind of large files: their bytes go to the disk while they are written, and a disk
// write that fails on the way is never lost: the kernel reports it once, to whichever call
// waits for it first, and the final flush then succeeds. Direct writes of aligned blocks.
#include "vault/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "vault/blob_store.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

using testing::TempDir;

// What the disk does in one case, and what the calls saw.
struct Disk {
    bool fail_waited_write = false;   // the write-back that the writer waits for fails once
    bool fail_flush_aside = false;    // every flush off the writer's thread fails
    std::thread::id writer;
    std::atomic<int> flushes_aside{0};
    std::atomic<bool> failed_once{false};
};
Disk* disk = nullptr;

int sync_range(int fd, std::int64_t offset, std::int64_t length, unsigned flags) {
    if (disk->fail_waited_write && (flags & SYNC_FILE_RANGE_WAIT_AFTER) &&
        !disk->failed_once.exchange(true)) {
        errno = EIO;
        return -1;
    }
    return ::sync_file_range(fd, offset, length, flags);
}

int flush(int fd) {
    if (std::this_thread::get_id() != disk->writer) {
        ++disk->flushes_aside;
        if (disk->fail_flush_aside) {
            errno = EIO;
            return -1;
        }
    }
    return ::fdatasync(fd);
}

const DiskCalls calls{&sync_range, &flush};

// The disk of one case, from here to the end of the scope however it ends.
class DiskOfCase {
public:
    explicit DiskOfCase(Disk& seen) {
        disk = &seen;
        set_disk_calls(&calls);
    }
    ~DiskOfCase() {
        set_disk_calls(nullptr);
        disk = nullptr;
    }
};

TEST(WriteBehind, ANewBlobGoesToTheDiskAsItIsWrittenAndNoFailureOnTheWayIsLost) {
    struct Case {
        const char* name;
        bool fail_waited_write;
        bool fail_flush_aside;
        bool committed;
    };
    const Case cases[] = {
        {"a disk that fails nothing", false, false, true},
        {"the write-back the writer waits for fails", true, false, false},
        {"a flush while writing fails", false, true, false},
    };
    // Past the window and a step more: the writer has asked for a flush aside and waited for
    // the disk's write of the first step.
    constexpr std::int64_t kSize = File::kWriteBehindWindow + 2 * File::kWriteBehindStep;
    const std::vector<std::uint8_t> piece(1024 * 1024, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = BlobStore::open(dir.path() / "blobs");
        ASSERT_TRUE(store);
        Disk seen;
        seen.fail_waited_write = c.fail_waited_write;
        seen.fail_flush_aside = c.fail_flush_aside;
        seen.writer = std::this_thread::get_id();
        Result<BlobHash, DataError> committed = fail(DataError::other("not committed"));
        Blake3 hasher;
        {
            DiskOfCase as_in_case(seen);
            auto blob = store->begin_blob(dir.path() / "new-blob");
            ASSERT_TRUE(blob);
            for (std::int64_t at = 0; at < kSize; at += std::int64_t(piece.size())) {
                ASSERT_TRUE(blob->write(piece));
                hasher.update(piece);
            }
            committed = blob->commit();
        }

        EXPECT_GE(seen.flushes_aside.load(), 1) << "no flush started while the blob was written";
        EXPECT_EQ(bool(committed), c.committed);
        EXPECT_EQ(*store->is_complete(hasher.finalize()), c.committed);
        if (!committed)
            EXPECT_NE(committed.error().message().find(std::generic_category().message(EIO)),
                      std::string::npos)
                << committed.error().message();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "new-blob"));
    }
}

// Direct writes: whole aligned blocks bypass the page cache, and the first write that is not
// aligned (in memory, length or offset) goes through the page cache with every later one. The
// file holds exactly what was written either way.
TEST(DirectWrites, AlignedBlocksGoDirectlyAndTheFirstOtherWriteEndsThem) {
    constexpr std::size_t kBlock = File::kDirectAlign;
    const auto memory = aligned_buffer(1024 * 1024 + kBlock);
    for (std::size_t i = 0; i < 1024 * 1024 + kBlock; ++i)
        memory.get()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    struct Write {
        std::size_t from;    // offset into the aligned memory
        std::size_t length;
        bool direct_after;   // whether the file still writes directly afterwards
    };
    const struct {
        const char* name;
        std::vector<Write> writes;
    } cases[] = {
        {"aligned blocks, then a short tail", {{0, 2 * kBlock, true}, {0, 1024 * 1024, true}, {0, 100, false}, {0, kBlock, false}}},
        {"memory off the alignment", {{1, kBlock, false}, {0, kBlock, false}}},
        {"a length of no whole blocks", {{0, kBlock + 1, false}}},
        {"nothing, then a block", {{0, 0, true}, {0, kBlock, true}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "direct";
        std::filesystem::remove(path);
        auto file = File::open(path, O_RDWR | O_CREAT | O_EXCL);
        ASSERT_TRUE(file);
        if (!file->write_direct()) GTEST_SKIP() << "this file system takes no direct writes";
        std::vector<std::uint8_t> expected;
        for (const auto& w : c.writes) {
            const std::span<const std::uint8_t> bytes(memory.get() + w.from, w.length);
            ASSERT_TRUE(file->write(bytes));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            EXPECT_EQ((::fcntl(file->fd(), F_GETFL) & O_DIRECT) != 0, w.direct_after);
        }
        ASSERT_TRUE(file->sync_data());
        file->close();
        auto reread = File::open(path, O_RDONLY);
        ASSERT_TRUE(reread);
        std::vector<std::uint8_t> held(expected.size() + 1);
        auto got = read_full(*reread, held);
        ASSERT_TRUE(got);
        held.resize(*got);
        EXPECT_TRUE(held == expected);
    }
    // A file whose offset is not aligned does not start writing directly.
    auto file = File::open(dir.path() / "unaligned", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::span<const std::uint8_t>(memory.get(), 10)));
    EXPECT_FALSE(file->write_direct());
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_DIRECT, 0);
}

}  // namespace
}  // namespace skiv::vault
