// The strict JSON reader: what it takes reads as the standard reader reads it; what it refuses,
// with the bounds that keep hostile texts cheap; the canonical writing of capability payloads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"

namespace skiv {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, TakesJsonAndReadsItAsTheStandardReaderDoes) {
    const std::vector<std::string> texts = {
        "{\"a\":[1,-2,3.5,1e3,true,false,null],\"b\":{\"c\":\"d\"}}",
        " \t\r\n[ ] ",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u00e9\\ud83d\\ude00\"",
        "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"",
        "[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,"
        "-9223372036854775809,1.7976931348623157e308,5e-324,1E+2,0.1]",
        "[{\"a\":1},{\"a\":1}]",  // one name in two objects
        "{\"a\":{\"a\":1}}",
        nested(kMaxJsonDepth),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto value = parse_strict_json(text);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, json::parse(text));
        // Kinds of numbers follow the standard reader's (unsigned, signed, floating).
        if (value->is_array() && !value->empty() && (*value)[0].is_number()) {
            for (std::size_t i = 0; i < value->size(); ++i) {
                EXPECT_EQ((*value)[i].type(), json::parse(text)[i].type()) << i;
            }
        }
    }
}

TEST(StrictJson, RefusesWhatIsNotOneStrictDocument) {
    const std::vector<std::string> texts = {
        "", " ", "01", "1.", ".5", "+1", "-", "1e", "[1,]", "{\"a\":1,}", "{'a':1}", "tru",
        "nul", "[1 2]", "1 2", "{} x", "{\"a\" 1}", "{1:2}", "\"abc", "[",
        "\"\x01\"",            // a control character inside a string
        "\"\xc3\x28\"",        // not UTF-8
        "\"\xc0\xaf\"",        // an overlong form
        "\"\xed\xa0\x80\"",    // an encoded surrogate
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        "\"\\ud800\"",         // a lone surrogate escape
        "\"\\udc00\\ud800\"",  // a pair in the wrong order
        "\"\\x41\"", "\"\\u12\"",
        "1e400",               // does not fit a double
        "{\"a\":1,\"a\":2}",
        "[{\"x\":{\"y\":1,\"z\":0,\"y\":1}}]",  // repeated deep inside
        "{\"\\u0061\":1,\"a\":2}",                // the same name, escaped once
        nested(kMaxJsonDepth + 1),
        std::string(1'000'000, '['),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_FALSE(parse_strict_json(text));
    }
}

TEST(StrictJson, CanonicalWritingSortsMembersAndKeepsLoneSurrogates) {
    const JsonReadOptions payload{.max_depth = 512, .repeated_members = true,
                                  .lone_surrogates = true};
    struct Case {
        std::string text;
        std::optional<std::string> written;
    };
    const std::vector<Case> cases = {
        {"{\"b\":1, \"a\" : [ 2 , {\"d\":0,\"c\":\"\\u00e9\"}]}",
         "{\"a\":[2,{\"c\":\"\xc3\xa9\",\"d\":0}],\"b\":1}"},
        {"\"a\\ud800b\\udfff\"", "\"a\\ud800b\\udfff\""},
        {"{\"\\udc00\":1}", "{\"\\udc00\":1}"},
        {"\"\\u0000\\u001f\\n\\/\"", "\"\\u0000\\u001f\\n/\""},
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},  // the last of a repeated name
        {"[1.0,1e2,-0,18446744073709551616]", "[1.0,100.0,0,1.8446744073709552e+19]"},
        {nested(512), nested(512)},
        {nested(513), std::nullopt},
        {"\"\\ud800", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(canonical_json(c.text, payload), c.written);
    }
}

}  // namespace
}  // namespace skiv
