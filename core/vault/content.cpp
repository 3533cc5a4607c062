#include "vault/content.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "keys/base64.hpp"

namespace skiv::vault {

namespace {

void put_u64_be(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

void put_u32_be(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32_be(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// One frame's worth of memory: header, the largest chunk and its tag.
constexpr std::size_t kFrameBufferSize = kFrameHeaderSize + kMaxSealedChunk;

std::unique_ptr<std::uint8_t[]> frame_buffer() {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kFrameBufferSize]);
}

DataError truncated_stream() {
    return DataError::file_system("the sealed stream ends inside a frame");
}

// XChaCha20-Poly1305 (IETF) of one chunk, worked through in pieces so that each piece is
// encrypted, authenticated and handed on while it is still in the processor's cache. The
// construction is libsodium's own: an HChaCha20 subkey, the ChaCha20 block 0 as the Poly1305
// key, the data from block 1 on, and Poly1305 over ad, padding, ciphertext, padding and the
// two lengths. Tests check it against libsodium's one-shot functions.
constexpr std::size_t kPiece = 64 * 1024;  // a multiple of the 64-byte ChaCha20 block
static_assert(kPiece % 64 == 0);

class ChunkCipher {
public:
    ChunkCipher(const FileKey& key, const FileNonce& nonce, std::uint64_t index) {
        sodium_ready();
        const auto npub = chunk_nonce(nonce, index);
        crypto_core_hchacha20(subkey_, npub.data(), key.bytes().data(), nullptr);
        std::memset(inner_nonce_, 0, 4);
        std::memcpy(inner_nonce_ + 4, npub.data() + 16, 8);
        std::uint8_t block0[64];
        crypto_stream_chacha20_ietf(block0, sizeof block0, inner_nonce_, subkey_);
        crypto_onetimeauth_poly1305_init(&mac_, block0);
        sodium_memzero(block0, sizeof block0);
        const auto ad = chunk_associated_data(index);
        crypto_onetimeauth_poly1305_update(&mac_, ad.data(), ad.size());
        crypto_onetimeauth_poly1305_update(&mac_, kZeros, (0x10 - ad.size()) & 0xf);
    }
    ~ChunkCipher() {
        sodium_memzero(subkey_, sizeof subkey_);
        sodium_memzero(&mac_, sizeof mac_);
    }

    // Encrypts `length` bytes at `data`, which start `offset` bytes into the chunk (a multiple
    // of 64), and adds the ciphertext to the tag.
    void encrypt(std::uint8_t* data, std::size_t length, std::size_t offset) {
        xor_stream(data, length, offset);
        crypto_onetimeauth_poly1305_update(&mac_, data, length);
    }
    // Adds ciphertext to the tag without decrypting it.
    void authenticate(const std::uint8_t* data, std::size_t length) {
        crypto_onetimeauth_poly1305_update(&mac_, data, length);
    }
    void xor_stream(std::uint8_t* data, std::size_t length, std::size_t offset) {
        crypto_stream_chacha20_ietf_xor_ic(data, data, length, inner_nonce_,
                                           static_cast<std::uint32_t>(1 + offset / 64), subkey_);
    }
    // The tag over everything added, for a chunk of `length` bytes.
    void finish(std::size_t length, std::uint8_t* tag) {
        crypto_onetimeauth_poly1305_update(&mac_, kZeros, (0x10 - length) & 0xf);
        std::uint8_t lengths[16];
        store_le64(lengths, 18);
        store_le64(lengths + 8, length);
        crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
        crypto_onetimeauth_poly1305_final(&mac_, tag);
    }

private:
    static void store_le64(std::uint8_t* out, std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    static constexpr std::uint8_t kZeros[16] = {};

    std::uint8_t subkey_[32];
    std::uint8_t inner_nonce_[12];
    crypto_onetimeauth_poly1305_state mac_;
};

// Collects plaintext into 1 MiB chunks and writes each full chunk as a frame.
class ChunkSealer {
public:
    ChunkSealer(ByteSink& sink, const FileKey& key, const FileNonce& nonce)
        : sink_(sink), key_(key), nonce_(nonce), buffer_(frame_buffer()) {}

    // Room left in the current chunk, to be filled directly.
    std::span<std::uint8_t> room() {
        return {buffer_.get() + kFrameHeaderSize + filled_, kChunkSize - filled_};
    }
    Result<void, DataError> filled(std::size_t count) {
        filled_ += count;
        if (filled_ == kChunkSize) return emit();
        return {};
    }
    Result<void, DataError> write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            auto space = room();
            const std::size_t n = std::min(space.size(), bytes.size());
            std::memcpy(space.data(), bytes.data(), n);
            bytes = bytes.subspan(n);
            if (auto done = filled(n); !done) return done;
        }
        return {};
    }
    // Seals what is left; an empty source still gets its one empty chunk.
    Result<std::uint64_t, DataError> finish() {
        if (filled_ > 0 || index_ == 0) {
            if (auto done = emit(); !done) return fail(done.error());
        }
        return size_;
    }

private:
    // Writes the frame piece by piece: the prefix goes out with the first piece and the tag
    // with the last.
    Result<void, DataError> emit() {
        std::uint8_t* chunk = buffer_.get() + kFrameHeaderSize;
        put_u32_be(buffer_.get(), static_cast<std::uint32_t>(filled_ + kTagSize));
        ChunkCipher cipher(key_, nonce_, index_);
        const std::uint8_t* pending = buffer_.get();  // written up to here
        for (std::size_t offset = 0; offset < filled_; offset += kPiece) {
            const std::size_t length = std::min(kPiece, filled_ - offset);
            cipher.encrypt(chunk + offset, length, offset);
            if (offset + length == filled_) break;  // the last piece leaves with the tag
            const std::uint8_t* end = chunk + offset + length;
            if (auto put = sink_.write({pending, end}); !put) return put;
            pending = end;
        }
        cipher.finish(filled_, chunk + filled_);
        if (auto put = sink_.write({pending, chunk + filled_ + kTagSize}); !put) return put;
        size_ += filled_;
        ++index_;
        filled_ = 0;
        return {};
    }

    ByteSink& sink_;
    const FileKey& key_;
    const FileNonce& nonce_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t filled_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t size_ = 0;
};

// Seals the `plain` bytes at the chunk's place in the frame buffer `frame` as chunk `index`,
// piece by piece; the frame is then complete (prefix, ciphertext, tag).
void seal_frame(std::uint8_t* frame, std::size_t plain, const FileKey& key,
                const FileNonce& nonce, std::uint64_t index) {
    std::uint8_t* chunk = frame + kFrameHeaderSize;
    ChunkCipher cipher(key, nonce, index);
    for (std::size_t offset = 0; offset < plain; offset += kPiece)
        cipher.encrypt(chunk + offset, std::min(kPiece, plain - offset), offset);
    cipher.finish(plain, chunk + plain);
    put_u32_be(frame, static_cast<std::uint32_t>(plain + kTagSize));
}

std::span<const std::uint8_t> frame_bytes(const std::uint8_t* frame, std::size_t plain) {
    return {frame, kFrameHeaderSize + plain + kTagSize};
}

// One frame taken from a source by `FramesInTurns`: the plaintext bytes it holds, whether it is
// certainly the source's last, and whether it is full-sized (so that more are likely to follow).
struct TakenFrame {
    std::size_t plain = 0;
    bool last = false;
    bool full = false;
};

// Frames worked on by two threads at once. Each thread in turn takes the next frame from the
// source into a frame buffer of its own (`take`, one thread at a time, in frame order), works on
// it there (`work`: seals or opens it) while the other thread works on or hands on its own, and
// hands it on (`put`) once every frame before it went. The sink thus takes the frames in order
// and from one thread at a time; on an import it hashes and writes them, on an export it writes
// them, which then runs beside the other thread's crypto instead of after it. Taking from the
// source is the one other step taken in turn, and the cheapest.
//
//   take(frame, index) -> Result<std::optional<TakenFrame>>   none: the source has ended
//   work(frame, taken, index) -> Result<void>
//   put(frame, taken) -> Result<void>
//
// When several fail, the failure of the earliest frame is the answer, as one thread working
// through the frames in order would have met it first.
template <class Take, class Work, class Put>
class FramesInTurns {
public:
    FramesInTurns(Take& take, Work& work, Put& put) : take_(take), work_(work), put_(put) {}

    // One worker, until the source ends or anything fails. The first worker starts with frame
    // 0, which the caller took and worked on in `frame`; the others start with the next frame.
    void run(std::uint8_t* frame, std::optional<TakenFrame> first) {
        for (bool given = first.has_value();; given = false) {
            std::uint64_t index = 0;
            TakenFrame taken;
            if (given) {
                taken = *first;
            } else {
                {
                    std::lock_guard taking(take_mutex_);
                    if (source_ended_ || failed()) return;
                    index = next_take_++;
                    auto got = take_(frame, index);
                    if (!got) return stop(index, std::move(got).error());
                    if (!*got || (*got)->last) source_ended_ = true;
                    if (!*got) return;
                    taken = **got;
                }
                if (auto worked = work_(frame, taken, index); !worked)
                    return stop(index, std::move(worked).error());
            }
            if (!wait_turn(index)) return;
            if (auto put = put_(frame, taken); !put) return stop(index, std::move(put).error());
            end_turn(taken.plain);
            if (taken.last) return;
        }
    }

    // After every worker has ended: the plaintext size of all frames, or the first failure.
    Result<std::uint64_t, DataError> result() {
        if (error_) return fail(std::move(*error_));
        return size_;
    }

private:
    bool failed() {
        std::lock_guard lock(mutex_);
        return error_.has_value();
    }
    void stop(std::uint64_t index, DataError error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_ || index < error_index_) {
                error_ = std::move(error);
                error_index_ = index;
            }
        }
        turn_.notify_all();
    }
    // Waits until every frame before `index` went to the sink; false once anything failed.
    bool wait_turn(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return next_put_ == index || error_; });
        return !error_;
    }
    void end_turn(std::size_t plain) {
        {
            std::lock_guard lock(mutex_);
            size_ += plain;
            ++next_put_;
        }
        turn_.notify_all();
    }

    Take& take_;
    Work& work_;
    Put& put_;
    std::mutex take_mutex_;  // taken before `mutex_` when both are
    std::uint64_t next_take_ = 1;
    bool source_ended_ = false;
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_put_ = 0;
    std::uint64_t size_ = 0;
    std::optional<DataError> error_;
    std::uint64_t error_index_ = 0;
};

// Takes frame 0 and works on it on this thread; when it is the last, or too small for more to
// be likely (most files are one frame), puts it from here with no second thread started;
// otherwise runs `FramesInTurns` on this thread and a second one. Memory stays two frames.
template <class Take, class Work, class Put>
Result<std::uint64_t, DataError> frames_in_turns(Take take, Work work, Put put) {
    auto frame = frame_buffer();
    auto got = take(frame.get(), 0);
    if (!got) return fail(std::move(got).error());
    if (!*got) return std::uint64_t{0};
    const TakenFrame first = **got;
    if (auto worked = work(frame.get(), first, 0); !worked) return fail(std::move(worked).error());
    FramesInTurns<Take, Work, Put> workers(take, work, put);
    std::unique_ptr<std::uint8_t[]> second_frame;
    std::thread second;
    if (!first.last && first.full) {
        second_frame = frame_buffer();
        try {
            second = std::thread([&] { workers.run(second_frame.get(), std::nullopt); });
        } catch (const std::system_error&) {
            // No thread to be had: this one works through every frame alone.
        }
    }
    workers.run(frame.get(), first);
    if (second.joinable()) second.join();
    return workers.result();
}

// Reads one frame of a sealed stream into `frame`: none at the stream's end. A length prefix
// outside [16, 1,048,592] is `BlobChunk` (nothing more is read); a stream that ends inside a
// frame is a file-system error.
Result<std::optional<std::uint32_t>, DataError> read_frame(ByteSource& source,
                                                           std::uint8_t* frame) {
    auto header = read_full(source, {frame, kFrameHeaderSize});
    if (!header) return fail(std::move(header).error());
    if (*header == 0) return std::optional<std::uint32_t>();
    if (*header < kFrameHeaderSize) return fail(truncated_stream());
    const std::uint32_t length = get_u32_be(frame);
    if (length < kMinSealedChunk || length > kMaxSealedChunk) return fail(InvalidError::BlobChunk);
    auto body = read_full(source, {frame + kFrameHeaderSize, length});
    if (!body) return fail(std::move(body).error());
    if (*body < length) return fail(truncated_stream());
    return std::optional<std::uint32_t>(length);
}

// Hands the plaintext of each authenticated chunk to `on_chunk`, in pieces.
template <class OnChunk>
Result<std::uint64_t, DataError> open_frames(ByteSource& source, const FileKey& key,
                                             const FileNonce& nonce, OnChunk&& on_chunk) {
    auto buffer = frame_buffer();
    std::uint64_t index = 0, size = 0;
    for (;;) {
        auto read = read_frame(source, buffer.get());
        if (!read) return fail(std::move(read).error());
        if (!*read) return size;
        const std::uint32_t length = **read;
        std::uint8_t* chunk = buffer.get() + kFrameHeaderSize;
        // The whole chunk is authenticated first; only then is it decrypted and handed on,
        // piece by piece.
        const std::size_t plain = length - kTagSize;
        ChunkCipher cipher(key, nonce, index);
        cipher.authenticate(chunk, plain);
        std::uint8_t tag[kTagSize];
        cipher.finish(plain, tag);
        if (crypto_verify_16(tag, chunk + plain) != 0) return fail(ContentError::Open);
        for (std::size_t offset = 0; offset < plain; offset += kPiece) {
            const std::size_t piece = std::min(kPiece, plain - offset);
            cipher.xor_stream(chunk + offset, piece, offset);
            if (auto taken = on_chunk(std::span<const std::uint8_t>(chunk + offset, piece)); !taken)
                return fail(taken.error());
        }
        size += plain;
        ++index;
    }
}

}  // namespace

FileKey::~FileKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<FileKey, ContentError> FileKey::random() {
    FileKey key;
    if (!os_random(key.bytes_)) return fail(ContentError::Random);
    return key;
}

FileKey FileKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    FileKey key;
    std::memcpy(key.bytes_.data(), bytes.data(), 32);
    return key;
}

Result<FileNonce, ContentError> FileNonce::random() {
    FileNonce nonce;
    if (!os_random(nonce.bytes_)) return fail(ContentError::Random);
    return nonce;
}

FileNonce FileNonce::from_bytes(std::span<const std::uint8_t, 24> bytes) {
    FileNonce nonce;
    std::memcpy(nonce.bytes_.data(), bytes.data(), 24);
    return nonce;
}

std::optional<FileNonce> FileNonce::parse(std::string_view text) {
    auto bytes = keys::base64url_decode(text);
    if (!bytes || bytes->size() != 24) return std::nullopt;
    return from_bytes(std::span<const std::uint8_t, 24>(bytes->data(), 24));
}

std::string FileNonce::text() const { return keys::base64url_encode(bytes_); }

std::array<std::uint8_t, 24> chunk_nonce(const FileNonce& nonce, std::uint64_t index) {
    std::array<std::uint8_t, 24> out = nonce.bytes();
    std::uint8_t counter[8];
    put_u64_be(counter, index);
    for (int i = 0; i < 8; ++i) out[16 + i] ^= counter[i];
    return out;
}

std::array<std::uint8_t, 18> chunk_associated_data(std::uint64_t index) {
    std::array<std::uint8_t, 18> out{};
    std::memcpy(out.data(), "skiv.chunk", 10);
    put_u64_be(out.data() + 10, index);
    return out;
}

Result<void, ContentError> seal_chunk_in_place(const FileKey& key, const FileNonce& nonce,
                                               std::uint64_t index, std::uint8_t* data,
                                               std::size_t length) {
    sodium_ready();
    const auto npub = chunk_nonce(nonce, index);
    const auto ad = chunk_associated_data(index);
    unsigned long long tag_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            data, data + length, &tag_length, data, length, ad.data(), ad.size(), nullptr,
            npub.data(), key.bytes().data()) != 0 ||
        tag_length != kTagSize)
        return fail(ContentError::Seal);
    return {};
}

Result<std::size_t, ContentError> open_chunk_in_place(const FileKey& key, const FileNonce& nonce,
                                                      std::uint64_t index, std::uint8_t* data,
                                                      std::size_t sealed_length) {
    if (sealed_length < kTagSize) return fail(ContentError::Open);
    sodium_ready();
    const std::size_t length = sealed_length - kTagSize;
    const auto npub = chunk_nonce(nonce, index);
    const auto ad = chunk_associated_data(index);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data, nullptr, data, length,
                                                            data + length, ad.data(), ad.size(),
                                                            npub.data(), key.bytes().data()) != 0)
        return fail(ContentError::Open);
    return length;
}

Result<std::vector<std::uint8_t>, ContentError> encrypt_chunk(
    const FileKey& key, const FileNonce& nonce, std::uint64_t index,
    std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
    if (auto sealed = seal_chunk_in_place(key, nonce, index, out.data(), plaintext.size());
        !sealed)
        return fail(sealed.error());
    return out;
}

Result<std::vector<std::uint8_t>, ContentError> decrypt_chunk(
    const FileKey& key, const FileNonce& nonce, std::uint64_t index,
    std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kTagSize) return fail(ContentError::Open);
    std::vector<std::uint8_t> out(sealed.begin(), sealed.end());
    auto opened = open_chunk_in_place(key, nonce, index, out.data(), out.size());
    if (!opened) return fail(opened.error());
    out.resize(*opened);
    return out;
}

Result<std::uint64_t, DataError> seal_stream(ByteSource& source, ByteSink& sink,
                                             const FileKey& key, const FileNonce& nonce) {
    ChunkSealer sealer(sink, key, nonce);
    for (;;) {
        auto got = source.read(sealer.room());
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        if (auto done = sealer.filled(*got); !done) return fail(done.error());
    }
    return sealer.finish();
}

Result<std::uint64_t, DataError> seal_stream_pipelined(ByteSource& source, ByteSink& sink,
                                                       const FileKey& key,
                                                       const FileNonce& nonce) {
    auto take = [&](std::uint8_t* frame,
                    std::uint64_t index) -> Result<std::optional<TakenFrame>, DataError> {
        auto got = read_full(source, {frame + kFrameHeaderSize, kChunkSize});
        if (!got) return fail(std::move(got).error());
        // A source that ends exactly at a chunk boundary has no empty last frame; an empty
        // source has its one empty chunk.
        if (*got == 0 && index > 0) return std::optional<TakenFrame>();
        const bool last = *got < kChunkSize;
        return std::optional<TakenFrame>(TakenFrame{*got, last, !last});
    };
    auto work = [&](std::uint8_t* frame, const TakenFrame& taken,
                    std::uint64_t index) -> Result<void, DataError> {
        seal_frame(frame, taken.plain, key, nonce, index);
        return {};
    };
    auto put = [&](std::uint8_t* frame, const TakenFrame& taken) -> Result<void, DataError> {
        if (auto written = sink.write(frame_bytes(frame, taken.plain)); !written) return written;
        step("seal.frame.written");
        return {};
    };
    return frames_in_turns(take, work, put);
}

Result<std::uint64_t, DataError> open_stream_pipelined(ByteSource& source, ByteSink& sink,
                                                       const FileKey& key,
                                                       const FileNonce& nonce) {
    auto take = [&](std::uint8_t* frame,
                    std::uint64_t) -> Result<std::optional<TakenFrame>, DataError> {
        auto read = read_frame(source, frame);
        if (!read) return fail(std::move(read).error());
        if (!*read) return std::optional<TakenFrame>();
        // Whether it is the last is known only once the next prefix is read (or is not there).
        return std::optional<TakenFrame>(
            TakenFrame{**read - kTagSize, false, **read == kMaxSealedChunk});
    };
    auto work = [&](std::uint8_t* frame, const TakenFrame& taken,
                    std::uint64_t index) -> Result<void, DataError> {
        auto opened = open_chunk_in_place(key, nonce, index, frame + kFrameHeaderSize,
                                          taken.plain + kTagSize);
        if (!opened) return fail(opened.error());
        return {};
    };
    auto put = [&](std::uint8_t* frame, const TakenFrame& taken) -> Result<void, DataError> {
        if (taken.plain == 0) return {};
        return sink.write({frame + kFrameHeaderSize, taken.plain});
    };
    return frames_in_turns(take, work, put);
}

Result<std::uint64_t, DataError> open_stream(ByteSource& source, ByteSink& sink,
                                             const FileKey& key, const FileNonce& nonce) {
    return open_frames(source, key, nonce,
                       [&](std::span<const std::uint8_t> chunk) { return sink.write(chunk); });
}

Result<std::uint64_t, DataError> reseal_stream(ByteSource& source, ByteSink& sink,
                                               const FileKey& old_key,
                                               const FileNonce& old_nonce,
                                               const FileKey& new_key,
                                               const FileNonce& new_nonce) {
    ChunkSealer sealer(sink, new_key, new_nonce);
    auto opened = open_frames(source, old_key, old_nonce, [&](std::span<const std::uint8_t> chunk) {
        return sealer.write(chunk);
    });
    if (!opened) return fail(std::move(opened).error());
    return sealer.finish();
}

}  // namespace skiv::vault
