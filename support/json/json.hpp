// The program's one JSON reader and writer.
//
// Reading: `Reader` is a cursor over one whole JSON text held in memory (text
// or raw bytes; both are checked for valid UTF-8 inside strings). Record
// readers walk objects and arrays through it and hand each member value to a
// per-kind value reader. `Value` is the document model (objects keep their
// members sorted by key, byte order), built by `Value::parse`.
//
// Number classes, decided from the written token:
//   unsigned integer  digits only, 0 ..= 2^64-1
//   negative integer  "-" and digits, -2^63 ..= -1
//   float             fraction or exponent present, integer digits outside
//                     both ranges above, or "-0"
// A float token whose value is beyond the double range fails with
// "number out of range"; one that underflows reads as (signed) zero.
//
// Whitespace is exactly space, tab, line feed and carriage return. Every
// decode starts with a nesting allowance of 128: 127 nested containers are
// read and the 128th fails with "recursion limit exceeded" (the cursor, the
// document parser and skip_value all count it, so no input can exhaust the
// stack).
//
// Errors carry a message in the usual wording ("invalid type: string \"x\",
// expected u64", "duplicate field `a`", "EOF while parsing a value", ...) and
// the 1-based line and column where they were detected; `Error::to_string()`
// appends " at line L column C".
//
// Writing: `Writer` produces compact text (no whitespace) or pretty text (line
// breaks, two-space indentation, "{}"/"[]" for empty containers at any depth).
// Floats are written in the shortest form of their own width ("0.1" for the
// float 0.1f, "2.0" for the double 2.0, "1e+20" for large magnitudes); NaN and
// infinities are written as null. Strings escape '"', '\\', \b \t \n \f \r and
// other control bytes as \u00xx (lowercase hex); "/" and 0x7F are copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utf8.hpp"

namespace velto::json {

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  Eof,            // the input ended inside a value ("EOF while parsing ...")
  Syntax,         // bad literal, number, string or structure; trailing characters
  InvalidType,    // "invalid type: <found>, expected <expected>"
  InvalidValue,   // "invalid value: <found>, expected <expected>"
  InvalidLength,  // "invalid length <n>, expected <expected>"
  UnknownVariant, // "unknown variant `x`, expected ..."
  DuplicateField, // "duplicate field `k`"
  MissingField,   // "missing field `k`"
  Custom,         // any other message (for example a record's own check)
};

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  std::string message;   // without the position
  std::size_t line = 0;  // 1-based; 0 when the error has no position
  std::size_t column = 0;

  // message + " at line L column C" (just the message when line is 0).
  std::string to_string() const;

  // Factories; the position is left 0 (use Reader::located to add one).
  static Error custom(std::string message);
  static Error invalid_type(std::string_view found, std::string_view expected);
  static Error invalid_value(std::string_view found, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  // "unknown variant `name`, expected <list>" where list is "`a`", "`a` or
  // `b`", or "one of `a`, `b`, `c`" ("there are no variants" when empty).
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static Error duplicate_field(std::string_view key);
  static Error missing_field(std::string_view key);

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Descriptions of a value met where another was expected, for the
// invalid-type and invalid-value templates.
std::string found_null();                   // "null"
std::string found_bool(bool v);             // "boolean `true`"
std::string found_unsigned(std::uint64_t v);  // "integer `5`"
std::string found_signed(std::int64_t v);   // "integer `-5`"
std::string found_float(double v);          // "floating point `5.0`"
std::string found_string(std::string_view v);  // "string \"x\"" (quotes, backslashes, controls escaped)
std::string found_sequence();               // "sequence"
std::string found_map();                    // "map"

// Expectation texts used by the built-in value readers.
namespace expected {
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kF32 = "f32";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kBool = "a boolean";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kArray24 = "an array of length 24";
inline constexpr std::string_view kPair = "a tuple of size 2";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
}  // namespace expected

// ---------------------------------------------------------------------------
// Numbers

// A JSON number in one of its three classes.
class Number {
 public:
  enum class Class { Unsigned, Negative, Float };

  constexpr Number() = default;
  static constexpr Number from_unsigned(std::uint64_t v) { Number n; n.class_ = Class::Unsigned; n.u_ = v; return n; }
  // Non-negative values are stored as Unsigned, like a parsed token would be.
  static constexpr Number from_signed(std::int64_t v) {
    if (v >= 0) return from_unsigned(static_cast<std::uint64_t>(v));
    Number n; n.class_ = Class::Negative; n.i_ = v; return n;
  }
  static constexpr Number from_float(double v) { Number n; n.class_ = Class::Float; n.f_ = v; return n; }

  constexpr Class number_class() const { return class_; }
  constexpr bool is_unsigned() const { return class_ == Class::Unsigned; }
  constexpr bool is_negative_integer() const { return class_ == Class::Negative; }
  constexpr bool is_integer() const { return class_ != Class::Float; }
  constexpr bool is_float() const { return class_ == Class::Float; }
  // Exact accessors: only for the matching class.
  constexpr std::uint64_t unsigned_value() const { return u_; }
  constexpr std::int64_t signed_value() const { return i_; }
  constexpr double float_value() const { return f_; }
  // Any class converted to the nearest double.
  double as_f64() const;
  // Value if representable in the type (integers only), else nullopt.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;

  // "integer `5`" / "floating point `5.0`".
  std::string describe() const;
  // Written form (integers in decimal; floats by the f64 rule; non-finite -> "null").
  std::string to_string() const;

  // Same class and same value (floats compared with ==, so NaN != NaN; -0.0 == 0.0).
  friend bool operator==(const Number& a, const Number& b);

 private:
  Class class_ = Class::Unsigned;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

// Shortest text that reads back as the same value of the given width; ".0" is
// added to whole values in plain form; exponent form is "1e+20" / "1.5e-7".
// Non-finite values give "null".
std::string format_f32(float v);
std::string format_f64(double v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
void append_unsigned(std::string& out, std::uint64_t v);
void append_signed(std::string& out, std::int64_t v);
// Appends v as a quoted JSON string.
void append_escaped_string(std::string& out, std::string_view v);
std::string escape_string(std::string_view v);  // quoted

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
inline bool is_valid_utf8(std::string_view text) { return utils::is_valid_utf8(text); }

// ---------------------------------------------------------------------------
// Document model

enum class Kind { Null, Bool, Number, String, Array, Object };
std::string_view kind_name(Kind k);  // "null", "boolean", "number", "string", "array", "object"

class Value;
using Array = std::vector<Value>;
// Members sorted by key in byte order; inserting an existing key replaces it.
using Object = std::map<std::string, Value, std::less<>>;

enum class Form { Compact, Pretty };

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  Value(Number n) noexcept : kind_(Kind::Number) { u_.n = n; }
  Value(int n) noexcept : Value(Number::from_signed(n)) {}
  Value(unsigned n) noexcept : Value(Number::from_unsigned(n)) {}
  Value(long n) noexcept : Value(Number::from_signed(n)) {}
  Value(unsigned long n) noexcept : Value(Number::from_unsigned(n)) {}
  Value(long long n) noexcept : Value(Number::from_signed(n)) {}
  Value(unsigned long long n) noexcept : Value(Number::from_unsigned(n)) {}
  Value(double f) noexcept : Value(Number::from_float(f)) {}
  // A 32-bit float is widened to a 64-bit number (0.7f is stored as
  // 0.699999988079071).
  Value(float f) noexcept : Value(Number::from_float(static_cast<double>(f))) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::Null; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { if (kind_ >= Kind::String) destroy(); }

  // Parses one whole text: one value, surrounded only by whitespace.
  static Result<Value> parse(std::string_view text);
  static Result<Value> parse_bytes(std::span<const std::uint8_t> bytes);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_u64() const { auto n = as_number(); return n && n->is_unsigned(); }
  bool is_i64() const { auto n = as_number(); return n && n->is_negative_integer(); }
  bool is_f64() const { auto n = as_number(); return n && n->is_float(); }

  // Pointers into the value when it has that kind, else nullptr.
  const bool* as_bool() const { return kind_ == Kind::Bool ? &u_.b : nullptr; }
  const Number* as_number() const { return kind_ == Kind::Number ? &u_.n : nullptr; }
  const std::string* as_string() const { return kind_ == Kind::String ? u_.s : nullptr; }
  std::string* as_string() { return kind_ == Kind::String ? u_.s : nullptr; }
  const Array* as_array() const { return kind_ == Kind::Array ? u_.a : nullptr; }
  Array* as_array() { return kind_ == Kind::Array ? u_.a : nullptr; }
  const Object* as_object() const { return kind_ == Kind::Object ? u_.o : nullptr; }
  Object* as_object() { return kind_ == Kind::Object ? u_.o : nullptr; }

  // Object member lookup (nullptr when not an object or key absent).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces a member; turns a null value into an empty object
  // first. Precondition: the value is an object or null.
  Value& set(std::string key, Value v);
  // Appends to an array; turns a null value into an empty array first.
  Value& push_back(Value v);

  // The found description: "null", "boolean `true`", "integer `5`",
  // "floating point `5.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // Text of the value: compact, or pretty with two-space indentation.
  std::string to_string(Form form = Form::Compact) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  // Strings, arrays and objects live on the heap so that a value stays
  // small (24 bytes) and trees are cheap to walk.
  union Storage {
    Storage() noexcept : p(nullptr) {}
    bool b;
    Number n;
    std::string* s;
    Array* a;
    Object* o;
    void* p;
  };
  Kind kind_ = Kind::Null;
  Storage u_;
};

// ---------------------------------------------------------------------------
// Streaming reader

class Reader {
 public:
  static constexpr int kNestingAllowance = 128;

  // Text form. The view must outlive the reader.
  explicit Reader(std::string_view text);
  // Byte form (file contents, network bodies). The bytes must outlive the reader.
  static Reader from_bytes(std::span<const std::uint8_t> bytes);

  // Skips whitespace and reports the kind of the next value without
  // consuming it; errors at end of input ("EOF while parsing a value") or on
  // a character that cannot start a value ("expected value").
  Result<Kind> peek_kind();
  // True when the next token (after whitespace) is null; does not consume it.
  bool peek_null();

  // Scalar value readers. Each consumes exactly one value token.
  Result<double> read_f64();          // any number
  Result<float> read_f32();           // any number, narrowed (beyond range -> +-inf)
  Result<std::int64_t> read_i64();
  Result<std::int32_t> read_i32();
  Result<std::uint64_t> read_u64();
  Result<std::uint32_t> read_u32();
  Result<std::uint16_t> read_u16();
  Result<std::uint8_t> read_u8();
  Result<std::uint64_t> read_usize();  // like u64, expectation "usize"
  Result<bool> read_bool();
  Result<std::string> read_string();
  // The decoded string, valid until the next call on this reader.
  Result<std::string_view> read_string_view();
  Status read_null();  // exactly null; other kinds: invalid type, expected "unit"
  Result<Number> read_number();  // any number, keeping its class

  // Optional forms: null -> nullopt; otherwise the plain reader.
  Result<std::optional<double>> read_optional_f64();
  Result<std::optional<float>> read_optional_f32();
  Result<std::optional<std::int64_t>> read_optional_i64();
  Result<std::optional<std::int32_t>> read_optional_i32();
  Result<std::optional<std::uint64_t>> read_optional_u64();
  Result<std::optional<std::uint32_t>> read_optional_u32();
  Result<std::optional<std::uint16_t>> read_optional_u16();
  Result<std::optional<std::uint64_t>> read_optional_usize();
  Result<std::optional<bool>> read_optional_bool();
  Result<std::optional<std::string>> read_optional_string();

  // Reads one whole value into the document model.
  Result<Value> read_value();
  // Skips one whole value (respecting the nesting allowance).
  Status skip_value();

  // Object walking:
  //   TRY(r.begin_object());
  //   while (true) { auto k = r.next_key(); if (!k) return err; if (!*k) break;
  //                  std::string_view key = **k; ... read the value ... }
  // begin_object: invalid type (expected "a map" unless given) for a non-object.
  Status begin_object(std::string_view expected = expected::kMap);
  // The next member key (valid until the next call on this reader) with the
  // ":" consumed, or nullopt when "}" closed the object (consumed; nesting
  // given back). Errors: "expected `,` or `}`", "trailing comma",
  // "key must be a string", "expected `:`", "EOF while parsing an object".
  Result<std::optional<std::string_view>> next_key();

  // Array walking:
  //   TRY(r.begin_array());
  //   while (true) { auto more = r.next_element(); if (!more) return err;
  //                  if (!*more) break; ... read the element ... }
  Status begin_array(std::string_view expected = expected::kSequence);
  // true when an element follows (separator consumed), false when "]" closed
  // the array (consumed; nesting given back). Errors: "expected `,` or `]`",
  // "trailing comma", "EOF while parsing a list".
  Result<bool> next_element();

  // After the outermost value: only whitespace may follow
  // ("trailing characters" otherwise).
  Status finish();

  // An error located at the current position (the last consumed byte), for
  // record readers' own failures: r.located(Error::duplicate_field("a")).
  Error located(Error e) const;
  // Location of the next unconsumed byte (after whitespace already skipped).
  Error located_at_next(Error e) const;

  // The invalid-type error for the value that stands next ("invalid type:
  // integer `1`, expected <expected>"), its scalar consumed to describe it.
  // Precondition: peek_kind() succeeded.
  Error peek_invalid_type(std::string_view expected);

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= size_; }

 private:
  friend class ValueParser;
  Reader(const char* data, std::size_t size);

  void skip_ws();
  Error error_here(ErrorKind kind, std::string message) const;   // at last consumed byte
  Error error_next(ErrorKind kind, std::string message) const;   // at next byte
  Error eof_error(std::string_view what) const;
  Status enter();
  void leave() { ++depth_; }
  Status expect_ident(std::string_view rest);
  Result<Number> parse_number();
  Status parse_string_into(std::string& out, bool& borrowed, std::string_view& view);
  Status skip_string();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  int depth_ = kNestingAllowance;
  // Per open container: whether it has had its first member/element.
  std::vector<bool> first_;
  std::string scratch_;
  std::string key_scratch_;
};

// Convenience: read a whole text with `fn(Reader&) -> Result<T>` and require
// only whitespace after it.
template <class T, class F>
Result<T> read_whole(std::string_view text, F&& fn) {
  Reader r(text);
  Result<T> v = fn(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}
template <class T, class F>
Result<T> read_whole_bytes(std::span<const std::uint8_t> bytes, F&& fn) {
  Reader r = Reader::from_bytes(bytes);
  Result<T> v = fn(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// Tracks which keys of a record were seen, for the duplicate-field rule:
//   SeenFields seen; ... if (auto d = seen.mark(r, "name"); !d) return unexpected(d.error());
class SeenFields {
 public:
  // Fails with "duplicate field `key`" (located at the reader) when seen before.
  Status mark(const Reader& r, std::string_view key);
  bool seen(std::string_view key) const;

 private:
  std::vector<std::string> keys_;
};

// ---------------------------------------------------------------------------
// Collections

// List: "[" elements "]"; elements read by fn(Reader&) -> Result<T>.
template <class T, class F>
Result<std::vector<T>> read_list(Reader& r, F&& fn) {
  if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
  std::vector<T> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = fn(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Optional list: null -> nullopt.
template <class T, class F>
Result<std::optional<std::vector<T>>> read_optional_list(Reader& r, F&& fn) {
  if (r.peek_null()) {
    if (auto s = r.read_null(); !s) return std::unexpected(s.error());
    return std::optional<std::vector<T>>{};
  }
  auto v = read_list<T>(r, std::forward<F>(fn));
  if (!v) return std::unexpected(v.error());
  return std::optional<std::vector<T>>(std::move(*v));
}

// Walks an object: `on_member(const std::string& key) -> Status` is called for
// each member in order and must read or skip the member's value; the first
// failure ends the walk.
template <class F>
Status for_each_member(Reader& r, F&& on_member, std::string_view expected = expected::kMap) {
  if (auto s = r.begin_object(expected); !s) return s;
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) return {};
    const std::string key(**k);
    if (auto s = on_member(key); !s) return s;
  }
}

// Map keyed by string into any map type (std::map for ordered, unordered_map
// for hash maps); a later duplicate key replaces the earlier value.
template <class MapT, class F>
Result<MapT> read_map_into(Reader& r, F&& fn) {
  MapT out;
  auto walked = for_each_member(r, [&](const std::string& key) -> Status {
    auto v = fn(r);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(key, std::move(*v));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}
template <class T, class F>
Result<std::map<std::string, T>> read_ordered_map(Reader& r, F&& fn) {
  return read_map_into<std::map<std::string, T>>(r, std::forward<F>(fn));
}
template <class T, class F>
Result<std::unordered_map<std::string, T>> read_unordered_map(Reader& r, F&& fn) {
  return read_map_into<std::unordered_map<std::string, T>>(r, std::forward<F>(fn));
}

Result<std::vector<std::string>> read_string_list(Reader& r);
Result<std::optional<std::vector<std::string>>> read_optional_string_list(Reader& r);
Result<std::optional<std::vector<std::uint64_t>>> read_optional_u64_list(Reader& r);
Result<std::vector<std::uint64_t>> read_u64_list(Reader& r);
// Ordered set of strings (duplicates collapse).
Result<std::set<std::string>> read_string_set(Reader& r);
// Text-to-text maps.
Result<std::map<std::string, std::string>> read_string_map(Reader& r);
Result<std::unordered_map<std::string, std::string>> read_string_hash_map(Reader& r);
// Exactly 24 unsigned 64-bit counters ("invalid length n, expected an array
// of length 24" for fewer; "trailing characters" for more).
Result<std::array<std::uint64_t, 24>> read_u64_array24(Reader& r);
// A two-element array of strings ("invalid length n, expected a tuple of size
// 2" for fewer; "trailing characters" for a third element).
Result<std::pair<std::string, std::string>> read_string_pair(Reader& r);
Result<std::vector<std::pair<std::string, std::string>>> read_string_pair_list(Reader& r);

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  // Writes into its own buffer (started at 128 bytes).
  explicit Writer(Form form = Form::Compact);
  // Appends to the caller's buffer.
  Writer(std::string& out, Form form);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Form form() const { return form_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the innermost open object (separator, pretty layout,
  // escaped key, ":" or ": ").
  void key(std::string_view k);
  // Starts an element of the innermost open array. Optional: a value written
  // directly inside an array starts its element by itself.
  void element();

  void write_string(std::string_view v);
  void write_bool(bool v);
  void write_unsigned(std::uint64_t v);
  void write_signed(std::int64_t v);
  void write_f32(float v);   // null when not finite
  void write_f64(double v);  // null when not finite
  void write_null();
  void write_number(const Number& n);
  // An arbitrary JSON value, always written compactly (objects in key order).
  void write_raw_value(const Value& v);
  // A value in this writer's own form (pretty layout in a pretty writer).
  void write_value(const Value& v);
  // Pre-encoded compact JSON text, copied unchanged (the caller guarantees it
  // is one valid value).
  void write_raw_json(std::string_view json);

  const std::string& str() const { return *out_; }
  std::string take();  // own buffer only: moves the text out

 private:
  void before_value();
  void newline_indent();
  // The separator before a member or element of the innermost container.
  void separate();
  struct Frame {
    bool is_object;
    bool has_value;
  };
  Form form_;
  std::string own_;
  std::string* out_;
  std::vector<Frame> stack_;
  bool pending_ = false;  // key() or element() was just written
};

// Compact text of a value written through fn(Writer&).
template <class F>
std::string to_compact(F&& fn) {
  Writer w(Form::Compact);
  fn(w);
  return w.take();
}
template <class F>
std::string to_pretty(F&& fn) {
  Writer w(Form::Pretty);
  fn(w);
  return w.take();
}

// ---------------------------------------------------------------------------
// Field encoders: key() then the value in its kind's form.

void field_string(Writer& w, std::string_view key, std::string_view v);
void field_optional_string(Writer& w, std::string_view key, const std::optional<std::string>& v);
void field_bool(Writer& w, std::string_view key, bool v);
void field_optional_bool(Writer& w, std::string_view key, std::optional<bool> v);
void field_u64(Writer& w, std::string_view key, std::uint64_t v);
void field_optional_u64(Writer& w, std::string_view key, std::optional<std::uint64_t> v);
void field_i64(Writer& w, std::string_view key, std::int64_t v);
void field_optional_i64(Writer& w, std::string_view key, std::optional<std::int64_t> v);
void field_f32(Writer& w, std::string_view key, float v);
void field_optional_f32(Writer& w, std::string_view key, std::optional<float> v);
void field_f64(Writer& w, std::string_view key, double v);
void field_optional_f64(Writer& w, std::string_view key, std::optional<double> v);
void field_null(Writer& w, std::string_view key);
void field_string_list(Writer& w, std::string_view key, std::span<const std::string> v);
void field_optional_string_list(Writer& w, std::string_view key,
                                const std::optional<std::vector<std::string>>& v);
void field_u64_array24(Writer& w, std::string_view key, const std::array<std::uint64_t, 24>& v);
void field_optional_u64_list(Writer& w, std::string_view key,
                             const std::optional<std::vector<std::uint64_t>>& v);
void field_string_set(Writer& w, std::string_view key, const std::set<std::string>& v);
void field_string_pair_list(Writer& w, std::string_view key,
                            std::span<const std::pair<std::string, std::string>> v);
void field_raw_value(Writer& w, std::string_view key, const Value& v);  // compact in any form
// Fails with "path contains invalid UTF-8 characters" (and writes nothing)
// when the path's bytes are not valid UTF-8.
Status field_path(Writer& w, std::string_view key, const std::filesystem::path& p);
Status write_path(Writer& w, const std::filesystem::path& p);

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Text-to-text map, in the map's own iteration order.
template <class MapT>
void write_string_map(Writer& w, const MapT& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.write_string(v);
  }
  w.end_object();
}
template <class MapT>
void field_string_map(Writer& w, std::string_view key, const MapT& m) {
  w.key(key);
  write_string_map(w, m);
}

void write_string_array(Writer& w, std::span<const std::string> v);

// A list of records, each written by fn(Writer&, const T&) -> void or Status;
// the first failing element's error is returned.
template <class Range, class F>
Status write_list(Writer& w, const Range& items, F&& fn) {
  w.begin_array();
  for (const auto& item : items) {
    w.element();
    if constexpr (std::is_void_v<decltype(fn(w, item))>) {
      fn(w, item);
    } else {
      auto s = fn(w, item);
      if (!s) return std::unexpected(s.error());
    }
  }
  w.end_array();
  return {};
}

// A map of records keyed by string, in the map's iteration order.
template <class MapT, class F>
Status write_map(Writer& w, const MapT& m, F&& fn) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    if constexpr (std::is_void_v<decltype(fn(w, v))>) {
      fn(w, v);
    } else {
      auto s = fn(w, v);
      if (!s) return std::unexpected(s.error());
    }
  }
  w.end_object();
  return {};
}

}  // namespace velto::json

// The same operations under the names the record code uses: the reader
// functions take the cursor; the compact and pretty encoders are the same
// functions (the form belongs to the writer).
namespace velto::json_reader {
using json::Reader;
using json::Result;
inline Result<double> read_f64(Reader& r) { return r.read_f64(); }
inline Result<double> read_f64_b(Reader& r) { return r.read_f64(); }
inline Result<float> read_f32_from_text(Reader& r) { return r.read_f32(); }
inline Result<std::int64_t> read_i64(Reader& r) { return r.read_i64(); }
inline Result<std::int32_t> read_i32_from_text(Reader& r) { return r.read_i32(); }
inline Result<std::uint64_t> read_u64(Reader& r) { return r.read_u64(); }
inline Result<std::uint64_t> read_u64_b(Reader& r) { return r.read_u64(); }
inline Result<std::uint32_t> read_u32(Reader& r) { return r.read_u32(); }
inline Result<std::uint32_t> read_u32_from_text(Reader& r) { return r.read_u32(); }
inline Result<std::uint64_t> read_usize_from_text(Reader& r) { return r.read_usize(); }
inline Result<bool> read_bool(Reader& r) { return r.read_bool(); }
inline Result<bool> read_bool_from_text(Reader& r) { return r.read_bool(); }
inline Result<std::string> read_owned_string_from_text(Reader& r) { return r.read_string(); }
inline Result<std::optional<double>> read_optional_f64(Reader& r) { return r.read_optional_f64(); }
inline Result<std::optional<float>> read_optional_f32(Reader& r) { return r.read_optional_f32(); }
inline Result<std::optional<float>> read_optional_f32_b(Reader& r) { return r.read_optional_f32(); }
inline Result<std::optional<std::int32_t>> read_optional_i32(Reader& r) { return r.read_optional_i32(); }
inline Result<std::optional<std::uint32_t>> read_optional_u32(Reader& r) { return r.read_optional_u32(); }
inline Result<std::optional<std::uint64_t>> read_optional_usize(Reader& r) { return r.read_optional_usize(); }
inline Result<std::optional<bool>> read_optional_bool(Reader& r) { return r.read_optional_bool(); }
inline Result<std::optional<std::string>> read_optional_string(Reader& r) { return r.read_optional_string(); }
inline Result<std::optional<std::string>> read_optional_string_b(Reader& r) { return r.read_optional_string(); }
inline Result<std::vector<std::string>> read_string_list(Reader& r) { return json::read_string_list(r); }
inline Result<std::vector<std::string>> read_string_list_from_text(Reader& r) { return json::read_string_list(r); }
inline Result<std::optional<std::vector<std::uint64_t>>> read_u64_array_from_text(Reader& r) {
  return json::read_optional_u64_list(r);
}
}  // namespace velto::json_reader

namespace velto::json_compact {
using namespace velto::json;  // field_* encoders, write_list, write_string_array, write_string_map
}
namespace velto::json_pretty {
using namespace velto::json;
}
