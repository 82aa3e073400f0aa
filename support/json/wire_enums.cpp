// Variant-name readers shared by every enumeration.
#include "json/wire_enums.hpp"

namespace velto::json {

// Extracts an enumeration's variant name from a plain string or a one-member object whose value is
// null, once from a parsed Value and once straight from a Reader. Neither way checks the name
// against a table; the enum templates that call them do that. The view from
// variant_name_from_value points into the Value's own text, so that Value must outlive it, while
// read_variant_name returns a string of its own.
Result<std::string_view> variant_name_from_value(const Value& v) {
  if (const std::string* s = v.as_string()) return std::string_view(*s);
  if (const Object* o = v.as_object()) {
    if (o->size() != 1) return std::unexpected(Error::invalid_value("map", "map with a single key"));
    const auto& [name, inner] = *o->begin();
    if (!inner.is_null()) return std::unexpected(Error::invalid_type(inner.describe(), expected::kUnit));
    return std::string_view(name);
  }
  return std::unexpected(Error::invalid_type(v.describe(), "string or map"));
}

Status check_variant_key(Reader& r) {
  auto kind = r.peek_kind();
  // A failed peek counts as success here, so the next_key that follows is the one to report it.
  if (!kind || *kind == Kind::String) return {};
  return std::unexpected(r.peek_invalid_type(expected::kVariantIdentifier));
}

Result<std::string> read_variant_name(Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::String) return r.read_string();
  if (*kind == Kind::Object) {
    if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
    if (auto s = check_variant_key(r); !s) return std::unexpected(s.error());
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
    std::string name(**key);
    if (auto s = r.read_null(); !s) return std::unexpected(s.error());
    // The object must end here: {"auto":null} yields no second key and returns auto, while
    // {"auto":null,"pop":null} yields one and fails.
    auto end = r.next_key();
    if (!end) return std::unexpected(end.error());
    if (*end) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
    return name;
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  return std::unexpected(r.located(Error::invalid_type(v->describe(), "string or map")));
}

}  // namespace velto::json
