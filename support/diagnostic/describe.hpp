// Diagnostic descriptions: the one-line text of a value for people reading a
// log line or an error message. Never parsed back, and distinct from a
// record's JSON form and from its user-facing message.
//
//   record            Name { a: 1, b: "x" }      (no fields: Name)
//   enumeration       its variant name, UpperCamelCase (Min2, CtrlShiftV)
//   optional          Some(…) / None
//   list              [a, b]        map  {"k": v}   (map's own order)
//   text              "…" with \" \\ \n \r \t \0 and \u{hex} for other
//                     non-printable characters
//   float             shortest round trip, at least one decimal (1.0, 0.18);
//                     exponent form from 1e16 up and below 1e-4 (1e16, 5e-5);
//                     NaN, inf, -inf
//
// A record with a field table (json/fields.hpp) is described from it, so its
// fields are listed once; a type with its own form specialises `Describe<T>`
// (the settings' API keys do: their values are never shown). A type with
// neither does not compile, rather than being shown some other way.
//
// Descriptions go to a `Sink`; a sink that fails ends the description at
// once with its failure.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/fields.hpp"
#include "json/wire_enums.hpp"
#include "utils/type_traits.hpp"

namespace velto::diagnostic {

using Status = std::expected<void, std::string>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::string_view text) = 0;
};

// Collects the text.
class StringSink final : public Sink {
 public:
  Status write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Pieces of the format.
std::string quoted(std::string_view text);
std::string format_f64(double v);
std::string format_f32(float v);
// "push_to_talk" -> "PushToTalk", "min2" -> "Min2", "Auto" -> "Auto".
std::string upper_camel(std::string_view wire_name);

// Variant names of an enumeration where they are not the UpperCamelCase form
// of its wire names (specialise with `static constexpr std::array names`).
template <class E>
struct VariantNames;

template <>
struct VariantNames<PostProcessApiFormat> {
  static constexpr std::array<std::string_view, 2> names{"OpenAi", "Anthropic"};
};

template <json::WireEnum E>
std::string variant_name(E e) {
  if constexpr (requires { VariantNames<E>::names; })
    return std::string(VariantNames<E>::names[static_cast<std::size_t>(e)]);
  else
    return upper_camel(json::wire_name(e));
}

// A form of its own: static Status describe(const T&, Sink&).
template <class T>
struct Describe;

template <class T>
Status describe(const T& value, Sink& out);

namespace detail {

using utils::is_map;
using utils::is_optional;
using utils::is_vector;

template <class Range>
Status describe_list(const Range& items, Sink& out) {
  if (auto s = out.write("["); !s) return s;
  bool first = true;
  for (const auto& item : items) {
    if (!first)
      if (auto s = out.write(", "); !s) return s;
    first = false;
    if (auto s = describe(item, out); !s) return s;
  }
  return out.write("]");
}

template <class Map>
Status describe_map(const Map& map, Sink& out) {
  if (auto s = out.write("{"); !s) return s;
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first)
      if (auto s = out.write(", "); !s) return s;
    first = false;
    if (auto s = describe(key, out); !s) return s;
    if (auto s = out.write(": "); !s) return s;
    if (auto s = describe(value, out); !s) return s;
  }
  return out.write("}");
}

}  // namespace detail

// A record under `name` with the fields of `table` (name { f: v, ... }).
template <class R, class... F>
Status describe_record(std::string_view name, const json::Table<R, F...>& table, const R& rec, Sink& out) {
  if (auto s = out.write(name); !s) return s;
  if constexpr (sizeof...(F) == 0) {
    return {};
  } else {
    Status status = out.write(" { ");
    bool first = true;
    json::apply_fields(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!status) return;
            if (!first) status = out.write(", ");
            first = false;
            if (status) status = out.write(field.name);
            if (status) status = out.write(": ");
            if (status) status = describe(rec.*(field.member), out);
          };
          (one(f), ...);
        },
        table.fields);
    if (!status) return status;
    return out.write(" }");
  }
}

template <class T>
Status describe(const T& value, Sink& out) {
  if constexpr (requires { Describe<T>::describe(value, out); }) {
    return Describe<T>::describe(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return out.write(value ? "true" : "false");
  } else if constexpr (json::WireEnum<T>) {
    return out.write(variant_name(value));
  } else if constexpr (std::is_same_v<T, float>) {
    return out.write(format_f32(value));
  } else if constexpr (std::is_same_v<T, double>) {
    return out.write(format_f64(value));
  } else if constexpr (std::is_integral_v<T>) {
    return out.write(std::to_string(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return out.write(diagnostic::quoted(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return out.write(diagnostic::quoted(value.string()));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return out.write("None");
    if (auto s = out.write("Some("); !s) return s;
    if (auto s = describe(*value, out); !s) return s;
    return out.write(")");
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::describe_list(value, out);
  } else if constexpr (detail::is_map<T>::value) {
    return detail::describe_map(value, out);
  } else if constexpr (json::TabledRecord<T>) {
    return describe_record(json::Fields<T>::table.name, json::Fields<T>::table, value, out);
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic description for this type");
  }
}

// The whole description as a text.
template <class T>
std::string to_text(const T& value) {
  StringSink sink;
  (void)describe(value, sink);
  return sink.take();
}

}  // namespace velto::diagnostic
