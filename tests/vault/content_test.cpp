// Sealed streams: exact framing, round trips, and every way a stream can be damaged.
#include "vault/content.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

using testing::MemorySink;
using testing::MemorySource;
using testing::pattern_bytes;

// The most plaintext one chunk holds. A full frame is 4 bytes of length prefix, the chunk and a
// 16-byte tag, so 1,048,596 bytes; the sizes and offsets expected below are built from these
// numbers.
constexpr std::size_t MiB = 1024 * 1024;

// Every byte of the key is `fill`, so the same number gives the same key in each run, and two
// different numbers give two different keys.
FileKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return FileKey::from_bytes(bytes);
}

FileNonce nonce_of(std::uint8_t fill) {
    std::array<std::uint8_t, 24> bytes;
    bytes.fill(fill);
    return FileNonce::from_bytes(bytes);
}

// Seals `plain` on one thread and returns the whole sealed stream, which other tests take as the
// reference. A failed sealing only records a test failure, and what reached the sink so far is
// still returned.
std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& plain, const FileKey& key,
                               const FileNonce& nonce) {
    MemorySource source(plain);
    MemorySink sink;
    auto size = seal_stream(source, sink, key, nonce);
    EXPECT_TRUE(size);
    if (size) {
        // The size reported is that of the plaintext, not of the stream: 1,048,577 bytes in give
        // 1,048,577 here, while the sink holds 40 bytes more for the prefixes and tags of two
        // frames.
        EXPECT_EQ(*size, plain.size());
    }
    return sink.bytes_;
}

// Takes the opener as a function pointer, so that both openers run through the same steps, each
// with its own source and sink. When the opener fails, plaintext that already reached the sink is
// dropped and only the error is returned.
Result<std::vector<std::uint8_t>, DataError> open_with(
    Result<std::uint64_t, DataError> (*opener)(ByteSource&, ByteSink&, const FileKey&,
                                               const FileNonce&),
    const std::vector<std::uint8_t>& sealed, const FileKey& key, const FileNonce& nonce) {
    MemorySource source(sealed);
    MemorySink sink;
    auto size = opener(source, sink, key, nonce);
    if (!size) return fail(std::move(size).error());
    EXPECT_EQ(*size, sink.bytes_.size());
    return sink.bytes_;
}

// Opens `sealed` on one thread, and on two (the export's way), which must give the same answer:
// the same plaintext, or the same error.
Result<std::vector<std::uint8_t>, DataError> open(const std::vector<std::uint8_t>& sealed,
                                                  const FileKey& key, const FileNonce& nonce) {
    auto one = open_with(open_stream, sealed, key, nonce);
    auto two = open_with(open_stream_pipelined, sealed, key, nonce);
    // When just one of the two openings succeeds, this check alone fails and neither branch below
    // runs. The caller gets the one-thread result, so what it then checks holds for the two-thread
    // opening too as long as the comparisons here pass.
    EXPECT_EQ(one.has_value(), two.has_value());
    if (one && two) {
        EXPECT_TRUE(*one == *two) << "the two-thread opening gave other bytes";
    } else if (!one && !two) {
        EXPECT_EQ(one.error().kind(), two.error().kind());
        EXPECT_EQ(one.error().message(), two.error().message());
    }
    return one;
}

// The lengths of the frames of a sealed stream, read from their prefixes.
std::vector<std::uint32_t> frame_lengths(const std::vector<std::uint8_t>& sealed) {
    std::vector<std::uint32_t> lengths;
    // Stops when fewer than four bytes are left, so a shorter tail goes unnoticed; a test that
    // cares has to compare the total size as well. Bodies are skipped by their claimed length
    // without a check, which suits intact streams.
    for (std::size_t at = 0; at + 4 <= sealed.size();) {
        // Big-endian: 0, 0, 0, 0x10 is 16. The bytes are widened before the shift because a plain
        // byte would become a signed int, too narrow for a top byte of 0x80 or more moved up by
        // 24.
        const std::uint32_t length = (std::uint32_t{sealed[at]} << 24) |
                                     (std::uint32_t{sealed[at + 1]} << 16) |
                                     (std::uint32_t{sealed[at + 2]} << 8) | sealed[at + 3];
        lengths.push_back(length);
        at += 4 + length;
    }
    return lengths;
}

TEST(SealedContent, FramesFollowTheChunkBoundaries) {
    // The expected numbers are the prefix values: ciphertext and tag, without the prefix's own
    // four bytes. No plaintext still gives one frame, of just a tag, and an exact multiple of 1
    // MiB ends with its last full chunk, with no empty frame after it.
    const struct {
        std::size_t size;
        std::vector<std::uint32_t> frames;
    } cases[] = {
        {0, {16}},
        {1, {17}},
        {MiB, {MiB + 16}},
        {MiB + 1, {MiB + 16, 17}},
        {2 * MiB, {MiB + 16, MiB + 16}},
    };
    const auto key = key_of(7);
    const auto nonce = nonce_of(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto plain = pattern_bytes(c.size);
        const auto sealed = seal(plain, key, nonce);
        EXPECT_EQ(frame_lengths(sealed), c.frames);
        // Catches stray bytes after the last frame, which frame_lengths() would pass over. For 1
        // MiB + 1 the sum is 1,048,596 + 21 = 1,048,617.
        std::size_t total = 0;
        for (auto length : c.frames) total += 4 + length;
        EXPECT_EQ(sealed.size(), total);
        auto opened = open(sealed, key, nonce);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

// The streams are worked through in pieces; each frame must still be exactly the one-shot
// XChaCha20-Poly1305 of its chunk, and such frames must open.
TEST(SealedContent, FramesAreTheOneShotCipherOfTheirChunks) {
    const auto key = key_of(11);
    const auto nonce = nonce_of(12);
    // The sizes lie on both sides of 64 KiB and of 1 MiB; the last one leaves a second chunk of
    // 65,539 bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                   std::size_t{65537}, MiB - 1, MiB, MiB + 65536 + 3}) {
        SCOPED_TRACE(size);
        const auto plain = pattern_bytes(size, 5);
        std::vector<std::uint8_t> expected;
        std::uint64_t index = 0;
        std::size_t at = 0;
        // The body runs once before the test, so size 0 gets its one empty chunk. At exactly 1 MiB
        // `at` equals `size` after the first round, and no empty chunk follows.
        do {
            const std::size_t length = std::min(MiB, size - at);
            const auto sealed = *encrypt_chunk(key, nonce, index++,
                                               std::span(plain).subspan(at, length));
            // The prefix is put together by hand, so the expected stream does not depend on the
            // framing code under test. A chunk of 65,535 bytes seals to 65,551, which is written
            // as 0, 1, 0, 0x0f.
            const auto l = static_cast<std::uint32_t>(sealed.size());
            expected.insert(expected.end(), {static_cast<std::uint8_t>(l >> 24),
                                             static_cast<std::uint8_t>(l >> 16),
                                             static_cast<std::uint8_t>(l >> 8),
                                             static_cast<std::uint8_t>(l)});
            expected.insert(expected.end(), sealed.begin(), sealed.end());
            at += length;
        } while (at < size);
        EXPECT_EQ(seal(plain, key, nonce), expected);
        // Opens the stream built here and not the sealer's output, so a mistake that sealing and
        // opening had in common could not cancel itself out.
        auto opened = open(expected, key, nonce);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    // And the one-shot chunk cipher is libsodium's.
    const auto plain = pattern_bytes(100);
    const auto npub = chunk_nonce(nonce, 3);
    const auto ad = chunk_associated_data(3);
    std::vector<std::uint8_t> reference(plain.size() + 16);
    unsigned long long length = 0;
    // The null pointer is the secret nonce argument, which this construction does not use. The
    // comparison below also covers the length, since `reference` was sized to the 100 bytes of
    // plaintext plus the 16 of the tag.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &length, plain.data(),
                                               plain.size(), ad.data(), ad.size(), nullptr,
                                               npub.data(), key.bytes().data());
    EXPECT_EQ(*encrypt_chunk(key, nonce, 3, plain), reference);
}

TEST(SealedContent, EmptyFileIsOneFrameOfTwentyBytes) {
    const auto sealed = seal({}, key_of(1), nonce_of(2));
    // Four bytes of prefix and the 16-byte tag. Even an empty file has something to authenticate,
    // so the wrong key can be told from the right one.
    ASSERT_EQ(sealed.size(), 20u);
    EXPECT_EQ((std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 0x10}));
}

TEST(SealedContent, ChunkNonceAndAssociatedDataCarryTheIndex) {
    std::array<std::uint8_t, 24> base;
    // Each base byte equals its position and the index has eight different bytes, so a shifted,
    // reversed or missing byte shows up.
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i);
    const auto nonce = chunk_nonce(FileNonce::from_bytes(base), 0x0102030405060708ull);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(nonce[i], i);
    const std::uint8_t counter[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The index is XORed big-endian into the last eight bytes and the first 16 stay as they were:
    // byte 16 becomes 16 ^ 1 = 17, byte 23 becomes 23 ^ 8 = 31.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(nonce[16 + i], (16 + i) ^ counter[i]);

    // 258 is 0x0102, so the eight index bytes after the ten-byte label end in 1, 2.
    const auto ad = chunk_associated_data(258);
    EXPECT_EQ(std::string(ad.begin(), ad.begin() + 10), "skiv.chunk");
    EXPECT_EQ((std::vector<std::uint8_t>(ad.begin() + 10, ad.end())),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));

    // A chunk sealed at one index opens only at that index.
    const auto key = key_of(3);
    const auto file_nonce = nonce_of(4);
    const std::vector<std::uint8_t> plain = {'a', 'b', 'c'};
    auto sealed = encrypt_chunk(key, file_nonce, 5, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + 16);
    EXPECT_EQ(*decrypt_chunk(key, file_nonce, 5, *sealed), plain);
    // Index 4 changes both the nonce and the associated data, so the tag no longer fits.
    EXPECT_EQ(decrypt_chunk(key, file_nonce, 4, *sealed).error(), ContentError::Open);
    // One byte less than a tag: too short to be any sealed chunk, and refused with the same error
    // as a tag that does not match.
    EXPECT_EQ(decrypt_chunk(key, file_nonce, 5, std::vector<std::uint8_t>(15)).error(),
              ContentError::Open);
}

TEST(SealedContent, TwoSealsOfOneFileDiffer) {
    const auto plain = pattern_bytes(1000);
    auto key1 = FileKey::random(), key2 = FileKey::random();
    auto nonce1 = FileNonce::random(), nonce2 = FileNonce::random();
    ASSERT_TRUE(key1 && key2 && nonce1 && nonce2);
    EXPECT_NE(key1->bytes(), key2->bytes());
    EXPECT_NE(nonce1->bytes(), nonce2->bytes());
    EXPECT_NE(seal(plain, *key1, *nonce1), seal(plain, *key2, *nonce2));
    // 24 bytes in 32 characters is six bits to a character, and parsing the text must give the
    // same nonce back.
    EXPECT_EQ(nonce1->text().size(), 32u);
    EXPECT_EQ(FileNonce::parse(nonce1->text()), *nonce1);
}

// Damaged streams: each kind of damage has its own error.
TEST(SealedContent, DamagedStreamsAreRejected) {
    const auto key = key_of(5);
    const auto nonce = nonce_of(6);
    const auto two_frames = seal(pattern_bytes(MiB + 100), key, nonce);
    const std::size_t second = 4 + MiB + 16;  // offset of the second frame

    // Builds a prefix claiming `length`, followed by 64 zero bytes. For 1,048,593 the prefix is 0,
    // 0x10, 0, 0x11 and the body is far too short, so getting the invalid-chunk error rather than
    // the one for a cut stream shows that the range is checked before the body is read.
    auto with_length = [](std::uint32_t length) {
        std::vector<std::uint8_t> stream = {static_cast<std::uint8_t>(length >> 24),
                                            static_cast<std::uint8_t>(length >> 16),
                                            static_cast<std::uint8_t>(length >> 8),
                                            static_cast<std::uint8_t>(length)};
        stream.resize(4 + 64, 0);  // less than the claimed length: never read that far
        return stream;
    };
    auto flipped = [&](std::size_t at) {
        auto copy = two_frames;
        copy[at] ^= 0x01;
        return copy;
    };
    // Chunk 1 does not open and the third prefix is out of range: the first damage is the one
    // reported, though the other thread may meet the second one first.
    const auto flipped_then_too_long = [&] {
        auto three_frames = seal(pattern_bytes(2 * MiB + 100), key, nonce);
        // Past the second frame's prefix and ten bytes into its ciphertext, so the length stays
        // valid and only the authentication fails.
        three_frames[second + 4 + 10] ^= 0x01;
        // Two full frames come first, so this is the top byte of the third prefix. The claimed
        // length goes from 116 to 0xff000074, far out of range.
        three_frames[2 * second] = 0xff;
        return three_frames;
    }();
    // The same one-chunk plaintexts, sealed as chunks 0 and 1, then swapped.
    const auto swapped = [&] {
        const auto a = *encrypt_chunk(key, nonce, 0, pattern_bytes(100, 1));
        const auto b = *encrypt_chunk(key, nonce, 1, pattern_bytes(100, 2));
        std::vector<std::uint8_t> stream;
        // The chunk sealed as number 1 comes first and is opened as number 0. Both frames are
        // intact in themselves; only the index bound into them gives the swap away. Each is 116
        // bytes, so the last prefix byte can hold the length.
        for (const auto* chunk : {&b, &a}) {
            stream.insert(stream.end(), {0, 0, 0, static_cast<std::uint8_t>(chunk->size())});
            stream.insert(stream.end(), chunk->begin(), chunk->end());
        }
        return stream;
    }();

    // Three outcomes are told apart: a length out of range is Invalid, a chunk that fails
    // authentication is Content, and a stream that stops too early is FileSystem. Cutting one byte
    // leaves 115 of the last frame's 116; the other cut leaves two of the four prefix bytes.
    const struct {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::string message;
        DataError::Kind kind;
    } cases[] = {
        {"length 1,048,593", with_length(MiB + 17), "the blob chunk is not valid", DataError::Kind::Invalid},
        {"length 15", with_length(15), "the blob chunk is not valid", DataError::Kind::Invalid},
        {"length 0", with_length(0), "the blob chunk is not valid", DataError::Kind::Invalid},
        {"bit flipped in chunk 0", flipped(4 + 10), "the content could not be opened", DataError::Kind::Content},
        {"bit flipped in the last tag", flipped(two_frames.size() - 1), "the content could not be opened", DataError::Kind::Content},
        {"chunk 1 flipped, then a prefix too long", flipped_then_too_long, "the content could not be opened", DataError::Kind::Content},
        {"frames swapped", swapped, "the content could not be opened", DataError::Kind::Content},
        {"cut inside a frame", std::vector<std::uint8_t>(two_frames.begin(), two_frames.end() - 1),
         "the sealed stream ends inside a frame", DataError::Kind::FileSystem},
        {"cut inside a prefix", std::vector<std::uint8_t>(two_frames.begin(), two_frames.begin() + second + 2),
         "the sealed stream ends inside a frame", DataError::Kind::FileSystem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs both openers, so every case also checks that they agree on the error's kind and
        // message.
        auto opened = open(c.stream, key, nonce);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), c.kind);
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // A wrong key gives the same message as damaged content.
    EXPECT_EQ(open(two_frames, key_of(99), nonce).error().message(),
              "the content could not be opened");
}

// The import's two-thread sealing must give the very stream the one-thread sealing gives,
// around every chunk boundary and whatever pieces the source hands out.
TEST(SealedContent, PipelinedSealingAndOpeningMatchOneThread) {
    const auto key = key_of(21);
    const auto nonce = nonce_of(22);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1,
                                   2 * MiB, 5 * MiB + 77}) {
        // 65,536 goes into a chunk exactly 16 times, while 1000 does not divide it, so with 1000
        // the chunk and frame boundaries fall inside a piece.
        for (const std::size_t step : {std::size_t{65536}, std::size_t{1000}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in reads of " + std::to_string(step));
            const auto plain = pattern_bytes(size, 8);
            MemorySource source(plain, step);
            MemorySink sink;
            auto sealed = seal_stream_pipelined(source, sink, key, nonce);
            ASSERT_TRUE(sealed) << sealed.error().message();
            EXPECT_EQ(*sealed, size);
            EXPECT_EQ(sink.bytes_, seal(plain, key, nonce));
            // And the export's two-thread opening gives the plaintext back, whatever pieces
            // its source hands out.
            MemorySource sealed_source(sink.bytes_, step);
            MemorySink opened;
            auto size_opened = open_stream_pipelined(sealed_source, opened, key, nonce);
            ASSERT_TRUE(size_opened) << size_opened.error().message();
            EXPECT_EQ(*size_opened, size);
            EXPECT_TRUE(opened.bytes_ == plain);
        }
    }
}

// A sink that fails at its n-th write, or a source that fails after n bytes.
class FailingSink : public ByteSink {
public:
    explicit FailingSink(int good_writes) : left_(good_writes) {}
    Result<void, DataError> write(std::span<const std::uint8_t>) override {
        // Counts down on each call: with 2 the first two writes succeed and the third fails. The
        // count only goes lower after that, so every later write fails too.
        if (left_-- <= 0) return fail(DataError::file_system("the disk is full"));
        return {};
    }

private:
    int left_;
};

class FailingSource : public ByteSource {
public:
    explicit FailingSource(std::size_t good_bytes) : inner_(pattern_bytes(good_bytes)) {}
    Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) override {
        auto got = inner_.read(buffer);
        // Turns the end of the data into an error, so the reader never sees a normal end. With 10
        // good bytes these are handed out first, and the read after them fails.
        if (got && *got == 0) return fail(DataError::file_system("the source went away"));
        return got;
    }

private:
    MemorySource inner_;
};

TEST(SealedContent, PipelinedSealingAndOpeningStopAtTheFirstFailure) {
    const auto key = key_of(23);
    const auto nonce = nonce_of(24);
    // The writer fails at its first, a middle and its last frame of a five-frame stream; the
    // sealer stops and reports the sink's error.
    for (const int good_writes : {0, 2, 4}) {
        SCOPED_TRACE(good_writes);
        // Four full chunks and one three bytes short. The source is made anew in each round
        // because sealing reads it forward.
        MemorySource source(pattern_bytes(5 * MiB - 3));
        FailingSink sink(good_writes);
        auto sealed = seal_stream_pipelined(source, sink, key, nonce);
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().message(), "the disk is full");
    }
    // The same for the two-thread opening of such a stream.
    const auto five_frames = seal(pattern_bytes(5 * MiB - 3), key, nonce);
    for (const int good_writes : {0, 2, 4}) {
        SCOPED_TRACE(good_writes);
        MemorySource source(five_frames);
        FailingSink sink(good_writes);
        auto opened = open_stream_pipelined(source, sink, key, nonce);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "the disk is full");
    }
    // The source fails in the first chunk, and after several.
    for (const std::size_t good_bytes : {std::size_t{10}, 3 * MiB + 5}) {
        SCOPED_TRACE(good_bytes);
        // With 3 MiB + 5 bytes three chunks are filled and the fourth has five bytes when the read
        // fails. Those five must not pass for a short last chunk: the sealing has to end with the
        // source's error.
        FailingSource source(good_bytes);
        MemorySink sink;
        auto sealed = seal_stream_pipelined(source, sink, key, nonce);
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().message(), "the source went away");
    }
}

TEST(SealedContent, ResealKeepsChunkBoundariesAndPlaintext) {
    // Two full chunks and one of five bytes, so both the cuts and the short end are checked.
    const auto plain = pattern_bytes(2 * MiB + 5);
    const auto old_key = key_of(1), new_key = key_of(2);
    const auto old_nonce = nonce_of(3), new_nonce = nonce_of(4);
    // The source hands out odd-sized pieces; the output must still be cut at 1 MiB.
    MemorySource source(seal(plain, old_key, old_nonce), 1000);
    MemorySink sink;
    auto size = reseal_stream(source, sink, old_key, old_nonce, new_key, new_nonce);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, plain.size());
    EXPECT_EQ(frame_lengths(sink.bytes_),
              (std::vector<std::uint32_t>{MiB + 16, MiB + 16, 5 + 16}));
    // Opens with the new key and nonce, which works only if each chunk was really sealed again and
    // not just passed on.
    EXPECT_EQ(*open(sink.bytes_, new_key, new_nonce), plain);

    // An empty file must keep its single frame of only a tag when it is resealed, not turn into a
    // stream of no bytes.
    MemorySource empty(seal({}, old_key, old_nonce));
    MemorySink empty_sink;
    ASSERT_TRUE(reseal_stream(empty, empty_sink, old_key, old_nonce, new_key, new_nonce));
    EXPECT_EQ(frame_lengths(empty_sink.bytes_), std::vector<std::uint32_t>{16});
}

}  // namespace
}  // namespace skiv::vault
