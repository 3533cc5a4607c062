// The render command decoder: each text decodes or is refused with a reason; a decoded
// command written in the script's form decodes to the same command.
#include "engine/render_command.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    auto command = engine::decode_render_command(fuzz::text_of(data, size));
    if (!command) {
        fuzz::require(!command.error().empty(), "a refusal says why");
        return 0;
    }
    auto back = engine::decode_render_command(engine::render_command_text(*command));
    fuzz::require(back && *back == *command, "a written command decodes the same");
    return 0;
}
