/*
 * Turns a nanosecond count into short text with integer arithmetic alone, so the digits are exact
 * and not rounded.
 */
#include "managers/audio/duration_format.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velto::managers::audio {

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is shown as 0ns.
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit = 1;
  int digits = 0;
  const char* suffix = "ns";
  if (ns >= 1'000'000'000ull) {
    unit = 1'000'000'000ull;
    digits = 9;
    suffix = "s";
  } else if (ns >= 1'000'000ull) {
    unit = 1'000'000ull;
    digits = 6;
    suffix = "ms";
  } else if (ns >= 1'000ull) {
    unit = 1'000ull;
    digits = 3;
    suffix = "µs";
  }
  const std::uint64_t whole = ns / unit;
  std::uint64_t frac = ns % unit;
  if (frac == 0) return fmt::format("{}{}", whole, suffix);
  // Padding keeps the fraction's leading zeros: 1'050'000 ns leaves 50'000, padded to 050000 and
  // trimmed to 05, giving 1.05ms.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, suffix);
}

}  // namespace velto::managers::audio
