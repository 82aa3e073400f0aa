#pragma once
// The pages' half of the plugins: a script every page runs before its own,
// on top of the shell's bridge (window.__VELTO__).
//
// It defines window.__VELTO_IPC__ with
//   transformCallback(fn, once = false) -> id   a page callback the native
//                                              side can name in a command
//   unregisterCallback(id)
// and serves the shell's own events to the page:
//   "velto://plugin-event/listen"   {event, id, handler[, target]}: from
//       now on the shell's deliveries of `event` to this page run callback
//       `handler` with {event, id, payload} (with a target: only those sent
//       to every window or to window `target`);
//   "velto://plugin-event/unlisten" {event, id}: that stops;
//   "velto://channel"               {id, message}: runs callback `id` with
//       `message` (progress reports of long commands).
// It also places the operating system's values that pages read without a
// command as window.__VELTO_OS__ ({platform, family, type, arch, version,
// eol, exeExtension}).

#include <string>

namespace velto::plugins {

struct OsValues {
  std::string platform = "linux";
  std::string family = "unix";
  std::string type = "linux";
  std::string arch;     // "x86_64", "aarch64", ...
  std::string version;  // kernel release
};

// The values of the running system.
OsValues current_os_values();

std::string page_script(const OsValues& os);

}  // namespace velto::plugins
