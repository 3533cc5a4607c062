// Sealed streams. First byte even: the rest is opened as a sealed stream, and resealed; what
// opens, reseals to a stream that opens to the same plaintext. Odd: the rest is sealed as a
// plaintext, and must open and reseal back to it.
#include <array>

#include "fuzz_support.hpp"
#include "vault/content.hpp"

namespace {

using namespace skiv;

// Every byte is the same, so a run depends only on its input. Fills 1 and 3 tell the key before
// resealing from the key after it, as fills 2 and 4 do for the nonces.
vault::FileKey key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return vault::FileKey::from_bytes(bytes);
}

vault::FileNonce nonce(std::uint8_t fill) {
    std::array<std::uint8_t, 24> bytes;
    bytes.fill(fill);
    return vault::FileNonce::from_bytes(bytes);
}

// Gives nullopt when the stream is refused, and whatever had reached the sink by then is dropped
// with it.
std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed,
                                              const vault::FileKey& k, const vault::FileNonce& n) {
    fuzz::MemorySource source(sealed);
    fuzz::MemorySink sink;
    auto size = vault::open_stream(source, sink, k, n);
    if (!size) return std::nullopt;
    fuzz::require(*size == sink.bytes().size(), "the opened size is the plaintext's");
    return sink.bytes();
}

// Moves a stream from key 1 and nonce 2 to key 3 and nonce 4, so the result has to be opened with
// the second pair.
std::optional<std::vector<std::uint8_t>> reseal(std::span<const std::uint8_t> sealed) {
    fuzz::MemorySource source(sealed);
    fuzz::MemorySink sink;
    if (!vault::reseal_stream(source, sink, key(1), nonce(2), key(3), nonce(4))) return std::nullopt;
    return sink.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    // Only the lowest bit counts: a first byte of 0x03 seals the rest, 0x04 opens it as it stands.
    const bool seal_first = input.byte() & 1;
    std::vector<std::uint8_t> sealed(input.rest().begin(), input.rest().end());
    if (seal_first) {
        fuzz::MemorySource source(input.rest());
        fuzz::MemorySink sink;
        fuzz::require(static_cast<bool>(vault::seal_stream(source, sink, key(1), nonce(2))),
                      "any plaintext seals");
        sealed = sink.bytes();
    }
    const auto plain = open(sealed, key(1), nonce(2));
    if (seal_first) {
        // The four-iterator form of equal compares lengths too, so a truncated plaintext fails
        // here.
        fuzz::require(plain && std::equal(plain->begin(), plain->end(), input.rest().begin(),
                                          input.rest().end()),
                      "a sealed plaintext opens to itself");
    }
    const auto resealed = reseal(sealed);
    // Holds in both directions: a stream that open refuses must not reseal either. It also means
    // that plain has a value wherever resealed has one.
    fuzz::require(resealed.has_value() == plain.has_value(), "what opens reseals, and only that");
    if (resealed) {
        const auto again = open(*resealed, key(3), nonce(4));
        fuzz::require(again && *again == *plain, "a resealed stream opens to the same plaintext");
    }
    return 0;
}
