/*
 * Feeds fixed texts to the correction finder, the key builder, the phonetic measures and
 * WatchSession, with no window or thread involved. The phonetic numbers explain the table of
 * corrections, where a Chinese pair is reported when its two words sound alike. WatchSession
 * applies the finder over time: it takes a baseline, then noted texts, and hands a text out for
 * evaluation once it has settled. Time is passed in as an argument, so the tests choose each
 * moment themselves.
 */
#include "auto_learn/learner.hpp"
#include "auto_learn/phonetic.hpp"
#include "auto_learn/session.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::auto_learn {
namespace {

// One row holds the text as pasted, the field as read later and the pairs to be found. An expected
// pair lists wrong, right, left context, right context and the Latin flag; rows with the flag set
// expect both contexts empty.
struct LearnCase {
  const char* name;
  std::string pasted;
  std::string edited;
  std::vector<ObservedCorrection> expected;
};

TEST(Learner, CorrectionsFromPastedAndEditedText) {
  const std::vector<LearnCase> cases = {
      {"latin word widened", "I use Jason files", "I use JSON files", {{"Jason", "JSON", "", "", true}}},
      {"semi-global inside a longer field", "send the Jason file",
       "Hi Bob, please send the JSON file before noon tomorrow", {{"Jason", "JSON", "", "", true}}},
      {"semi-global takes the later of equal places", "開視窗吧", "先開試窗吧，再開試窗吧",
       {{"視", "試", "再開", "窗吧", false}}},
      {"semi-global first character is a deletion", "視窗", "打開試窗，再關閉試窗吧", {}},
      {"pasted text still there", "hello world", "hello world thanks", {}},
      {"insertion only", "hello wrld", "hello world", {}},
      {"case only", "I use json files", "I use JSON files", {}},
      {"stop word", "I saw the cat", "I saw that cat", {}},
      {"too few alphanumerics", "go to Ab now", "go to Xy now", {}},
      {"too different", "I like pizza", "I like sushi", {}},
      {"rewritten", "the quick brown fox", "a slow red dog", {}},
      {"confusable characters", "我的書", "我得書", {}},
      {"same pinyin", "請打開視窗", "請打開試窗", {{"視", "試", "請打開", "窗", false}}},
      {"two characters", "今天去城市玩", "今天去程式玩", {{"城市", "程式", "今天去", "玩", false}}},
      {"sounds different", "他是我的老師", "他是我的老婆", {}},
      {"mixed script by sound", "我明天要去Taipei開會", "我明天要去台北開會",
       {{"Taipei", "台北", "明天要去", "開會", false}}},
      {"same pair twice", "I use Jason files and Jason logs", "I use JSON files and JSON logs",
       {{"Jason", "JSON", "", "", true}}},
      {"empty edited", "hello", "", {}},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the name is what tells which one failed.
    EXPECT_EQ(learner::extract_corrections(c.pasted, c.edited), c.expected) << c.name;
  }
}

TEST(Learner, AlignmentIsBoundedBySize) {
  std::string pasted, field;
  // A full alignment table for 3001 by 2000 characters would have 6,002,000 cells.
  for (int i = 0; i < 3001; ++i) pasted += 'a';
  for (int i = 0; i < 2000; ++i) field += 'b';
  EXPECT_TRUE(learner::extract_corrections(pasted, field).empty());
}

TEST(Learner, CorrectionKeys) {
  // Both sides are lower-cased, so pairs that differ only in case share one key.
  EXPECT_EQ(session::correction_key({"Jason", "JSON", "", "", true}), "jason\u2192json");
  // The left context is not part of the key, so the same pair met in different sentences is
  // counted together.
  EXPECT_EQ(session::correction_key({"程式", "城市", "今", "", false}), "程式\u2192城市");
  EXPECT_EQ(session::correction_key({"ÜBER", "Über", "", "", true}), "über\u2192über");
}

TEST(Phonetic, KeysAndDistances) {
  using namespace phonetic;
  EXPECT_EQ(normalize_key("l\u00fc"), "lu");
  EXPECT_EQ(normalize_key("zhong"), "zong");
  // A leading n becomes l, so the two initials count as one sound; a lone n stays as it is.
  EXPECT_EQ(normalize_key("ni"), "li");
  EXPECT_EQ(normalize_key("n"), "n");
  EXPECT_EQ(normalize_key("ng"), "lg");
  EXPECT_EQ(normalize_key("ying"), "yin");
  EXPECT_EQ(normalize_key("neng"), "len");
  // Readings from the generated table: main reading first.
  EXPECT_EQ(pinyin_keys(U'視'), std::vector<std::string>{"si"});
  EXPECT_EQ(pinyin_keys(U'的').front(), "de");
  EXPECT_TRUE(pinyin_keys(U'a').empty());
  EXPECT_DOUBLE_EQ(phonetic_distance("視", "試"), 0.0);
  EXPECT_DOUBLE_EQ(phonetic_distance("城市", "城 市"), 0.0);
  // The Latin text keeps its n while 你 is keyed as li: nihao against lihao is one change in five
  // letters.
  EXPECT_DOUBLE_EQ(phonetic_distance("ni hao", "你好"), 0.2);
  // The keys are censi and censili: two added letters over the longer length of seven.
  EXPECT_DOUBLE_EQ(phonetic_distance("城市", "程式理"), 2.0 / 7.0);
  EXPECT_DOUBLE_EQ(normalized_levenshtein("flaw", "lawn"), 0.5);
  // Two empty texts have no length to divide by and must give 0, not a NaN.
  EXPECT_DOUBLE_EQ(normalized_levenshtein("", ""), 0.0);
  EXPECT_DOUBLE_EQ(normalized_levenshtein("", "a"), 1.0);
  EXPECT_EQ(phonetic_string("Taipei"), "taipei");
  EXPECT_EQ(phonetic_string("台北!"), "taibei");
}

TEST(WatchSession, SettlesBaselinesAndKeepsWhatWasFound) {
  using namespace std::chrono_literals;
  const WatchSession::TimePoint t0{};
  {
    // Unchanged readings leave nothing pending.
    WatchSession s("a");
    s.set_baseline("a");
    s.note_text("a", t0);
    EXPECT_FALSE(s.pending_text());
    EXPECT_TRUE(std::move(s).finish().empty());
  }
  {
    // A change settles 1.5 s after the last change; an undo keeps the find.
    WatchSession s("I use Jason files");
    s.set_baseline("I use Jason files");
    s.note_text("I use JSON files", t0);
    // The wait counts from the change noted at t0, so one second is too early and exactly 1.5
    // seconds is enough.
    EXPECT_FALSE(s.take_settled(t0 + 1s));
    auto settled = s.take_settled(t0 + 1500ms);
    ASSERT_TRUE(settled);
    s.evaluate(*settled);
    s.note_text("I use Jason files", t0 + 2s);
    auto found = std::move(s).finish();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].right, "JSON");
  }
  {
    // A difference present at the first reading is never reported.
    WatchSession s("I use Jason files");
    // The field already said JSON at the first reading, so that pair belongs to the baseline and
    // typing more text must not bring it up.
    s.set_baseline("I use JSON files");
    s.note_text("I use JSON files now, and more", t0);
    EXPECT_TRUE(std::move(s).finish().empty());
  }
  {
    // finish() evaluates a text whose deadline has not come.
    WatchSession s("請打開視窗");
    s.set_baseline("請打開視窗");
    s.note_text("請打開試窗", t0);
    auto found = std::move(s).finish();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].wrong, "視");
  }
}

}  // namespace
}  // namespace velto::auto_learn
