#pragma once
// The inputs a part of the program takes from whoever builds it.
//
// A part that needs things of the rest of the program (functions to call,
// objects to use) takes them as one record of inputs when it is built. Each
// member of that record is declared as one of:
//
//   Required<T>  the part cannot do its work without it. It has no default:
//                a record that leaves it out does not compile, and a value
//                that is handed in empty (a null pointer, an empty function,
//                an empty path) is refused when the part is built.
//   Optional<T>  the part works without it; the member's comment says what
//                it does then (the real clock, say).
//
// Every record lists its members with their names in `inputs()`. The part
// calls require_inputs() on that list when it is built, and the program's
// set-up test reads the lists of the running program from one place.
//
// A part built without a required input is a fault of the program, thrown as
// MissingInput; start-up turns it into a failure that names the input.

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto::utils {

// Whether a value carries something: a function with a target, a non-null
// pointer, an engaged optional, a non-empty path or text. Plain values
// (numbers, records) always do.
template <class T>
bool is_filled(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (std::is_constructible_v<bool, const T&>) {
    return static_cast<bool>(v);
  } else if constexpr (requires { v.empty(); }) {
    return !v.empty();
  } else {
    return true;
  }
}

namespace detail {
template <class T>
class InputValue {
 public:
  bool filled() const { return is_filled(value_); }
  explicit operator bool() const { return filled(); }
  const T& value() const { return value_; }
  T& value() { return value_; }
  operator const T&() const { return value_; }
  // Pointers and optionals give what they point at, other values themselves.
  decltype(auto) operator*() const {
    if constexpr (requires { *value_; }) {
      return *value_;
    } else {
      return (value_);
    }
  }
  auto operator->() const {
    if constexpr (requires { value_.operator->(); }) {
      return value_.operator->();
    } else {
      return &value_;
    }
  }
  template <class... A>
    requires std::invocable<const T&, A...>
  decltype(auto) operator()(A&&... a) const {
    return value_(std::forward<A>(a)...);
  }

 protected:
  InputValue() = default;
  template <class U>
  explicit InputValue(U&& v) : value_(std::forward<U>(v)) {}
  T value_;
};
}  // namespace detail

template <class T>
class Required : public detail::InputValue<T> {
 public:
  Required() = delete;
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Required>)
  Required(U&& v) : detail::InputValue<T>(std::forward<U>(v)) {}
};

template <class T>
class Optional : public detail::InputValue<T> {
 public:
  Optional() = default;
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Optional>)
  Optional(U&& v) : detail::InputValue<T>(std::forward<U>(v)) {}
};

struct InputState {
  std::string name;
  bool filled = false;
  bool required = false;
};
using InputStates = std::vector<InputState>;

template <class T>
InputState input(std::string name, const Required<T>& v) {
  return {std::move(name), v.filled(), true};
}
template <class T>
InputState input(std::string name, const Optional<T>& v) {
  return {std::move(name), v.filled(), false};
}

class MissingInput : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The text of a part built without a required input:
// "<owner> was built without its input `<name>`".
std::string missing_input_text(std::string_view owner, std::string_view name);
// Throws MissingInput for the first required input that is not filled.
void require_inputs(std::string_view owner, const InputStates& inputs);

}  // namespace velto::utils
