#pragma once
// The time of the user's last keyboard or mouse input, in the shape of a
// tick counter: a 32-bit millisecond count that wraps about every 49.7 days,
// and the count at which the last input arrived. A caller measures the
// quiet time as `tick_now - last_input_tick` in unsigned 32-bit arithmetic,
// which stays right across a wrap of the counter.
//
// last_input_times(): any thread; opens a connection of its own to the X
// display named by DISPLAY, asks the screen saver extension for the idle
// time, and closes the connection (bounded by the X server's answer to one
// request). Nothing when there is no display or the extension is missing.
// Under Wayland without XWayland there is no answer.
//
// set_input_times_source(): replaces the query (tests); an empty function
// restores the X11 one.

#include <cstdint>
#include <functional>
#include <optional>

namespace velto::platform::system {

struct InputTimes {
  std::uint32_t tick_now = 0;
  std::uint32_t last_input_tick = 0;
};

std::optional<InputTimes> last_input_times();
void set_input_times_source(std::function<std::optional<InputTimes>()> source);

// The X11 query itself: milliseconds since the last input, or nothing.
std::optional<std::uint64_t> x11_idle_milliseconds();

}  // namespace velto::platform::system
