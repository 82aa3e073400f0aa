// Enumeration wire names and the variant-name readers.
#include <gtest/gtest.h>

#include "json/wire_enums.hpp"

namespace velto::json {
namespace {

// Ties enumerators to the names used for them in JSON, in both directions. The checks start with
// plain lookups, go on to the writers, and end with reading from a parsed Value and from the
// streaming Reader. Both ways of reading accept a string or an object with a single key whose
// value is null, but only the Reader adds a position to its errors. Casts from numbers pin an
// enumerator's place as well as its name, so reordering variants shows up here.
TEST(WireEnums, NamesInVariantOrder) {
  EXPECT_EQ(wire_name(ModelUnloadTimeout::Min2), "min2");
  EXPECT_EQ(wire_name(ModelUnloadTimeout::Sec15), "sec15");
  EXPECT_EQ(static_cast<int>(ModelUnloadTimeout::Sec15), 8);
  EXPECT_EQ(wire_name(RecordingRetentionPeriod::Days3), "days3");
  EXPECT_EQ(wire_names<SoundTheme>().size(), 3u);
  EXPECT_EQ(wire_name(SoundTheme::Pop), "pop");
  EXPECT_EQ(wire_name(static_cast<CommitPolicy>(0)), "Auto");
  EXPECT_EQ(wire_name(static_cast<ComputeBackend>(3)), "Metal");
  EXPECT_EQ(wire_name(static_cast<ComputeBackend>(5)), "Cuda");
  EXPECT_EQ(wire_name(NoticeCode::NoModelSelected), "NoModelSelected");
  EXPECT_EQ(wire_name(KeyboardImplementation::ShellShortcuts), "shell_shortcuts");
  EXPECT_EQ(wire_name(VadBackend::FramePredictor), "frame_predictor");
  EXPECT_EQ(wire_name(DeviceType::Igpu), "Igpu");
  EXPECT_EQ(from_wire_name<PasteMethod>("ctrl_shift_v"), PasteMethod::CtrlShiftV);
  // Lookup is case-sensitive: "dark" is the wire name, and "Dark" finds nothing.
  EXPECT_EQ(from_wire_name<Theme>("Dark"), std::nullopt);
}

TEST(WireEnums, Writers) {
  std::string out = to_compact([](Writer& w) {
    w.begin_object();
    field_enum(w, "phase", StreamPhase::Working);
    // The enum type has to be named, because std::nullopt gives the compiler nothing to deduce it
    // from. An empty optional still writes its key, with null.
    field_optional_enum<AppCategory>(w, "app_category", std::nullopt);
    field_optional_enum(w, "language_source", std::optional(LanguageSource::Detected));
    w.end_object();
  });
  EXPECT_EQ(out, R"({"phase":"working","app_category":null,"language_source":"detected"})");
  std::string buf;
  // Appends the quotes along with the name, so the caller must not add its own.
  append_enum(buf, TimestampKind::Word);
  EXPECT_EQ(buf, "\"Word\"");
  EXPECT_EQ(enum_to_value(Theme::Dark), Value("dark"));
}

TEST(WireEnums, ReadingFromADocument) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // A map must have exactly one key: none and two are refused alike, before any name is looked up.
  const Case cases[] = {
      {R"("dark")", "dark"},
      {R"({"light":null})", "light"},
      {R"("Dark")", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {R"({"light":true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = Value::parse(c.json);
    ASSERT_TRUE(v);
    auto e = enum_from_value<Theme>(*v);
    // Without a position in the Value, to_string() yields the bare message.
    EXPECT_EQ(e ? std::string(wire_name(*e)) : e.error().to_string(), c.expected) << c.json;
  }
  // An enum with two variants lists them as "A or B"; the one with three above uses "one of".
  auto two = enum_from_value<PostProcessApiFormat>(Value("xml"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "unknown variant `xml`, expected `openai` or `anthropic`");
}

TEST(WireEnums, ReadingFromTheCursor) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // Positions follow what was consumed: "onfinalize" with its quotes ends at column 12. "[]" is
  // refused at column 2, its closing bracket, and the 1 in {"Auto":1} at column 9.
  const Case cases[] = {
      {R"("OnFinalize")", "OnFinalize"},
      {R"( {"StablePrefix" : null} )", "StablePrefix"},
      {R"("onfinalize")",
       "unknown variant `onfinalize`, expected one of `Auto`, `OnFinalize`, `StablePrefix` at line 1 column 12"},
      {"[]", "invalid type: sequence, expected string or map at line 1 column 2"},
      {R"({"Auto":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    auto e = read_enum<CommitPolicy>(r);
    // After a good read the cursor must stand behind the whole value, closing brace included, or
    // finish() would fail.
    if (e) {
      auto f = r.finish();
      EXPECT_TRUE(f) << c.json;
    }
    EXPECT_EQ(e ? std::string(wire_name(*e)) : e.error().to_string(), c.expected) << c.json;
  }
  Reader r("null");
  auto absent = read_optional_enum<StreamWorkKind>(r);
  ASSERT_TRUE(absent);
  // null is a success holding no value, which differs from a failed read.
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace velto::json
