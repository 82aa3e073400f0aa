// Error texts and found-value descriptions. A text taken from the document
// (a string value, a variant name, a key) is quoted cut to a short bound:
// the error of a megabyte value stays one short line.
#include <cmath>
#include <cstdio>

#include "json/json.hpp"
#include "utils/quote.hpp"

namespace velto::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string s = message;
  s.append(" at line ");
  append_unsigned(s, line);
  s.append(" column ");
  append_unsigned(s, column);
  return s;
}

Error Error::custom(std::string message) { return Error{ErrorKind::Custom, std::move(message), 0, 0}; }

// Both arguments are inserted as they are, so a found text taken from the document must already be
// bounded and escaped, as found_string does.
Error Error::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return Error{ErrorKind::InvalidType, std::move(m), 0, 0};
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return Error{ErrorKind::InvalidValue, std::move(m), 0, 0};
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  append_unsigned(m, length);
  m.append(", expected ").append(expected);
  return Error{ErrorKind::InvalidLength, std::move(m), 0, 0};
}

// Only the name is cut to a bound, since it can come from the document; the expected names are
// written whole. The wording follows their number: none, "expected `a`", "expected `a` or `b`",
// and from three on "expected one of `a`, `b`, `c`".
Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m.append(utils::quote_bounded(name)).append("`, ");
  if (expected.empty()) {
    m.append("there are no variants");
  } else if (expected.size() == 1) {
    m.append("expected `").append(expected[0]).append("`");
  } else if (expected.size() == 2) {
    m.append("expected `").append(expected[0]).append("` or `").append(expected[1]).append("`");
  } else {
    m.append("expected one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) m.append(", ");
      m.append("`").append(expected[i]).append("`");
    }
  }
  return Error{ErrorKind::UnknownVariant, std::move(m), 0, 0};
}

Error Error::duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m.append(utils::quote_bounded(key)).append("`");
  return Error{ErrorKind::DuplicateField, std::move(m), 0, 0};
}

// The key is written uncut, unlike in duplicate_field: record readers pass a name from their field
// table here, not text from the document.
Error Error::missing_field(std::string_view key) {
  std::string m = "missing field `";
  m.append(key).append("`");
  return Error{ErrorKind::MissingField, std::move(m), 0, 0};
}

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) {
  std::string s = "integer `";
  append_unsigned(s, v);
  s.push_back('`');
  return s;
}
std::string found_signed(std::int64_t v) {
  std::string s = "integer `";
  append_signed(s, v);
  s.push_back('`');
  return s;
}
std::string found_float(double v) {
  std::string s = "floating point `";
  // NaN and the infinities are named here, so append_f64 is given finite values only.
  if (std::isnan(v)) s.append("NaN");
  else if (std::isinf(v)) s.append(v < 0 ? "-inf" : "inf");
  else append_f64(s, v);
  s.push_back('`');
  return s;
}
std::string found_string(std::string_view v) {
  std::string s = "string \"";
  // The cut comes before the escaping, so the result can be longer than the bound. The loop
  // variable is unsigned because with a signed char the bytes from 0x80 up would be negative and
  // pass the c < 0x20 test below, breaking up UTF-8 text.
  for (unsigned char c : utils::quote_bounded(v)) {
    switch (c) {
      case '"': s.append("\\\""); break;
      case '\\': s.append("\\\\"); break;
      case '\n': s.append("\\n"); break;
      case '\r': s.append("\\r"); break;
      case '\t': s.append("\\t"); break;
      case 0: s.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          s.append(buf);
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s.push_back('"');
  return s;
}
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only by a value outside the enumeration, as the switch covers the listed kinds and has
  // no default.
  return "value";
}

}  // namespace velto::json
