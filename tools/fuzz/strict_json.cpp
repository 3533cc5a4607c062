// The strict JSON reader, checked against the standard one: a text it takes, the standard
// reader takes too and reads to the same value; the value written again reads back the same;
// the canonical form is stable.
#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    const auto text = fuzz::text_of(data, size);
    const JsonReadOptions lenient{.max_depth = 512, .repeated_members = true,
                                  .lone_surrogates = true};
    const auto canonical = canonical_json(text, lenient);
    if (canonical) {
        const auto again = canonical_json(*canonical, lenient);
        fuzz::require(again && *again == *canonical, "the canonical form is stable");
    }
    const auto value = parse_strict_json(text);
    if (!value) return 0;
    fuzz::require(canonical.has_value(), "a strict text also reads leniently");
    const auto standard = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    fuzz::require(!standard.is_discarded() && standard == *value,
                  "the standard reader agrees with the strict one");
    const auto written = value->dump();
    const auto back = parse_strict_json(written);
    fuzz::require(back && *back == *value, "a written value reads back the same");
    fuzz::require(*canonical == written, "the canonical form is the standard writing");
    return 0;
}
