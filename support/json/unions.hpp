// Tagged unions: a std::variant whose alternatives each have a field table
// (an empty table for an alternative without data), written either
// internally tagged ({"kind":"auto"}, {"kind":"selected","language":"de"};
// the tag first, then the alternative's fields in table order) or
// externally tagged ("Local", {"Url":{...}}).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/fields.hpp"
#include "json/json.hpp"

namespace velto::json {

// ---------------------------------------------------------------------------
// Writing the fields of a table without the surrounding braces (the tagged
// forms put their tag in front).

template <class R, class... F>
json::Status write_members(json::Writer& w, const json::Table<R, F...>& t, const R& rec) {
  json::Status status;
  json::apply_fields([&](const auto&... f) { ((status = status ? json::write_field(w, f, rec) : status), ...); }, t.fields);
  return status;
}

// Reads the members of an alternative's table (a record with no fields reads
// as itself once its object has been checked).
template <class R>
json::Result<R> read_alternative(json::Reader& r) {
  const auto& table = json::Fields<R>::table;
  if constexpr (std::remove_cvref_t<decltype(table)>::size == 0) {
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    return R{};
  } else {
    return json::read_record(r, table);
  }
}

// ---------------------------------------------------------------------------
// Tagged unions

enum class Tagging { Internal, External };

// Specialise for a std::variant V of tabled records:
//   static constexpr std::string_view name = "TranscriptionJobStatus";
//   static constexpr Tagging tagging = Tagging::Internal;
//   static constexpr std::string_view tag = "state";        // Internal only
//   static constexpr std::array<std::string_view, N> variants{...};  // in V's order
template <class V>
struct UnionNames;

template <class V>
concept TaggedUnion = requires { UnionNames<V>::variants; };

namespace detail {

template <class V, std::size_t... I>
json::Result<V> read_variant_at(json::Reader& r, std::size_t index, std::index_sequence<I...>) {
  json::Result<V> out = std::unexpected(json::Error::custom("no variant"));
  (void)((index == I ? (out = [&]() -> json::Result<V> {
                    auto v = read_alternative<std::variant_alternative_t<I, V>>(r);
                    if (!v) return std::unexpected(std::move(v).error());
                    return V(std::in_place_index<I>, std::move(*v));
                  }(),
                  true)
               : false) ||
   ...);
  return out;
}

template <class V>
std::optional<std::size_t> variant_index(std::string_view name) {
  const auto& names = UnionNames<V>::variants;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

template <class V>
json::Error unknown_union_variant(std::string_view name) {
  const auto& names = UnionNames<V>::variants;
  return json::Error::unknown_variant(name, std::span<const std::string_view>(names.data(), names.size()));
}

template <class V>
constexpr bool is_unit_at(std::size_t index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool unit = false;
    (void)((index == I ? (unit = std::remove_cvref_t<decltype(json::Fields<std::variant_alternative_t<I, V>>::table)>::size ==
                           0,
                    true)
                 : false) ||
     ...);
    return unit;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Internally tagged: the members are collected first (the tag may come at
// any place), then the variant's members are read through its table.
template <class V>
json::Result<V> read_internal(json::Reader& r) {
  using N = UnionNames<V>;
  const std::string expecting = "internally tagged enum " + std::string(N::name);
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.located(json::Error::invalid_type(v->describe(), expecting)));
  }
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  std::optional<std::string> tag;
  // The other members, kept in order and with any repeats, as compact text.
  std::string members = "{";
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == N::tag) {
      if (tag) return std::unexpected(r.located(json::Error::duplicate_field(N::tag)));
      auto name = r.read_string();
      if (!name) return std::unexpected(name.error());
      tag = std::move(*name);
      continue;
    }
    if (members.size() > 1) members += ',';
    json::append_escaped_string(members, **key);
    members += ':';
    auto value = r.read_value();
    if (!value) return std::unexpected(value.error());
    members += value->to_string();
  }
  members += '}';
  if (!tag) return std::unexpected(r.located(json::Error::missing_field(N::tag)));
  auto index = variant_index<V>(*tag);
  if (!index) return std::unexpected(r.located(unknown_union_variant<V>(*tag)));
  json::Reader inner(members);
  auto out = read_variant_at<V>(inner, *index, std::make_index_sequence<std::variant_size_v<V>>{});
  if (!out) {
    json::Error e = std::move(out).error();
    return std::unexpected(r.located(json::Error{e.kind, std::move(e.message), 0, 0}));
  }
  return out;
}

// Externally tagged: "Name" for a variant without data, {"Name":{...}}
// otherwise.
template <class V>
json::Result<V> read_external(json::Reader& r) {
  using N = UnionNames<V>;
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  constexpr auto seq = std::make_index_sequence<std::variant_size_v<V>>{};
  if (*kind == json::Kind::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    auto index = variant_index<V>(*name);
    if (!index) return std::unexpected(r.located(unknown_union_variant<V>(*name)));
    if (!is_unit_at<V>(*index))
      return std::unexpected(r.located(json::Error::invalid_type("unit variant", "struct variant")));
    json::Reader unit("{}");
    return read_variant_at<V>(unit, *index, seq);
  }
  if (*kind != json::Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.located(json::Error::invalid_type(v->describe(), "enum " + std::string(N::name))));
  }
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.located(json::Error::invalid_value("map", "map with a single key")));
  auto index = variant_index<V>(**key);
  if (!index) return std::unexpected(r.located(unknown_union_variant<V>(**key)));
  auto out = read_variant_at<V>(r, *index, seq);
  if (!out) return out;
  auto more = r.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.located(json::Error::invalid_value("map", "map with a single key")));
  return out;
}

}  // namespace detail

template <TaggedUnion V>
struct UnionCodec {
  static constexpr FieldKind kind = FieldKind::Variant;
  static Result<V> read(Reader& r) {
    if constexpr (UnionNames<V>::tagging == Tagging::Internal)
      return detail::read_internal<V>(r);
    else
      return detail::read_external<V>(r);
  }
  static void write(Writer& w, const V& v) {
    using N = UnionNames<V>;
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          const auto& table = Fields<A>::table;
          const std::string_view name = N::variants[v.index()];
          if constexpr (N::tagging == Tagging::Internal) {
            w.begin_object();
            w.key(N::tag);
            w.write_string(name);
            (void)write_members(w, table, alt);
            w.end_object();
          } else if constexpr (std::remove_cvref_t<decltype(table)>::size == 0) {
            w.write_string(name);
          } else {
            w.begin_object();
            w.key(name);
            (void)write_record(w, table, alt);
            w.end_object();
          }
        },
        v);
  }
};

// Tagged unions inside tables are read and written through their union codec.
template <TaggedUnion V>
struct Codec<V> : UnionCodec<V> {};

}  // namespace velto::json
