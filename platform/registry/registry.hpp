#pragma once
// Registry values, shaped after the string reads the program makes
// (a value named under a key of a root, read into a buffer of fixed size).
//
// get_string: any thread; never blocks for long; returns the value's UTF-16
// text (without terminator) or why it is absent. A text that needs more than
// `max_units` units including its terminator is reported as MoreData.
//
// Backings: system() (on Linux there is no consent store or other Windows
// hive: every value is NotFound), and the fake in platform/registry/fake.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velto::platform::registry {

enum class Root : std::uint8_t { LocalMachine, CurrentUser };

enum class Status : std::uint8_t {
  NotFound,      // key or value missing
  WrongType,     // the value is not a string
  MoreData,      // the text does not fit the buffer
  AccessDenied,  // the key cannot be read
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::expected<std::u16string, Status> get_string(Root root, std::string_view key,
                                                           std::string_view value_name,
                                                           std::size_t max_units) = 0;
};

// The process's registry backing (created on first use, shared).
std::shared_ptr<Registry> system();

}  // namespace velto::platform::registry
