// One-line diagnostic descriptions: numbers, texts, containers, variant
// names, records from their field tables, and a sink that fails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic/describe.hpp"

using namespace velto;
using diagnostic::to_text;

namespace {

struct Span {
  std::uint64_t t0_ms = 0;
  std::optional<std::uint32_t> speaker_id;
  std::string text;
};
struct Empty {};
struct Holder {
  std::vector<Span> spans;
  std::map<std::string, double, std::less<>> scores;
  ModelUnloadTimeout timeout = ModelUnloadTimeout::Min2;
};

}  // namespace

template <>
struct velto::json::Fields<Span> {
  using R = Span;
  // The quoted names and the order of these entries are what a description prints, so renaming or
  // moving one changes the text expected below; the member order in the struct plays no part.
  static constexpr auto table = record<R>("Span", field("t0_ms", &R::t0_ms), field("speaker_id", &R::speaker_id),
                                          field("text", &R::text));
};
template <>
struct velto::json::Fields<Empty> {
  // A record with no fields prints as its bare name, without braces.
  static constexpr auto table = record<Empty>("Empty");
};
template <>
struct velto::json::Fields<Holder> {
  using R = Holder;
  static constexpr auto table = record<R>("Holder", field("spans", &R::spans), field("scores", &R::scores),
                                          field("timeout", &R::timeout));
};

TEST(Describe, FloatsAreShortestWithADecimalAndExponentsAtTheEnds) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain digits run from 0.0001 up to 1e15 in these rows, while 5e-5 and 1e16 switch to an
  // exponent. Whole values keep a trailing .0 and negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},        {0.18, "0.18"},         {-2.5, "-2.5"},   {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"}, {0.0001, "0.0001"},
      {5e-5, "5e-5"},      {-1.25e-7, "-1.25e-7"}, {0.0, "0.0"},     {-0.0, "-0.0"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.v), c.text) << c.text;
  // A 32-bit float keeps its own shortest digits.
  EXPECT_EQ(to_text(0.7f), "0.7");
  // Widened to double first, the 0.7f above would print as 0.699999988079071. A whole float still
  // gets its .0.
  EXPECT_EQ(to_text(1.0f), "1.0");
}

TEST(Describe, TextsAreQuotedWithTheirEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"\xc2\x85next", R"("\u{85}next")"},
      {"\xe8\xa3\xa1 caf\xc3\xa9", "\"\xe8\xa3\xa1 caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.in), c.out) << c.out;
}

TEST(Describe, ContainersEnumerationsAndRecords) {
  EXPECT_EQ(to_text(std::optional<int>()), "None");
  EXPECT_EQ(to_text(std::optional<std::uint16_t>(1)), "Some(1)");
  EXPECT_EQ(to_text(std::vector<int>{}), "[]");
  EXPECT_EQ(to_text(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(to_text(std::map<std::string, int>{}), "{}");
  // Variant names, never wire names.
  EXPECT_EQ(to_text(ModelUnloadTimeout::Min2), "Min2");
  EXPECT_EQ(to_text(PasteMethod::CtrlShiftV), "CtrlShiftV");
  // The printed variant name need not match the C++ enumerator: Openai prints as OpenAi.
  EXPECT_EQ(to_text(PostProcessApiFormat::Openai), "OpenAi");
  EXPECT_EQ(to_text(RecordingRetentionPeriod::PreserveLimit), "PreserveLimit");
  EXPECT_EQ(to_text(KeyboardImplementation::VeltoKeys), "VeltoKeys");
  EXPECT_EQ(to_text(TimestampKind::None), "None");
  EXPECT_EQ(to_text(RecordingPhase::Cancelled), "Cancelled");
  EXPECT_EQ(to_text(Empty{}), "Empty");
  Holder h;
  // The timeout keeps its default, Min2. Nested values follow the same rules, so the newline in
  // the second text is escaped inside the record.
  h.spans = {Span{10, std::nullopt, "a"}, Span{20, 3, "b\n"}};
  h.scores = {{"x", 1.0}, {"y", 0.5}};
  EXPECT_EQ(to_text(h),
            R"(Holder { spans: [Span { t0_ms: 10, speaker_id: None, text: "a" }, )"
            R"(Span { t0_ms: 20, speaker_id: Some(3), text: "b\n" }], scores: {"x": 1.0, "y": 0.5}, )"
            R"(timeout: Min2 })");
}

TEST(Describe, AFailingSinkEndsTheDescriptionWithItsFailure) {
  // Accepts a fixed number of pieces, then fails.
  class Limited : public diagnostic::Sink {
   public:
    explicit Limited(int pieces) : left_(pieces) {}
    diagnostic::Status write(std::string_view t) override {
      // The count drops on each call, so once one write has been refused the later ones fail as
      // well.
      if (left_-- <= 0) return std::unexpected(std::string("sink closed"));
      text += t;
      return {};
    }
    std::string text;

   private:
    int left_;
  };
  Holder h;
  h.spans = {Span{10, std::nullopt, "a"}};
  // Each count must stay below the number of pieces this Holder is written in, or the description
  // would succeed. With 0 the first write fails and the text stays empty.
  for (int pieces : {0, 1, 3, 7}) {
    Limited sink(pieces);
    auto s = diagnostic::describe(h, sink);
    ASSERT_FALSE(s) << pieces;
    EXPECT_EQ(s.error(), "sink closed");
    // What was accepted before the failure must be the beginning of the full text, so pieces go
    // out in order with none left out.
    EXPECT_TRUE(to_text(h).starts_with(sink.text)) << sink.text;
  }
  Limited enough(1000);
  EXPECT_TRUE(diagnostic::describe(h, enough));
  EXPECT_EQ(enough.text, to_text(h));
}
