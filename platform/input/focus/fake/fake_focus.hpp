/*
 * Answers focus and process queries from public tables the user fills in, without a display or
 * /proc. A window's pid leads to the process table, but nothing checks that the entry exists.
 * Lookups use find, so asking about an unknown id adds no entry.
 */
#pragma once
// A scriptable focus source: tables of windows and processes.

#include <map>
#include <mutex>

#include "platform/input/focus/focus.hpp"

namespace velto::platform::input {

class FakeFocus final : public FocusSource {
 public:
  struct Window {
    std::uint32_t pid = 0;
    std::string title;
    std::vector<WindowId> children;
  };
  struct Process {
    std::optional<std::filesystem::path> image;
    // Can hold an errno instead of a uid, to play a process that exists but may not be inspected.
    // The default equals self_euid, so both run as the same user unless changed.
    std::expected<uid_t, int> euid = 1000;
  };

  // These fields are read without a lock, so set them before other threads start asking.
  std::optional<WindowId> active;
  std::map<WindowId, Window> windows;
  std::map<std::uint32_t, Process> processes;
  std::uint32_t self_pid = 4242;
  uid_t self_euid = 1000;

  std::optional<WindowId> active_window() override { return active; }
  std::optional<std::uint32_t> window_pid(WindowId w) override {
    auto it = windows.find(w);
    if (it == windows.end()) return std::nullopt;
    return it->second.pid;
  }
  std::string window_title(WindowId w) override {
    auto it = windows.find(w);
    return it == windows.end() ? std::string() : it->second.title;
  }
  std::vector<WindowId> child_windows(WindowId w) override {
    auto it = windows.find(w);
    return it == windows.end() ? std::vector<WindowId>{} : it->second.children;
  }
  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.image;
  }
  std::expected<uid_t, int> process_effective_uid(std::uint32_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(3);  // ESRCH
    return it->second.euid;
  }
  std::uint32_t own_pid() override { return self_pid; }
  uid_t own_effective_uid() override { return self_euid; }
};

}  // namespace velto::platform::input
