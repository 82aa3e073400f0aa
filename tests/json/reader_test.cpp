// Value readers of the streaming cursor: accepted tokens, conversions and the
// exact error texts with their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"

namespace velto::json {
namespace {

// Runs one reader over a whole text; gives the value printed, or "!" and the
// error text.
template <class F>
std::string run(std::string_view text, F fn) {
  // Any reader's outcome ends up as one string, so a table row needs no separate field to say
  // whether success or failure is expected.
  Reader r(text);
  // fn must return a Result-like object; a failed read is turned into text here, before *v is
  // touched.
  auto v = fn(r);
  if (!v) return "!" + v.error().to_string();
  // finish() is asked only after a good read and refuses leftover text: "1 2" yields 1 first and
  // then fails at column 3, where the 2 stands.
  if (auto f = r.finish(); !f) return "!" + f.error().to_string();
  using T = std::decay_t<decltype(*v)>;
  // bool has to be tested before is_integral_v, which also holds for bool; the other way round,
  // true would print as 1. Infinite floats are spelled out below because format_f32 writes "null"
  // for infinity.
  if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::string>) return *v;
  else if constexpr (std::is_same_v<T, double>) return format_f64(*v);
  else if constexpr (std::is_same_v<T, float>) return std::isinf(*v) ? (*v > 0 ? "inf" : "-inf") : format_f32(*v);
  else if constexpr (std::is_integral_v<T>) return std::to_string(*v);
  else return "?";
}

struct Case {
  // Must equal one of the names dispatch() compares with. ByteInputBehavesLikeText also filters on
  // it, so rows marked "string" are run a second time from raw bytes.
  const char* reader;
  // Turned into a view by its terminating NUL, so a row cannot hold an input with a NUL byte
  // inside.
  const char* input;
  const char* expected;  // value text, or "!" + error text
};

// Picks the Reader method by name at run time. Each branch instantiates run() for its own result
// type, which is why the choice cannot be a plain table of one function type.
std::string dispatch(const std::string& reader, std::string_view input) {
  if (reader == "f64") return run(input, [](Reader& r) { return r.read_f64(); });
  if (reader == "f32") return run(input, [](Reader& r) { return r.read_f32(); });
  if (reader == "i64") return run(input, [](Reader& r) { return r.read_i64(); });
  if (reader == "i32") return run(input, [](Reader& r) { return r.read_i32(); });
  if (reader == "u64") return run(input, [](Reader& r) { return r.read_u64(); });
  if (reader == "u32") return run(input, [](Reader& r) { return r.read_u32(); });
  if (reader == "u16") return run(input, [](Reader& r) { return r.read_u16(); });
  if (reader == "usize") return run(input, [](Reader& r) { return r.read_usize(); });
  if (reader == "bool") return run(input, [](Reader& r) { return r.read_bool(); });
  if (reader == "string") return run(input, [](Reader& r) { return r.read_string(); });
  // The optional is flattened to text inside the lambda, because run() has no branch for optionals
  // and would print "?".
  if (reader == "opt_u32") {
    // The return type is spelled out since the lambda returns both an unexpected error and a
    // string, from which no common type could be deduced.
    return run(input, [](Reader& r) -> Result<std::string> {
      auto v = r.read_optional_u32();
      if (!v) return std::unexpected(v.error());
      // *v opens the result and **v the optional within it; null in the input is a success without
      // a value.
      return *v ? std::to_string(**v) : std::string("absent");
    });
  }
  // A JSON string with the content absent would look the same as null here, so a row must not use
  // that text as its value.
  if (reader == "opt_string") {
    return run(input, [](Reader& r) -> Result<std::string> {
      auto v = r.read_optional_string();
      if (!v) return std::unexpected(v.error());
      return *v ? **v : std::string("absent");
    });
  }
  // No row expects this text, so a misspelt reader name fails its row instead of being passed
  // over.
  return "unknown reader";
}

// Columns count from 1 and name the offending byte or the last byte of a refused scalar; empty
// input gives column 0. The wording of a refusal depends on how the number was classed before the
// target type was checked. 9223372036854775808 still fits 64 unsigned bits, so read_i64 calls it
// an integer with an invalid value. -9223372036854775809 fits neither integer class, has become a
// float, and is refused as an invalid type. A form feed is not JSON whitespace, hence the failure
// at column 1.
const Case kCases[] = {
    // 64-bit floats accept every number class.
    {"f64", "3", "3.0"},
    {"f64", "-7", "-7.0"},
    {"f64", "2.5e-3", "0.0025"},
    {"f64", "-0", "-0.0"},
    {"f64", "1e400", "!number out of range at line 1 column 5"},
    {"f64", "-1e400", "!number out of range at line 1 column 6"},
    {"f64", "1e-400", "0.0"},
    {"f64", "18446744073709551616", "1.8446744073709552e+19"},
    {"f64", "\"3\"", "!invalid type: string \"3\", expected f64 at line 1 column 3"},
    // 32-bit floats: nearest single, infinities beyond range.
    {"f32", "0.1", "0.1"},
    {"f32", "1e40", "inf"},
    {"f32", "-1e40", "-inf"},
    {"f32", "16777217", "16777216.0"},
    {"f32", "null", "!invalid type: null, expected f32 at line 1 column 4"},
    // Signed integers.
    {"i64", "9223372036854775807", "9223372036854775807"},
    {"i64", "-9223372036854775808", "-9223372036854775808"},
    {"i64", "9223372036854775808",
     "!invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
    {"i64", "-9223372036854775809",
     "!invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
    {"i32", "2147483647", "2147483647"},
    {"i32", "-2147483648", "-2147483648"},
    {"i32", "2147483648", "!invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
    {"i32", "-2147483649", "!invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
    // Unsigned integers.
    {"u64", "0", "0"},
    {"u64", "18446744073709551615", "18446744073709551615"},
    {"u64", "18446744073709551616",
     "!invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
    {"u64", "-1", "!invalid value: integer `-1`, expected u64 at line 1 column 2"},
    {"u64", "1.0", "!invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
    {"u64", "1e3", "!invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
    {"u64", "-0", "!invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
    {"u64", "[1]", "!invalid type: sequence, expected u64 at line 1 column 1"},
    {"u64", "{}", "!invalid type: map, expected u64 at line 1 column 1"},
    {"u64", "01", "!invalid number at line 1 column 2"},
    {"u32", "4294967295", "4294967295"},
    {"u32", "4294967296", "!invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
    {"u16", "65536", "!invalid value: integer `65536`, expected u16 at line 1 column 5"},
    {"usize", "-1", "!invalid value: integer `-1`, expected usize at line 1 column 2"},
    // Booleans.
    {"bool", "true", "true"},
    {"bool", " \t\r\nfalse", "false"},
    {"bool", "\"true\"", "!invalid type: string \"true\", expected a boolean at line 1 column 6"},
    {"bool", "1", "!invalid type: integer `1`, expected a boolean at line 1 column 1"},
    {"bool", "null", "!invalid type: null, expected a boolean at line 1 column 4"},
    {"bool", "tru}", "!expected ident at line 1 column 4"},
    {"bool", "tru", "!EOF while parsing a value at line 1 column 3"},
    {"bool", "\x0ctrue", "!expected value at line 1 column 1"},
    {"bool", "", "!EOF while parsing a value at line 1 column 0"},
    // Strings.
    {"string", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t"},
    {"string", "\"\\u00e9\\u20AC\"", "\xc3\xa9\xe2\x82\xac"},
    {"string", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
    {"string", "\"\\ud800\"", "!lone leading surrogate in hex escape at line 1 column 7"},
    {"string", "\"\\ud800\\u0041\"", "!lone leading surrogate in hex escape at line 1 column 13"},
    {"string", "\"\\udc00\"", "!lone trailing surrogate in hex escape at line 1 column 7"},
    {"string", "\"\\x\"", "!invalid escape at line 1 column 3"},
    {"string", "\"a\x01\"", "!control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"string", "\"abc", "!EOF while parsing a string at line 1 column 4"},
    {"string", "\"\xff\"", "!invalid unicode code point at line 1 column 2"},
    {"string", "\"\xc0\xaf\"", "!invalid unicode code point at line 1 column 2"},
    {"string", "\"\xed\xa0\x80\"", "!invalid unicode code point at line 1 column 2"},
    {"string", "5", "!invalid type: integer `5`, expected a string at line 1 column 1"},
    // Optional values.
    {"opt_u32", "null", "absent"},
    {"opt_u32", "5", "5"},
    {"opt_u32", "nul", "!EOF while parsing a value at line 1 column 3"},
    {"opt_u32", "nulx", "!expected ident at line 1 column 4"},
    {"opt_string", " null", "absent"},
    {"opt_string", "\"x\"", "x"},
    // Trailing characters after the value.
    {"u64", "1 2", "!trailing characters at line 1 column 3"},
    {"u64", "\n\n  7 x", "!trailing characters at line 3 column 5"},
};

// EXPECT_EQ records a mismatch and goes on, so one run shows every failing row, named by the
// streamed reader and input.
TEST(JsonReader, ScalarReadersTable) {
  for (const auto& c : kCases) {
    // dispatch() returns a std::string, so the comparison is of contents and not of pointers.
    EXPECT_EQ(dispatch(c.reader, c.input), c.expected) << c.reader << " on " << c.input;
  }
}

// Reruns the string rows through from_bytes and expects the same values, messages and positions,
// including the rows with malformed UTF-8 such as a lone 0xFF.
TEST(JsonReader, ByteInputBehavesLikeText) {
  for (const auto& c : kCases) {
    // The view makes this a comparison of contents; two const char* would be compared by address.
    if (std::string_view(c.reader) != "string") continue;
    std::string_view in = c.input;
    // A named buffer lives as long as r does, so the read does not depend on whether from_bytes
    // copies its input.
    std::vector<std::uint8_t> bytes(in.begin(), in.end());
    Reader r = Reader::from_bytes(bytes);
    auto v = r.read_string();
    std::string got = v ? *v : "!" + v.error().to_string();
    // Same order as in run(): the end of the text is checked only after a good read, so the
    // expected texts fit both paths.
    if (v) {
      if (auto f = r.finish(); !f) got = "!" + f.error().to_string();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// The class decides which integer readers accept a number and how an error describes it, so the
// borders between the classes are fixed here.
TEST(JsonReader, NumberClassesAreKept) {
  struct N {
    const char* text;
    Number::Class cls;
  };
  // Rows sit on both sides of each limit: 18446744073709551615 is the last Unsigned and one more
  // is Float; -9223372036854775808 is the last Negative and one less is Float. A fraction or an
  // exponent makes a Float even when the value is whole, as in 1e3. So does -0, whose sign an
  // integer would lose.
  const N cases[] = {
      {"0", Number::Class::Unsigned},
      {"18446744073709551615", Number::Class::Unsigned},
      {"-1", Number::Class::Negative},
      {"-9223372036854775808", Number::Class::Negative},
      {"-9223372036854775809", Number::Class::Float},
      {"18446744073709551616", Number::Class::Float},
      {"-0", Number::Class::Float},
      {"1.0", Number::Class::Float},
      {"1e3", Number::Class::Float},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_number();
    // Stops the test on a failed read, because n is dereferenced right after.
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->number_class(), c.cls) << c.text;
  }
  Reader r("-0");
  auto n = r.read_number();
  ASSERT_TRUE(n);
  // -0.0 == 0.0 holds, so comparing values would not notice a lost sign; signbit does.
  EXPECT_TRUE(std::signbit(n->float_value()));
}

// Reads a record by hand in the order the cursor needs: begin_object(), then next_key() until it
// gives no key, with each value read or skipped in between, then the check for missing fields, and
// finish() last.
TEST(JsonReader, RecordWalkWithDuplicateAndUnknownKeys) {
  auto read = [](std::string_view text) -> Result<std::pair<std::uint64_t, std::string>> {
    Reader r(text);
    if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
    // Serves two checks: mark() refuses a key met before, and seen() tells after the loop whether
    // a required key came at all.
    SeenFields seen;
    std::uint64_t a = 0;
    std::string b;
    while (true) {
      auto k = r.next_key();
      if (!k) return std::unexpected(k.error());
      // A good result holding no key means the object has been closed; a failed result was handled
      // just above.
      if (!*k) break;
      // An own copy keeps the key usable while the reader moves on to the value, whatever
      // next_key() hands out.
      std::string key(**k);
      if (key == "a" || key == "b") {
        // Marking comes before the value is read, so a duplicate is reported next to its key: in
        // {"a":1,"a":2} at column 11, the colon, and not at the value in column 12. Unknown keys
        // are not marked and may repeat.
        if (auto d = seen.mark(r, key); !d) return std::unexpected(d.error());
      }
      if (key == "a") {
        auto v = r.read_u64();
        if (!v) return std::unexpected(v.error());
        a = *v;
      } else if (key == "b") {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        b = *v;
      } else if (auto s = r.skip_value(); !s) {
        // The value of an unknown key must be consumed too, or the next next_key() would start in
        // the middle of it. skip_value() takes a nested one such as [1,{"y":null}] in a single
        // step.
        return std::unexpected(s.error());
      }
    }
    // Keys may come in any order, so a missing one is known only after the closing brace.
    // located() adds the reader's position: {"b":"x"} reports column 9, its last byte.
    if (!seen.seen("a")) return std::unexpected(r.located(Error::missing_field("a")));
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return std::pair(a, b);
  };
  // The unknown key comes first and has a nested value, so reading a and b correctly shows that
  // the skip ended in the right place.
  auto ok = read(R"({"x":[1,{"y":null}],"a":5,"b":"q"})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->first, 5u);
  EXPECT_EQ(ok->second, "q");

  struct E {
    const char* text;
    const char* error;
  };
  const E errors[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":"x"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({a:1})", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\"a\":1,\n\"b\":7}", "invalid type: integer `7`, expected a string at line 2 column 5"},
  };
  for (const auto& e : errors) {
    auto v = read(e.text);
    // error() may be called only on a failed result, so the test has to stop here if the read
    // succeeded.
    ASSERT_FALSE(v) << e.text;
    EXPECT_EQ(v.error().to_string(), e.error) << e.text;
  }
}

TEST(JsonReader, SkipValueRespectsNestingAllowance) {
  // The brackets are never closed. Getting the recursion message and not an end-of-text error
  // shows that depth is checked on the way down.
  std::string deep(200, '[');
  Reader r(deep);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
}

TEST(JsonReader, ErrorPositionIsLineAndColumn) {
  Error e{ErrorKind::Syntax, "expected value", 0, 0};
  EXPECT_EQ(e.to_string(), "expected value");
  e.line = 3;
  e.column = 9;
  EXPECT_EQ(e.to_string(), "expected value at line 3 column 9");
}

}  // namespace
}  // namespace velto::json
