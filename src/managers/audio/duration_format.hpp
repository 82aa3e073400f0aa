#pragma once
// Durations in log records: a decimal number followed by its unit, the unit
// chosen by size (s, ms, µs, ns) and trailing zeros of the fraction dropped:
// 30s, 12.5ms, 1.25µs, 0ns.

#include <chrono>
#include <string>

namespace velto::managers::audio {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace velto::managers::audio
