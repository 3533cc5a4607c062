// Decoding of the command texts that the interface script hands to `__commit`.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "skiv/skiv.hpp"

namespace skiv::engine {

// Reads one render command: a JSON object whose "op" names the variant and which holds every
// member of that variant with its JSON type (ids are integers from 0 to 2^64-1). Other members
// are ignored; a missing or repeated member, a wrong type or an unknown "op" is an error whose
// text says which.
Result<RenderCommand, std::string> decode_render_command(std::string_view text);

// The command's JSON text in the script's own form ("op" first, members in their order).
std::string render_command_text(const RenderCommand& command);

}  // namespace skiv::engine
