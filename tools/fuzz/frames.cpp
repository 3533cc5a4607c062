// The length-frame reader over a stream that delivers the input in pieces (first byte: the
// piece size), followed by the reading of the body as a sync message.
#include <cstring>

#include "fuzz_support.hpp"
#include "sync/protocol/frames.hpp"
#include "sync/protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    using namespace skiv::sync::protocol;
    fuzz::Input input(data, size);
    const std::size_t step = input.byte();
    const auto bytes = input.rest();
    fuzz::ScriptedStream stream(bytes, step);
    auto body = fuzz::run(read_frame(stream));
    if (!body) return 0;
    fuzz::require(bytes.size() >= 4, "a frame has its length");
    const std::uint32_t length = decode_frame_length(bytes.first<4>());
    fuzz::require(length <= kMaxSyncFrame, "no body above the limit is read");
    fuzz::require(body->size() == length && bytes.size() >= 4 + length &&
                      std::memcmp(body->data(), bytes.data() + 4, length) == 0,
                  "the body is the announced bytes");
    (void)read_records(*body);
    return 0;
}
