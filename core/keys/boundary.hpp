// Reading the arguments of the core's exported operations. Every argument of an identifier or
// key type arrives as text and is read by its type before the operation runs; a rejected text
// is an `InternalFailure` of the interface whose message names the operation, the argument and
// the type's reason, never one of the operation's declared errors.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "skiv/skiv.hpp"

namespace skiv::keys {

// The reason each type gives at the boundary.
template <class T>
struct ArgumentReason;
template <> struct ArgumentReason<GroupId> { static constexpr std::string_view text = "the group id is not valid"; };
template <> struct ArgumentReason<MasterKey> { static constexpr std::string_view text = "the master key is not valid"; };
template <> struct ArgumentReason<DeviceKey> { static constexpr std::string_view text = "the device key is not valid"; };
template <> struct ArgumentReason<EndpointId> { static constexpr std::string_view text = "the endpoint id is not valid"; };
template <> struct ArgumentReason<FileId> { static constexpr std::string_view text = "the file id is not a blob hash"; };
template <> struct ArgumentReason<FileName> { static constexpr std::string_view text = "the file name is empty or carries a forbidden character"; };
template <> struct ArgumentReason<SocketAddr> { static constexpr std::string_view text = "the address is not a socket address"; };

// `<operation>: argument "<argument>": <reason>`.
InternalFailure argument_failure(std::string_view operation, std::string_view argument,
                                 std::string_view reason);

// Reads `text` as a T, or fails naming `argument` of `operation`.
template <class T>
Result<T, InternalFailure> read_argument(std::string_view operation, std::string_view argument,
                                         std::string_view text) {
    auto read = [&] {
        if constexpr (std::is_same_v<T, MasterKey>) return MasterKey::from_text(text);
        else return T::parse(text);
    }();
    if (!read) return fail(argument_failure(operation, argument, ArgumentReason<T>::text));
    return std::move(*read);
}

// The epoch rule of the vault and data-plane operations.
inline SkivDataError invalid_epoch() {
    return SkivDataError{SkivDataError::Kind::Invalid, "the group epoch is not valid"};
}

// Runs an operation's body; an exception escaping it (a broken invariant) becomes an
// `InternalFailure` naming the operation instead of crossing the interface.
template <class Body>
auto guard_operation(std::string_view operation, Body&& body) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& fault) {
        return fail(InternalFailure{std::string(operation) + ": internal fault: " + fault.what()});
    } catch (...) {
        return fail(InternalFailure{std::string(operation) + ": internal fault"});
    }
}

}  // namespace skiv::keys
