// The writer's two forms and the encoding of every value kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"

namespace velto::json {
namespace {

// Checks the text the Writer produces, from single floats and strings up to whole records in the
// compact and the pretty form. A record is built by calls in output order: open a container, give
// a key before each member's value, close it again. The Writer keeps that order, whereas a Value
// sorts its members. Helpers for fields and lists sit on top of these calls, and those that can
// fail, such as paths and list elements, return a status to be checked.
TEST(JsonWriter, FloatForms) {
  struct Case {
    double value;
    bool single;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values keep a .0 so that they read back as floats. Large exponents carry a plus sign,
  // and 1e15 is still written out in full while 1e20 is not. NaN and both infinities become null.
  const Case cases[] = {
      {0.1, true, "0.1"},
      {0.3, true, "0.3"},
      {0.7, true, "0.7"},
      {2.0, false, "2.0"},
      {0.0, false, "0.0"},
      {1.0, true, "1.0"},
      {-0.0, false, "-0.0"},
      {0.1, false, "0.1"},
      {123456.789, false, "123456.789"},
      {1e20, false, "1e+20"},
      {1.5e300, false, "1.5e+300"},
      {1e-7, false, "1e-7"},
      {2.5e-10, true, "2.5e-10"},
      {0.00025, false, "0.00025"},
      {1e15, false, "1000000000000000.0"},
      {std::nan(""), false, "null"},
      {std::nan(""), true, "null"},
      {inf, false, "null"},
      {-inf, false, "null"},
      {inf, true, "null"},
  };
  for (const auto& c : cases) {
    // Narrowing first matters: as a single, 0.1 needs only the digits that tell it from
    // neighbouring singles, so it prints as 0.1 and not as the longer widened double.
    std::string got = c.single ? format_f32(static_cast<float>(c.value)) : format_f64(c.value);
    EXPECT_EQ(got, c.expected) << c.value << (c.single ? " (f32)" : " (f64)");
  }
}

TEST(JsonWriter, FloatsReadBackExactly) {
  // Includes the smallest subnormal and the largest finite double. The last literal, 2^53 + 1, has
  // no exact double and is already rounded when compiled, so the test compares with the rounded
  // value.
  const double values[] = {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789012345680.0, 9007199254740993.0};
  for (double d : values) {
    std::string text = format_f64(d);
    Reader r(text);
    // Exact equality is intended: the text must carry enough digits to give back the same double.
    EXPECT_EQ(*r.read_f64(), d) << text;
  }
  const float floats[] = {0.1f, 1.0f / 3, 1e-45f, 3.4028235e38f, 16777216.0f};
  for (float f : floats) {
    std::string text = format_f32(f);
    Reader r(text);
    EXPECT_EQ(*r.read_f32(), f) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view in;
    const char* expected;
  };
  // Inputs with control bytes give their length explicitly; built from a plain pointer, the view
  // of "\0" would be empty. The slash, 0x7F and multi-byte UTF-8 pass through unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string_view("\x01\x08\x09\x0a\x0c\x0d\x1b\x1f", 8), R"("\u0001\b\t\n\f\r\u001b\u001f")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_string(c.in), c.expected);
  Writer w;
  w.begin_object();
  // Keys need the same escaping as string values, or a tab in a key would make the output invalid
  // JSON.
  w.key("a\tb");
  w.write_null();
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a\tb":null})");
}

// One record written both ways.
void write_record(Writer& w) {
  w.begin_object();
  field_string(w, "name", "x");
  field_i64(w, "signed", -1);
  // An empty optional is written as null and its key is kept.
  field_optional_u64(w, "channel", std::nullopt);
  field_f32(w, "volume", 0.1f);
  field_f64(w, "threshold", 2.0);
  field_f64(w, "nan", std::nan(""));
  field_string_list(w, "empty", std::vector<std::string>{});
  // key() must come before the container it names; the values inside the array below take no key.
  w.key("nested");
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.write_unsigned(1);
  w.write_bool(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  // The input's spacing and member order are gone once it is parsed, so b before a comes out as a
  // before b.
  field_raw_value(w, "raw", *Value::parse(R"({"b":[1, 2],"a":{}})"));
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyForms) {
  Writer c(Form::Compact);
  // Both writers get the same calls, so only the form can account for a difference in the text.
  write_record(c);
  EXPECT_EQ(c.str(),
            R"({"name":"x","signed":-1,"channel":null,"volume":0.1,"threshold":2.0,"nan":null,"empty":[],)"
            R"("nested":{"list":[1,false,{}]},"raw":{"a":{},"b":[1,2]}})");
  Writer p(Form::Pretty);
  write_record(p);
  // The raw member stays compact inside the pretty form, while containers opened by calls are
  // spread over lines.
  EXPECT_EQ(p.str(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"signed\": -1,\n"
            "  \"channel\": null,\n"
            "  \"volume\": 0.1,\n"
            "  \"threshold\": 2.0,\n"
            "  \"nan\": null,\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      false,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"raw\": {\"a\":{},\"b\":[1,2]}\n"
            "}");
}

TEST(JsonWriter, EmptyContainersAndSingleMember) {
  EXPECT_EQ(to_pretty([](Writer& w) { w.begin_object(); w.end_object(); }), "{}");
  EXPECT_EQ(to_pretty([](Writer& w) { w.begin_array(); w.end_array(); }), "[]");
  EXPECT_EQ(to_compact([](Writer& w) { w.begin_array(); w.end_array(); }), "[]");
  EXPECT_EQ(to_pretty([](Writer& w) {
              w.begin_object();
              field_bool(w, "a", true);
              w.end_object();
            }),
            "{\n  \"a\": true\n}");
  // The inner array is an element and gets its own indented line, yet being empty it is not broken
  // up itself.
  EXPECT_EQ(to_pretty([](Writer& w) {
              w.begin_array();
              w.begin_array();
              w.end_array();
              w.end_array();
            }),
            "[\n  []\n]");
}

TEST(JsonWriter, CollectionsAndHours) {
  // The braces set all 24 entries to zero; without them the untouched hours would hold
  // indeterminate values.
  std::array<std::uint64_t, 24> hours{};
  hours[23] = 7;
  // The set and the map bring their own order, so days and model names come out sorted whatever
  // order they were given in. The pair list keeps its own order.
  std::set<std::string> days = {"2024-01-10", "2024-01-09"};
  std::map<std::string, std::string> models = {{"b", "2"}, {"a", "1"}};
  std::vector<std::pair<std::string, std::string>> edits = {{"teh", "the"}};
  std::string out = to_compact([&](Writer& w) {
    w.begin_object();
    field_u64_array24(w, "hours", hours);
    field_optional_u64_list(w, "cloud_hours", std::nullopt);
    field_string_set(w, "unsynced", days);
    field_string_map(w, "models", models);
    field_string_pair_list(w, "edits", edits);
    field_optional_string_list(w, "fillers", std::vector<std::string>{"um", "uh"});
    w.end_object();
  });
  EXPECT_EQ(out,
            R"({"hours":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],"cloud_hours":null,)"
            R"("unsynced":["2024-01-09","2024-01-10"],"models":{"a":"1","b":"2"},"edits":[["teh","the"]],)"
            R"("fillers":["um","uh"]})");

  struct Rec {
    int n;
  };
  std::vector<Rec> recs = {{1}, {2}};
  std::string list = to_compact([&](Writer& w) {
    // write_list() opens and closes the array itself; the callback writes just one element and may
    // return nothing if it cannot fail.
    auto s = write_list(w, recs, [](Writer& w2, const Rec& r) {
      w2.begin_object();
      field_i64(w2, "n", r.n);
      w2.end_object();
    });
    EXPECT_TRUE(s);
  });
  EXPECT_EQ(list, R"([{"n":1},{"n":2}])");
  EXPECT_EQ(to_compact([](Writer& w) { (void)write_list(w, std::vector<Rec>{}, [](Writer&, const Rec&) {}); }), "[]");
}

TEST(JsonWriter, FailingElementStopsTheList) {
  std::vector<int> items = {1, 2, 3};
  Writer w;
  // With a Status return type the callback can report a failure, and write_list() hands that error
  // to its caller. The type is spelled out because the two return statements would not deduce to
  // one.
  auto s = write_list(w, items, [](Writer& w2, int i) -> Status {
    if (i == 2) return std::unexpected(Error::custom("bad element"));
    w2.write_signed(i);
    return {};
  });
  // Only the status is checked, not what w holds by then, so a caller has to look at the result
  // before using the text.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "bad element");
}

TEST(JsonWriter, PathsMustBeUtf8) {
  Writer w;
  w.begin_object();
  EXPECT_TRUE(field_path(w, "path", std::filesystem::path("/models/m\xc3\xa9.gguf")));
  // ED A0 80 is the UTF-8 pattern of a surrogate, U+D800, which valid UTF-8 excludes.
  auto bad = field_path(w, "other", std::filesystem::path("/models/\xed\xa0\x80.gguf"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  w.end_object();
  // The refused path left nothing behind, not even its key or a comma, so the record can still be
  // closed as valid JSON.
  EXPECT_EQ(w.str(), "{\"path\":\"/models/m\xc3\xa9.gguf\"}");
}

TEST(JsonWriter, CompactAndPrettyEncoderNames) {
  std::vector<std::string> tools = {"xdotool", "ydotool"};
  std::string out = to_compact([&](Writer& w) { json_compact::write_string_array(w, tools); });
  EXPECT_EQ(out, R"(["xdotool","ydotool"])");
  std::string pretty = to_pretty([&](Writer& w) {
    w.begin_object();
    json_pretty::field_string_list(w, "tools", tools);
    w.end_object();
  });
  EXPECT_EQ(pretty, "{\n  \"tools\": [\n    \"xdotool\",\n    \"ydotool\"\n  ]\n}");
}

TEST(JsonWriter, AppendsToCallerBuffer) {
  std::string buf = "prefix:";
  // Writes straight into buf after what is already there; buf must therefore outlive the writer.
  Writer w(buf, Form::Compact);
  w.write_raw_json(R"({"a":1})");
  EXPECT_EQ(buf, R"(prefix:{"a":1})");
}

}  // namespace
}  // namespace velto::json
