// Number formatting and the Number type.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/json.hpp"
#include "json/json_internal.hpp"

namespace velto::json {
namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value.
// `sci` is the text of std::to_chars(..., chars_format::scientific) without a
// precision: "-d.ddde+XX" (or "-de+XX").
std::size_t layout(char* out0, std::string_view sci) {
  // Works in two steps: strip sci down to bare digits and a decimal exponent, then place the
  // point. Nothing is null-terminated, so the returned length is the only mark of the end.
  char* out = out0;
  std::size_t i = 0;
  if (sci[0] == '-') {
    *out++ = '-';
    i = 1;
  }
  char digits[40];
  std::size_t n = 0;
  std::size_t epos = sci.find('e');
  for (std::size_t k = i; k < epos; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exp = 0;
  // from_chars takes no leading '+', so parsing starts past both the 'e' and its sign, and the
  // sign is applied afterwards.
  std::from_chars(sci.data() + epos + 2, sci.data() + sci.size(), exp);
  if (sci[epos + 1] == '-') exp = -exp;
  // Drop trailing zeros of the significand (to_chars gives none, but be safe).
  while (n > 1 && digits[n - 1] == '0') --n;

  auto put = [&](const char* p, std::size_t len) {
    std::memcpy(out, p, len);
    out += len;
  };
  if (exp >= 0 && exp < 16) {
    // Plain form for exponents 0 to 15. "1.5e+02" has n = 2 and int_len = 3, so one zero is filled
    // in and ".0" added: "150.0". The ".0" keeps a whole float from reading back as an integer.
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (n <= int_len) {
      put(digits, n);
      std::memset(out, '0', int_len - n);
      out += int_len - n;
      put(".0", 2);
    } else {
      put(digits, int_len);
      *out++ = '.';
      put(digits + int_len, n - int_len);
    }
  } else if (exp < 0 && exp >= -5) {
    // "1.5e-05" gives four zeros after the point: "0.000015".
    put("0.", 2);
    std::memset(out, '0', static_cast<std::size_t>(-exp - 1));
    out += -exp - 1;
    put(digits, n);
  } else {
    *out++ = digits[0];
    // A single digit gets no point, and the exponent loses its padding, so "1e-07" becomes "1e-7".
    if (n > 1) {
      *out++ = '.';
      put(digits + 1, n - 1);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    auto r = std::to_chars(out, out + 8, exp < 0 ? -exp : exp);
    out = r.ptr;
  }
  return static_cast<std::size_t>(out - out0);
}

// F stays the caller's type up to to_chars: 0.1f gives "0.1", where widening to double first would
// give the longer digits of the nearest float.
template <class F>
std::size_t format_float(char* out, F v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (v == 0) {
    // -0.0 == 0 holds, so only signbit can tell the two zeros apart.
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

std::size_t detail_format_f32(char* out, float v) { return format_float(out, v); }
std::size_t detail_format_f64(char* out, double v) { return format_float(out, v); }

void append_f32(std::string& out, float v) {
  char buf[kFloatBufferSize];
  out.append(buf, format_float(buf, v));
}
void append_f64(std::string& out, double v) {
  char buf[kFloatBufferSize];
  out.append(buf, format_float(buf, v));
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}
std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void append_unsigned(std::string& out, std::uint64_t v) {
  // The longest 64-bit values take 20 characters, with or without a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Integers beyond 2^53 may be rounded here.
double Number::as_f64() const {
  switch (class_) {
    case Class::Unsigned: return static_cast<double>(u_);
    case Class::Negative: return static_cast<double>(i_);
    case Class::Float: return f_;
  }
  return 0.0;
}

// Goes by class, not by value: a Float holding 5.0 gives nullopt.
std::optional<std::uint64_t> Number::as_u64() const {
  if (class_ == Class::Unsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (class_ == Class::Negative) return i_;
  // 9223372036854775807 converts; one more gives nullopt.
  if (class_ == Class::Unsigned && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(u_);
  return std::nullopt;
}

std::string Number::describe() const {
  switch (class_) {
    case Class::Unsigned: return found_unsigned(u_);
    case Class::Negative: return found_signed(i_);
    case Class::Float: return found_float(f_);
  }
  return {};
}

std::string Number::to_string() const {
  std::string s;
  switch (class_) {
    case Class::Unsigned: append_unsigned(s, u_); break;
    case Class::Negative: append_signed(s, i_); break;
    case Class::Float: append_f64(s, f_); break;
  }
  return s;
}

// Classes must match first, so 1 and 1.0 differ. Within Float, NaN is unequal to itself and both
// zeros are equal.
bool operator==(const Number& a, const Number& b) {
  if (a.class_ != b.class_) return false;
  switch (a.class_) {
    case Number::Class::Unsigned: return a.u_ == b.u_;
    case Number::Class::Negative: return a.i_ == b.i_;
    case Number::Class::Float: return a.f_ == b.f_;
  }
  return false;
}

}  // namespace velto::json
