// Shared between the reader and writer sources only.
#pragma once

#include <cstddef>

namespace velto::json {

// Large enough for any formatted float (sign, 17 digits, point, padding
// zeros of the plain form, exponent).
inline constexpr std::size_t kFloatBufferSize = 48;
// Writes the float's text (or "null") into out; returns its length.
std::size_t detail_format_f32(char* out, float v);
std::size_t detail_format_f64(char* out, double v);

}  // namespace velto::json
