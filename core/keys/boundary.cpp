/*
 * Joins the texts that read_argument passes for a rejected argument, unescaped, into an owned
 * message that outlives the views.
 */
#include "keys/boundary.hpp"

namespace skiv::keys {

InternalFailure argument_failure(std::string_view operation, std::string_view argument,
                                 std::string_view reason) {
    std::string message(operation);
    message += ": argument \"";
    message += argument;
    message += "\": ";
    message += reason;
    return InternalFailure{std::move(message)};
}

}  // namespace skiv::keys
