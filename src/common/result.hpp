// Errors as values: every operation that can fail across a module boundary
// returns Result<T> (or MaybeError when it has no value).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrum {

struct Error {
    std::string message;
};

// Carries an error without naming the success type, so the same `return fail(...)` converts to
// whichever Result<T> the function returns.
template <class E>
struct Failure {
    E error;
};

inline Failure<Error> fail(std::string message) { return {Error{std::move(message)}}; }

template <class E>
Failure<E> failWith(E error) {
    return {std::move(error)};
}

using MaybeError = std::optional<Error>;

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    // Index 0 is the value and index 1 the error; building and reading by index keeps them apart
    // even when T and E are the same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a Result that holds an error this throws std::bad_variant_access, as error() does on one
    // that holds a value, so test ok() first.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(state_); }
    E& error() { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace kestrum
