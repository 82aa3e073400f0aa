#pragma once
// The X11 backing of the global-shortcut service.
//
// It opens a private XCB connection and runs one thread ("shortcut-x11")
// that owns every request on it: register and unregister are handed to that
// thread and awaited for at most `request_bound`; key events are read there
// and the callbacks run there.
//
// A registration grabs the main key's key codes on the root window with the
// chord's modifiers, four times (no lock, CapsLock, NumLock, both), through
// checked requests: a BadAccess (another client holds the chord) undoes the
// grabs made so far and becomes the error. The Alt, Super and NumLock masks
// are read from the server's modifier mapping.
//
// Presses and releases: XKB detectable auto-repeat is switched on for the
// connection, so a held chord repeats as presses without releases; repeats
// of a key that is already down are dropped. A server without it repeats
// with release/press pairs of the same time stamp, which are recognised and
// dropped too. The release goes to the registration whose press was
// delivered, whatever modifiers are down by then (the user may let go of the
// modifiers first), and is delivered even if the shortcut was unregistered
// while held.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/input/shortcuts/shortcuts.hpp"

namespace velto::platform::input::shortcuts {

class X11ShortcutService final : public GlobalShortcutService {
 public:
  static constexpr std::chrono::milliseconds kRequestBound{2000};
  static constexpr std::chrono::milliseconds kStopBound{2000};

  // Opens the display (null: $DISPLAY). The error names the display.
  static std::expected<std::unique_ptr<X11ShortcutService>, std::string> open(const char* display_name = nullptr);
  ~X11ShortcutService() override;

  bool is_registered(const Shortcut& s) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutCallback callback) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override;

  // Whether the server switched on detectable auto-repeat for us.
  bool detectable_auto_repeat() const;
  // Key presses and releases read on the grabs so far, repeats included.
  std::uint64_t key_events_seen() const;
  // Repeated presses (or release/press pairs) dropped so far.
  std::uint64_t repeats_dropped() const;

  struct Core;

 private:
  explicit X11ShortcutService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The service for the program: the X11 backing on `display_name` (null:
// $DISPLAY), or, when no display can be opened, a service that refuses every
// registration with the reason (logged once as a warning here).
std::shared_ptr<GlobalShortcutService> open_shortcut_service(const char* display_name = nullptr);

}  // namespace velto::platform::input::shortcuts
