// Collection readers: lists, maps, sets, pairs and the 24 hourly counters.
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace velto::json {
namespace {

// Runs fn, then finish(), so text left over after a good value turns into an error of the same
// result type. When fn itself fails, its error is returned and finish() is not called.
template <class F>
auto whole(std::string_view text, F fn) {
  Reader r(text);
  auto v = fn(r);
  if (v) {
    if (auto f = r.finish(); !f) return decltype(v)(std::unexpected(f.error()));
  }
  return v;
}

// Success becomes the text "ok", so a case that reads when it should fail shows up as a plain
// string mismatch.
template <class T>
std::string err(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonCollections, HoursArrayOf24) {
  std::string ok = "[";
  for (int i = 0; i < 24; ++i) ok += (i ? "," : "") + std::to_string(i);
  ok += "]";
  auto v = whole(ok, read_u64_array24);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)[0], 0u);
  EXPECT_EQ((*v)[23], 23u);

  // Builds n ones with commas between them. The text before the tail is 2n characters long, which
  // gives the columns below: 23 ones end at 46, so the closing bracket is column 47.
  auto counters = [](int n, const char* tail = "]") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + tail;
  };
  struct Case {
    std::string text;
    const char* expected;
  };
  // With 24 ones the text reaches column 48, so a comma or space is column 49 and the offending
  // character column 50. Too few elements is a length error, but a 25th is reported as trailing
  // characters. In the 1.5 and -1 cases substr(1) drops the opening bracket, which keeps the total
  // at 24 elements and leaves the type as the fault.
  const Case cases[] = {
      {counters(23), "invalid length 23, expected an array of length 24 at line 1 column 47"},
      {"[]", "invalid length 0, expected an array of length 24 at line 1 column 2"},
      {counters(25), "trailing characters at line 1 column 50"},
      {counters(24, ",]"), "trailing comma at line 1 column 50"},
      {counters(24, " x"), "trailing characters at line 1 column 50"},
      {counters(24, ""), "EOF while parsing a list at line 1 column 48"},
      {"[1.5," + counters(23).substr(1), "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"[-1," + counters(23).substr(1), "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"{}", "invalid type: map, expected an array of length 24 at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(whole(c.text, read_u64_array24)), c.expected) << c.text;
}

TEST(JsonCollections, Lists) {
  auto v = whole(R"( [ "a" , "b","a" ] )", read_string_list);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(whole("[]", read_string_list)->empty());

  struct Case {
    const char* text;
    const char* expected;
  };
  // Scalars of the wrong type are placed at their last character (null at column 4), containers at
  // their opening bracket (column 1).
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"\"a\"", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
      {"[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(whole(c.text, read_string_list)), c.expected) << c.text;

  // Two layers: the outer result says whether the read worked, the inner optional whether a list
  // was there. null is a successful read without a list.
  auto absent = whole("null", read_optional_u64_list);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto three = whole("[1,2,3]", read_optional_u64_list);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->value(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(JsonCollections, MapsKeepTheLaterDuplicate) {
  auto ordered = whole(R"({"2024-05-02":"b","2024-05-01":"a","2024-05-02":"c"})", read_string_map);
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  // The map sorts by key, so 2024-05-01 comes first although the text starts with 2024-05-02.
  EXPECT_EQ(ordered->begin()->first, "2024-05-01");
  EXPECT_EQ(ordered->at("2024-05-02"), "c");
  auto hashed = whole(R"({"x":"1","x":"2"})", read_string_hash_map);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->at("x"), "2");
  EXPECT_EQ(err(whole("[]", read_string_map)), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(err(whole(R"({"a":"1",})", read_string_map)), "trailing comma at line 1 column 10");

  // Generic form with a record reader per value.
  auto nested = whole(R"({"a":[1],"b":[]})", [](Reader& r) {
    // The template argument is the value type, and the function passed in reads one value, here a
    // list of numbers.
    return read_ordered_map<std::vector<std::uint64_t>>(r, read_u64_list);
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at("a").size(), 1u);
}

TEST(JsonCollections, OrderedSetCollapsesDuplicates) {
  // Unlike the list reader, which keeps a repeated "a", the set keeps one copy and sorts: three
  // strings become two.
  auto s = whole(R"(["2024-05-02","2024-05-01","2024-05-02"])", read_string_set);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::vector<std::string>(s->begin(), s->end()), (std::vector<std::string>{"2024-05-01", "2024-05-02"}));
}

TEST(JsonCollections, StringPairs) {
  auto v = whole(R"([["a","b"],["c","d"]])", read_string_pair_list);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1].second, "d");
  EXPECT_TRUE(whole("[]", read_string_pair_list)->empty());
  // A short pair is noticed at its closing bracket, column 6; in the next case a long one is
  // noticed at the start of its third element, column 11.
  EXPECT_EQ(err(whole(R"([["a"]])", read_string_pair_list)),
            "invalid length 1, expected a tuple of size 2 at line 1 column 6");
  EXPECT_EQ(err(whole(R"([["a","b","c"]])", read_string_pair_list)), "trailing characters at line 1 column 11");
  EXPECT_EQ(err(whole(R"(["a"])", read_string_pair_list)),
            "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 4");
}

TEST(JsonCollections, ReaderAliasesUseTheSameRules) {
  // The reader is used directly, without finish(), so this checks the value and not what follows
  // it.
  Reader r("[1,2]");
  auto v = json_reader::read_u64_array_from_text(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value().size(), 2u);
}

}  // namespace
}  // namespace velto::json
