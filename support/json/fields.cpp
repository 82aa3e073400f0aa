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

namespace detail {

std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail

}  // namespace velto::json
