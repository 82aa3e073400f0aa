// What the hook thread needs of the system: hooks that report every key and
// mouse-button event, the physical state of keys, injected input, and session
// and power notifications. Events cross this seam in PC numbering (virtual-key
// code, set-1 scan code, extended flag), so the neutral hook state and its
// tables are the same for every backing.
//
// Backings: X11 (velto-keys/backend/x11) and a scripted fake
// (velto-keys/backend/fake). A host belongs to one hook thread: every call but
// wake() is made on that thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::keys {

struct KeyboardInput {
  std::uint16_t vk{0};         // virtual-key code
  std::uint16_t scan{0};       // set-1 scan code (X keycode - 8)
  bool extended{false};        // the extended-key flag
  bool down{false};            // key-down (or its repeat) rather than key-up
  std::uintptr_t extra_info{0};
  std::uint32_t time{0};       // the input's time in ms on the display's clock; 0 when unknown
};

enum class MouseMessage : std::uint8_t {
  LeftDown, LeftUp, RightDown, RightUp, MiddleDown, MiddleUp, XDown, XUp, Other,
};

struct MouseInput {
  MouseMessage message{MouseMessage::Other};
  std::uint16_t x_button{0};  // XDown/XUp: 1 or 2
  std::uint32_t time{0};      // as KeyboardInput::time
};

enum class SessionChange : std::uint8_t { ConsoleConnect, RemoteConnect, Lock, Unlock, Resume };

enum class HookKind : std::uint8_t { Keyboard, Mouse };

// Called by the host on the hook thread; true means the event is swallowed.
class HookProcedures {
 public:
  virtual ~HookProcedures() = default;
  virtual bool keyboard(const KeyboardInput& input) = 0;
  virtual bool mouse(const MouseInput& input) = 0;
};

// Physical key state by virtual-key code.
using KeyStates = std::bitset<256>;

class HookHost {
 public:
  using Handle = std::uint64_t;
  virtual ~HookHost() = default;

  // Installs a hook whose events go to `procedures`; the error is the
  // system's text. The most recently installed hook of a kind is the one
  // called.
  virtual std::expected<Handle, std::string> install(HookKind kind, HookProcedures& procedures) = 0;
  virtual void remove(Handle hook) = 0;

  // Starts session and power notifications; false when they are unavailable.
  virtual bool open_watcher() = 0;
  virtual void close_watcher() = 0;

  // Which keys are physically down now.
  virtual KeyStates key_states() = 0;
  // Injects the menu-mask key (down and up) carrying `marker`; returns how
  // many of the two inputs were inserted.
  virtual unsigned send_menu_mask(std::uintptr_t marker) = 0;
  // The hotkeys whose events should be kept from other applications. Backings
  // that decide per event (through the procedures' result) ignore this;
  // backings that can only block ahead of time (key grabs) apply what they
  // can express.
  virtual void apply_blocking(const std::vector<Hotkey>& hotkeys) = 0;

  // Hands every waiting input event to the installed hooks' procedures and
  // returns the session changes seen meanwhile. Blocks until at least one
  // thing happened or wake() was called; never returns without cause.
  virtual std::vector<SessionChange> pump() = 0;
  // Makes the current or next pump() return. Any thread.
  virtual void wake() = 0;

  // One line to the standard error stream (no line break in `line`).
  virtual void write_error_line(std::string_view line) = 0;
};

// Creates a host on the caller's thread (opening displays and the like);
// the host then moves to the hook thread.
using HookHostFactory = std::function<std::expected<std::unique_ptr<HookHost>, VeltoKeysError>()>;

}  // namespace velto::keys
