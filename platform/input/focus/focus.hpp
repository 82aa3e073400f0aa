#pragma once
// The focused window and the identity of its process.
//
// The program asks three things of the desktop: which top-level window has
// the keyboard focus, which process owns it (and that process's executable),
// and whether that process runs with more privileges than the program.
//
// Backings:
//   - X11 (platform/input/focus/linux): EWMH _NET_ACTIVE_WINDOW on the root
//     window, _NET_WM_PID and _NET_WM_NAME/WM_NAME on the window;
//     /proc/PID/exe and the effective uid from /proc/PID/status.
//   - FakeFocus (platform/input/focus/fake): tables of windows and processes.
//
// Contracts: every operation may be called from any thread, never blocks
// beyond one round trip to the display server (X11 calls are serialised
// inside the backing), and answers "unknown" (nullopt, or an error) instead
// of failing the caller.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::input {

using WindowId = std::uint64_t;

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // The window that has the focus; none when there is none or no display.
  virtual std::optional<WindowId> active_window() = 0;
  // The process id the window's client declares; none (or 0) when unknown.
  virtual std::optional<std::uint32_t> window_pid(WindowId window) = 0;
  // The window's title (UTF-8); empty when unreadable.
  virtual std::string window_title(WindowId window) = 0;
  // Child windows of `window`, in stacking order.
  virtual std::vector<WindowId> child_windows(WindowId window) = 0;
  // The executable of a process; none on any failure.
  virtual std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) = 0;
  // The effective uid of a process; the errno of the failure otherwise
  // (EACCES/EPERM when the program may not look at it).
  virtual std::expected<uid_t, int> process_effective_uid(std::uint32_t pid) = 0;
  virtual std::uint32_t own_pid() = 0;
  virtual uid_t own_effective_uid() = 0;
};

// The /proc readers of the Linux backing, usable without a display.
std::optional<std::filesystem::path> proc_image_path(std::uint32_t pid);
std::expected<uid_t, int> proc_effective_uid(std::uint32_t pid);

// The X11 backing; null when no display can be opened.
std::unique_ptr<FocusSource> open_x11_focus(const char* display_name = nullptr);

}  // namespace velto::platform::input
