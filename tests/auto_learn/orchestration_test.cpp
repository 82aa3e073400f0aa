/*
 * Runs AutoLearn as a whole against a temporary data folder, the settings store and scripted field
 * readers. A paste given to start_monitor() starts a watch, which opens a reader, polls the field
 * and has its findings counted; at the threshold the term joins the custom words, an event is
 * emitted and an upload is requested. The tests of counting skip the watch and call
 * apply_session_results() directly. The fixture records what the callbacks receive. Its clock is
 * taken when make() runs, so a test that needs another clock must set clock_ first.
 */
#include "auto_learn/auto_learn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "logging/log.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/shell/store/store.hpp"
#include "platform/uia/fake/fake_reader.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "support/unwritable_folder.hpp"

namespace velto::auto_learn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::uia::FakeTextFieldReader;
using platform::uia::FocusedText;

// A clock on which every pause passes at once.
class AutoAdvanceClock final : public utils::Clock {
 public:
  SteadyTime now() const override { return steady_.load(); }
  // Wall time stands still at 20,075 days past the epoch; only the steady time moves.
  SystemTime system_now() const override { return SystemTime{} + std::chrono::hours(24 * 365 * 55); }
  void sleep_for(Duration d) override { steady_.store(steady_.load() + d); }
  // Never blocks and leaves the lock held: it jumps to the deadline, never backwards, and returns
  // what the predicate says now. With the time at 0 and a deadline of 500 ms, the time becomes 500
  // ms and a false predicate reads as a timeout.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    if (now() < deadline) steady_.store(deadline);
    return pred();
  }

 private:
  std::atomic<SteadyTime> steady_{SteadyTime{}};
};

// Counts readings and runs a hook on each.
class CountingReader final : public platform::uia::TextFieldReader {
 public:
  CountingReader(std::unique_ptr<platform::uia::TextFieldReader> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  std::optional<FocusedText> read_focused_text() override {
    // The hook runs before the reading, so whatever it changes, such as the watch counter, is in
    // place when the watch gets this text back.
    if (hook_) hook_();
    return inner_->read_focused_text();
  }

 private:
  std::unique_ptr<platform::uia::TextFieldReader> inner_;
  std::function<void()> hook_;
};

class AutoLearnTest : public ::testing::Test {
 protected:
  // The store path, the protector and the open stores are shared by the whole process, so each
  // test sets them up anew and TearDown() clears them for the next one.
  void SetUp() override {
    shell::Store::forget_all();
    settings::set_store_path(dir_.path() / "settings_store.json");
    settings::set_protector(std::make_shared<dpapi::AesGcmProtector>(
        std::make_unique<dpapi::FixedKeySource>(dpapi::Key{})));
    clock_ = std::make_shared<utils::VirtualClock>();
  }
  void TearDown() override {
    shell::Store::forget_all();
    settings::set_protector(nullptr);
  }

  // The script function is called once for each reader opened, so every reader starts from the
  // beginning of its own list. Without one, the reader gets an empty list. The callbacks hold a
  // pointer to the fixture, which must outlive their use.
  std::shared_ptr<AutoLearn> make(std::function<std::vector<std::optional<FocusedText>>()> script = {}) {
    return AutoLearn::create({
        .data_dir = [this]() -> std::expected<fs::path, std::string> {
          if (!data_dir_ok_) return std::unexpected("no home");
          return dir_.path();
        },
        .emit = [this](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
          // Events can arrive from a watch thread as well as from the test's own thread.
          std::lock_guard<std::mutex> lock(mu_);
          events_.emplace_back(event, payload);
          return {};
        },
        .open_reader = [this, script]()
            -> std::expected<std::unique_ptr<platform::uia::TextFieldReader>, std::string> {
          // Counts the watches that got as far as opening a reader; an outdated watch is expected
          // to stop before this.
          ++readers_opened_;
          return std::make_unique<CountingReader>(
              std::make_unique<FakeTextFieldReader>(script ? script() : std::vector<std::optional<FocusedText>>{}),
              [this] {
                // Looked up at each reading, not when make() runs, so a test can set on_read_
                // after it has the AutoLearn object that the hook needs. It must be set before the
                // watch starts.
                if (on_read_) on_read_();
              });
        },
        .spawn_words_upload = [this] { ++uploads_; },
        .attach_edits = [](const std::string&, const std::vector<std::pair<std::string, std::string>>&) {},
        .clock = clock_,  // read when the object is made
    });
  }

  // Gives the whole file as bytes, or an empty string when it cannot be opened.
  std::string records_file() {
    std::ifstream in(dir_.path() / kRecordsFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir dir_{"velto-auto-learn"};
  std::shared_ptr<utils::Clock> clock_;
  std::function<void()> on_read_;
  bool data_dir_ok_ = true;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<int> readers_opened_{0};
  int uploads_ = 0;
};

// The standard Latin pair of these tests; each call to apply_session_results() with it counts as
// one more session.
ObservedCorrection jason() { return {"Jason", "JSON", "", "", true}; }

TEST_F(AutoLearnTest, ThirdSessionLearnsTheWord) {
  auto al = make();
  settings::update([](settings::AppSettings& s) { s.custom_words = {"Velto"}; });
  log::Capture capture;
  al->apply_session_results({jason()}, 3);
  al->apply_session_results({jason()}, 3);
  // Two sessions are one short of the threshold of 3, so nothing may be announced yet.
  EXPECT_TRUE(events_.empty());
  al->apply_session_results({jason()}, 3);
  // The new term goes after the user's own words and leaves them in place.
  EXPECT_EQ(settings::get_settings().custom_words, (std::vector<std::string>{"Velto", "JSON"}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "auto-learn-learned");
  EXPECT_EQ(events_[0].second, R"({"term":"JSON","wrong_example":"Jason","count":3})");
  EXPECT_TRUE(capture.contains(log::Level::Info, "auto-learn: 學會「JSON」（原本常被辨識成「Jason」，已修正 3 次）"));
  EXPECT_EQ(uploads_, 1);
  EXPECT_NE(records_file().find("\"learned_term\": \"JSON\""), std::string::npos);
  EXPECT_EQ(al->load_known_corrections(), (std::vector<std::pair<std::string, std::string>>{{"Jason", "JSON"}}));
}

TEST_F(AutoLearnTest, AWordAlreadyThereIsNotAddedTwiceButStillAnnounced) {
  auto al = make();
  // Spaces and case are ignored in the comparison, so this entry already covers JSON and is kept
  // as the user wrote it.
  settings::update([](settings::AppSettings& s) { s.custom_words = {"  json "}; });
  al->apply_session_results({jason()}, 1);
  EXPECT_EQ(settings::get_settings().custom_words, std::vector<std::string>{"  json "});
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(uploads_, 0);
}

// A learned word the settings cannot keep (a full disk) is neither uploaded
// nor announced nor logged as learned; one they already hold is still
// announced.
TEST_F(AutoLearnTest, AWordTheSettingsCannotKeepIsNotClaimed) {
  struct Case {
    std::vector<std::string> words;
    std::size_t announced;
  } cases[] = {{{"Velto"}, 0}, {{"  json "}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    // Must succeed while the folder can still be written, since it sets the words the later check
    // compares against.
    ASSERT_TRUE(settings::update([&](settings::AppSettings& s) { s.custom_words = c.words; }));
    auto al = make();
    // On the second pass this also shows that the first pass left no records on disk.
    ASSERT_TRUE(al->get_auto_learn_records().empty());  // the records are loaded
    events_.clear();
    uploads_ = 0;
    log::Capture capture;
    {
      // The folder is unwritable only inside this block, so the next pass can store its own words
      // again.
      test::UnwritableFolder full(dir_.path());
      al->apply_session_results({jason()}, 1);
    }
    // The words in memory must not show the term either, or they would differ from what is on
    // disk.
    EXPECT_EQ(settings::get_settings().custom_words, c.words);
    EXPECT_EQ(events_.size(), c.announced);
    EXPECT_EQ(uploads_, 0);
    EXPECT_FALSE(capture.contains("auto-learn: 學會"));
    EXPECT_EQ(capture.contains(log::Level::Warn, "auto-learn: 無法把「JSON」加入自訂詞彙：The settings cannot be saved: "),
              c.announced == 0);
  }
}

TEST_F(AutoLearnTest, Commands) {
  auto al = make();
  // A threshold of 100 keeps these pairs from being learned, so only the counting is at work.
  al->apply_session_results({{"aaa", "bbb", "", "", true}}, 100);
  for (int i = 0; i < 5; ++i) {
    al->apply_session_results({{"ccc", "ddd", "", "", true}, {"eee", "fff", "", "", true}}, 100);
  }
  auto rows = al->get_auto_learn_records();
  ASSERT_EQ(rows.size(), 3u);
  // The counts are 5, 5 and 1. The pair aaa comes last although its key sorts first, so the count
  // decides before the key does.
  EXPECT_EQ(rows[0].key, "ccc\u2192ddd");
  EXPECT_EQ(rows[1].key, "eee\u2192fff");
  EXPECT_EQ(rows[2].key, "aaa\u2192bbb");
  EXPECT_EQ(rows[2].count, 1u);
  EXPECT_TRUE(rows[2].last_seen);

  const std::string before = records_file();
  // An unknown key is an error and must leave the file's bytes as they were.
  EXPECT_EQ(al->set_auto_learn_ignored("nope", true), std::unexpected(std::string("找不到記錄：nope")));
  EXPECT_EQ(records_file(), before);
  EXPECT_TRUE(al->set_auto_learn_ignored("aaa\u2192bbb", true));
  // Ignoring a record keeps it in the list and in the same position.
  EXPECT_TRUE(al->get_auto_learn_records()[2].ignored);

  settings::update([](settings::AppSettings& s) { s.custom_words = {"keep"}; });
  EXPECT_TRUE(al->clear_auto_learn_records());
  EXPECT_NE(records_file().find("\"entries\": {}"), std::string::npos);
  // Clearing forgets the records only; custom words belong to the settings and stay.
  EXPECT_EQ(settings::get_settings().custom_words, std::vector<std::string>{"keep"});
  // Absent optional values are written as null, so the members are the same for every record.
  EXPECT_EQ(to_json(AutoLearnRecord{"k", "w", "r", 2, std::nullopt, false, std::nullopt}),
            R"({"key":"k","wrong":"w","right":"r","count":2,"learned_term":null,"ignored":false,"last_seen":null})");
}

// The records file of the data folder holds one invalid byte: the first
// command that needs the records moves it aside untouched before it writes.
TEST_F(AutoLearnTest, ADamagedRecordsFileIsMovedAsideBeforeTheFirstSave) {
  const std::string damaged =
      "{\n  \"version\": 1,\n  \"entries\": {\n    \"jason\xe2\x86\x92json\": {\"wrong\": \"Jas\xffon\", "
      "\"right\": \"JSON\", \"latin\": true, \"count\": 9}\n  }\n}";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // AutoLearn looks for the file.
  std::ofstream(dir_.path() / kRecordsFileName, std::ios::binary) << damaged;
  auto al = make();
  EXPECT_TRUE(al->get_auto_learn_records().empty());
  ASSERT_TRUE(al->clear_auto_learn_records());
  std::ifstream in(dir_.path() / "auto_learn_records.json.bak", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
  EXPECT_EQ(records_file(), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST_F(AutoLearnTest, WithoutADataFolder) {
  data_dir_ok_ = false;
  auto al = make();
  log::Capture capture;
  // A threshold of 1 would normally learn the pair at once; without records it must be neither
  // counted nor announced.
  al->apply_session_results({jason()}, 1);
  EXPECT_TRUE(al->get_auto_learn_records().empty());
  EXPECT_EQ(al->clear_auto_learn_records(), std::unexpected(std::string("記錄檔無法開啟")));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "auto-learn: 找不到資料夾：no home"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(AutoLearnTest, WatchesOnlyWhenEnabledAndNotBlank) {
  auto al = make();
  settings::update([](settings::AppSettings& s) { s.auto_learn_enabled = false; });
  al->start_monitor("hello");
  // The counter goes up with each watch that starts, so 0 shows that none was begun.
  EXPECT_EQ(al->watch_counter(), 0u);
  settings::update([](settings::AppSettings& s) { s.auto_learn_enabled = true; });
  al->start_monitor("  \n");
  EXPECT_EQ(al->watch_counter(), 0u);
}

TEST_F(AutoLearnTest, WatchFindsACorrectionUntilANewDictationEndsIt) {
  // Every pause of the watch passes at once on this clock; the reader counts
  // the polls, and a new dictation starts at the tenth reading.
  clock_ = std::make_shared<AutoAdvanceClock>();
  const platform::input::WindowId w = 7;
  std::shared_ptr<AutoLearn> al;
  int reads = 0;
  al = make([&] {
    // The field is empty at first, then shows the paste, then a half-typed edit for three
    // readings. The long run of the final text keeps the script from ending before the tenth
    // reading does.
    std::vector<std::optional<FocusedText>> script = {FocusedText{"", w}, FocusedText{"I use Jason files", w}};
    for (int i = 0; i < 3; ++i) script.push_back(FocusedText{"I use JSON fi", w});
    for (int i = 0; i < 200; ++i) script.push_back(FocusedText{"I use JSON files", w});
    return script;
  });
  on_read_ = [&] {
    // Moving the counter on makes the running watch outdated, just as a new dictation would.
    if (++reads == 10) al->advance_watch();
  };
  settings::update([](settings::AppSettings& s) {
    s.auto_learn_enabled = true;
    s.auto_learn_threshold = 1;
  });
  al->start_monitor("I use Jason files");
  ASSERT_TRUE(al->wait_idle(10s));
  EXPECT_EQ(readers_opened_.load(), 1);
  // The tenth reading is the last: the watch notices the new counter before it polls again, and
  // still reports what it had found.
  EXPECT_EQ(reads, 10);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second, R"({"term":"JSON","wrong_example":"Jason","count":1})");
}

// When the program ends: the running watch ends at its next check, and a
// paste that finishes afterwards starts none (its field may be on a display
// that is gone).
TEST_F(AutoLearnTest, AStoppedAutoLearnEndsItsWatchAndStartsNoOther) {
  clock_ = std::make_shared<AutoAdvanceClock>();
  const platform::input::WindowId w = 7;
  std::shared_ptr<AutoLearn> al;
  std::atomic<int> reads = 0;
  std::promise<void> reading;
  al = make([&] {
    std::vector<std::optional<FocusedText>> script;
    for (int i = 0; i < 400; ++i) script.push_back(FocusedText{"I use Jason files", w});
    return script;
  });
  // The third reading waits until the stop has told the watch to end.
  on_read_ = [&] {
    if (++reads != 3) return;
    // The counter is read before the promise is set. In the other order, stop() could move it
    // first, and the loop below would wait for a change that had already happened.
    const auto counter = al->watch_counter();
    reading.set_value();
    // Gives up after 10,000 rounds of 1 ms, about ten seconds, so a stop that never moves the
    // counter fails the test instead of hanging it.
    for (int i = 0; i < 10'000 && al->watch_counter() == counter; ++i) std::this_thread::sleep_for(1ms);
  };
  settings::update([](settings::AppSettings& s) { s.auto_learn_enabled = true; });
  al->start_monitor("I use Jason files");
  ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(al->stop(10s));
  const int after_stop = reads.load();
  EXPECT_EQ(after_stop, 3);
  al->start_monitor("I use Jason files");
  // A wait of zero succeeds only if the second paste left no watch running.
  EXPECT_TRUE(al->wait_idle(0ms));
  EXPECT_EQ(readers_opened_.load(), 1);
  EXPECT_EQ(reads.load(), after_stop);
}

TEST_F(AutoLearnTest, SupersededWatchReadsNothingAndWindowChangeEndsAWatch) {
  clock_ = std::make_shared<AutoAdvanceClock>();
  auto al = make([] {
    return std::vector<std::optional<FocusedText>>{FocusedText{"I use Jason files", 1},
                                                   FocusedText{"I use JSON files", 2}};
  });
  al->advance_watch();
  al->advance_watch();
  // Two advances put the counter at 2, so a watch numbered 1 is outdated from the start and must
  // not open a reader. It runs on the test's own thread, so no waiting is needed.
  al->monitor_thread_main("I use Jason files", 1, 1);
  EXPECT_EQ(readers_opened_.load(), 0);
  // The text changed in another window: the watch ends with nothing.
  al->monitor_thread_main("I use Jason files", 2, 1);
  EXPECT_EQ(readers_opened_.load(), 1);
  EXPECT_TRUE(events_.empty());
}

TEST_F(AutoLearnTest, ABurstOfPastesSharesTwoWatchThreadsAndOnlyTheNewestWatches) {
  // Kept under its own type as well, because the ticker below needs advance().
  auto clock = std::make_shared<utils::VirtualClock>();
  clock_ = clock;
  auto al = make();
  settings::update([](settings::AppSettings& s) { s.auto_learn_enabled = true; });
  // Taken after make(), so only threads started by the pastes count towards the limit of two.
  const auto before = test::thread_count();
  std::size_t most = before;
  for (int i = 0; i < 1000; ++i) {
    al->start_monitor("paste " + std::to_string(i));
    most = std::max(most, test::thread_count());
  }
  EXPECT_LE(most, before + 2);
  EXPECT_EQ(al->watch_counter(), 1000u);
  // Time passes until every watch has ended: the outdated ones at their
  // first check, the newest after finding no readable text.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The result is kept and checked after the join: a failed ASSERT returns at once, and destroying
  // a thread that is still joinable would end the whole program.
  const bool idle = al->wait_idle(10s);
  done = true;
  ticker.join();
  ASSERT_TRUE(idle);
  // Of the 1000 pastes only the newest got as far as opening a reader.
  EXPECT_EQ(readers_opened_.load(), 1);
}

}  // namespace
}  // namespace velto::auto_learn
