// A whole dictation (recording fakes for the microphone, the engine and the
// delivery) saved through the real history: the entry lands in history.db
// with its recording in the manager's folder, and the count rule runs.
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions/wiring/history_adapter.hpp"
#include "dictation/fakes.hpp"
#include "history/support.hpp"
#include "support/read_file.hpp"

namespace velto::test {
namespace {

using namespace velto::actions;
using namespace velto::actions::testing;

TEST(DictationHistory, AFinishedDictationBecomesAHistoryEntry) {
  World w("dictation-history");
  HistoryFixture f;
  f.settings.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  f.settings.history_limit = 1;
  ASSERT_TRUE(f.open());
  auto outlets = std::make_shared<wiring::HistoryOutlets>(f.manager, w.out, [](const FocusedApp&) {
    return std::optional<std::string>("Editor");
  });

  w.d = Dictation::create({
      .settings = [&w] { return w.settings; },
      .recorder = w.rec,
      .transcriber = w.tx,
      .surface = w.ui,
      .outlets = outlets,
      .data_dir = [] { return std::optional<std::filesystem::path>(); },
  });
  w.coord.emplace(start_dictation(w.d));

  for (int i = 1; i <= 2; ++i) {
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == i; }));
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.completes() == i; }));
    ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
    f.advance_seconds(1);
  }
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u) << "the count rule keeps one";
  const auto& e = page->entries[0];
  EXPECT_EQ(e.id, 2);
  EXPECT_EQ(e.transcription_text, "hello world");
  EXPECT_EQ(e.language, "en");
  EXPECT_EQ(e.language_source, LanguageSource::Model);
  EXPECT_EQ(e.source_name, std::nullopt);
  EXPECT_TRUE(fs::exists(f.recordings() / e.file_name)) << e.file_name;
  EXPECT_EQ(f.events.payloads("history-update-payload").size(), 2u);
  EXPECT_TRUE(w.out->history.empty()) << "the other outlets' own history is not used";
}

TEST(DictationHistory, RecordsMapOntoEntries) {
  HistoryFixture f;
  HistoryRecord r;
  r.file_name = "velto-1.wav";
  r.transcription_text = "text";
  r.post_process_requested = true;
  r.post_processed_text = "Text.";
  r.language_source = "fallback";
  r.app.exe_name = "thunderbird";
  r.app.category = actions::AppCategory::Email;
  ASSERT_TRUE(wiring::save_dictation_record(f.m(), r));
  r.language_source = "unknown";
  r.app = {};
  ASSERT_TRUE(wiring::save_dictation_record(f.m(), r));
  auto a = f.m().get_entry_by_id(1).value();
  EXPECT_EQ(a->language, std::nullopt);
  EXPECT_EQ(a->language_source, velto::LanguageSource::Fallback);
  EXPECT_EQ(a->app_name, "thunderbird");
  EXPECT_EQ(a->app_label, "thunderbird");
  EXPECT_EQ(a->app_category, velto::AppCategory::Email);
  EXPECT_EQ(a->post_processed_text, "Text.");
  EXPECT_TRUE(a->post_process_requested);
  auto b = f.m().get_entry_by_id(2).value();
  EXPECT_EQ(b->language_source, std::nullopt);
  EXPECT_EQ(b->app_name, std::nullopt);
  EXPECT_EQ(b->app_category, std::nullopt);
}

// A save that meets the database held by another program is tried again
// after each pause until the window has passed since its first try; any
// other failure ends it at once. Only a save that never got in is reported.
TEST(SaveRetries, ASaveWaitsForTheDatabaseWithinItsWindow) {
  struct Case {
    const char* name;
    int locked_times;   // attempts that meet the lock
    bool other_failure;  // the attempt after those fails otherwise
    int attempts;        // attempts made in all
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"released after three tries", 3, false, 4, {}},
      {"never released", 1000, false, 60, {"database is locked"}},
      {"another failure on the way", 2, true, 3, {"database or disk is full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<utils::VirtualClock>();
    std::mutex mu;
    std::vector<std::string> reported;
    std::atomic<int> attempts{0};
    {
      wiring::SaveRetries retries(clock, [&](const std::string& why) {
        std::lock_guard<std::mutex> g(mu);
        reported.push_back(why);
      });
      retries.add(
          [&]() -> std::expected<void, history::SaveError> {
            const int n = ++attempts;
            if (n <= c.locked_times) return std::unexpected(history::SaveError{"database is locked", true});
            if (c.other_failure) return std::unexpected(history::SaveError{"database or disk is full", false});
            return {};
          },
          clock->now());
      for (int i = 0; i < c.attempts; ++i) {
        ASSERT_TRUE(clock->wait_for_deadline(clock->now() + wiring::kSaveRetryPause)) << "pause " << i;
        clock->advance(wiring::kSaveRetryPause);
        ASSERT_TRUE(eventually([&] { return attempts.load() == i + 1; }));
      }
      ASSERT_TRUE(eventually([&] { return retries.pending() == 0; }));
    }
    EXPECT_EQ(attempts.load(), c.attempts);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(reported, c.reported);
  }
}

// An entry that waits for the database held by another program survives
// the end of the program beside its recording: kept at quit while its first
// try still waits for the lock, kept when that try gives up, and removed
// once the entry is stored.
TEST(HistoryOutlets, AnEntryWaitingForTheDatabaseIsKeptBesideItsRecordingUntilStored) {
  World w("history-outlets-kept");
  HistoryFixture f;
  ASSERT_TRUE(f.open());
  auto clock = std::make_shared<utils::VirtualClock>();
  std::vector<std::string> lost;
  auto outlets = std::make_shared<wiring::HistoryOutlets>(
      f.manager, w.out, wiring::AppLabeler{}, [&](const std::string& why) { lost.push_back(why); }, clock);
  HistoryRecord r;
  r.file_name = "velto-1751378700.wav";
  r.transcription_text = "waited for";
  r.language_source = "selected";
  r.language = "en";
  std::ofstream(f.recordings() / r.file_name) << "RIFF";
  const fs::path kept = f.recordings() / "velto-1751378700.wav.entry.json";

  RawDb holder(f.db_path());
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "VALUES ('held.wav', 1, 't', 'held')");
  std::expected<void, std::string> saved = std::unexpected(std::string("not yet"));
  std::thread first([&] { saved = outlets->save_dictation(r); });
  // The quit comes while the first try waits for the lock.
  EXPECT_TRUE(eventually([&] { return outlets->keep_unsaved() == 1; }));
  EXPECT_TRUE(fs::exists(kept));
  first.join();
  EXPECT_TRUE(saved) << "the dictation goes on";
  EXPECT_EQ(outlets->saves_waiting(), 1u);
  EXPECT_EQ(outlets->keep_unsaved(), 1u);
  EXPECT_NE(read_file(kept).find("\"transcription_text\": \"waited for\""), std::string::npos) << read_file(kept);

  holder.exec("ROLLBACK");
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + wiring::kSaveRetryPause));
  clock->advance(wiring::kSaveRetryPause);
  ASSERT_TRUE(eventually([&] { return outlets->saves_waiting() == 0; }));
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].transcription_text, "waited for");
  EXPECT_EQ(page->entries[0].language, "en");
  EXPECT_FALSE(fs::exists(kept)) << "the stored entry is no longer kept";
  EXPECT_EQ(outlets->keep_unsaved(), 0u);
  EXPECT_TRUE(lost.empty());
}

}  // namespace
}  // namespace velto::test
