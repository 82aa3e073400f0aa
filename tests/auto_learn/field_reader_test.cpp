// The focused-field reader and the whole auto-learn path on a real desktop:
// Xvfb, openbox, a private session bus with the accessibility bus, a GTK
// window holding an entry and a password entry, and xdotool typing the user's
// correction.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "auto_learn/auto_learn.hpp"
#include "auto_learn/monitor.hpp"
#include "desktop/desktop_session.hpp"
#include "logging/log.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/input/focus/focus.hpp"
#include "platform/shell/store/store.hpp"
#include "platform/uia/uia.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

namespace velto::auto_learn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FieldReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::DesktopSession::start({.accessibility = true});
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    ::setenv("NO_AT_BRIDGE", "0", 1);
    desktop_->spawn({VELTO_FIELD_WINDOW, "velto-field"});
    auto found = desktop_->run({"xdotool", "search", "--sync", "--name", "velto-field"}, 15s);
    ASSERT_EQ(found.exit_code, 0) << found.err;
    window_ = found.out.substr(0, found.out.find('\n'));
    focus_ = std::shared_ptr<platform::input::FocusSource>(
        platform::input::open_x11_focus(desktop_->display().c_str()).release());
    ASSERT_TRUE(focus_);
  }
  static void TearDownTestSuite() {
    focus_.reset();
    desktop_.reset();
  }

  // Activates the window and replaces the plain entry's text.
  void type_into_entry(const std::string& text) {
    ASSERT_TRUE(velto::test::activate(*desktop_, window_));
    desktop_->run({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    desktop_->run({"xdotool", "type", "--delay", "5", text});
  }

  std::optional<platform::uia::FocusedText> read_with_retries(const std::string& expected) {
    auto reader = platform::uia::open_atspi_reader(focus_);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error());
    if (!reader) return std::nullopt;
    std::optional<platform::uia::FocusedText> last;
    for (int i = 0; i < 50; ++i) {
      last = (*reader)->read_focused_text();
      if (last && last->text == expected) return last;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  static std::unique_ptr<test::DesktopSession> desktop_;
  static std::string window_;
  static std::shared_ptr<platform::input::FocusSource> focus_;
};
std::unique_ptr<test::DesktopSession> FieldReaderTest::desktop_;
std::string FieldReaderTest::window_;
std::shared_ptr<platform::input::FocusSource> FieldReaderTest::focus_;

TEST_F(FieldReaderTest, ReadsTheFocusedEntryButNeverAPasswordField) {
  type_into_entry("I use Jason files");
  auto r = read_with_retries("I use Jason files");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "I use Jason files");
  EXPECT_EQ(std::to_string(r->window), window_);

  desktop_->run({"xdotool", "key", "Tab"});
  auto reader = platform::uia::open_atspi_reader(focus_);
  ASSERT_TRUE(reader);
  bool read_secret = false;
  for (int i = 0; i < 10; ++i) {
    auto s = (*reader)->read_focused_text();
    read_secret = read_secret || (s && s->text.find("hunter2") != std::string::npos);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(read_secret);
  desktop_->run({"xdotool", "key", "shift+Tab"});
}

TEST_F(FieldReaderTest, ThreeCorrectedDictationsTeachTheWord) {
  test::TempDir dir("velto-auto-learn-e2e");
  shell::Store::forget_all();
  settings::set_store_path(dir.path() / "settings_store.json");
  settings::set_protector(
      std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::FixedKeySource>(dpapi::Key{})));
  settings::update([](settings::AppSettings& s) {
    s.auto_learn_enabled = true;
    s.auto_learn_threshold = 3;
    s.custom_words = {"Velto"};
  });
  std::mutex mu;
  std::vector<std::string> events;
  // The watch's pauses run on a clock of the test's: each one passes when the
  // test lets it, once the field holds what the step is about.
  auto clock = std::make_shared<utils::VirtualClock>();
  auto al = AutoLearn::create({
      .data_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); },
      .emit = [&](std::string_view e, std::string_view p) -> std::expected<void, std::string> {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(std::string(e) + " " + std::string(p));
        return {};
      },
      .open_reader = [] { return platform::uia::open_atspi_reader(focus_); },
      .spawn_words_upload = [] {},
      .attach_edits = [](const std::string&, const std::vector<std::pair<std::string, std::string>>&) {},
      .clock = clock,
  });
  log::Capture capture;

  // Starts a watch and returns once it has taken its baseline (it then
  // sleeps until its first poll).
  auto watch = [&](const std::string& pasted) {
    const auto t0 = clock->now();
    al->start_monitor(pasted);
    ASSERT_TRUE(clock->wait_for_deadline(t0 + monitor::kInitialDelay)) << "the watch did not start";
    clock->advance(monitor::kInitialDelay);
    ASSERT_TRUE(clock->wait_for_deadline(t0 + monitor::kInitialDelay + monitor::kPollInterval))
        << "the watch took no baseline";
  };
  // Lets one poll happen; true while the watch goes on (it sleeps until the
  // next poll), false once it has ended.
  auto poll = [&]() -> bool {
    const auto next = clock->now() + monitor::kPollInterval;
    clock->advance(monitor::kPollInterval);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (al->wait_idle(0ms)) return false;
      if (clock->wait_for_deadline(next + monitor::kPollInterval, 10ms)) return true;
    }
    ADD_FAILURE() << "the watch neither polled again nor ended";
    return false;
  };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    type_into_entry("I use Jason files");
    ASSERT_TRUE(read_with_retries("I use Jason files"));
    ASSERT_NO_FATAL_FAILURE(watch("I use Jason files"));
    type_into_entry("I use JSON files");
    ASSERT_TRUE(read_with_retries("I use JSON files"));
    // The change is seen at the next poll and settles 1.5 s later.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(poll()) << "poll " << i;
    al->advance_watch();  // the next dictation starts
    EXPECT_FALSE(poll()) << "the watch ends at its next poll";
    ASSERT_TRUE(al->wait_idle(10s));
  }
  EXPECT_EQ(settings::get_settings().custom_words, (std::vector<std::string>{"Velto", "JSON"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"(auto-learn-learned {"term":"JSON","wrong_example":"Jason","count":3})");
  EXPECT_TRUE(capture.contains(log::Level::Info, "auto-learn: 學會「JSON」（原本常被辨識成「Jason」，已修正 3 次）"));
  std::ifstream in(dir.path() / "auto_learn_records.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("\"jason→json\": {"), std::string::npos) << file;
  EXPECT_NE(file.find("\"count\": 3"), std::string::npos) << file;
  EXPECT_NE(file.find("\"learned_from\": \"Jason\""), std::string::npos) << file;

  // A window change ends the watch: the correction made elsewhere is not counted.
  type_into_entry("I use Jason files");
  ASSERT_TRUE(read_with_retries("I use Jason files"));
  ASSERT_NO_FATAL_FAILURE(watch("I use Jason files"));
  int other = desktop_->spawn({VELTO_FIELD_WINDOW, "velto-other"});
  ASSERT_EQ(desktop_->run({"xdotool", "search", "--sync", "--name", "velto-other", "windowactivate", "--sync"},
                          15s).exit_code, 0);
  bool ended = false;
  for (int i = 0; i < 40 && !ended; ++i) ended = !poll();
  EXPECT_TRUE(ended) << "the watch did not end when the window changed";
  ASSERT_TRUE(al->wait_idle(10s));
  EXPECT_EQ(al->get_auto_learn_records().at(0).count, 3u);
  desktop_->stop(other);
  shell::Store::forget_all();
  settings::set_protector(nullptr);
}

TEST_F(FieldReaderTest, ASlowApplicationWithALargeTreeIsGivenUpInTime) {
  // An application that answers the accessibility bus only between long
  // busy spells, with 3000 rows to walk past before its entry: read call by
  // call, the search would take minutes under the process-wide lock.
  const int slow = desktop_->spawn({VELTO_FIELD_WINDOW, "velto-slow-field", "slow"});
  ASSERT_GT(slow, 0);
  ASSERT_EQ(desktop_->run({"xdotool", "search", "--sync", "--name", "velto-slow-field", "windowactivate", "--sync"},
                          30s).exit_code, 0);
  auto reader = platform::uia::open_atspi_reader(focus_);
  ASSERT_TRUE(reader) << reader.error();
  auto done = std::make_shared<std::promise<std::chrono::milliseconds>>();
  auto took = done->get_future();
  std::thread([done, r = std::shared_ptr<platform::uia::TextFieldReader>(std::move(*reader))] {
    const auto start = std::chrono::steady_clock::now();
    (void)r->read_focused_text();
    done->set_value(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }).detach();
  // The whole read is bounded; the one call running at its end is cut to
  // what was left.
  const auto bound = std::chrono::milliseconds(platform::uia::kReadLimitMs + platform::uia::kTimeoutMs) + 2s;
  ASSERT_EQ(took.wait_for(bound), std::future_status::ready) << "the read did not end within " << bound.count() << " ms";
  EXPECT_LE(took.get(), std::chrono::milliseconds(platform::uia::kReadLimitMs) + 1s);
  desktop_->stop(slow);
}

}  // namespace
}  // namespace velto::auto_learn
