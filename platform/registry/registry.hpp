#pragma once
// Registry values, shaped after the string reads the program makes
// (a value named under a key of a root, read into a buffer of fixed size).
//
// get_string: any thread; never blocks for long; returns the value's UTF-16
// text (without terminator) or why it is absent. A text that needs more than
// `max_units` units including its terminator is reported as MoreData.
//
// Backings: system() and the fake in platform/registry/fake. On Linux there
// is no Windows hive; system() answers one value from the desktop's own
// settings, the user's microphone switch (linux/desktop_consent.hpp), and
// every other value is NotFound.

#include <cstddef>
#include <cstdint>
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

// The key of the microphone consent switches: "Value" under it is the
// machine's switch (LocalMachine) and the user's switch (CurrentUser), and
// under its "\NonPackaged" sub key the user's switch for desktop apps. Each
// reads "Allow" or "Deny" when set.
inline constexpr std::string_view kMicrophoneConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::expected<std::u16string, Status> get_string(Root root, std::string_view key,
                                                           std::string_view value_name,
                                                           std::size_t max_units) = 0;
};

// The process's registry backing (created on first use, shared).
std::shared_ptr<Registry> system();

// Registers with GLib, once, what the backing's first read would register on
// whichever thread makes it: the desktop settings' types, and GIO's modules
// with the default settings backend. A thread registering a type can wait for
// good on another that first uses the same type inside a class's set-up (as
// the toolkit's main thread does while it starts); the program calls this on
// its main thread before the toolkit starts. Calling it again does nothing.
void register_types();

}  // namespace velto::platform::registry
