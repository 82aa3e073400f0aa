// What the interface records add to the field tables of the JSON library:
//
//   - the tagged unions of json/unions.hpp, in their TypeScript form;
//   - TypeScript declarations: every record, enumeration and union reachable
//     from a type is declared once in a `TsRegistry`, from the same tables
//     that drive its reader and writer, so the interface's type file cannot
//     drift from the wire form.
//
// The interface's enumerations are the plain string enumerations of
// json/wire_enums.hpp; `TsName<E>` gives each the name the interface uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/unions.hpp"
#include "json/wire_enums.hpp"

namespace velto::ipc {

// ---------------------------------------------------------------------------
// TypeScript declarations

// Named declarations ("export type X = ...;"), in name order. A name is
// reserved before its declaration is built, so a type that refers back to
// itself is declared once.
class TsRegistry {
 public:
  bool has(std::string_view name) const { return decls_.find(name) != decls_.end(); }
  void reserve(std::string_view name) { decls_.emplace(std::string(name), std::string()); }
  void set(std::string_view name, std::string declaration) { decls_[std::string(name)] = std::move(declaration); }
  const std::map<std::string, std::string, std::less<>>& declarations() const { return decls_; }
  // Every declaration, one blank line apart.
  std::string text() const;

 private:
  std::map<std::string, std::string, std::less<>> decls_;
};

// The interface name of a string enumeration.
template <class E>
struct TsName;

template <class T, class = void>
struct TsOf;

// "a | null" needs brackets inside "(a | null)[]".
std::string ts_array_of(std::string_view element);
std::string ts_string_literal(std::string_view s);

template <class T>
std::string ts_type(TsRegistry& reg) {
  return TsOf<T>::ref(reg);
}

template <>
struct TsOf<bool> {
  static std::string ref(TsRegistry&) { return "boolean"; }
};
template <class T>
struct TsOf<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string ref(TsRegistry&) { return "number"; }
};
template <>
struct TsOf<std::string> {
  static std::string ref(TsRegistry&) { return "string"; }
};
template <class T>
struct TsOf<std::optional<T>> {
  static std::string ref(TsRegistry& reg) { return TsOf<T>::ref(reg) + " | null"; }
};
template <class T>
struct TsOf<std::vector<T>> {
  static std::string ref(TsRegistry& reg) { return ts_array_of(TsOf<T>::ref(reg)); }
};
template <class T>
struct TsOf<std::map<std::string, T, std::less<>>> {
  static std::string ref(TsRegistry& reg) { return "Record<string, " + TsOf<T>::ref(reg) + ">"; }
};
template <class T>
struct TsOf<std::map<std::string, T>> {
  static std::string ref(TsRegistry& reg) { return "Record<string, " + TsOf<T>::ref(reg) + ">"; }
};

template <json::WireEnum E>
struct TsOf<E> {
  static std::string ref(TsRegistry& reg) {
    const std::string_view name = TsName<E>::value;
    if (!reg.has(name)) {
      std::string decl = "export type " + std::string(name) + " =";
      for (auto n : json::wire_names<E>()) decl += "\n  | " + ts_string_literal(n);
      decl += ";";
      reg.set(name, std::move(decl));
    }
    return std::string(name);
  }
};

namespace detail {

// The TypeScript type of one field: the codec's own when it has one.
template <class F>
std::string ts_field_type(TsRegistry& reg) {
  using C = typename F::codec;
  if constexpr (requires { C::ts(reg); })
    return C::ts(reg);
  else
    return TsOf<typename F::value_type>::ref(reg);
}

// "{ a: T; b?: U }" members of a table, one per line.
template <class R, class... F>
std::string ts_members(TsRegistry& reg, const json::Table<R, F...>& t, std::string_view indent) {
  std::string out;
  std::apply(
      [&](const auto&... f) {
        ((out += std::string(indent) + std::string(f.name) + (f.required ? ": " : "?: ") +
                 ts_field_type<std::remove_cvref_t<decltype(f)>>(reg) + ";\n"),
         ...);
      },
      t.fields);
  return out;
}

}  // namespace detail

template <json::TabledRecord R>
struct TsOf<R> {
  static std::string ref(TsRegistry& reg) {
    const auto& table = json::Fields<R>::table;
    if (!reg.has(table.name)) {
      reg.reserve(table.name);
      reg.set(table.name, "export type " + std::string(table.name) + " = {\n" +
                              detail::ts_members(reg, table, "  ") + "};");
    }
    return std::string(table.name);
  }
};

// ---------------------------------------------------------------------------
// Tagged unions (json/unions.hpp): their TypeScript form

using json::read_alternative;
using json::TaggedUnion;
using json::Tagging;
using json::UnionNames;
using json::write_members;

namespace detail {

template <class V, std::size_t... I>
std::string ts_union(TsRegistry& reg, std::index_sequence<I...>) {
  using N = UnionNames<V>;
  std::string out;
  auto one = [&]<std::size_t K>() {
    using A = std::variant_alternative_t<K, V>;
    const auto& table = json::Fields<A>::table;
    const std::string name = ts_string_literal(N::variants[K]);
    constexpr bool unit = std::remove_cvref_t<decltype(table)>::size == 0;
    out += "\n  | ";
    // The variant's members on one line: "a: T; b: U".
    std::string members = ts_members(reg, table, "");
    for (char& c : members)
      if (c == '\n') c = ' ';
    while (!members.empty() && (members.back() == ' ' || members.back() == ';')) members.pop_back();
    if constexpr (N::tagging == Tagging::Internal) {
      out += "{ " + std::string(N::tag) + ": " + name + (members.empty() ? "" : "; " + members) + " }";
    } else if (unit) {
      out += name;
    } else {
      out += "{ " + std::string(N::variants[K]) + ": { " + members + " } }";
    }
  };
  (one.template operator()<I>(), ...);
  return out;
}

}  // namespace detail

// The TypeScript declaration of a union, declared once.
template <TaggedUnion V>
std::string union_ts(TsRegistry& reg) {
  using N = UnionNames<V>;
  if (!reg.has(N::name)) {
    reg.reserve(N::name);
    reg.set(N::name, "export type " + std::string(N::name) + " =" +
                         detail::ts_union<V>(reg, std::make_index_sequence<std::variant_size_v<V>>{}) + ";");
  }
  return std::string(N::name);
}

template <TaggedUnion V>
struct TsOf<V> {
  static std::string ref(TsRegistry& reg) { return union_ts<V>(reg); }
};

// ---------------------------------------------------------------------------
// One reader and one writer for every interface type

// Compact text of a record, union or enumeration.
template <class T>
std::string to_json(const T& value) {
  return json::to_compact([&](json::Writer& w) { json::Codec<T>::write(w, value); });
}

// One whole text as T (only whitespace may follow).
template <class T>
json::Result<T> from_json(std::string_view text) {
  return json::read_whole<T>(text, [](json::Reader& r) { return json::Codec<T>::read(r); });
}

}  // namespace velto::ipc
