// Field tables: a record described once.
//
// A record type lists its members once, in declaration order, as a field
// table: each field has its JSON member name, a pointer to the member, a
// codec (how the value is read and written, chosen from the member's type
// unless the field names its own) and whether it must be present. The table
// then drives
//   - the strict reader (`read_record`): an object with the members in any
//     order (unknown members skipped, a repeated one refused with
//     "duplicate field `k`", a missing required one with "missing field
//     `k`"), or an array of the values in declaration order;
//   - the writer (`write_record`): an object with every member in
//     declaration order, compact or pretty as the writer's form says;
//   - the list of member names (`field_names`);
//   - the description a generator reads (`describe`): per field its name,
//     its JSON kind, whether it may be null and whether it is required;
//   - the document form (`read_record_value`, `record_to_value`): the same
//     fields read from and built into a parsed document value, for readers
//     that look at the whole document before they decide (the settings
//     store repairs and migrates what it finds).
//
// A table is found through the trait `Fields<R>` (specialise it with
// `static constexpr auto table = json::record<R>("Name", json::field(...),
// ...)`) so a reader, writer or generator needs only the record type.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/wire_enums.hpp"

namespace velto::json {

// ---------------------------------------------------------------------------
// Kinds, for generators

enum class FieldKind { Boolean, Integer, Number, String, Array, Object, Enum, Record, Variant };
std::string_view field_kind_name(FieldKind k);  // "boolean", "integer", ...

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  bool nullable;   // null is a valid value (an optional member)
  bool required;   // the reader refuses a record without it
  // For Array: the kind of the elements; for Record and Enum: the type's
  // name in its table or enumeration ("Segment"); otherwise empty.
  FieldKind element_kind = FieldKind::Object;
  std::string_view type_name = {};
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read, written and described.

template <class T, class = void>
struct Codec;

template <class R>
struct Fields;  // specialised per record: static constexpr auto table

template <class R>
concept TabledRecord = requires { Fields<R>::table; };

// The document form of a codec: `from_value(const Value&) -> Result<T>` and
// `to_value(const T&) -> Value`. Its messages are the streaming reader's
// without a position ("invalid type: string \"x\", expected u32").

// A non-negative integer up to `max`: a float or another kind is of the
// wrong type, a negative or larger integer a wrong value.
Result<std::uint64_t> unsigned_from_value(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> signed_from_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);
// Any number, converted to F.
template <class F>
Result<F> float_from_value(const Value& v, std::string_view expected) {
  const Number* n = v.as_number();
  if (!n) return std::unexpected(Error::invalid_type(v.describe(), expected));
  if (n->is_unsigned()) return static_cast<F>(n->unsigned_value());
  if (n->is_negative_integer()) return static_cast<F>(n->signed_value());
  return static_cast<F>(n->float_value());
}
Result<bool> bool_from_value(const Value& v);
Result<std::string> string_from_value(const Value& v);
// A float that is not finite is null in a document, as in text.
template <class F>
Value float_to_value(F f) {
  return std::isfinite(f) ? Value(f) : Value();
}

template <>
struct Codec<bool> {
  static constexpr FieldKind kind = FieldKind::Boolean;
  static Result<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.write_bool(v); }
  static Result<bool> from_value(const Value& v) { return bool_from_value(v); }
  static Value to_value(bool v) { return Value(v); }
};

// The integer widths: I the type, the reader's method, the name in messages.
template <class I, Result<I> (Reader::*Read)(), const std::string_view* Name>
struct IntegerCodec {
  static constexpr FieldKind kind = FieldKind::Integer;
  static Result<I> read(Reader& r) { return (r.*Read)(); }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.write_signed(v);
    else
      w.write_unsigned(v);
  }
  static Result<I> from_value(const Value& v) {
    if constexpr (std::is_signed_v<I>) {
      auto n = signed_from_value(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), *Name);
      if (!n) return std::unexpected(std::move(n).error());
      return static_cast<I>(*n);
    } else {
      auto n = unsigned_from_value(v, std::numeric_limits<I>::max(), *Name);
      if (!n) return std::unexpected(std::move(n).error());
      return static_cast<I>(*n);
    }
  }
  static Value to_value(I v) {
    if constexpr (std::is_signed_v<I>)
      return Value(static_cast<long long>(v));
    else
      return Value(static_cast<unsigned long long>(v));
  }
};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, &Reader::read_i32, &expected::kI32> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, &Reader::read_i64, &expected::kI64> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, &Reader::read_u16, &expected::kU16> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, &Reader::read_u32, &expected::kU32> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, &Reader::read_u64, &expected::kU64> {};

template <>
struct Codec<float> {
  static constexpr FieldKind kind = FieldKind::Number;
  static Result<float> read(Reader& r) { return r.read_f32(); }
  static void write(Writer& w, float v) { w.write_f32(v); }  // null when not finite
  static Result<float> from_value(const Value& v) { return float_from_value<float>(v, expected::kF32); }
  static Value to_value(float v) { return float_to_value(v); }  // widened to 64 bits
};
template <>
struct Codec<double> {
  static constexpr FieldKind kind = FieldKind::Number;
  static Result<double> read(Reader& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.write_f64(v); }
  static Result<double> from_value(const Value& v) { return float_from_value<double>(v, expected::kF64); }
  static Value to_value(double v) { return float_to_value(v); }
};
template <>
struct Codec<std::string> {
  static constexpr FieldKind kind = FieldKind::String;
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.write_string(v); }
  static Result<std::string> from_value(const Value& v) { return string_from_value(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

// A path travels as its text, which must be UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static constexpr FieldKind kind = FieldKind::String;
  static Result<std::filesystem::path> read(Reader& r) {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s).error());
    return std::filesystem::path(std::move(*s));
  }
  static Status write(Writer& w, const std::filesystem::path& p) { return write_path(w, p); }
};

template <WireEnum E>
struct Codec<E> {
  static constexpr FieldKind kind = FieldKind::Enum;
  static Result<E> read(Reader& r) { return read_enum<E>(r); }
  static void write(Writer& w, E e) { write_enum(w, e); }
  static Result<E> from_value(const Value& v) { return enum_from_value<E>(v); }
  static Value to_value(E e) { return enum_to_value(e); }
};

// Absent is null, both ways.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr FieldKind kind = Codec<T>::kind;
  static constexpr bool nullable = true;
  static Result<std::optional<T>> read(Reader& r) {
    if (r.peek_null()) {
      if (auto s = r.read_null(); !s) return std::unexpected(s.error());
      return std::optional<T>{};
    }
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.write_null();
  }
  static Result<std::optional<T>> from_value(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::from_value(v);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr FieldKind kind = FieldKind::Array;
  static constexpr FieldKind element_kind = Codec<T>::kind;
  static Result<std::vector<T>> read(Reader& r) { return read_list<T>(r, [](Reader& rr) { return Codec<T>::read(rr); }); }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) {
      w.element();
      Codec<T>::write(w, item);
    }
    w.end_array();
  }
  static Result<std::vector<T>> from_value(const Value& v) {
    const Array* a = v.as_array();
    if (!a) return std::unexpected(Error::invalid_type(v.describe(), expected::kSequence));
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto item = Codec<T>::from_value(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(Codec<T>::to_value(item));
    return Value(std::move(a));
  }
};

// A map keyed by text, keys in byte order (std::map with std::less<>, or a
// class derived from one); a key given twice keeps the later value.
template <class M>
concept StringKeyedMap = requires { typename M::mapped_type; } &&
                         std::derived_from<M, std::map<std::string, typename M::mapped_type, std::less<>>>;

template <StringKeyedMap M>
struct Codec<M> {
  using T = typename M::mapped_type;
  static constexpr FieldKind kind = FieldKind::Object;
  static Result<M> read(Reader& r) { return read_map_into<M>(r, [](Reader& rr) { return Codec<T>::read(rr); }); }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Result<M> from_value(const Value& v) {
    const Object* o = v.as_object();
    if (!o) return std::unexpected(Error::invalid_type(v.describe(), expected::kMap));
    M out;
    for (const auto& [k, e] : *o) {
      auto item = Codec<T>::from_value(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.insert_or_assign(k, std::move(*item));
    }
    return out;
  }
  static Value to_value(const M& m) {
    Object o;
    for (const auto& [k, v] : m) o.emplace(k, Codec<T>::to_value(v));
    return Value(std::move(o));
  }
};

// ---------------------------------------------------------------------------
// Fields and tables

template <class R, class T, class C>
struct Field {
  using record_type = R;
  using value_type = T;
  using codec = C;
  std::string_view name;
  T R::*member;
  bool required;
  // What the member means, for the interface's bindings: each line begins
  // with a blank, lines are joined by "\n", no final line feed; empty when
  // the member is not documented.
  std::string_view doc;

  // The same field with its documentation.
  constexpr Field documented(std::string_view text) const { return {name, member, required, text}; }
};

// A field read and written by the codec of its member's type.
template <class R, class T>
constexpr Field<R, T, Codec<T>> field(std::string_view name, T R::*member) {
  return {name, member, false, {}};
}
// The same, refused when missing.
template <class R, class T>
constexpr Field<R, T, Codec<T>> required(std::string_view name, T R::*member) {
  return {name, member, true, {}};
}
// A field with a codec of its own (a custom reader or wire form):
// C::read(Reader&) -> Result<T>, C::write(Writer&, const T&), C::kind.
template <class C, class R, class T>
constexpr Field<R, T, C> custom(std::string_view name, T R::*member, bool is_required = false) {
  return {name, member, is_required, {}};
}

// The fields of a table, in declaration order: a plain aggregate with one
// base per field. A std::tuple would do, but its constrained constructors
// are checked member by member for every table, which for the settings
// record (seventy fields) costs seconds of compile time in every unit that
// sees its table; this list is built by aggregate initialisation alone.
// `get<I>` and `apply_fields` take its fields as std::get and std::apply
// would.
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldListBase;
template <std::size_t... I, class... F>
struct FieldListBase<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <std::size_t I, class F>
constexpr const F& slot(const FieldSlot<I, F>& s) {
  return s.field;
}
}  // namespace detail

template <class... F>
struct FieldList : detail::FieldListBase<std::index_sequence_for<F...>, F...> {};

template <std::size_t I, class... F>
constexpr const auto& get(const FieldList<F...>& list) {
  return detail::slot<I>(list);
}

// fn(field...) with every field of the list, in order.
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<F...>& list) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return fn(detail::slot<I>(list)...);
  }(std::index_sequence_for<F...>{});
}

namespace detail {
template <class... F, std::size_t... I>
constexpr FieldList<F...> make_field_list(std::index_sequence<I...>, const F&... fields) {
  return FieldList<F...>{{FieldSlot<I, F>{fields}...}};
}
}  // namespace detail

template <class R, class... F>
struct Table {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(F);
  // The name for generators and in messages: a reader expects
  // "<form> <name>" ("struct Segment", "struct variant Request::Load").
  std::string_view name;
  std::string_view form;
  FieldList<F...> fields;
  // Read from an object only (no positional array form); any other value
  // fails as a map was expected ("invalid type: sequence, expected a map").
  bool objects_only = false;
};

// A record of its own.
template <class R, class... F>
constexpr Table<R, F...> record(std::string_view name, F... fields) {
  return {name, "struct", detail::make_field_list(std::index_sequence_for<F...>{}, fields...)};
}
// A record read from an object only (documents of our own, never arrays).
template <class R, class... F>
constexpr Table<R, F...> object_record(std::string_view name, F... fields) {
  return {name, "struct", detail::make_field_list(std::index_sequence_for<F...>{}, fields...), true};
}
// The body of one variant of a message family ({"Load": {...}}).
template <class R, class... F>
constexpr Table<R, F...> variant_record(std::string_view name, F... fields) {
  return {name, "struct variant", detail::make_field_list(std::index_sequence_for<F...>{}, fields...)};
}

namespace detail {

template <class C>
constexpr bool codec_nullable() {
  if constexpr (requires { C::nullable; })
    return C::nullable;
  else
    return false;
}

template <class C>
constexpr FieldKind codec_element_kind() {
  if constexpr (requires { C::element_kind; })
    return C::element_kind;
  else
    return FieldKind::Object;
}

// Calls fn(field) for the field at runtime index i.
template <class List, class Fn, std::size_t... I>
auto visit_field(const List& t, std::size_t i, Fn&& fn, std::index_sequence<I...>) {
  using Ret = decltype(fn(json::get<0>(t)));
  Ret out{};
  (void)((i == I ? (out = fn(json::get<I>(t)), true) : false) || ...);
  return out;
}

inline Error syntax_error_at_next(const Reader& r, std::string message) {
  return r.located_at_next(Error{ErrorKind::Syntax, std::move(message), 0, 0});
}

// "struct X with N elements" (or "1 element").
std::string with_elements(std::string_view expecting, std::size_t n);

}  // namespace detail

// The strict member walk behind every record reader: an object (members in
// any order, unknown ones skipped, repeats refused, required ones checked) or
// an array of the values in declaration order. `read_at(i) -> Status` reads
// the value of member i. Without `positional` only an object is read, and
// anything else is refused as `expecting`.
template <class ReadAt>
Status read_members(Reader& r, std::string_view expecting, std::span<const std::string_view> names,
                    std::span<const bool> required, ReadAt&& read_at, bool positional = true) {
  const std::size_t n = names.size();
  auto kind = positional ? r.peek_kind() : Result<Kind>(Kind::Object);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) {
    if (auto s = r.begin_object(expecting); !s) return s;
    std::vector<bool> seen(n, false);
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (names[i] == **key) {
          index = i;
          break;
        }
      }
      if (index == n) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen[index]) return std::unexpected(r.located(Error::duplicate_field(names[index])));
      seen[index] = true;
      if (auto s = read_at(index); !s) return s;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (required[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
    return {};
  }
  if (*kind == Kind::Array) {
    if (auto s = r.begin_array(expecting); !s) return s;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        for (std::size_t j = i; j < n; ++j)
          if (required[j])
            return std::unexpected(r.located(Error::invalid_length(i, detail::with_elements(expecting, n))));
        return {};
      }
      if (auto s = read_at(i); !s) return s;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(detail::syntax_error_at_next(r, "trailing characters"));
    return {};
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  return std::unexpected(r.located(Error::invalid_type(v->describe(), expecting)));
}

// The member names in declaration order.
template <class R, class... F>
constexpr std::array<std::string_view, sizeof...(F)> field_names(const Table<R, F...>& t) {
  return apply_fields([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; }, t.fields);
}
template <TabledRecord R>
constexpr auto field_names() {
  return field_names(Fields<R>::table);
}

// The fields as a generator sees them.
template <class R, class... F>
std::vector<FieldInfo> describe(const Table<R, F...>& t) {
  std::vector<FieldInfo> out;
  apply_fields(
      [&](const auto&... f) {
        (out.push_back(FieldInfo{f.name, std::remove_cvref_t<decltype(f)>::codec::kind,
                                 detail::codec_nullable<typename std::remove_cvref_t<decltype(f)>::codec>(),
                                 f.required,
                                 detail::codec_element_kind<typename std::remove_cvref_t<decltype(f)>::codec>()}),
         ...);
      },
      t.fields);
  return out;
}
template <TabledRecord R>
std::vector<FieldInfo> describe() {
  return describe(Fields<R>::table);
}
template <TabledRecord R>
constexpr std::string_view record_name() {
  return Fields<R>::table.name;
}

// Reads one field's value into the record.
// The value is swapped in rather than move-assigned: with a moved-from
// unordered_map left inside the std::expected, GCC 12 wrongly warns
// (-Wfree-nonheap-object) about its destruction.
template <class R, class F>
Status read_field(Reader& r, const F& f, R& rec) {
  auto v = F::codec::read(r);
  if (!v) return std::unexpected(std::move(v).error());
  using std::swap;
  swap(rec.*(f.member), *v);
  return {};
}

// The strict reader (see the top of this file). Fields keep the values of
// `rec` when they are missing.
template <class R, class... F>
Result<R> read_record(Reader& r, const Table<R, F...>& t, R rec = R{}) {
  const auto names = field_names(t);
  const auto req =
      apply_fields([](const auto&... f) { return std::array<bool, sizeof...(F)>{f.required...}; }, t.fields);
  const std::string expecting =
      t.objects_only ? std::string(expected::kMap) : std::string(t.form) + " " + std::string(t.name);
  auto s = read_members(
      r, expecting, names, req,
      [&](std::size_t i) -> Status {
        return detail::visit_field(t.fields, i, [&](const auto& f) -> Status { return read_field(r, f, rec); },
                                   std::index_sequence_for<F...>{});
      },
      !t.objects_only);
  if (!s) return std::unexpected(std::move(s).error());
  return rec;
}

// Writes one field; a codec whose write can fail (a path that is not UTF-8)
// returns a Status, the others nothing.
template <class R, class F>
Status write_field(Writer& w, const F& f, const R& rec) {
  w.key(f.name);
  if constexpr (std::is_void_v<decltype(F::codec::write(w, rec.*(f.member)))>) {
    F::codec::write(w, rec.*(f.member));
    return {};
  } else {
    return F::codec::write(w, rec.*(f.member));
  }
}

// Every member in declaration order, in the writer's form. Returns the first
// field's failure (the text is then incomplete).
template <class R, class... F>
Status write_record(Writer& w, const Table<R, F...>& t, const R& rec) {
  Status status;
  w.begin_object();
  apply_fields(
      [&](const auto&... f) {
        ((status = status ? write_field(w, f, rec) : status), ...);
      },
      t.fields);
  w.end_object();
  return status;
}

// ---------------------------------------------------------------------------
// The document form

// The index of the field named `key` (exact bytes), or nothing.
template <class R, class... F>
constexpr std::optional<std::size_t> field_index(const Table<R, F...>& t, std::string_view key) {
  const auto names = field_names(t);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return std::nullopt;
}

// Reads the value of field i (a document value) into the record.
template <class R, class... F>
Status read_field_value(const Table<R, F...>& t, std::size_t i, const Value& v, R& rec) {
  return detail::visit_field(t.fields, i,
                             [&](const auto& f) -> Status {
                               using C = typename std::remove_cvref_t<decltype(f)>::codec;
                               auto value = C::from_value(v);
                               if (!value) return std::unexpected(std::move(value).error());
                               rec.*(f.member) = std::move(*value);
                               return {};
                             },
                             std::index_sequence_for<F...>{});
}

// An object: its members in key order, unknown ones skipped, the first
// failing value's error returned; then a missing required field fails with
// "missing field `k`". Missing fields keep the values of `rec`.
template <class R, class... F>
Result<R> read_record_object(const Object& o, const Table<R, F...>& t, R rec) {
  std::array<bool, sizeof...(F)> seen{};
  for (const auto& [key, member] : o) {
    auto i = field_index(t, key);
    if (!i) continue;
    if (auto s = read_field_value(t, *i, member, rec); !s) return std::unexpected(std::move(s).error());
    seen[*i] = true;
  }
  const auto names = field_names(t);
  const auto req =
      apply_fields([](const auto&... f) { return std::array<bool, sizeof...(F)>{f.required...}; }, t.fields);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (req[i] && !seen[i]) return std::unexpected(Error::missing_field(names[i]));
  return rec;
}

// An array of the values in declaration order: fewer values than the
// required fields need fail with "invalid length n, expected struct X with
// N elements", more than there are fields (once the others are read) with
// "invalid length n, expected fewer elements in array".
template <class R, class... F>
Result<R> read_record_array(const Array& a, const Table<R, F...>& t, R rec) {
  constexpr std::size_t n = sizeof...(F);
  const auto req = apply_fields([](const auto&... f) { return std::array<bool, n>{f.required...}; }, t.fields);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= a.size()) {
      for (std::size_t j = i; j < n; ++j)
        if (req[j])
          return std::unexpected(Error::invalid_length(
              a.size(), detail::with_elements(std::string(t.form) + " " + std::string(t.name), n)));
      break;
    }
    if (auto s = read_field_value(t, i, a[i], rec); !s) return std::unexpected(std::move(s).error());
  }
  if (a.size() > n) return std::unexpected(Error::invalid_length(a.size(), "fewer elements in array"));
  return rec;
}

// An object or an array as above; anything else fails with "invalid type:
// <found>, expected struct X" (for a table read from objects only, anything
// but an object with "..., expected a map").
template <class R, class... F>
Result<R> read_record_value(const Value& v, const Table<R, F...>& t, R rec = R{}) {
  if (const Object* o = v.as_object()) return read_record_object(*o, t, std::move(rec));
  if (t.objects_only) return std::unexpected(Error::invalid_type(v.describe(), expected::kMap));
  if (const Array* a = v.as_array()) return read_record_array(*a, t, std::move(rec));
  return std::unexpected(Error::invalid_type(v.describe(), std::string(t.form) + " " + std::string(t.name)));
}

// The document form read from text: as read_record_value, and a known
// member given twice is refused with its position ("duplicate field `k` at
// line l column c"), which a parsed document can no longer show. A value's
// error carries the position after the value.
template <class R, class... F>
Result<R> read_record_value_text(std::string_view text, const Table<R, F...>& t, R rec = R{}) {
  Reader r(text);
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return read_record_value(*v, t, std::move(rec));
  }
  std::array<bool, sizeof...(F)> seen{};
  const auto names = field_names(t);
  auto walked = for_each_member(r, [&](const std::string& key) -> Status {
    auto i = field_index(t, key);
    if (!i) return r.skip_value();
    if (seen[*i]) return std::unexpected(r.located(Error::duplicate_field(names[*i])));
    seen[*i] = true;
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    if (auto s = read_field_value(t, *i, *v, rec); !s) return std::unexpected(r.located(s.error()));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  const auto req =
      apply_fields([](const auto&... f) { return std::array<bool, sizeof...(F)>{f.required...}; }, t.fields);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (req[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return rec;
}

// The record as a document object (members sorted by key, as every object).
template <class R, class... F>
Value record_to_value(const Table<R, F...>& t, const R& rec) {
  Object o;
  apply_fields(
      [&](const auto&... f) {
        (o.insert_or_assign(std::string(f.name),
                            std::remove_cvref_t<decltype(f)>::codec::to_value(rec.*(f.member))),
         ...);
      },
      t.fields);
  return Value(std::move(o));
}

// A record with a table is read and written through it.
template <TabledRecord R>
struct Codec<R> {
  static constexpr FieldKind kind = FieldKind::Record;
  static Result<R> read(Reader& r) { return read_record(r, Fields<R>::table); }
  static void write(Writer& w, const R& v) { (void)write_record(w, Fields<R>::table, v); }
  static Result<R> from_value(const Value& v) { return read_record_value(v, Fields<R>::table); }
  static Value to_value(const R& v) { return record_to_value(Fields<R>::table, v); }
};

}  // namespace velto::json
