// Field tables: one description drives the reader, both writers, the name
// list and the description a generator reads.
#include <gtest/gtest.h>

#include <limits>
#include <span>

#include "json/fields.hpp"

namespace json = velto::json;

namespace {

// Equality is needed here because the defaulted comparison of Rec compares its items one by one.
struct Inner {
  std::int32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

using Counts = std::map<std::string, std::uint32_t, std::less<>>;

// The member initialisers matter to the tests: a key missing from the input leaves level at Info
// and flag at true. Only id has to be present.
struct Rec {
  std::string id;
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  velto::LogLevel level = velto::LogLevel::Info;
  std::vector<Inner> items;
  bool flag = true;
  friend bool operator==(const Rec&, const Rec&) = default;
};

// A document of our own: always an object.
struct Doc {
  std::string name;
  Counts counts;
  std::optional<double> ratio;
  friend bool operator==(const Doc&, const Doc&) = default;
};

}  // namespace

// Specialisations have to stand outside the unnamed namespace, and before the first use that would
// instantiate the general template.
template <>
struct json::Fields<Inner> {
  static constexpr auto table = record<Inner>("Inner", required("n", &Inner::n));
};
template <>
struct json::Fields<Rec> {
  // The order of entries is a contract: it sets the order of written members, the positions in the
  // array form and the indexes that field_index returns. Moving an entry changes how array input
  // is read.
  static constexpr auto table =
      record<Rec>("Rec", required("id", &Rec::id), field("size", &Rec::size), field("tags", &Rec::tags),
                  field("level", &Rec::level), field("items", &Rec::items), field("flag", &Rec::flag));
};

template <>
struct json::Fields<Doc> {
  // object_record in place of record makes the reader refuse the array form, as the ["n"] cases
  // below show.
  static constexpr auto table = object_record<Doc>("Doc", required("name", &Doc::name), field("counts", &Doc::counts),
                                                   field("ratio", &Doc::ratio));
};

namespace {

json::Result<Rec> read(std::string_view text) {
  return json::read_whole<Rec>(text, [](json::Reader& r) { return json::read_record(r, json::Fields<Rec>::table); });
}

TEST(FieldTable, WritesEveryMemberInDeclarationOrder) {
  Rec r{"a", std::nullopt, {"x"}, velto::LogLevel::Warn, {{1}, {2}}, false};
  // An empty optional is written as null and not left out, so size appears in the output.
  EXPECT_EQ(json::to_compact([&](json::Writer& w) { json::write_record(w, json::Fields<Rec>::table, r); }),
            R"({"id":"a","size":null,"tags":["x"],"level":"warn","items":[{"n":1},{"n":2}],"flag":false})");
  EXPECT_EQ(json::to_pretty([&](json::Writer& w) { json::write_record(w, json::Fields<Inner>::table, Inner{3}); }),
            "{\n  \"n\": 3\n}");
}

struct Case {
  std::string_view text;
  std::string error;  // empty: reads as `want`
};

// Each case read by `read_one` either equals `want` or fails with the text.
template <class ReadOne>
void expect_cases(std::span<const Case> cases, const Rec& want, ReadOne&& read_one) {
  for (const auto& c : cases) {
    // Adds the input text to failure messages from this pass, which would otherwise all point at
    // the same lines.
    SCOPED_TRACE(c.text);
    json::Result<Rec> r = read_one(c.text);
    if (c.error.empty()) {
      // A failed ASSERT returns from this function, so the remaining cases are skipped; it also
      // requires the function to return void.
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(FieldTable, ReadsBothFormsStrictly) {
  // Both good inputs leave members out: the object has no tags, level or flag, and the array stops
  // before flag. The defaults fill them in, and the unknown key "other" is skipped.
  const Rec want{"a", 5, {}, velto::LogLevel::Info, {{7}}, true};
  // A repeated key is placed at the colon after it, column 15, and a missing member at the closing
  // brace of its own object: column 10 for id, column 21 for n in the inner record. A seventh
  // array element is trailing text at column 26.
  const Case cases[] = {
      {R"({"items":[{"n":7}],"size":5,"id":"a","other":[1,{}]})", ""},
      {R"(["a",5,[],"info",[[7]]])", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"size":5})", "missing field `id` at line 1 column 10"},
      {R"([])", "invalid length 0, expected struct Rec with 6 elements at line 1 column 2"},
      {R"(["a",5,[],"info",[],true,1])", "trailing characters at line 1 column 26"},
      {R"({"id":"a","items":[{}]})", "missing field `n` at line 1 column 21"},
      {R"({"id":"a","level":"loud"})",
       "unknown variant `loud`, expected one of `trace`, `debug`, `info`, `warn`, `error` at line 1 column 24"},
      {R"("rec")", "invalid type: string \"rec\", expected struct Rec at line 1 column 5"},
  };
  expect_cases(cases, want, read);
}

TEST(FieldTable, DescribesItselfForGenerators) {
  EXPECT_EQ(json::record_name<Rec>(), "Rec");
  constexpr auto names = json::field_names<Rec>();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
            (std::vector<std::string_view>{"id", "size", "tags", "level", "items", "flag"}));
  const auto info = json::describe<Rec>();
  // The checks below index up to 5, so a wrong size has to end the test first.
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(json::field_kind_name(info[0].kind), "string");
  EXPECT_TRUE(info[0].required);
  EXPECT_EQ(json::field_kind_name(info[1].kind), "integer");
  // Nullable and required are separate facts: size is nullable because it is an optional, and not
  // required because it was added with field.
  EXPECT_TRUE(info[1].nullable);
  EXPECT_FALSE(info[1].required);
  EXPECT_EQ(info[2].kind, json::FieldKind::Array);
  EXPECT_EQ(info[2].element_kind, json::FieldKind::String);
  EXPECT_EQ(info[3].kind, json::FieldKind::Enum);
  EXPECT_EQ(info[4].element_kind, json::FieldKind::Record);
  EXPECT_EQ(info[5].kind, json::FieldKind::Boolean);
}

TEST(FieldTable, ObjectOnlyRecordsAndMaps) {
  auto read_doc = [](std::string_view text) {
    return json::read_whole<Doc>(text, [](json::Reader& r) { return json::Codec<Doc>::read(r); });
  };
  auto doc = read_doc(R"({"counts":{"b":2,"a":1,"b":3},"name":"n"})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc, (Doc{"n", {{"a", 1}, {"b", 3}}, std::nullopt}));  // a repeated key keeps the later value
  EXPECT_EQ(json::to_compact([&](json::Writer& w) { json::Codec<Doc>::write(w, *doc); }),
            R"({"name":"n","counts":{"a":1,"b":3},"ratio":null})");
  EXPECT_EQ(read_doc(R"(["n"])").error().to_string(), "invalid type: sequence, expected a map at line 1 column 1");
  // Compares the message alone, so the position of the nested error is left unchecked.
  EXPECT_EQ(read_doc(R"({"counts":[]})").error().message, "invalid type: sequence, expected a map");
  EXPECT_EQ(json::Codec<Doc>::from_value(*json::Value::parse(R"(["n"])")).error().message,
            "invalid type: sequence, expected a map");
}

// The document form: the same tables over a parsed value, messages without
// positions; the text variant still places a repeated member.
TEST(FieldTable, ReadsAndBuildsTheDocumentForm) {
  const Rec want{"a", 5, {}, velto::LogLevel::Info, {{7}}, true};
  // Differences from the text reader: an array that is too long is counted whole (length 7), since
  // the value is already parsed. 2147483648 is one above the largest i32. In the flag and level
  // case both members are wrong, but flag sorts first and is the one reported, although the table
  // lists level earlier. {"warn":1} is taken as a variant with content, which a plain enum
  // refuses.
  const Case cases[] = {
      {R"({"items":[{"n":7}],"size":5,"id":"a","other":[1,{}]})", ""},
      {R"(["a",5,[],"info",[[7]]])", ""},
      {R"({"size":5})", "missing field `id`"},
      {R"([])", "invalid length 0, expected struct Rec with 6 elements"},
      {R"(["a",5,[],"info",[],true,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"a","items":[{"n":2147483648}]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"a","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","flag":1,"level":"loud"})", "invalid type: integer `1`, expected a boolean"},  // key order
      {R"({"id":"a","level":{"warn":1}})", "invalid type: integer `1`, expected unit"},
      {R"("rec")", "invalid type: string \"rec\", expected struct Rec"},
  };
  expect_cases(cases, want, [](std::string_view text) {
    // The parse result is dereferenced without a check, so the case texts have to be well-formed
    // JSON; only their content may be wrong for the record.
    return json::read_record_value(*json::Value::parse(text), json::Fields<Rec>::table);
  });
  // Works from the text, so the second id can still be placed: its colon is column 29.
  auto twice = json::read_record_value_text(R"({"id":"a", "flag":true, "id":"b"})", json::Fields<Rec>::table);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "duplicate field `id` at line 1 column 29");
  // Members keep the given start values when missing.
  Rec start;
  start.tags = {"kept"};
  // The third argument is the record to start from. tags is absent from the input, so it stays
  // {"kept"} and is not reset to an empty list.
  auto kept = json::read_record_value(*json::Value::parse(R"({"id":"z"})"), json::Fields<Rec>::table, start);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tags, std::vector<std::string>{"kept"});

  // Built back: an object value, members by key; a non-finite float is null.
  Rec r{"a", std::nullopt, {"x"}, velto::LogLevel::Warn, {{1}}, false};
  // Keys come out sorted here, flag first, whereas write_record follows the table and starts with
  // id.
  EXPECT_EQ(json::Codec<Rec>::to_value(r).to_string(),
            R"({"flag":false,"id":"a","items":[{"n":1}],"level":"warn","size":null,"tags":["x"]})");
  // JSON has no form for infinity, so the value becomes null.
  EXPECT_TRUE(json::Codec<double>::to_value(std::numeric_limits<double>::infinity()).is_null());
  // Indexes count from zero, so level, the fourth entry, is 3. Matching is case-sensitive and a
  // miss gives an empty result.
  EXPECT_EQ(json::field_index(json::Fields<Rec>::table, "level"), 3u);
  EXPECT_FALSE(json::field_index(json::Fields<Rec>::table, "Level"));
}

}  // namespace
