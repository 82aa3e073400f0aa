/*
 * Turns parsed document values into plain C++ values and supplies the texts that field tables need
 * for descriptions and errors. The codecs in the header call the converters with the limits of
 * their type, then narrow the result, so the range checks here are what keep that cast lossless.
 * Errors carry no position; a caller that still has the reader adds it.
 */
#include "json/fields.hpp"

namespace velto::json {

std::string_view field_kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::Boolean: return "boolean";
    case FieldKind::Integer: return "integer";
    case FieldKind::Number: return "number";
    case FieldKind::String: return "string";
    case FieldKind::Array: return "array";
    case FieldKind::Object: return "object";
    case FieldKind::Enum: return "enum";
    case FieldKind::Record: return "record";
    case FieldKind::Variant: return "variant";
  }
  return "object";
}

// With a max of 65535, 65536 and -1 are invalid values, while 1.0 is an invalid type even though
// it is whole.
Result<std::uint64_t> unsigned_from_value(const Value& v, std::uint64_t max, std::string_view expected) {
  const Number* n = v.as_number();
  if (!n || n->is_float()) return std::unexpected(Error::invalid_type(v.describe(), expected));
  // The sign is tested first, so unsigned_value is read only for a number that is not negative.
  if (n->is_negative_integer() || n->unsigned_value() > max)
    return std::unexpected(Error::invalid_value(v.describe(), expected));
  return n->unsigned_value();
}

Result<std::int64_t> signed_from_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  const Number* n = v.as_number();
  if (!n || n->is_float()) return std::unexpected(Error::invalid_type(v.describe(), expected));
  if (n->is_unsigned()) {
    // Comparing as unsigned keeps 9223372036854775808 from wrapping to a negative number and
    // passing; max must therefore not be negative.
    if (n->unsigned_value() > static_cast<std::uint64_t>(max))
      return std::unexpected(Error::invalid_value(v.describe(), expected));
    return static_cast<std::int64_t>(n->unsigned_value());
  }
  // Only negative integers get this far, so the lower bound alone is checked.
  if (n->signed_value() < min) return std::unexpected(Error::invalid_value(v.describe(), expected));
  return n->signed_value();
}

Result<bool> bool_from_value(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return std::unexpected(Error::invalid_type(v.describe(), expected::kBool));
}

Result<std::string> string_from_value(const Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return std::unexpected(Error::invalid_type(v.describe(), expected::kString));
}

namespace detail {

std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail

}  // namespace velto::json
