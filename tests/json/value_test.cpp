// The document model: parsing whole texts, nesting limits, key order and
// found descriptions.
#include <gtest/gtest.h>

#include <cmath>

#include "json/json.hpp"

namespace velto::json {
namespace {

// Checks the tree form of JSON: texts are parsed into a Value, which is then changed, copied,
// compared, described and written back. This helper folds both outcomes into one string, with "!"
// before an error, so a single table can hold accepted and refused texts. A success is seen
// through to_string(), which means such a row tests the parser and the compact writer together.
// Nesting depth, raw bytes, key order, assignment between related nodes and number classes have
// tests of their own, because a plain table of texts would not show them.
std::string parse_result(std::string_view text) {
  auto v = Value::parse(text);
  if (!v) return "!" + v.error().to_string();
  return v->to_string();
}

TEST(JsonValue, ParseTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // An end-of-text error names what was awaited: "[1,2" could go on with a comma or bracket and
  // reports a list, while "[1," needs a value and says so. Numbers are written by class and not as
  // spelled, so 1E2 comes back as 100.0 and -0 as -0.0.
  const Case cases[] = {
      {" {\"b\":1,\"a\":[true,false,null]} ", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a later member replaces the earlier one
      {"[1,-1,1.5,-0,1E2,18446744073709551615,-9223372036854775808]",
       "[1,-1,1.5,-0.0,100.0,18446744073709551615,-9223372036854775808]"},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"[] ", "[]"},
      {"", "!EOF while parsing a value at line 1 column 0"},
      {"   ", "!EOF while parsing a value at line 1 column 3"},
      {"[1,2", "!EOF while parsing a list at line 1 column 4"},
      {"[1,", "!EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "!EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "!EOF while parsing an object at line 1 column 4"},
      {"{", "!EOF while parsing an object at line 1 column 1"},
      {"\"ab", "!EOF while parsing a string at line 1 column 3"},
      {"[1,]", "!trailing comma at line 1 column 4"},
      {"[1 2]", "!expected `,` or `]` at line 1 column 4"},
      {"[1] [2]", "!trailing characters at line 1 column 5"},
      {"{} x", "!trailing characters at line 1 column 4"},
      {"\x0c[]", "!expected value at line 1 column 1"},
      {"[1,\n  x]", "!expected value at line 2 column 3"},
      {"nul", "!EOF while parsing a value at line 1 column 3"},
      {"nulL", "!expected ident at line 1 column 4"},
      {"1e400", "!number out of range at line 1 column 5"},
      {"-", "!EOF while parsing a value at line 1 column 1"},
      {"1.", "!EOF while parsing a value at line 1 column 2"},
      {"1.x", "!invalid number at line 1 column 3"},
      {"1e+", "!EOF while parsing a value at line 1 column 3"},
      {"+1", "!expected value at line 1 column 1"},
      {"'a'", "!expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.input), c.expected) << c.input;
}

// 127 open containers are the most a text may have; the 128th is refused, whether arrays or
// objects.
TEST(JsonValue, NestingAllowance) {
  // Wraps inner in depth containers. Each object level gets a "k": member, so its inner text must
  // itself be a value, while the innermost array may stay empty.
  auto nested = [](int depth, char open, char close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
      s.push_back(open);
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    for (int i = 0; i < depth; ++i) s.push_back(close);
    return s;
  };
  EXPECT_TRUE(Value::parse(nested(127, '[', ']', "")));
  // The inner {} is a level as well: 126 + 1 = 127, exactly the limit.
  EXPECT_TRUE(Value::parse(nested(126, '{', '}', "{}")));
  auto deep = Value::parse(nested(128, '[', ']', ""));
  ASSERT_FALSE(deep);
  // Every byte is a bracket here, so column 128 is the first one beyond the limit; the refusal
  // comes on opening it.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // 127 wrapping objects and the inner one make 128, one too many.
  auto deep_obj = Value::parse(nested(127, '{', '}', "{}"));
  ASSERT_FALSE(deep_obj);
  EXPECT_EQ(deep_obj.error().message, "recursion limit exceeded");

  // A million nested arrays fail cleanly rather than exhausting the stack.
  std::string million(1000000, '[');
  auto m = Value::parse(million);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
  // Skipping builds no tree, yet it must refuse the same text.
  Reader r(million);
  EXPECT_FALSE(r.skip_value());
}

TEST(JsonValue, BytesAreCheckedForUtf8) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  // The refused sequences are a lead byte cut off by the closing quote, an overlong form (E0 80
  // 80), a code point above U+10FFFF (F4 90 80 80) and a continuation byte without a lead. The
  // column is that of the sequence's first byte. The last row is valid UTF-8 but stands outside a
  // string, so it fails as a missing value.
  const Case cases[] = {
      {{'"', 0xC3, 0xA9, '"'}, "\"\xc3\xa9\""},
      {{'"', 0xF0, 0x9F, 0x98, 0x80, '"'}, "\"\xf0\x9f\x98\x80\""},
      {{'"', 'a', 0xC3, '"'}, "!invalid unicode code point at line 1 column 3"},
      {{'[', '"', 0xE0, 0x80, 0x80, '"', ']'}, "!invalid unicode code point at line 1 column 3"},
      {{'"', 0xF4, 0x90, 0x80, 0x80, '"'}, "!invalid unicode code point at line 1 column 2"},
      {{'"', 0x80, '"'}, "!invalid unicode code point at line 1 column 2"},
      {{0xC3, 0xA9}, "!expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = Value::parse_bytes(c.bytes);
    std::string got = v ? v->to_string() : "!" + v.error().to_string();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(JsonValue, ObjectMembersAreSortedByBytes) {
  // A default Value is null; the first set() turns it into an object.
  Value v;
  v.set("word_correction_threshold", 0.18);
  v.set("airpods_mode", false);
  v.set("b", 1);
  v.set("ab", 2);
  v.set("a", 3);
  v.set("\xc3\xa9", 4);  // bytes above 0x7F sort after ASCII
  v.set("Z", 5);
  // Order comes from byte values and not from insertion: Z (0x5A) precedes a (0x61), a prefix
  // precedes the longer key, and ab precedes airpods_mode because b is less than i.
  EXPECT_EQ(v.to_string(),
            R"({"Z":5,"a":3,"ab":2,"airpods_mode":false,"b":1,"word_correction_threshold":0.18,"é":4})");
  v.set("a", "replaced");
  EXPECT_EQ(*v.find("a")->as_string(), "replaced");
  // An absent key gives a null pointer, so a caller must test the result before using it.
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(JsonValue, CopyMoveAndAssignFromOwnChild) {
  Value v = *Value::parse(R"({"inner":{"x":[1,"s"]},"other":2})");
  Value copy = v;
  EXPECT_EQ(copy, v);
  // Changing a child of the copy must leave v as it was, which holds only if copying duplicates
  // the whole tree.
  copy.find("inner")->set("y", true);
  EXPECT_NE(copy, v);

  Value a = v;
  // The source lives inside the tree being replaced. Assignment must secure the child before it
  // releases the old content, or it would read freed memory.
  a = *a.find("inner");  // copy from a child of the target
  EXPECT_EQ(a.to_string(), R"({"x":[1,"s"]})");
  Value b = v;
  // Same danger with a move: releasing b's old object first would destroy the child being moved
  // from.
  b = std::move(*b.find("inner"));  // move from a child of the target
  EXPECT_EQ(b.to_string(), R"({"x":[1,"s"]})");
  Value moved = std::move(b);
  // Moving leaves the source null, a definite state that later code may test.
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(moved.to_string(), R"({"x":[1,"s"]})");

  // As set() makes an object out of null, push_back() makes an array.
  Value list;
  list.push_back(1);
  list.push_back("two");
  EXPECT_EQ(list.to_string(), R"([1,"two"])");
}

TEST(JsonValue, FloatsAreWidened) {
  // The float is stored as a double, so the digits are those of the single nearest to 0.7. 0.5 is
  // exact in both widths and prints unchanged.
  Value v(0.7f);
  EXPECT_EQ(v.to_string(), "0.699999988079071");
  EXPECT_EQ(Value(0.5f).to_string(), "0.5");
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(Value(std::nan("")).to_string(), "null");
}

TEST(JsonValue, FoundDescriptions) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(5), "integer `5`"},
      {Value(-1), "integer `-1`"},
      {Value(5.0), "floating point `5.0`"},
      {Value(1.5), "floating point `1.5`"},
      {Value("x"), "string \"x\""},
      {Value("a\"b\\c\nd\x01"), "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.describe(), c.expected);
  EXPECT_EQ(Error::invalid_type(Value(5.0).describe(), "u64").message,
            "invalid type: floating point `5.0`, expected u64");
  // invalid_value is for the right kind out of range: -1 is an integer, but no u64. The float
  // above is of the wrong kind, hence invalid_type.
  EXPECT_EQ(Error::invalid_value(Value(-1).describe(), "u64").message, "invalid value: integer `-1`, expected u64");
}

TEST(JsonValue, EqualityFollowsNumberClass) {
  EXPECT_EQ(*Value::parse("[1,{\"a\":null}]"), *Value::parse(" [ 1 , { \"a\" : null } ] "));
  // The class is part of equality, so 1 and 1.0 differ although they are numerically the same.
  EXPECT_NE(*Value::parse("1"), *Value::parse("1.0"));
  EXPECT_NE(*Value::parse("1"), *Value::parse("-1"));
  // The sign of the value counts, not the signedness of the C++ argument: an int 3 equals an
  // unsigned 3.
  EXPECT_EQ(Value(3), Value(3u));
}

TEST(JsonValue, PrettyAndCompactRoundTrip) {
  const char* text =
      R"({"z":[1,2.5,{"q":[]}],"a":{},"s":"t\u00e9\n\"x\"","n":null,"neg":-3,"big":1e300,"t":true})";
  auto v = Value::parse(text);
  ASSERT_TRUE(v);
  auto compact = Value::parse(v->to_string(Form::Compact));
  auto pretty = Value::parse(v->to_string(Form::Pretty));
  ASSERT_TRUE(compact);
  ASSERT_TRUE(pretty);
  // Both forms must parse back to the tree they came from; layout may differ, content may not.
  EXPECT_EQ(*compact, *v);
  EXPECT_EQ(*pretty, *v);
  // Members come out sorted with two spaces per level, empty containers stay on one line, and é is
  // written as raw UTF-8 although the input had it escaped.
  EXPECT_EQ(v->to_string(Form::Pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"big\": 1e+300,\n"
            "  \"n\": null,\n"
            "  \"neg\": -3,\n"
            "  \"s\": \"t\xc3\xa9\\n\\\"x\\\"\",\n"
            "  \"t\": true,\n"
            "  \"z\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"q\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace velto::json
