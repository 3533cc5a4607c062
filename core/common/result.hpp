// The one result vocabulary of the core: every fallible operation returns a Result<T, E>
// holding either its value or its error. Errors are plain values; no exception crosses a
// module boundary.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace skiv {

// Wraps an error so that it converts into any Result with that error type.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F>&& failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
    Result(const Failure<F>& failure) : state_(std::in_place_index<1>, failure.error) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    // An rvalue Result hands its value out by value, so that `for (x : *make())` and similar
    // uses of a temporary never refer into a Result that is already gone.
    T value() && { return std::get<0>(std::move(state_)); }
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E error() && { return std::get<1>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F>&& failure) : error_(std::in_place_index<1>, std::move(failure.error)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
    Result(const Failure<F>& failure) : error_(std::in_place_index<1>, failure.error) {}

    bool has_value() const noexcept { return error_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    E& error() & { return std::get<1>(error_); }
    const E& error() const& { return std::get<1>(error_); }

private:
    std::variant<std::monostate, E> error_;
};

}  // namespace skiv
