#pragma once
// Synthesised keyboard input and the pointer position.
//
// The program names the keys it presses by their virtual-key codes (the
// table below) and types Unicode text in one batch. Which keys a chord
// presses, in which order and with which pauses is decided above this layer
// (src/clipboard); the layer only presses, releases and clicks one key, types
// one prepared batch, and reads the pointer.
//
// Backings:
//   - X11 (platform/input/synth/linux): XTest on a private connection. The
//     named keys map to fixed X key codes of the evdev layout (37 Control_L,
//     50 Shift_L, 133 Super_L, 36 Return, 55 the V position, 118 Insert,
//     23 Tab), so a chord does not depend on the keyboard layout. Text is
//     typed by key symbol: characters the current layout has on a key at the
//     first or shifted level use that key; every other character is put on
//     a spare key code (one without symbols) for the length of the batch.
//     The pointer comes from XQueryPointer on the root window. X11 only
//     (Wayland sessions reach it through XWayland).
//   - FakeInputSimulator (platform/input/synth/fake): records every key
//     action and every typed batch (as UTF-16 code units); fails at a chosen
//     step.
//
// Contracts: a simulator is not locked itself; its owner serialises calls
// (the program keeps it behind one lock). No call blocks beyond one round
// trip to the display server, except text(), which may pause briefly between
// chunks of a batch that needs more spare key codes than the display has.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform::input {

// The keys the program names, by virtual-key code.
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkV = 0x56;
inline constexpr std::uint16_t kVkMeta = 0x5B;

enum class KeyAction { Press, Release, Click };

// One step of a typed batch: a click of a named key (tab, line feed) or one
// Unicode character.
struct TextStep {
  bool is_key = false;
  std::uint16_t vk = 0;     // when is_key
  char32_t character = 0;   // otherwise
  friend bool operator==(const TextStep&, const TextStep&) = default;
};

// Turns UTF-8 text into the steps of one batch: U+0009 becomes a Tab click,
// U+000A a Return click, every other character (carriage return included)
// itself. A NUL anywhere refuses the whole text with "the text contained a
// null byte"; invalid UTF-8 is refused with "the text is not valid UTF-8".
std::expected<std::vector<TextStep>, std::string> plan_text(std::string_view utf8);

// The UTF-16 code units of one character (two for one outside the BMP).
std::vector<std::uint16_t> utf16_units(char32_t c);

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  // Presses, releases or clicks one named key. Error: the simulator's
  // description.
  virtual std::expected<void, std::string> key(std::uint16_t vk, KeyAction action) = 0;
  // Types a prepared batch. Nothing is injected when the batch cannot be
  // typed as a whole (an unknown key, no spare key code at all).
  virtual std::expected<void, std::string> type(const std::vector<TextStep>& steps) = 0;
  // The pointer's position on the screen; none when it cannot be read.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;

  // Plans and types `utf8` (the plan's errors come back unchanged).
  std::expected<void, std::string> text(std::string_view utf8);
};

// The X11 backing on `display_name` (null: $DISPLAY). Errors: no display,
// no XTest extension.
std::expected<std::unique_ptr<InputSimulator>, std::string> create_x11_input_simulator(
    const char* display_name = nullptr);

}  // namespace velto::platform::input
