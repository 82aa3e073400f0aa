// The usage statistics file on real files: the counting rule, the exact
// file, local days and hours, damaged files, and the merge with the
// account's days.
#include <gtest/gtest.h>

#include <fstream>

#include "logging/log.hpp"
#include "quib_sync/stats.hpp"
#include "sync_env.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that the comparisons below are byte for byte. A file that cannot be opened
// yields an empty string rather than an exception, so a missing file shows up as a failed
// comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a day's 24 hour slots with a single one filled. `h` must be 0 to 23, since the index is
// not checked.
std::vector<std::uint64_t> hours_with(std::size_t h, std::uint64_t v) {
  std::vector<std::uint64_t> out(24, 0);
  out[h] = v;
  return out;
}

}  // namespace

// The table fixes what one unit is. A run of letters or digits is one unit; an apostrophe or an
// inner hyphen keeps the run together, while a space or a colon ends it, so "12:30" gives 2. Han,
// kana and Hangul characters count one apiece, also inside Latin text: "abc中def" is abc + 中 + def
// = 3. Punctuation alone gives 0.
TEST(StatsUnits, CountingRuleTable) {
  const struct {
    const char* text;
    std::uint64_t units;
  } cases[] = {
      {"hello world", 2}, {"don't stop", 2},       {"well-known", 1}, {"-abc", 1},
      {"abc中def", 3},    {"今天天氣很好", 6},     {"こんにちは", 5}, {"12:30", 2},
      {"，。！", 0},      {"it\u2019s fine", 2},   {"", 0},           {"한국어 단어", 5},
      {"Ωμέγα 3", 2},     {"well- known", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_stats::count_units(c.text), c.units) << c.text;
}

TEST(StatsFile, HelloWorldAtQuarterPastNineLeavesExactlyThisFile) {
  test::SyncEnv env(false);
  // 32000 samples at 16 per millisecond make 2000 ms. The environment's clock stands at 09:15 in
  // Taipei, so the 2 units land in slot 9, and the false flag leaves ai_chars at 0.
  quib_stats::record_dictation(env.app(), 32000, "hello world", false);
  EXPECT_EQ(read_text(env.data("quib_stats.json")),
            R"({"days":{"2026-12-13":{"ms":2000,"chars":2,"count":1,"ai_chars":0,"hours":[0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},"unsynced":["2026-12-13"]})");
}

// A dictation of zero units is dropped before anything is saved, even with 32000 samples of audio
// and the flag set. Otherwise the file would appear with a day whose count is 1 and whose chars
// are 0.
TEST(StatsFile, PunctuationOnlyCreatesNoFile) {
  test::SyncEnv env(false);
  quib_stats::record_dictation(env.app(), 32000, "，。！", true);
  quib_stats::record_dictation(env.app(), 32000, "  ...  ", true);
  EXPECT_FALSE(fs::exists(env.data("quib_stats.json")));
}

TEST(StatsFile, MidnightSplitsDaysAndHoursAndMillisecondsRoundDown) {
  test::SyncEnv env(false);
  // In UTC the two moments are 15:59:59 and 16:00:01 of the same date, so grouping by UTC day
  // would put both dictations into one entry and fail here.
  env.clock().set_system_time(test::taipei(2026, 12, 13, 23, 59, 59));
  quib_stats::record_dictation(env.app(), 16000, "one", true);
  env.clock().set_system_time(test::taipei(2026, 12, 14, 0, 0, 1));
  // 15 samples are less than one millisecond (15 / 16), so the day gets 0 ms, while its units and
  // its count are still recorded.
  quib_stats::record_dictation(env.app(), 15, "two words", false);
  const auto days = quib_stats::local_days(env.app());
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0], (ipc::StatsDay{"2026-12-13", 1000, 1, 1, 1, hours_with(23, 1)}));
  EXPECT_EQ(days[1], (ipc::StatsDay{"2026-12-14", 0, 2, 1, 0, hours_with(0, 2)}));
}

TEST(StatsFile, AiFailureCountsCharsButNotAiChars) {
  test::SyncEnv env(false);
  // The flag decides whether the units are also added to ai_chars: 3 units with true and 2 with
  // false give chars 5 but ai_chars 3. Both calls raise count.
  quib_stats::record_dictation(env.app(), 0, "a b c", true);
  quib_stats::record_dictation(env.app(), 0, "d e", false);
  const auto days = quib_stats::local_days(env.app());
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].chars, 5u);
  EXPECT_EQ(days[0].ai_chars, 3u);
  EXPECT_EQ(days[0].count, 2u);
}

TEST(StatsFile, DamagedFileReadsEmptyAndIsMovedAsideBeforeTheNextSave) {
  test::SyncEnv env(false);
  // Well-formed JSON whose hours list is shorter than the 24 entries the reader demands, so it is
  // the check of values that rejects it and not the JSON parser.
  const std::string damaged =
      R"({"days":{"2026-12-01":{"ms":1,"chars":1,"count":1,"ai_chars":0,"hours":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]}},"unsynced":[]})";
  // The data folder does not exist until something is saved, and an output stream does not create
  // folders, so the test makes it first.
  fs::create_directories(env.data(""));
  std::ofstream(env.data("quib_stats.json"), std::ios::binary) << damaged;
  EXPECT_TRUE(quib_stats::local_days(env.app()).empty());
  quib_stats::record_dictation(env.app(), 0, "new", false);
  // The backup has to hold the damaged bytes unchanged. The new file starts from nothing: the day
  // 2026-12-01 from the damaged one is not carried over.
  EXPECT_EQ(read_text(env.data("quib_stats.json.bak")), damaged);
  const auto days = quib_stats::local_days(env.app());
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, "2026-12-13");
}

// A file far larger than any statistics (70 MB, over the 64 MiB a file of
// the sync service may have) is not read; it is kept aside like a damaged
// one, with the warning, and the statistics go on in a new file.
TEST(StatsFile, AnOversizedFileIsMovedAsideAndTheStatisticsGoOn) {
  test::SyncEnv env(false);
  fs::create_directories(env.data(""));
  const fs::path file = env.data("quib_stats.json");
  std::ofstream(file, std::ios::binary) << "{\"days\":{";
  // 70,000,000 bytes exceed 64 MiB, which is 67,108,864, so the size alone is enough to refuse the
  // file.
  fs::resize_file(file, 70'000'000);  // sparse: nothing is written but its size
  EXPECT_TRUE(quib_stats::local_days(env.app()).empty());
  // Capturing begins after the read above, so the warning looked for below has to come from the
  // save inside record_dictation.
  log::Capture cap;
  quib_stats::record_dictation(env.app(), 0, "new", false);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "quib_stats: the statistics file could not be read; it is moved to " +
                                                 file.string() + ".bak"));
  EXPECT_EQ(fs::file_size(file.string() + ".bak"), 70'000'000u);
  const auto days = quib_stats::local_days(env.app());
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, "2026-12-13");
  // A small size shows that the new statistics were written to a fresh file and not over the start
  // of the huge one.
  EXPECT_LT(fs::file_size(file), 1000u);
}

// One bad value rejects the whole text rather than its day or member: negative or fractional
// counters and an hours list of the wrong length all give no result. Unknown members such as
// "extra" are skipped, and absent ones take their defaults.
TEST(StatsFile, ReadingIsLenientAboutOrderAndMissingMembersButStrictAboutValues) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"unsynced":["2026-01-01"],"days":{"2026-01-01":{"count":1,"extra":true}}})", true},
      {R"({})", true},
      {R"({"days":{"2026-01-01":{"ms":-1}}})", false},
      {R"({"days":{"2026-01-01":{"ms":1.5}}})", false},
      {R"({"days":{"2026-01-01":{"hours":[1,2]}}})", false},
      {R"({"days":[]})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_stats::from_file_text(c.text).has_value(), c.reads) << c.text;
  auto s = quib_stats::from_file_text(cases[0].text);
  ASSERT_TRUE(s);
  // The first case has no hours at all, which reads as 24 zeros. That differs from a list of the
  // wrong length, which is refused.
  EXPECT_EQ(s->days.at("2026-01-01").hours, std::vector<std::uint64_t>(24, 0));
}

TEST(StatsFile, MarkUploadedKeepsADayThatChangedAfterTheSnapshot) {
  test::SyncEnv env(false);
  quib_stats::record_dictation(env.app(), 0, "first", false);
  env.clock().set_system_time(test::taipei(2026, 12, 14, 10, 0, 0));
  quib_stats::record_dictation(env.app(), 0, "second", false);
  const auto snapshot = quib_stats::unsynced_days(env.app());
  ASSERT_EQ(snapshot.size(), 2u);
  // This has to fall between the snapshot and mark_uploaded. It changes 2026-12-14 after its
  // values were taken, as a dictation during a running upload would; clearing that day by name
  // alone would lose the third dictation from the account.
  quib_stats::record_dictation(env.app(), 0, "third", false);  // same day as the second
  quib_stats::mark_uploaded(env.app(), snapshot);
  const auto left = quib_stats::unsynced_days(env.app());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "2026-12-14");
  // Puts back 2026-12-13 as well, although it was marked as uploaded just before.
  quib_stats::mark_all_unsynced(env.app());
  EXPECT_EQ(quib_stats::unsynced_days(env.app()).size(), 2u);
}

// The larger number is taken for each counter separately, not the larger day as a whole. For
// 2026-12-01 the account gives ms 100 and count 5, while the local file gives chars 70 and 70 in
// hour 5. Adding the two sides instead would count uploaded dictations twice.
TEST(StatsMerge, LargerValueWinsPerCounterAndHour) {
  using D = ipc::StatsDay;
  ipc::DayStats local_a;
  local_a.ms = 10;
  local_a.chars = 70;
  local_a.count = 3;
  local_a.hours = hours_with(5, 70);
  ipc::DayStats local_c;
  local_c.chars = 4;
  local_c.count = 1;
  local_c.hours = hours_with(1, 4);
  const std::vector<D> account = {
      D{"2026-12-01", 100, 50, 5, 0, hours_with(5, 50)},
      D{"2026-12-02", 0, 9, 1, 0, std::nullopt},
  };
  ipc::DayStats local_b;
  local_b.chars = 1;
  local_b.count = 1;
  local_b.hours = hours_with(3, 1);
  const auto merged = quib_stats::merge_account_days(
      account, {{"2026-12-01", local_a}, {"2026-12-02", local_b}, {"2026-12-03", local_c}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], (D{"2026-12-01", 100, 70, 5, 0, hours_with(5, 70)}));
  // The account's day has no hours, so the local ones are used as they are. The hours then sum to
  // 1 while chars is 9, so a merged day's hours need not add up to its chars.
  EXPECT_EQ(merged[1], (D{"2026-12-02", 0, 9, 1, 0, hours_with(3, 1)}));
  EXPECT_EQ(merged[2], (D{"2026-12-03", 0, 4, 1, 0, hours_with(1, 4)}));
  // An account day with no local counterpart keeps its missing hours.
  const auto only_account = quib_stats::merge_account_days(account, {});
  EXPECT_FALSE(only_account[1].hours.has_value());
}

TEST(StatsFile, AFolderThatCannotBeCreatedLogsTheSaveFailureAndListsNothing) {
  test::SyncEnv env(false);
  // A regular file stands where a parent folder is needed, so creating the data folder fails.
  // record_dictation must survive that with a warning and no exception, and the later read must
  // give an empty list.
  const fs::path blocker = env.home().path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  env.shell().set_data_dir(blocker / "data");
  log::Capture logs;
  quib_stats::record_dictation(env.app(), 32000, "hello world", false);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quib_stats: 統計儲存失敗："));
  EXPECT_TRUE(quib_stats::local_days(env.app()).empty());
}
