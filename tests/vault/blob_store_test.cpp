// The blob store: BLAKE3 names, adding files, and partial data that becomes complete only after
// its whole content matched its hash.
#include "vault/blob_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

using testing::entries;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The span borrows the characters, so the text has to outlive it; the callers pass string
// literals. A string_view's length leaves out the terminating zero, so "abc" becomes three bytes.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The hash b3sum prints for a file, or empty when b3sum is not installed.
std::string b3sum(const std::filesystem::path& path) {
    // Error output is thrown away, so a shell that can't find the tool prints nothing into the
    // pipe and the caller sees an empty answer.
    const std::string command = "b3sum --no-names " + path.string() + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // The cut at 64 characters drops the newline that follows the hex digest. Without a line to
    // read the answer is empty, which callers take as "skip the cross-check", not as a mismatch.
    return read ? std::string(line, 64) : "";
}

// GoogleTest builds a new fixture object per test, so no blob or partial data carries over from
// one test to the next.
class BlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = BlobStore::open(dir.path() / "blobs");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
        // empty `store`.
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
    }
    bool complete(const BlobHash& hash) { return *store->is_complete(hash); }
    // Reads until a read yields zero bytes, which marks the end of the blob. EXPECT is used
    // because the ASSERT macros return without a value and can't stand in a function that returns
    // one. A failed read ends the loop too, so the caller gets the bytes collected up to then. A
    // 5000-byte blob needs at least two filled reads with this 4096-byte buffer.
    std::vector<std::uint8_t> read_all(const BlobHash& hash) {
        auto reader = store->read(hash);
        EXPECT_TRUE(reader);
        testing::MemorySink sink;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            auto got = reader->read(buffer);
            EXPECT_TRUE(got);
            if (!got || *got == 0) break;
            sink.bytes_.insert(sink.bytes_.end(), buffer.begin(), buffer.begin() + *got);
        }
        return sink.bytes_;
    }

    // Declared before `store` so that it is destroyed after it: members are destroyed in reverse
    // order, and the store's directory lies inside this one.
    TempDir dir;
    std::optional<BlobStore> store;
};

TEST_F(BlobStoreTest, HashesAreBlake3) {
    // The digests are written out as constants, so an error shared by the hashing and storing code
    // can't hide. `{}` is the empty input.
    EXPECT_EQ(blake3_of({}).text(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(blake3_of(bytes_of("abc")).text(),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Large enough for the SIMD paths, cross-checked with b3sum when it is installed.
    const auto path = dir.path() / "big";
    // The 7 extra bytes leave a short tail after 3072 whole BLAKE3 chunks of 1024 bytes, so both
    // the bulk work and the remainder are covered.
    write_bytes(path, pattern_bytes(3 * 1024 * 1024 + 7));
    auto hash = store->add_file(path);
    ASSERT_TRUE(hash);
    // Hashing while adding a file and hashing one buffer in memory must agree, with or without the
    // external tool.
    EXPECT_EQ(*hash, blake3_of(read_bytes(path)));
    if (const auto expected = b3sum(path); !expected.empty()) {
        EXPECT_EQ(hash->text(), expected);
    }
}

TEST_F(BlobStoreTest, AddAndTakeFiles) {
    const auto content = pattern_bytes(5000);
    const auto source = dir.path() / "source";
    write_bytes(source, content);
    const BlobHash expected = blake3_of(content);
    // Shows that the hash is unknown beforehand, so the later positive answer comes from
    // `add_file`.
    EXPECT_FALSE(complete(expected));

    auto added = store->add_file(source);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, expected);
    EXPECT_TRUE(complete(expected));
    EXPECT_EQ(read_all(expected), content);
    EXPECT_EQ(read_bytes(source), content);  // a copy leaves the source alone

    // Taking the same bytes again: same blob, the handed-over file is gone.
    auto taken = store->take_file(source);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, expected);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(read_all(expected), content);
    // Neither the copy nor the duplicate hand-over may leave a working file behind.
    EXPECT_TRUE(entries(dir.path() / "blobs" / "tmp").empty());

    auto missing = store->add_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    // A source that can't be read is a file system error, while asking for a hash the store
    // doesn't hold is a blob store error; callers can tell the two apart by kind.
    EXPECT_EQ(missing.error().kind(), DataError::Kind::FileSystem);
    auto not_there = store->read(blake3_of(bytes_of("nothing")));
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().kind(), DataError::Kind::BlobStore);
}

TEST_F(BlobStoreTest, NewBlobsAreHashedAsWrittenAndDroppedUnlessCommitted) {
    const auto content = pattern_bytes(200000, 4);
    // The waiting file lies outside the store's own directory, at a path the caller picks, and the
    // test creates its parent first.
    const auto waiting = dir.path() / "importing" / "0123456789abcdef";
    std::filesystem::create_directories(waiting.parent_path());
    {
        auto blob = store->begin_blob(waiting);
        ASSERT_TRUE(blob);
        // Splitting the content into 1 and 199999 bytes checks that the running hash doesn't
        // depend on how the writes are cut.
        ASSERT_TRUE(blob->write(std::span(content).first(1)));
        ASSERT_TRUE(blob->write(std::span(content).subspan(1)));
        EXPECT_TRUE(std::filesystem::exists(waiting));
        // The bytes are on disk at this point, yet the blob must not count as complete until
        // `commit` has run.
        EXPECT_FALSE(complete(blake3_of(content)));
        auto hash = blob->commit();
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, blake3_of(content));
        EXPECT_FALSE(blob->write(content));  // finished
    }
    EXPECT_FALSE(std::filesystem::exists(waiting));
    EXPECT_EQ(read_all(blake3_of(content)), content);
    {
        auto dropped = store->begin_blob(waiting);
        ASSERT_TRUE(dropped);
        // The block ends without a commit, so the writer's destruction has to remove the waiting
        // file. Reusing the path also shows that the first commit left it free.
        ASSERT_TRUE(dropped->write(pattern_bytes(10, 8)));
    }
    EXPECT_FALSE(std::filesystem::exists(waiting));
    EXPECT_FALSE(complete(blake3_of(pattern_bytes(10, 8))));
}

TEST_F(BlobStoreTest, OpeningFailsWhereTheDirectoryCannotBe) {
    // A regular file stands where the store needs a directory.
    write_bytes(dir.path() / "file", {1});
    auto opened = BlobStore::open(dir.path() / "file");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), DataError::Kind::BlobStoreOpen);
    // Matching a part of the message leaves room for further detail around it.
    EXPECT_NE(opened.error().message().find("the blob store could not be opened"),
              std::string::npos);
}

TEST_F(BlobStoreTest, PartialDataBecomesCompleteOnlyWhenVerified) {
    const auto content = pattern_bytes(300000);
    const BlobHash hash = blake3_of(content);
    const std::span<const std::uint8_t> all(content);

    {   // Interrupted after some bytes: not complete, the data is kept for a resume.
        auto partial = store->begin_partial(hash);
        ASSERT_TRUE(partial);
        EXPECT_TRUE(partial->shared());
        EXPECT_EQ(partial->offset(), 0u);
        // Leaving the block destroys the writer without commit or discard. Unlike a blob from
        // `begin_blob`, its bytes must survive that.
        ASSERT_TRUE(partial->write(all.first(100000)));
    }
    EXPECT_FALSE(complete(hash));
    EXPECT_FALSE(store->read(hash));

    {   // Resumed where it stopped and finished.
        auto partial = store->begin_partial(hash);
        ASSERT_TRUE(partial);
        // The offset tells the caller where to go on: 100000 bytes are kept, so the remaining
        // 200000 start at index 100000. The commit then has to cover the kept bytes as well as the
        // new ones.
        EXPECT_EQ(partial->offset(), 100000u);
        ASSERT_TRUE(partial->write(all.subspan(100000)));
        EXPECT_FALSE(complete(hash));  // still not before commit
        ASSERT_TRUE(partial->commit());
    }
    EXPECT_TRUE(complete(hash));
    EXPECT_EQ(read_all(hash), content);
    EXPECT_TRUE(entries(dir.path() / "blobs" / "partial").empty());
}

TEST_F(BlobStoreTest, ContentThatDoesNotMatchIsDropped) {
    const auto content = pattern_bytes(70000);
    const BlobHash hash = blake3_of(content);
    auto corrupted = content;
    // One bit changes and the length stays 70000, so a size check alone could not notice it.
    corrupted[12345] ^= 0x40;

    const struct {
        const char* name;
        std::vector<std::uint8_t> written;
    } cases[] = {
        {"a flipped bit", corrupted},
        {"one byte short", std::vector<std::uint8_t>(content.begin(), content.end() - 1)},
        {"one byte too many", [&] { auto longer = content; longer.push_back(0); return longer; }()},
        {"nothing", {}},
    };
    // The cases share one hash and therefore one partial entry. Each failed commit must clear it,
    // or the next case would resume behind the leftovers of the previous one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto partial = store->begin_partial(hash);
        ASSERT_TRUE(partial);
        ASSERT_TRUE(partial->write(c.written));
        auto committed = partial->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind(), DataError::Kind::BlobStore);
        EXPECT_EQ(committed.error().message(), "the blob does not match its hash");
        EXPECT_FALSE(complete(hash));
        EXPECT_TRUE(entries(dir.path() / "blobs" / "partial").empty());
        // A failed commit ends the writer just as a successful one does; another try needs a new
        // `begin_partial`.
        EXPECT_FALSE(partial->write(content));  // the writer is finished
    }

    // Bad data kept from an interrupted fetch is caught at the end of the resumed one, and a
    // restart from zero then succeeds.
    {
        auto partial = store->begin_partial(hash);
        // The changed byte at index 12345 lies inside these 20000 bytes, so the kept prefix is bad
        // although the 50000 bytes added later are right.
        ASSERT_TRUE(partial->write(std::span(corrupted).first(20000)));
    }
    auto resumed = store->begin_partial(hash);
    ASSERT_EQ(resumed->offset(), 20000u);
    ASSERT_TRUE(resumed->write(std::span(content).subspan(20000)));
    EXPECT_FALSE(resumed->commit());
    auto again = store->begin_partial(hash);
    // The failed commit dropped the bad prefix; otherwise this writer would start at 20000 and
    // fail again.
    ASSERT_EQ(again->offset(), 0u);
    ASSERT_TRUE(again->write(std::span(content).first(10)));
    // Restarting throws away the ten bytes just written. Without it the partial would hold 70010
    // bytes and the commit would fail.
    ASSERT_TRUE(again->restart());
    ASSERT_TRUE(again->write(content));
    ASSERT_TRUE(again->commit());
    EXPECT_TRUE(complete(hash));
}

// A small blob is held in memory until its commit: nothing of it is on the disk before, a
// commit that verifies writes it whole, and one that does not leaves nothing anywhere.
TEST_F(BlobStoreTest, SmallBlobsAreWrittenWholeByTheirCommit) {
    const auto content = pattern_bytes(5000, 3);
    const BlobHash hash = blake3_of(content);
    auto nothing_on_disk = [&] {
        for (const char* inner : {"partial", "tmp"})
            EXPECT_TRUE(entries(dir.path() / "blobs" / inner).empty()) << inner;
    };
    {   // Dropped without a commit: nothing stays, and a later fetch starts over.
        auto small = store->begin_small(hash);
        EXPECT_FALSE(small.shared());
        ASSERT_TRUE(small.write(std::span(content).first(1000)));
        EXPECT_EQ(small.offset(), 1000u);
    }
    nothing_on_disk();
    EXPECT_FALSE(complete(hash));

    {   // A flipped bit, then the right bytes after a restart.
        auto small = store->begin_small(hash);
        auto corrupted = content;
        corrupted[10] ^= 1;
        ASSERT_TRUE(small.write(corrupted));
        EXPECT_EQ(store->begin_small(hash).commit().error().message(),
                  "the blob does not match its hash");  // another writer, nothing written
        auto wrong = store->begin_small(hash);
        ASSERT_TRUE(wrong.write(corrupted));
        EXPECT_EQ(wrong.commit().error().message(), "the blob does not match its hash");
        EXPECT_FALSE(wrong.write(content));  // the writer is finished
        ASSERT_TRUE(small.restart());
        ASSERT_TRUE(small.write(std::span(content).first(3000)));
        EXPECT_FALSE(complete(hash));
        ASSERT_TRUE(small.write(std::span(content).subspan(3000)));
        ASSERT_TRUE(small.commit());
    }
    EXPECT_TRUE(complete(hash));
    EXPECT_EQ(read_all(hash), content);
    nothing_on_disk();

    // A second writer of a blob that became complete meanwhile succeeds and changes nothing.
    auto late = store->begin_small(hash);
    ASSERT_TRUE(late.write(content));
    ASSERT_TRUE(late.commit());
    EXPECT_EQ(read_all(hash), content);
    EXPECT_EQ(entries(dir.path() / "blobs" / "data").size(), 1u);

    // More than a small blob holds is refused.
    auto big = store->begin_small(blake3_of(pattern_bytes(BlobStore::kSmallBlob + 1)));
    ASSERT_TRUE(big.write(pattern_bytes(BlobStore::kSmallBlob)));
    EXPECT_FALSE(big.write(pattern_bytes(1)));
}

// Whole buffers are written by the partial blob's own thread while the next one is filled: the
// blob holds exactly what was handed over, in order, whether it is committed, dropped midway
// (kept for a resume) or restarted; and a disk write that fails there fails what comes after.
TEST_F(BlobStoreTest, BuffersWrittenAsideKeepTheirOrderAndTheirFailures) {
    constexpr std::size_t kBuffer = BlobStore::kBackgroundWrites;
    const auto content = pattern_bytes(3 * kBuffer + 777, 5);
    const BlobHash hash = blake3_of(content);
    // Hands `bytes[from, to)` over in buffers of `kBuffer` bytes (the last one shorter).
    auto hand = [&](PartialBlob& partial, const std::vector<std::uint8_t>& bytes, std::size_t from,
                    std::size_t to) -> Result<void, DataError> {
        auto buffer = aligned_buffer(kBuffer);
        for (std::size_t at = from; at < to; at += kBuffer) {
            const std::size_t length = std::min(kBuffer, to - at);
            std::memcpy(buffer.get(), bytes.data() + at, length);
            auto next = partial.write_buffer(std::move(buffer), length);
            if (!next) return fail(std::move(next).error());
            buffer = std::move(*next);
        }
        return {};
    };
    {   // Dropped after two buffers: both are in the partial data, for the resume.
        auto partial = store->begin_partial(hash);
        ASSERT_TRUE(partial);
        ASSERT_TRUE(hand(*partial, content, 0, 2 * kBuffer));
    }
    {
        auto partial = store->begin_partial(hash);
        ASSERT_TRUE(partial);
        EXPECT_EQ(partial->offset(), 2 * kBuffer);
        ASSERT_TRUE(hand(*partial, content, 2 * kBuffer, content.size()));
        ASSERT_TRUE(partial->commit());
    }
    EXPECT_EQ(read_all(hash), content);

    // A restart midway drops what was handed over before it.
    const auto other = pattern_bytes(2 * kBuffer + 5, 6);
    const BlobHash other_hash = blake3_of(other);
    {
        auto partial = store->begin_partial(other_hash);
        ASSERT_TRUE(partial);
        const std::vector<std::uint8_t> wrong(kBuffer, 0xee);
        ASSERT_TRUE(hand(*partial, wrong, 0, kBuffer));
        ASSERT_TRUE(partial->restart());
        ASSERT_TRUE(hand(*partial, other, 0, other.size()));
        ASSERT_TRUE(partial->commit());
    }
    EXPECT_EQ(read_all(other_hash), other);

    // The file system refuses the third buffer (the file may not grow past two): the failure
    // reaches the writer, and nothing becomes complete.
    const auto third = pattern_bytes(3 * kBuffer, 7);
    const BlobHash third_hash = blake3_of(third);
    // The process's file size limit, from here to the end of the scope however it ends.
    struct FileSizeLimit {
        explicit FileSizeLimit(rlim_t bytes) : handler(std::signal(SIGXFSZ, SIG_IGN)) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            rlimit limited = before;
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
        void (*handler)(int);
        rlimit before{};
    };
    Result<void, DataError> outcome = fail(DataError::other("not written"));
    {
        const FileSizeLimit two_buffers(2 * kBuffer);
        auto partial = store->begin_partial(third_hash);
        ASSERT_TRUE(partial);
        outcome = hand(*partial, third, 0, third.size());
        if (outcome) outcome = partial->commit();
    }
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("the partial blob could not be written"), std::string::npos)
        << outcome.error().message();
    EXPECT_FALSE(complete(third_hash));
}

TEST_F(BlobStoreTest, ConcurrentWritersOfOneHashAreHarmless) {
    const auto content = pattern_bytes(200000);
    const BlobHash hash = blake3_of(content);
    auto first = store->begin_partial(hash);
    auto second = store->begin_partial(hash);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->shared());
    EXPECT_FALSE(second->shared());  // the lock is taken: a private copy
    // The first writer stops at 1000 bytes and stays open, so the second one's whole write and
    // commit happen in the middle of its work.
    ASSERT_TRUE(first->write(std::span(content).first(1000)));
    ASSERT_TRUE(second->write(content));
    ASSERT_TRUE(second->commit());
    EXPECT_TRUE(complete(hash));
    // The slower writer finishing later replaces the blob with identical, verified bytes;
    // a reader that opened the blob before keeps reading it whole.
    auto reader = store->read(hash);
    ASSERT_TRUE(first->write(std::span(content).subspan(1000)));
    ASSERT_TRUE(first->commit());
    EXPECT_EQ(read_all(hash), content);
    testing::MemorySink sink;
    std::vector<std::uint8_t> buffer(1 << 16);
    // The loop also ends on a read error; the comparison below then fails on the missing bytes.
    // With a 65536-byte buffer the 200000 bytes take at least four reads, so reading goes on after
    // the replacement.
    while (auto got = reader->read(buffer)) {
        if (*got == 0) break;
        sink.bytes_.insert(sink.bytes_.end(), buffer.begin(), buffer.begin() + *got);
    }
    EXPECT_EQ(sink.bytes_, content);
    EXPECT_TRUE(entries(dir.path() / "blobs" / "partial").empty());
    EXPECT_TRUE(entries(dir.path() / "blobs" / "tmp").empty());

    // Threads racing on one hash all end with the same complete blob.
    const auto other = pattern_bytes(150000, 7);
    const BlobHash other_hash = blake3_of(other);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            auto partial = store->begin_partial(other_hash);
            ASSERT_TRUE(partial);
            // A thread may find bytes kept under this hash. The loop below writes from index 0, so
            // it has to clear them first or the prefix would be there twice.
            if (partial->offset() != 0) {
                ASSERT_TRUE(partial->restart());
            }
            // 150000 bytes go out as 15 writes of 10000, which gives the threads many points to
            // interleave.
            for (std::size_t at = 0; at < other.size(); at += 10000)
                ASSERT_TRUE(partial->write(std::span(other).subspan(at, std::min<std::size_t>(10000, other.size() - at))));
            ASSERT_TRUE(partial->commit());
        });
    // The threads use locals of this test by reference, so they must have ended before the result
    // is read and those locals go away.
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(read_all(other_hash), other);
}

TEST_F(BlobStoreTest, AWriterNeverWritesIntoABlobThatBecameComplete) {
    // A writer committed and a second one arrives afterwards: it starts fresh, and its
    // writing does not touch the complete blob.
    const auto content = pattern_bytes(50000);
    const BlobHash hash = blake3_of(content);
    auto first = store->begin_partial(hash);
    ASSERT_TRUE(first->write(content));
    ASSERT_TRUE(first->commit());
    auto late = store->begin_partial(hash);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->offset(), 0u);
    // These ten bytes don't belong to the hash, so if they landed in the finished blob the final
    // comparison would show it.
    ASSERT_TRUE(late->write(pattern_bytes(10, 3)));
    late->discard();
    EXPECT_EQ(read_all(hash), content);
}

}  // namespace
}  // namespace skiv::vault
