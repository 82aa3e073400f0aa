// The streaming JSON reader.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/json.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace velto::json {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Narrowing with round-to-nearest; beyond the float range gives +-inf.
float narrow(double d) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // The midpoint between the largest float and 2^128. A tie rounds to even, which here is the
  // upper side, hence >= in the infinity test. Values from kMax up to this point round back down
  // to the largest float.
  constexpr double kHalfway = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  double a = std::fabs(d);
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (a >= kHalfway) return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (a > kMax) return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace

// ---------------------------------------------------------------------------

Reader::Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}
// Only the pointer and size are kept. The text must outlive the reader and any string view
// borrowed from it.
Reader::Reader(const char* data, std::size_t size) : data_(data), size_(size) {}

Reader Reader::from_bytes(std::span<const std::uint8_t> bytes) {
  return Reader(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Can leave pos_ at size_, so callers test for the end of input before they look at data_[pos_].
void Reader::skip_ws() {
  while (pos_ < size_ && is_ws(data_[pos_])) ++pos_;
}

namespace {
// Rescans from the start of the input, so parsing itself keeps no line count and only errors pay
// for it. Lines count from 1. The column is the number of bytes between the line start and index,
// so an index one past the bad byte gives that byte's 1-based column.
Error at_index(const char* data, std::size_t index, ErrorKind kind, std::string message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (data[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{kind, std::move(message), line, index - line_start};
}
}  // namespace

// For use once the offending byte or token has been consumed. If pos_ still stands on the bad
// byte, error_next gives the matching column.
Error Reader::error_here(ErrorKind kind, std::string message) const {
  return at_index(data_, pos_, kind, std::move(message));
}

// In "[1 2]" the missing comma is noticed with pos_ = 3, on the '2'. Index 4 is used, so column 4
// is reported. At the end of input the index is held at size_.
Error Reader::error_next(ErrorKind kind, std::string message) const {
  return at_index(data_, pos_ < size_ ? pos_ + 1 : size_, kind, std::move(message));
}

// Reports the end of the input, wherever pos_ happens to be.
Error Reader::eof_error(std::string_view what) const {
  std::string m = "EOF while parsing ";
  m.append(what);
  return at_index(data_, size_, ErrorKind::Eof, std::move(m));
}

// Keeps the kind and message of an error built without a position and gives it the current one.
// Any line and column already in e are dropped.
Error Reader::located(Error e) const {
  Error l = error_here(e.kind, std::move(e.message));
  return l;
}

Error Reader::located_at_next(Error e) const {
  return error_next(e.kind, std::move(e.message));
}

Status Reader::enter() {
  // depth_ counts down the nesting still allowed: starting from 3, two containers can be open and
  // the third is refused. A refused container was never entered, so its decrement is undone. This
  // limit also bounds the recursion of skip_value and read_value.
  if (--depth_ == 0) {
    ++depth_;
    return std::unexpected(error_next(ErrorKind::Syntax, "recursion limit exceeded"));
  }
  return {};
}

// The caller has already consumed the first letter. Only the given letters are matched: after
// "nullx" the x is left in place for the next read to reject.
Status Reader::expect_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
    if (data_[pos_] != c) {
      // Step over the wrong byte first, so that error_here reports that byte's column.
      ++pos_;
      return std::unexpected(error_here(ErrorKind::Syntax, "expected ident"));
    }
    ++pos_;
  }
  return {};
}

// Decides from one byte and consumes nothing but whitespace. The token may still be malformed:
// "-x" is reported as Number here and fails in parse_number.
Result<Kind> Reader::peek_kind() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  switch (data_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return std::unexpected(error_next(ErrorKind::Syntax, "expected value"));
  }
}

// Looks at the first letter only, and gives false at the end of input rather than an error.
bool Reader::peek_null() {
  skip_ws();
  return pos_ < size_ && data_[pos_] == 'n';
}

// Consumes the token (when it is a scalar) to describe it, and returns the
// invalid-type error for `expected`.
Error Reader::peek_invalid_type(std::string_view expected) {
  // Caller has skipped whitespace and checked for end of input.
  char c = data_[pos_];
  // A malformed token wins over the type mismatch: "tru" where a number is expected gives the
  // end-of-input error, not an invalid-type one. Scalars are reported at their end. Arrays and
  // objects are not consumed and are reported at their opening bracket.
  switch (c) {
    case 'n': {
      ++pos_;
      if (auto s = expect_ident("ull"); !s) return s.error();
      return error_here(ErrorKind::InvalidType, Error::invalid_type(found_null(), expected).message);
    }
    case 't': {
      ++pos_;
      if (auto s = expect_ident("rue"); !s) return s.error();
      return error_here(ErrorKind::InvalidType, Error::invalid_type(found_bool(true), expected).message);
    }
    case 'f': {
      ++pos_;
      if (auto s = expect_ident("alse"); !s) return s.error();
      return error_here(ErrorKind::InvalidType, Error::invalid_type(found_bool(false), expected).message);
    }
    case '"': {
      std::string_view view;
      bool borrowed = false;
      if (auto s = parse_string_into(scratch_, borrowed, view); !s) return s.error();
      return error_here(ErrorKind::InvalidType, Error::invalid_type(found_string(view), expected).message);
    }
    case '[':
      return error_next(ErrorKind::InvalidType, Error::invalid_type(found_sequence(), expected).message);
    case '{':
      return error_next(ErrorKind::InvalidType, Error::invalid_type(found_map(), expected).message);
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return n.error();
        return error_here(ErrorKind::InvalidType, Error::invalid_type(n->describe(), expected).message);
      }
      return error_next(ErrorKind::Syntax, "expected value");
  }
}

// pos_ must be inside the input, since the first byte is read without a check. On success pos_ is
// just past the number, and whatever follows is left to the caller. Integers are built up by hand;
// from_chars is used only when the result is a float.
Result<Number> Reader::parse_number() {
  std::size_t start = pos_;
  bool neg = false;
  if (data_[pos_] == '-') {
    neg = true;
    ++pos_;
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  }
  char c = data_[pos_];
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant integer digits (no leading zero)
  // A leading zero must stand alone, so "01" is refused. int_digits stays 0 in this branch, which
  // the magnitude calculation further down relies on.
  if (c == '0') {
    ++pos_;
    if (pos_ < size_ && is_digit(data_[pos_])) {
      return std::unexpected(error_next(ErrorKind::Syntax, "invalid number"));
    }
  } else if (c >= '1' && c <= '9') {
    while (pos_ < size_ && is_digit(data_[pos_])) {
      unsigned d = static_cast<unsigned>(data_[pos_] - '0');
      if (!overflow) {
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next
        // digit of 5 still fits and gives the 64-bit maximum, while 6 sets overflow. Later digits
        // are still counted and consumed.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else value = value * 10 + d;
      }
      ++int_digits;
      ++pos_;
    }
  } else {
    return std::unexpected(error_next(ErrorKind::Syntax, "invalid number"));
  }

  bool is_float = false;
  std::size_t frac_leading_zeros = 0;
  bool frac_nonzero = false;
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
    // The point needs a digit after it: "1.x" is a syntax error, and "1." at the end of the input
    // is an end-of-input error.
    if (!is_digit(data_[pos_])) return std::unexpected(error_next(ErrorKind::Syntax, "invalid number"));
    while (pos_ < size_ && is_digit(data_[pos_])) {
      if (!frac_nonzero) {
        if (data_[pos_] == '0') ++frac_leading_zeros;
        else frac_nonzero = true;
      }
      ++pos_;
    }
    is_float = true;
  }
  long long exp = 0;
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    bool exp_neg = false;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      exp_neg = data_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
    if (!is_digit(data_[pos_])) return std::unexpected(error_next(ErrorKind::Syntax, "invalid number"));
    while (pos_ < size_ && is_digit(data_[pos_])) {
      // Growth stops once exp reaches 1000000000, so a very long exponent cannot overflow it. The
      // capped value is used only to judge magnitude; from_chars reads the exponent from the text
      // itself.
      if (exp < 1000000000LL) exp = exp * 10 + (data_[pos_] - '0');
      ++pos_;
    }
    if (exp_neg) exp = -exp;
    is_float = true;
  }

  // The spelling picks the class: "1" is Unsigned, "1.0" and "1e0" are Float. An integer too large
  // for 64 bits also falls through to the float path.
  if (!is_float && !overflow) {
    if (!neg) return Number::from_unsigned(value);
    constexpr std::uint64_t kMinMag = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // An integer cannot hold the sign of "-0", so it becomes a Float.
    if (value == 0) return Number::from_float(-0.0);
    if (value < kMinMag) return Number::from_signed(-static_cast<std::int64_t>(value));
    // The magnitude 2^63 does not fit in int64_t, so this value cannot be made by negation as
    // above.
    if (value == kMinMag) return Number::from_signed(std::numeric_limits<std::int64_t>::min());
    // Below -2^63: read as a float.
  }

  double d = 0.0;
  auto r = std::from_chars(data_ + start, data_ + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit decides between
    // overflow (an error) and underflow (zero).
    long long mag;
    // "1e400" has one integer digit, so mag is 0 + 400 and the number is refused. "0.001e-400" has
    // two leading fraction zeros, so mag is -3 - 400 and the result is zero. from_chars reports
    // both cases with the same code and leaves d unset, which is why the text has to decide.
    if (int_digits > 0) mag = static_cast<long long>(int_digits) - 1 + exp;
    else if (frac_nonzero) mag = -static_cast<long long>(frac_leading_zeros) - 1 + exp;
    else mag = -1;
    if (mag >= 0) return std::unexpected(error_here(ErrorKind::Syntax, "number out of range"));
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != data_ + pos_) {
    return std::unexpected(error_here(ErrorKind::Syntax, "invalid number"));
  }
  if (std::isinf(d)) return std::unexpected(error_here(ErrorKind::Syntax, "number out of range"));
  return Number::from_float(d);
}

// pos_ at the opening quote. On success pos_ is past the closing quote and
// `view` holds the decoded text: a view into the input when there were no
// escapes (borrowed), else a view of `out`.
Status Reader::parse_string_into(std::string& out, bool& borrowed, std::string_view& view) {
  ++pos_;
  const auto* base = reinterpret_cast<const unsigned char*>(data_);
  const auto* end = base + size_;
  // run_start marks the first byte not yet copied to out. For ab\ncd, "ab" is copied at the
  // backslash, the newline is pushed, the run restarts at c, and "cd" is copied at the closing
  // quote. Without an escape nothing is copied and out is not touched.
  std::size_t run_start = pos_;
  bool building = false;
  while (true) {
    // Fast scan of plain bytes.
    const unsigned char* p = base + pos_;
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80) ++p;
    pos_ = static_cast<std::size_t>(p - base);
    if (pos_ >= size_) return std::unexpected(eof_error("a string"));
    unsigned char c = base[pos_];
    if (c == '"') {
      if (building) {
        out.append(data_ + run_start, pos_ - run_start);
        view = out;
        borrowed = false;
      } else {
        view = std::string_view(data_ + run_start, pos_ - run_start);
        borrowed = true;
      }
      ++pos_;
      return {};
    }
    if (c >= 0x80) {
      // The bytes left in the input are passed along so that a sequence cut off by the end can be
      // refused. An accepted sequence just stays part of the current run.
      std::size_t n = utils::utf8_sequence_length(base + pos_, static_cast<std::size_t>(end - (base + pos_)));
      if (n == 0) {
        ++pos_;
        return std::unexpected(error_here(ErrorKind::Syntax, "invalid unicode code point"));
      }
      pos_ += n;
      continue;
    }
    if (c < 0x20) {
      // Consumed first, so that the error column is that of the control character.
      ++pos_;
      return std::unexpected(
          error_here(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Backslash.
    if (!building) {
      // Cleared at the first escape only, because out may still hold an earlier string.
      out.clear();
      building = true;
    }
    // Copy the plain bytes before the backslash now; run_start moves past the escape below.
    out.append(data_ + run_start, pos_ - run_start);
    ++pos_;
    if (pos_ >= size_) return std::unexpected(eof_error("a string"));
    char e = data_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits, most significant first, and leaves pos_ after them. For
        // 00e9 the result is 0xE9.
        auto read_hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= size_) return std::unexpected(eof_error("a string"));
            int h = utils::hex_digit_value(data_[pos_++]);
            if (h < 0) return std::unexpected(error_here(ErrorKind::Syntax, "invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = read_hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t cp = *first;
        // A trailing surrogate is valid only as the second half of a pair, which is read further
        // down, so one found here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_here(ErrorKind::Syntax, "lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Input that stops right after the first half, or after the backslash of a second
          // escape, counts as cut short rather than as a lone surrogate.
          if (pos_ >= size_ || (data_[pos_] == '\\' && pos_ + 1 >= size_)) {
            return std::unexpected(eof_error("a string"));
          }
          if (pos_ + 1 < size_ && data_[pos_] == '\\' && data_[pos_ + 1] == 'u') {
            pos_ += 2;
            auto second = read_hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return std::unexpected(error_here(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          } else {
            return std::unexpected(error_here(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
          }
        }
        utils::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_here(ErrorKind::Syntax, "invalid escape"));
    }
    run_start = pos_;
  }
}

// Skipped strings go through the full decoder, so bad escapes and bad UTF-8 are still errors. This
// can overwrite scratch_, and with it a view returned earlier by read_string_view.
Status Reader::skip_string() {
  std::string_view view;
  bool borrowed = false;
  return parse_string_into(scratch_, borrowed, view);
}

// ---------------------------------------------------------------------------
// Scalar readers

Result<Number> Reader::read_number() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  char c = data_[pos_];
  if (c == '-' || is_digit(c)) return parse_number();
  return std::unexpected(peek_invalid_type("a number"));
}

namespace {
// Turns a parsed number into T or an error. Out-of-range integers are invalid values, while a
// Float is an invalid type even when it is whole: "1.0", "1e3" and "-0" are all refused. An imin
// of 0 marks an unsigned target. For uint8_t, both 300 and -1 are invalid values.
template <class T>
Result<T> number_reader(Reader& r, Result<Number> n, std::string_view exp, std::uint64_t umax, std::int64_t imin,
                        const Reader& loc) {
  if (!n) return std::unexpected(n.error());
  switch (n->number_class()) {
    case Number::Class::Unsigned:
      if (n->unsigned_value() > umax) {
        return std::unexpected(loc.located(Error::invalid_value(n->describe(), exp)));
      }
      return static_cast<T>(n->unsigned_value());
    case Number::Class::Negative:
      if (imin == 0 || n->signed_value() < imin) {
        return std::unexpected(loc.located(Error::invalid_value(n->describe(), exp)));
      }
      return static_cast<T>(n->signed_value());
    case Number::Class::Float:
      return std::unexpected(loc.located(Error::invalid_type(n->describe(), exp)));
  }
  (void)r;
  return std::unexpected(Error::custom("unreachable"));
}
}  // namespace

// parse_number runs as an argument, before the body of number_reader. Because loc is a reference,
// range errors are located at the end of the number rather than at its start.
#define VELTO_JSON_INT_READER(NAME, T, EXP, UMAX, IMIN)                         \
  Result<T> Reader::NAME() {                                                    \
    skip_ws();                                                                  \
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));            \
    char c = data_[pos_];                                                       \
    if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(EXP)); \
    return number_reader<T>(*this, parse_number(), EXP, UMAX, IMIN, *this);     \
  }

// The upper limit is passed as uint64_t because the Unsigned class can exceed int64_t. Both limits
// are checked before the cast, so the cast to the narrower type loses nothing.
VELTO_JSON_INT_READER(read_i64, std::int64_t, expected::kI64,
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                      std::numeric_limits<std::int64_t>::min())
VELTO_JSON_INT_READER(read_i32, std::int32_t, expected::kI32,
                      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                      std::numeric_limits<std::int32_t>::min())
VELTO_JSON_INT_READER(read_u64, std::uint64_t, expected::kU64, std::numeric_limits<std::uint64_t>::max(), 0)
VELTO_JSON_INT_READER(read_u32, std::uint32_t, expected::kU32, std::numeric_limits<std::uint32_t>::max(), 0)
VELTO_JSON_INT_READER(read_u16, std::uint16_t, expected::kU16, std::numeric_limits<std::uint16_t>::max(), 0)
VELTO_JSON_INT_READER(read_u8, std::uint8_t, expected::kU8, std::numeric_limits<std::uint8_t>::max(), 0)
VELTO_JSON_INT_READER(read_usize, std::uint64_t, expected::kUsize, std::numeric_limits<std::uint64_t>::max(), 0)
#undef VELTO_JSON_INT_READER

Result<double> Reader::read_f64() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  char c = data_[pos_];
  // The first byte settles whether this is a number at all; anything else is described by
  // peek_invalid_type. Integers are accepted as well, so "3" reads as 3.0.
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected::kF64));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  return n->as_f64();
}

Result<float> Reader::read_f32() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  char c = data_[pos_];
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected::kF32));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  // Integers convert straight to float, so they are rounded once. Passing them through as_f64
  // would round large ones twice. A number such as 1e39 fits a double but not a float, and narrow
  // turns it into infinity.
  switch (n->number_class()) {
    case Number::Class::Unsigned: return static_cast<float>(n->unsigned_value());
    case Number::Class::Negative: return static_cast<float>(n->signed_value());
    case Number::Class::Float: return narrow(n->float_value());
  }
  return 0.0f;
}

Result<bool> Reader::read_bool() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  char c = data_[pos_];
  if (c == 't') {
    ++pos_;
    if (auto s = expect_ident("rue"); !s) return std::unexpected(s.error());
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (auto s = expect_ident("alse"); !s) return std::unexpected(s.error());
    return false;
  }
  return std::unexpected(peek_invalid_type(expected::kBool));
}

// The view points into the input when the string has no escapes, else into scratch_. Treat it as
// valid only until the next string is read, skipped or described in an error, since each of these
// may reuse scratch_.
Result<std::string_view> Reader::read_string_view() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  if (data_[pos_] != '"') return std::unexpected(peek_invalid_type(expected::kString));
  std::string_view view;
  bool borrowed = false;
  if (auto s = parse_string_into(scratch_, borrowed, view); !s) return std::unexpected(s.error());
  return view;
}

// Copies the text, so the result outlives later reads.
Result<std::string> Reader::read_string() {
  auto v = read_string_view();
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

Status Reader::read_null() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  if (data_[pos_] == 'n') {
    ++pos_;
    return expect_ident("ull");
  }
  return std::unexpected(peek_invalid_type(expected::kUnit));
}

// A first letter n commits to null, so "nul" is an error and PLAIN is not tried. At the end of
// input the null test is skipped, and PLAIN reports the missing value.
#define VELTO_JSON_OPT_READER(NAME, T, PLAIN)                  \
  Result<std::optional<T>> Reader::NAME() {                    \
    skip_ws();                                                 \
    if (pos_ < size_ && data_[pos_] == 'n') {                  \
      ++pos_;                                                  \
      if (auto s = expect_ident("ull"); !s)                    \
        return std::unexpected(s.error());                     \
      return std::optional<T>{};                               \
    }                                                          \
    auto v = PLAIN();                                          \
    if (!v) return std::unexpected(v.error());                 \
    return std::optional<T>(std::move(*v));                    \
  }

VELTO_JSON_OPT_READER(read_optional_f64, double, read_f64)
VELTO_JSON_OPT_READER(read_optional_f32, float, read_f32)
VELTO_JSON_OPT_READER(read_optional_i64, std::int64_t, read_i64)
VELTO_JSON_OPT_READER(read_optional_i32, std::int32_t, read_i32)
VELTO_JSON_OPT_READER(read_optional_u64, std::uint64_t, read_u64)
VELTO_JSON_OPT_READER(read_optional_u32, std::uint32_t, read_u32)
VELTO_JSON_OPT_READER(read_optional_u16, std::uint16_t, read_u16)
VELTO_JSON_OPT_READER(read_optional_usize, std::uint64_t, read_usize)
VELTO_JSON_OPT_READER(read_optional_bool, bool, read_bool)
VELTO_JSON_OPT_READER(read_optional_string, std::string, read_string)
#undef VELTO_JSON_OPT_READER

// ---------------------------------------------------------------------------
// Containers

Status Reader::begin_object(std::string_view expected) {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  if (data_[pos_] != '{') return std::unexpected(peek_invalid_type(expected));
  // The order matters. The type is checked first, so a mismatch leaves depth_ alone, and enter
  // comes before the brace is consumed, so a depth error points at the brace.
  if (auto s = enter(); !s) return s;
  ++pos_;
  // first_ holds one flag per open container, true until its first member or element is reached.
  // next_key and next_element pop it when they meet the closing bracket.
  first_.push_back(true);
  return {};
}

// Call in a loop after begin_object, and read or skip the value after each key before calling
// again. An empty optional means the object has been closed. The key may be a view of
// key_scratch_, which nested objects reuse, so copy it if it is needed after the value is read.
Result<std::optional<std::string_view>> Reader::next_key() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("an object"));
  char c = data_[pos_];
  bool first = first_.empty() ? true : first_.back();
  // Tested before the comma, so "{}" and the end of a filled object take the same path.
  if (c == '}') {
    ++pos_;
    leave();
    if (!first_.empty()) first_.pop_back();
    return std::optional<std::string_view>{};
  }
  if (!first) {
    if (c != ',') return std::unexpected(error_next(ErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
    c = data_[pos_];
    // For {"a":1,} the comma has already been consumed, so this brace needs its own check;
    // otherwise the message would be about a missing key.
    if (c == '}') return std::unexpected(error_next(ErrorKind::Syntax, "trailing comma"));
  }
  if (c != '"') return std::unexpected(error_next(ErrorKind::Syntax, "key must be a string"));
  if (!first_.empty()) first_.back() = false;
  std::string_view view;
  bool borrowed = false;
  // Keys have their own buffer, so decoding one does not disturb a string value still held in
  // scratch_.
  if (auto s = parse_string_into(key_scratch_, borrowed, view); !s) return std::unexpected(s.error());
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("an object"));
  if (data_[pos_] != ':') return std::unexpected(error_next(ErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return std::optional<std::string_view>(view);
}

Status Reader::begin_array(std::string_view expected) {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a value"));
  if (data_[pos_] != '[') return std::unexpected(peek_invalid_type(expected));
  // Same order as begin_object: type check, depth check, then consume the bracket.
  if (auto s = enter(); !s) return s;
  ++pos_;
  first_.push_back(true);
  return {};
}

// True means that an element should follow and pos_ is at its start; the caller must consume it
// before the next call. False means the array has been closed. The element itself is not checked:
// "[,1]" gives true, and reading the value then fails on the comma.
Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= size_) return std::unexpected(eof_error("a list"));
  char c = data_[pos_];
  bool first = first_.empty() ? true : first_.back();
  if (c == ']') {
    ++pos_;
    leave();
    if (!first_.empty()) first_.pop_back();
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(error_next(ErrorKind::Syntax, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= size_) return std::unexpected(eof_error("a value"));
    // Catches "[1,]" here, before the caller tries to read a value at the bracket.
    if (data_[pos_] == ']') return std::unexpected(error_next(ErrorKind::Syntax, "trailing comma"));
  }
  if (!first_.empty()) first_.back() = false;
  return true;
}

// Call once the top-level value has been read. Nothing else refuses a second value after it, as in
// "1 2".
Status Reader::finish() {
  skip_ws();
  if (pos_ < size_) return std::unexpected(error_next(ErrorKind::Syntax, "trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------
// Whole values

Status Reader::skip_value() {
  // Checks syntax as it goes, so malformed text inside a skipped value is still an error.
  // peek_kind has already skipped the whitespace, which lets parse_number be called directly.
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null: return read_null();
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Kind::String: return skip_string();
    case Kind::Array: {
      if (auto s = begin_array(); !s) return s;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // The recursion consumes exactly one element, leaving pos_ at the comma or bracket that
        // next_element expects.
        if (auto s = skip_value(); !s) return s;
      }
    }
    case Kind::Object: {
      if (auto s = begin_object(); !s) return s;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
  }
  return {};
}

// Takes the same steps as skip_value but builds a tree. On an error the part built so far is
// discarded, and only the error is returned.
Result<Value> Reader::read_value() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null: {
      if (auto s = read_null(); !s) return std::unexpected(s.error());
      return Value();
    }
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return Value(*n);
    }
    case Kind::String: {
      auto s = read_string_view();
      if (!s) return std::unexpected(s.error());
      return Value(*s);
    }
    case Kind::Array: {
      if (auto s = begin_array(); !s) return std::unexpected(s.error());
      // The container is made before its elements (memory order = walk order).
      Value out{Array{}};
      // arr refers to the array inside out, so out must not be moved or reassigned until the loop
      // is done.
      Array& arr = *out.as_array();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        arr.push_back(std::move(*v));
      }
      return out;
    }
    case Kind::Object: {
      if (auto s = begin_object(); !s) return std::unexpected(s.error());
      Value out{Object{}};
      Object& obj = *out.as_object();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The member's node is made before its value is read, so a tree is
        // laid out in memory in the order it is later walked.
        auto slot = obj.try_emplace(obj.end(), std::string(**key));
        // key must not be used from here on: a nested object decodes its own keys into the same
        // key_scratch_. The slot was given a std::string copy for this reason.
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        slot->second = std::move(*v);
      }
      return out;
    }
  }
  return Value();
}

// ---------------------------------------------------------------------------

Status SeenFields::mark(const Reader& r, std::string_view key) {
  // Call right after next_key, while pos_ is just past the colon, because a duplicate is reported
  // at the reader's current position. A duplicate is not added again. The linear scan makes the
  // total cost grow with the square of the number of fields.
  for (const auto& k : keys_) {
    if (k == key) return std::unexpected(r.located(Error::duplicate_field(key)));
  }
  keys_.emplace_back(key);
  return {};
}

// Compares the decoded text exactly, including case, and records nothing.
bool SeenFields::seen(std::string_view key) const {
  for (const auto& k : keys_) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace velto::json
