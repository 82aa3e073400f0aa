#include "auto_learn/tracker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace velto::auto_learn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

ObservedCorrection latin(std::string w, std::string r) { return {std::move(w), std::move(r), "", "", true}; }
ObservedCorrection cjk(std::string w, std::string r, std::string l, std::string rc) {
  return {std::move(w), std::move(r), std::move(l), std::move(rc), false};
}

TEST(RecordsFile, ExactBytesAndRoundTrip) {
  TrackerData d;
  Entry e;
  e.wrong = "Jason";
  e.right = "JSON";
  e.latin = true;
  e.occurrences = {{"", "", "2025-03-04T10:20:30.123456700+08:00"}};
  e.count = 3;
  e.learned_term = "JSON";
  e.learned_at = "2025-03-04T10:20:30.123456700+08:00";
  e.learned_from = "Jason";
  d.entries["jason\u2192json"] = e;
  d.entries["視\u2192試"] = Entry{"視", "試", false, {}, 1, std::nullopt, std::nullopt, std::nullopt, false};
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"entries\": {\n"
      "    \"jason→json\": {\n"
      "      \"wrong\": \"Jason\",\n"
      "      \"right\": \"JSON\",\n"
      "      \"latin\": true,\n"
      "      \"occurrences\": [\n"
      "        {\n"
      "          \"left\": \"\",\n"
      "          \"right\": \"\",\n"
      "          \"at\": \"2025-03-04T10:20:30.123456700+08:00\"\n"
      "        }\n"
      "      ],\n"
      "      \"count\": 3,\n"
      "      \"learned_term\": \"JSON\",\n"
      "      \"learned_at\": \"2025-03-04T10:20:30.123456700+08:00\",\n"
      "      \"learned_from\": \"Jason\",\n"
      "      \"ignored\": false\n"
      "    },\n"
      "    \"視→試\": {\n"
      "      \"wrong\": \"視\",\n"
      "      \"right\": \"試\",\n"
      "      \"latin\": false,\n"
      "      \"occurrences\": [],\n"
      "      \"count\": 1,\n"
      "      \"learned_term\": null,\n"
      "      \"learned_at\": null,\n"
      "      \"learned_from\": null,\n"
      "      \"ignored\": false\n"
      "    }\n"
      "  }\n"
      "}";
  const std::string text = tracker::write_records(d);
  EXPECT_EQ(text, expected);
  auto back = tracker::parse_records(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(tracker::write_records(*back), expected);
  EXPECT_EQ(tracker::write_records(TrackerData{}), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST(RecordsFile, ReadingRules) {
  // Defaults, unknown members, null optionals, a later key replacing an
  // earlier one, version kept as read.
  auto ok = tracker::parse_records(
      R"({"version":7,"extra":[1],"entries":{"k":{"wrong":"a","right":"b","latin":true,"count":1},)"
      R"("k":{"wrong":"c","right":"d","latin":false,"learned_term":null,"x":{},)"
      R"("occurrences":[{"at":"t","y":1}]}}})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->version, 7u);
  ASSERT_EQ(ok->entries.size(), 1u);
  const Entry& e = ok->entries.at("k");
  EXPECT_EQ(e.wrong, "c");
  EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(e.occurrences, (std::vector<Occurrence>{{"", "", "t"}}));
  EXPECT_FALSE(e.learned_term);

  const std::vector<std::string> unreadable = {
      "", "{", "not json", R"({"entries":{"k":{"wrong":"a","right":"b"}}})",
      R"({"entries":{"k":{"wrong":"a","right":"b","latin":true,"latin":true}}})",
      R"({"version":-1})", R"({"version":1} x)",
      R"({"entries":{"k":{"wrong":"a","right":"b","latin":true,"occurrences":[{"left":""}]}}})",
      R"({"entries":{"k":{"wrong":"a","right":"b","latin":"yes"}}})"};
  for (const auto& text : unreadable) EXPECT_FALSE(tracker::parse_records(text)) << text;
}

TEST(RecordsFile, LoadMovesAnUnreadableFileAsideOnce) {
  test::TempDir dir;
  const fs::path path = dir.path() / kRecordsFileName;
  {
    // No file: empty, nothing created.
    auto s = tracker::load_records(path);
    EXPECT_EQ(s.data, TrackerData{});
    EXPECT_FALSE(fs::exists(dir.path() / "auto_learn_records.json.bak"));
  }
  write_file(path, "{");
  log::Capture capture;
  auto s = tracker::load_records(path);
  EXPECT_TRUE(s.data.entries.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(dir.path() / "auto_learn_records.json.bak"), "{");
  bool warned = false;
  for (const auto& r : capture.records()) {
    warned = warned || (r.level == log::Level::Warn &&
                        r.message.starts_with("auto-learn: 記錄檔無法讀取，已備份後重新開始：") &&
                        r.target == "velto_app_lib::auto_learn::tracker");
  }
  EXPECT_TRUE(warned);
  // The next save writes a fresh file; loading it gives the same set.
  tracker::record_corrections(s, {latin("Jason", "JSON")}, 3, "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(tracker::save_records(s));
  EXPECT_EQ(tracker::load_records(path).data, s.data);
}

// A file that failed to load is never saved over: one that does not parse is
// moved aside first (as it was, byte for byte), and one that cannot be read
// at all is left alone by every save of the run.
TEST(RecordsFile, AFileThatFailedToLoadIsNeverSavedOver) {
  // A records file a user had for months, with one byte damaged in a key.
  TrackerData kept;
  kept.entries["jason\u2192json"] = Entry{"Jason", "JSON", true, {}, 7, std::nullopt, std::nullopt, std::nullopt, false};
  std::string damaged = tracker::write_records(kept);
  damaged[damaged.find("jason")] = '\xff';

  test::TempDir dir;
  const fs::path path = dir.path() / kRecordsFileName;
  const fs::path backup = dir.path() / "auto_learn_records.json.bak";
  write_file(path, damaged);
  log::Capture capture;
  auto s = tracker::load_records(path);
  EXPECT_TRUE(s.data.entries.empty());
  EXPECT_EQ(read_file(backup), damaged);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "auto-learn: 記錄檔無法讀取，已備份後重新開始："));
  tracker::record_corrections(s, {latin("Jason", "JSON")}, 3, "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(tracker::save_records(s));
  EXPECT_EQ(tracker::load_records(path).data, s.data);
  EXPECT_EQ(read_file(backup), damaged) << "the saved copy is the user's file";

  // The backup name is taken by something that cannot be replaced: the
  // damaged file stays where it is and saving fails until it can be moved.
  fs::remove(backup);
  fs::create_directories(backup / "occupied");
  write_file(path, damaged);
  auto held = tracker::load_records(path);
  tracker::record_corrections(held, {latin("Jason", "JSON")}, 3, "2025-01-01T00:00:00+00:00");
  auto refused = tracker::save_records(held);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot move " + path.string()), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(path), damaged);
  fs::remove_all(backup);
  ASSERT_TRUE(tracker::save_records(held));
  EXPECT_EQ(read_file(backup), damaged);
  EXPECT_EQ(tracker::load_records(path).data, held.data);

  // Not a file that can be read (here a folder): no save replaces it.
  fs::remove(path);
  fs::create_directories(path / "inside");
  auto unreadable = tracker::load_records(path);
  EXPECT_TRUE(unreadable.data.entries.empty());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "auto-learn: 記錄檔無法讀取，不會覆寫："));
  auto no = tracker::save_records(unreadable);
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().starts_with("the records file could not be read and is kept as it is: ")) << no.error();
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(Tracker, CountsAndLearns) {
  TrackerState s;
  const std::string t = "2025-01-01T00:00:00+00:00";
  // Threshold 3: learned at the third session; the latest right form wins.
  EXPECT_TRUE(tracker::record_corrections(s, {latin("Jason", "Json")}, 3, t).empty());
  EXPECT_TRUE(tracker::record_corrections(s, {latin("Jason", "Json"), latin("jason", "json")}, 3, t).empty());
  EXPECT_EQ(s.data.entries.at("jason\u2192json").count, 2u);
  auto learned = tracker::record_corrections(s, {latin("Jason", "JSON")}, 3, t);
  EXPECT_EQ(learned, (std::vector<LearnedTermEvent>{{"JSON", "Jason", 3}}));
  EXPECT_EQ(to_json(learned[0]), R"({"term":"JSON","wrong_example":"Jason","count":3})");
  // Learned once only; still counted.
  EXPECT_TRUE(tracker::record_corrections(s, {latin("Jason", "JSON")}, 3, t).empty());
  EXPECT_EQ(s.data.entries.at("jason\u2192json").count, 4u);

  // Threshold 0 acts as 1.
  TrackerState z;
  EXPECT_EQ(tracker::record_corrections(z, {latin("Jason", "JSON")}, 0, t).size(), 1u);

  // Ignored entries wait; un-ignored, the next recording learns them.
  TrackerState ig;
  for (int i = 0; i < 5; ++i) {
    tracker::record_corrections(ig, {latin("Jason", "JSON")}, 3, t);
    ig.data.entries.begin()->second.ignored = true;
  }
  EXPECT_FALSE(ig.data.entries.begin()->second.learned_term);
  ig.data.entries.begin()->second.ignored = false;
  auto late = tracker::record_corrections(ig, {latin("Jason", "JSON")}, 3, t);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].count, 6u);
}

TEST(Tracker, ChineseTermsTakeTheSharedContext) {
  const std::string t = "2025-01-01T00:00:00+00:00";
  {
    // Single character, no shared context: never learned.
    TrackerState s;
    tracker::record_corrections(s, {cjk("視", "試", "打開", "窗")}, 2, t);
    EXPECT_TRUE(tracker::record_corrections(s, {cjk("視", "試", "關閉", "門")}, 2, t).empty());
  }
  {
    // Shared left context of three characters: its last two are kept.
    TrackerState s;
    tracker::record_corrections(s, {cjk("視", "試", "請打開", "窗")}, 2, t);
    auto learned = tracker::record_corrections(s, {cjk("視", "試", "再打開", "門")}, 2, t);
    EXPECT_EQ(learned, (std::vector<LearnedTermEvent>{{"打開試", "打開視", 2}}));
  }
  {
    // 21 recordings keep the newest 20 occurrences.
    TrackerState s;
    for (int i = 0; i < 21; ++i) {
      tracker::record_corrections(s, {cjk("視", "試", std::to_string(i), "")}, 100, t);
    }
    const Entry& e = s.data.entries.begin()->second;
    EXPECT_EQ(e.count, 21u);
    ASSERT_EQ(e.occurrences.size(), 20u);
    EXPECT_EQ(e.occurrences.front().left, "1");
  }
}

}  // namespace
}  // namespace velto::auto_learn
