/*
 * Checks the JSON text form of render commands in both directions. Tables feed
 * decode_render_command texts that must give an exact command or an exact error text, and further
 * tests cover repeated keys and nesting inside ignored members. The last test sends commands
 * through render_command_text and back through the decoder, expecting equal values. The tests
 * share no state, so they can run in any order.
 */
#include "engine/render_command.hpp"

#include <gtest/gtest.h>

namespace skiv::engine {
namespace {

TEST(RenderCommandDecoding, AcceptsEveryVariantAndIgnoresUnknownMembers) {
    struct Case {
        const char* text;
        // Compared with ==, so both the kind of command and its fields have to match.
        RenderCommand expected;
    };
    const Case cases[] = {
        {R"({"op":"create","id":2,"kind":"macos_ns_window"})", render::Create{2, "macos_ns_window"}},
        {R"({"op":"attribute","id":3,"name":"title","value":"Skiv"})", render::Attribute{3, "title", "Skiv"}},
        {R"({"op":"setChildren","parent":1,"children":[2,3,18446744073709551615]})",
         render::SetChildren{1, {2, 3, 18446744073709551615ull}}},
        {R"({"op":"setChildren","parent":4,"children":[]})", render::SetChildren{4, {}}},
        {R"({"op":"setupEventListener","id":5,"event":"press","listening":false})",
         render::SetupEventListener{5, "press", false}},
        {R"({"op":"remove","id":0})", render::Remove{0}},
        // Member order does not matter; extra members are ignored.
        {R"({"kind":"#text","extra":[1,{"x":null}],"id":7,"op":"create"})", render::Create{7, "#text"}},
        {R"( {"op":"attribute","id":3,"name":"text","value":"caf\u00e9 \ud83d\ude00"} )",
         render::Attribute{3, "text", "caf\xc3\xa9 \xf0\x9f\x98\x80"}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_render_command(c.text);
        // Stops before value() is used on a failed decode. The streamed error() is evaluated only
        // when the assertion fails, which is when there is an error to read.
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
        EXPECT_EQ(decoded.value(), c.expected) << c.text;
    }
}

TEST(RenderCommandDecoding, RejectsMalformedCommandsWithAReason) {
    struct Case {
        const char* text;
        // The full error text, including the quoted member name, so rewording a message in the
        // decoder means changing it here too.
        const char* reason;
    };
    // Numbers are judged by how they are written: 1.0 is refused although its value is whole, and
    // 18446744073709551616 is one above the 64-bit maximum. Op names are case-sensitive, and a
    // repeated member is an error even when both values agree, as with the doubled "op":"remove".
    const Case cases[] = {
        {"", "the text is not valid JSON"},
        {"{\"op\":\"remove\",\"id\":1} trailing", "the text is not valid JSON"},
        {"[1,2]", "the text is not a JSON object"},
        {"\"remove\"", "the text is not a JSON object"},
        {R"({"id":1})", "missing member \"op\""},
        {R"({"op":7,"id":1})", "member \"op\" is not a string"},
        {R"({"op":"destroy","id":1})", "unknown op \"destroy\""},
        {R"({"op":"Create","id":1,"kind":"x"})", "unknown op \"Create\""},
        {R"({"op":"create","kind":"x"})", "missing member \"id\""},
        {R"({"op":"create","id":1})", "missing member \"kind\""},
        {R"({"op":"create","id":1,"kind":"x","id":2})", "repeated member \"id\""},
        {R"({"op":"remove","op":"remove","id":1})", "repeated member \"op\""},
        {R"({"op":"remove","id":-1})", "member \"id\" is not an unsigned 64-bit integer"},
        {R"({"op":"remove","id":1.5})", "member \"id\" is not an unsigned 64-bit integer"},
        {R"({"op":"remove","id":1.0})", "member \"id\" is not an unsigned 64-bit integer"},
        {R"({"op":"remove","id":18446744073709551616})", "member \"id\" is not an unsigned 64-bit integer"},
        {R"({"op":"remove","id":"1"})", "member \"id\" is not an unsigned 64-bit integer"},
        {R"({"op":"attribute","id":1,"name":"title","value":5})", "member \"value\" is not a string"},
        {R"({"op":"attribute","id":1,"name":null,"value":"a"})", "member \"name\" is not a string"},
        {R"({"op":"setChildren","parent":1,"children":{}})", "member \"children\" is not an array"},
        {R"({"op":"setChildren","parent":1,"children":[1,-2]})",
         "member \"children\" holds an element that is not an unsigned 64-bit integer"},
        {R"({"op":"setupEventListener","id":1,"event":"press","listening":"true"})",
         "member \"listening\" is not a boolean"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_render_command(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error(), c.reason) << c.text;
    }
}

TEST(RenderCommandDecoding, NestedRepeatedKeysAreNotTopLevelRepeats) {
    // The inner object repeats "id" and also holds the value 2. The result must still be
    // Remove{1}, so nested members neither count as repeats nor replace the outer id.
    auto decoded = decode_render_command(R"({"op":"remove","id":1,"x":{"id":1,"id":2}})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded.value(), RenderCommand(render::Remove{1}));
}

// The script's texts are read with nesting bounded and in one pass: a command whose ignored
// member nests far deeper than any command needs is refused, one with many small objects in
// it is still read.
TEST(RenderCommandDecoding, BoundsNestingInIgnoredMembers) {
    const std::size_t deep = 100'000;
    // The brackets balance, so the text is well-formed JSON and its depth is the one reason to
    // refuse it.
    const std::string nested = std::string(deep, '[') + std::string(deep, ']');
    auto refused = decode_render_command(R"({"op":"remove","id":1,"x":)" + nested + "}");
    ASSERT_FALSE(refused.has_value());
    // Too deep a nesting gives the same text as a syntax error, so a caller cannot tell the two
    // apart by the message.
    EXPECT_EQ(refused.error(), "the text is not valid JSON");

    std::string many = "[";
    // The first object goes in without a leading comma. There are 10,000 objects, but the nesting
    // stays at three levels: command, array, object.
    for (int i = 0; i < 10'000; ++i) many += i == 0 ? R"({"id":1,"id":2})" : R"(,{"id":1,"id":2})";
    many += "]";
    // "x" stands before "id", so the decoder has to get past the whole array to find the id. The 3
    // can come only from the outer member, since the nested ids are 1 and 2.
    auto read = decode_render_command(R"({"op":"remove","x":)" + many + R"(,"id":3})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read.value(), RenderCommand(render::Remove{3}));
}

TEST(RenderCommandText, RoundTripsThroughTheDecoder) {
    // The title holds quotes and a backslash, which the writer must escape for the text to stay
    // valid JSON. The last id checks that the 64-bit maximum is written without loss.
    const RenderCommand commands[] = {
        render::Create{2, "macos_ns_window"},
        render::Attribute{2, "title", "\"quoted\" \\ text"},
        render::SetChildren{1, {2, 3}},
        render::SetupEventListener{4, "close", true},
        render::Remove{18446744073709551615ull},
    };
    for (const auto& command : commands) {
        const std::string text = render_command_text(command);
        auto decoded = decode_render_command(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.value(), command) << text;
    }
    // Pins the exact text: members in the order op, id, kind and no blanks. The round trip alone
    // would not notice a change, because the decoder accepts members in any order.
    EXPECT_EQ(render_command_text(render::Create{2, "macos_ns_window"}),
              R"({"op":"create","id":2,"kind":"macos_ns_window"})");
}

}  // namespace
}  // namespace skiv::engine
