/*
 * Produces the pieces of a diagnostic text: quoted strings, floating-point numbers and variant
 * names. Both float widths share one template, so a float is printed with the shortest digits of
 * its own type and not those of the double it would widen to. No function here keeps state; each
 * builds and returns a new string.
 */
#include "diagnostic/describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "utils/utf8.hpp"

namespace velto::diagnostic {

namespace {

// Characters written as \u{hex}: the C0 and C1 controls, DEL, the line and
// paragraph separators, the byte-order mark and the bidirectional controls.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0x2028 || c == 0x2029 || c == 0xfeff) return false;
  if ((c >= 0x200e && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) return false;
  return true;
}

// Shortest digits and decimal exponent of a finite, non-zero value, from the
// shortest round-trip scientific form ("1.5e+16" -> "15", 16).
template <class F>
std::string format_float(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  // Zero leaves before the digit handling; the sign is already in place, so negative zero reads
  // "-0.0".
  if (v == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars takes a minus sign but no plus sign, so a '+' is stepped over; otherwise exp would
  // stay 0.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp >= 16 || exp < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    return out + "e" + std::to_string(exp);
  }
  // 0.00012 arrives as digits "12" and exponent -4: three zeros after the point, then the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    return out + digits;
  }
  // Digits before the point: 1500 has digits "15" and exponent 3, so whole is 4, two zeros are
  // added and the result is "1500.0"; 12.5 has whole 2 and splits "125" after "12".
  const auto whole = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return out + ".0";
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
  return out;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utils::decode_utf8_at(text, pos);
    // Each continue goes on with the while loop, so an escaped character never reaches the code
    // below the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == utils::kReplacementChar) {
      utils::append_utf8(out, c);  // an invalid sequence shows as U+FFFD
    } else {
      // Copies the source bytes of this character, which decoding has just shown to be well
      // formed.
      out.append(text, start, pos - start);
    }
  }
  return out + "\"";
}

std::string format_f64(double v) { return format_float(v); }
std::string format_f32(float v) { return format_float(v); }

// Underscores are dropped and make the next character a word start. Only ASCII a to z is raised; a
// digit at a word start stays and ends that start, so "2x_y" gives "2xY".
std::string upper_camel(std::string_view wire_name) {
  std::string out;
  bool start = true;
  for (char c : wire_name) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += (start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

}  // namespace velto::diagnostic
