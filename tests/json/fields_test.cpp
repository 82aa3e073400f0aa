// Field tables: one description drives the reader, both writers, the name
// list and the description a generator reads.
#include <gtest/gtest.h>

#include "json/fields.hpp"

namespace json = velto::json;

namespace {

struct Inner {
  std::int32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Rec {
  std::string id;
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  velto::LogLevel level = velto::LogLevel::Info;
  std::vector<Inner> items;
  bool flag = true;
  friend bool operator==(const Rec&, const Rec&) = default;
};

}  // namespace

template <>
struct json::Fields<Inner> {
  static constexpr auto table = record<Inner>("Inner", required("n", &Inner::n));
};
template <>
struct json::Fields<Rec> {
  static constexpr auto table =
      record<Rec>("Rec", required("id", &Rec::id), field("size", &Rec::size), field("tags", &Rec::tags),
                  field("level", &Rec::level), field("items", &Rec::items), field("flag", &Rec::flag));
};

namespace {

json::Result<Rec> read(std::string_view text) {
  return json::read_whole<Rec>(text, [](json::Reader& r) { return json::read_record(r, json::Fields<Rec>::table); });
}

TEST(FieldTable, WritesEveryMemberInDeclarationOrder) {
  Rec r{"a", std::nullopt, {"x"}, velto::LogLevel::Warn, {{1}, {2}}, false};
  EXPECT_EQ(json::to_compact([&](json::Writer& w) { json::write_record(w, json::Fields<Rec>::table, r); }),
            R"({"id":"a","size":null,"tags":["x"],"level":"warn","items":[{"n":1},{"n":2}],"flag":false})");
  EXPECT_EQ(json::to_pretty([&](json::Writer& w) { json::write_record(w, json::Fields<Inner>::table, Inner{3}); }),
            "{\n  \"n\": 3\n}");
}

TEST(FieldTable, ReadsBothFormsStrictly) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads as `want`
  };
  const Rec want{"a", 5, {}, velto::LogLevel::Info, {{7}}, true};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(FieldTable, DescribesItselfForGenerators) {
  EXPECT_EQ(json::record_name<Rec>(), "Rec");
  constexpr auto names = json::field_names<Rec>();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
            (std::vector<std::string_view>{"id", "size", "tags", "level", "items", "flag"}));
  const auto info = json::describe<Rec>();
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(json::field_kind_name(info[0].kind), "string");
  EXPECT_TRUE(info[0].required);
  EXPECT_EQ(json::field_kind_name(info[1].kind), "integer");
  EXPECT_TRUE(info[1].nullable);
  EXPECT_FALSE(info[1].required);
  EXPECT_EQ(info[2].kind, json::FieldKind::Array);
  EXPECT_EQ(info[2].element_kind, json::FieldKind::String);
  EXPECT_EQ(info[3].kind, json::FieldKind::Enum);
  EXPECT_EQ(info[4].element_kind, json::FieldKind::Record);
  EXPECT_EQ(info[5].kind, json::FieldKind::Boolean);
}

}  // namespace
