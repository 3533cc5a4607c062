// Sealed records and file metadata in their JSON forms: each text reads or is refused; what
// reads is written again and reads back the same.
#include "fuzz_support.hpp"
#include "vault/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    const auto text = fuzz::text_of(data, size);
    if (auto sealed = vault::read_sealed_json(text)) {
        auto back = vault::read_sealed_json(sealed->json());
        fuzz::require(back && *back == *sealed, "a sealed record reads back the same");
    }
    if (auto metadata = vault::read_metadata_json(text)) {
        auto written = vault::metadata_json(*metadata);
        fuzz::require(static_cast<bool>(written), "read metadata can be written");
        auto back = vault::read_metadata_json(*written);
        fuzz::require(back && *back == *metadata, "metadata reads back the same");
    }
    return 0;
}
