// The matchmaker's readings of the text forms it stores: each text reads or is refused with a
// message; what is kept as text is kept exactly.
#include "fuzz_support.hpp"
#include "keys/base64.hpp"
#include "matchmaker/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    using namespace skiv::matchmaker;
    using fuzz::require;
    const auto text = fuzz::text_of(data, size);
    const auto refused_with_message = [](const auto& result) {
        return result || !result.error().message.empty();
    };
    require(refused_with_message(read_fixed(text, size % 70, "x")), "fixed");
    if (auto id = read_group_id(text)) require(*id == text, "group id kept");
    if (auto key = read_device_key(text)) require(keys::base64url_encode(*key) == text, "device key");
    if (auto check = read_check(text)) require(*check == text, "check kept");
    if (auto signature = read_signature(text))
        require(keys::base64url_encode(*signature) == text, "signature");
    if (auto id = read_endpoint_id(text)) require(*id == text, "endpoint id kept");
    if (auto address = read_socket_address(text)) require(*address == text, "address kept");
    require(refused_with_message(read_group_id(text)) && refused_with_message(read_device_key(text)) &&
                refused_with_message(read_socket_address(text)),
            "refusals carry a message");
    return 0;
}
