#pragma once
// Reading the text field that has the keyboard focus in the foreground
// window, for the correction learner.
//
// Backings:
//   - AT-SPI 2 (platform/uia/linux): the foreground window and its process
//     come from the focus layer (EWMH); the process picks the accessible
//     application on the accessibility bus, the focused element is found by
//     its FOCUSED state, and its Text interface is read (at most 20000
//     characters). Password fields and this program's own windows are never
//     read. Every AT-SPI call is made under one process-wide lock (libatspi
//     is not thread-safe) and gives up after 2000 ms; the whole read gives
//     up after 3000 ms.
//   - FakeTextFieldReader (platform/uia/fake): a scripted sequence.
//
// Contracts: a reader belongs to the thread that opened it. read_focused_text
// blocks for at most kReadLimitMs (plus the one call running at that moment,
// itself bounded by what was left) and answers "nothing" for every failure.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/focus/focus.hpp"

namespace velto::platform::uia {

inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr int kTimeoutMs = 2000;
// A whole read (finding the focused element, then its text) gives up after
// this, however many calls it has made.
inline constexpr int kReadLimitMs = 3000;

struct FocusedText {
  std::string text;             // UTF-8
  input::WindowId window = 0;  // the foreground window at the time of reading
};

class TextFieldReader {
 public:
  virtual ~TextFieldReader() = default;
  // The focused field's text with the foreground window; nothing when there
  // is no foreground window, the focus is in this program or a password
  // field, or the field cannot be read.
  virtual std::optional<FocusedText> read_focused_text() = 0;
};

// Connects to the accessibility bus. Fails with the reason when there is no
// bus or no display.
std::expected<std::unique_ptr<TextFieldReader>, std::string> open_atspi_reader(
    std::shared_ptr<input::FocusSource> focus);

}  // namespace velto::platform::uia
