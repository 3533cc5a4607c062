// Frames of the record exchange over in-memory streams: the length prefix, the 16 MiB limit on
// both sides (checked before the body is written or read), truncated and broken streams.
#include <gtest/gtest.h>

#include "memory_pipe.hpp"
#include "sync/protocol/frames.hpp"
#include "sync_fixture.hpp"

namespace skiv::sync::protocol {
namespace {

using testing::Pipe;
using testing::run;

TEST(Frames, LengthIsFourBytesBigEndian) {
    struct Case {
        std::uint32_t length;
        std::array<std::uint8_t, 4> bytes;
    };
    // The values sit at the edges of the encoding: 0x0102 is 258 and must come out as 0, 0, 1, 2,
    // so a swapped byte order fails here. 0xFFFFFFFF lies far over the frame limit and still
    // converts both ways, because these two functions only convert; the limit is enforced in
    // write_frame and read_frame.
    for (const auto& c : {Case{0, {0, 0, 0, 0}}, Case{0x0102, {0, 0, 1, 2}},
                          Case{kMaxSyncFrame, {0x01, 0x00, 0x00, 0x00}},
                          Case{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
        EXPECT_EQ(encode_frame_length(c.length), c.bytes);
        EXPECT_EQ(decode_frame_length(c.bytes), c.length);
    }
}

TEST(Frames, BodyRoundTripsAfterItsLength) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    ASSERT_TRUE(run(io, write_frame(pipe.a, "{\"records\":[]}")));
    ASSERT_TRUE(run(io, pipe.a.finish()));
    // The body {"records":[]} is 14 characters long, and the prefix counts the body alone, not its
    // own four bytes.
    const std::vector<std::uint8_t> expected_head{0, 0, 0, 14};
    // This has to look at the pipe before read_frame runs, since reading takes the bytes out of
    // it.
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), pipe.a_to_b->bytes.begin()));
    auto body = run(io, read_frame(pipe.b));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "{\"records\":[]}");
}

TEST(Frames, LargestBodyPassesAndOneMoreByteIsRefusedBeforeWriting) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    const std::string largest(kMaxSyncFrame, 'x');
    // The write runs to its end with no reader at work, so the pipe has to hold the whole frame,
    // prefix included.
    ASSERT_TRUE(run(io, write_frame(pipe.a, largest)));
    EXPECT_EQ(pipe.a_to_b->written, 4 + largest.size());
    // The stream has not been finished at this point, so read_frame must return once it has the
    // announced number of bytes instead of waiting for the end.
    auto body = run(io, read_frame(pipe.b));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(body->size(), largest.size());

    const std::string too_large(kMaxSyncFrame + 1, 'x');
    // The counter keeps running over the pipe's life and already includes the first frame, so the
    // refusal is checked against this value and not against zero.
    const std::size_t before = pipe.a_to_b->written;
    auto refused = run(io, write_frame(pipe.a, too_large));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DataError(InvalidError::SyncFrameTooLarge));
    EXPECT_EQ(refused.error().message(), "the sync frame is too large");
    EXPECT_EQ(pipe.a_to_b->written, before) << "nothing of a refused frame is written";
}

TEST(Frames, ReaderRefusesAnOversizedLengthWithoutReadingTheBody) {
    asio::io_context io;
    Pipe pipe(io.get_executor());
    const auto head = encode_frame_length(kMaxSyncFrame + 1);
    ASSERT_TRUE(run(io, pipe.a.write_all(head)));
    ASSERT_TRUE(run(io, pipe.a.write_all(testing::bytes_of("body bytes"))));
    auto body = run(io, read_frame(pipe.b));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), DataError(InvalidError::SyncFrameTooLarge));
    // Of the 14 bytes written, the four of the length are consumed and the ten of "body bytes"
    // remain.
    EXPECT_EQ(pipe.a_to_b->bytes.size(), 10u) << "the body stays unread";
}

TEST(Frames, TruncatedOrBrokenStreamsFailTheRead) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool reset;  // break the stream instead of finishing it
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty stream", {}, false, kStreamEndedEarly},
        {"half a length", {0, 0}, false, kStreamEndedEarly},
        {"body cut short", {0, 0, 0, 5, 'a', 'b'}, false, kStreamEndedEarly},
        {"stream reset", {}, true, "the stream was reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Each case needs its own pipe, because a finished or reset stream would carry over into
        // the next one.
        Pipe pipe(io.get_executor());
        ASSERT_TRUE(run(io, pipe.a.write_all(c.bytes)));
        if (c.reset) {
            pipe.a.reset();
        } else {
            ASSERT_TRUE(run(io, pipe.a.finish()));
        }
        auto body = run(io, read_frame(pipe.b));
        ASSERT_FALSE(body);
        // Every case gives the same kind, so only the message tells an early end from a reset.
        EXPECT_EQ(body.error().kind(), DataError::Kind::Other);
        EXPECT_EQ(body.error().message(), c.message);
    }
}

}  // namespace
}  // namespace skiv::sync::protocol
