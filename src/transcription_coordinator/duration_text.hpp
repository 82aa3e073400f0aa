#pragma once
// Durations in their compact debug form, as the log lines of the dictation
// path print them: "120ms", "1.25s", "300µs", "0ns".

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::transcription_coordinator {

inline std::string duration_debug(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  const std::uint64_t total = static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = total / 1000000000ull;
  const std::uint64_t nanos = total % 1000000000ull;
  auto decimal = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      s += '.';
      while (frac != 0 && divisor != 0) {
        s += static_cast<char>('0' + frac / divisor);
        frac %= divisor;
        divisor /= 10;
      }
    }
    return s + unit;
  };
  if (secs > 0) return decimal(secs, nanos, 100000000ull, "s");
  if (nanos >= 1000000ull) return decimal(nanos / 1000000ull, nanos % 1000000ull, 100000ull, "ms");
  if (nanos >= 1000ull) return decimal(nanos / 1000ull, nanos % 1000ull, 100ull, "µs");
  return std::to_string(nanos) + "ns";
}

}  // namespace velto::transcription_coordinator
