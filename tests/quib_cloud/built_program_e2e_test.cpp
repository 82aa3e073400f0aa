// The built `velto` on a private desktop whose tray is a StatusNotifier
// watcher of the test's own, with the pulse fixture's pipe source as the
// microphone and the loopback cloud service as its cloud (VELTO_CLOUD_URL).
// Dictations started with "--toggle-post-process" (forwarded launches) are
// tidied by the service: the tidied text is what the dictation delivers (to
// the clipboard, as the settings ask; "Copy Last Transcript" in the tray
// copies it too); when the service refuses
// the text as too long, the transcript is delivered and the tray shows
// "Pasted Without Post-Processing"; with the service gone, "AI Cleanup
// Unavailable". The program registers itself on its first tidy and keeps
// its token sealed. In a build that names no service, the dictated text goes
// nowhere: watched from outside, the program makes no attempt to reach the
// network.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "quib_cloud/desktop_keyring.hpp"
#include "shell/cloud_dictation_fixture.hpp"
#include "support/network_trace.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

using test::read_file;

class CloudDictationEndToEnd : public test::CloudDictationFixture {
 protected:
  CloudDictationEndToEnd() : CloudDictationFixture("cloud-dictation-e2e") {}
  void SetUp() override {
    CloudDictationFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(test::start_unlocked_keyring(*desktop_), 0) << "no keyring on the test desktop";
  }

  std::string tool(const std::vector<std::string>& argv) const {
    auto r = desktop_->run(argv);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return r.exit_code == 0 ? out : std::string();
  }
  bool menu_has(const std::string& label) { return watcher_->menu_has(label); }
  bool choose(const std::string& label) { return watcher_->choose(label, 20s); }
  std::string clipboard() const { return tool({"xclip", "-o", "-selection", "clipboard"}); }

  // Puts a mark on the clipboard before a dictation.
  bool mark_clipboard(const std::string& mark) {
    desktop_->run({"sh", "-c", "printf '" + mark + "' | xclip -selection clipboard -i >/dev/null 2>&1"});
    return test::eventually([&] { return clipboard() == mark; }, 10s);
  }
  // What the dictation delivered (it replaced the mark).
  std::string delivered(const std::string& mark) {
    std::string text;
    test::eventually([&] { return (text = clipboard()) != mark && !text.empty(); }, 20s);
    return text;
  }
  // The last transcript as the tray copies it.
  std::string last_transcript(const std::string& mark) {
    if (!mark_clipboard(mark)) return "<clipboard not set>";
    if (!choose("Copy Last Transcript")) return "<no menu item>";
    return delivered(mark);
  }
};

int words_of_the_sentence(const std::string& text) {
  int found = 0;
  for (const char* w : {"quick", "brown", "fox", "jumps", "lazy", "dog"}) found += text.find(w) != std::string::npos;
  return found;
}

}  // namespace

TEST_F(CloudDictationEndToEnd, TidiedTextIsDeliveredAndFailuresWarnInTheTray) {
  ASSERT_NO_FATAL_FAILURE(start_program());

  const auto samples = sentence();
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);

  progress("a tidied dictation");
  ASSERT_TRUE(mark_clipboard("before"));
  dictate(feeder, samples);
  ASSERT_TRUE(service_->wait_for_request("POST", "/v1/tidy", 1, 30s));
  const auto sequence = service_->sequence();
  ASSERT_GE(sequence.size(), 2u);
  EXPECT_EQ(sequence[0], "POST /v1/device/register");
  EXPECT_EQ(sequence[1], "POST /v1/tidy");
  const auto tidy = service_->exchanges("POST", "/v1/tidy")[0];
  const std::string sent_text = *tidy.json().find("text")->as_string();
  EXPECT_GE(words_of_the_sentence(sent_text), 3) << sent_text;
  EXPECT_EQ(tidy.header("User-Agent"), std::optional<std::string>("Quibquibquib/0.3.0 (Windows)"));
  EXPECT_EQ(delivered("before"), "Tidied: " + sent_text);
  EXPECT_EQ(last_transcript("copy"), "Tidied: " + sent_text);
  EXPECT_FALSE(menu_has("Pasted Without Post-Processing"));
  const std::string store = read_file(home_.path() / "data" / "tw.ornel.quibquibquib" / "quib_cloud.json");
  EXPECT_NE(store.find(R"("device_token": "dpapi:)"), std::string::npos) << store;

  progress("a text the service refuses");
  service_->script("POST", "/v1/tidy", test::Reply::error(422, "too_long"));
  ASSERT_TRUE(mark_clipboard("again"));
  dictate(feeder, samples);
  ASSERT_TRUE(service_->wait_for_request("POST", "/v1/tidy", 2, 30s));
  EXPECT_TRUE(watcher_->wait_for_entry("Pasted Without Post-Processing", true, 20s));
  const std::string second = delivered("again");
  EXPECT_FALSE(second.starts_with("Tidied: ")) << second;
  EXPECT_GE(words_of_the_sentence(second), 3) << second;

  progress("the service gone");
  service_->stop();
  ASSERT_TRUE(mark_clipboard("once more"));
  dictate(feeder, samples);
  EXPECT_TRUE(watcher_->wait_for_entry("AI Cleanup Unavailable", true, 30s));
  const std::string third = delivered("once more");
  EXPECT_FALSE(third.starts_with("Tidied: ")) << third;
  EXPECT_GE(words_of_the_sentence(third), 3) << third;
  feeder.stop();
}

// The build's own cloud address (a reserved name; no VELTO_CLOUD_URL): a
// dictation asked to be tidied is delivered as it was transcribed, the tray
// says "AI Cleanup Unavailable", and the program and every process it
// starts, run under a watch that records each connection and each send to
// an address, neither connect to the network nor ask a name server: the
// computer's registration and the dictated text are sent nowhere.
TEST_F(CloudDictationEndToEnd, WithTheBuildsOwnAddressTheDictatedTextGoesNowhere) {
  ::unsetenv(quib_cloud::kServiceOriginVariable);
  const fs::path trace = home_.path() / "network.trace";
  ASSERT_NO_FATAL_FAILURE(start_program(test::network_watch(trace)));

  const auto samples = sentence();
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  progress("a dictation to be tidied");
  ASSERT_TRUE(mark_clipboard("before"));
  dictate(feeder, samples);
  feeder.stop();
  EXPECT_TRUE(watcher_->wait_for_entry("AI Cleanup Unavailable", true, 30s));
  const std::string text = delivered("before");
  EXPECT_GE(words_of_the_sentence(text), 3) << text;
  EXPECT_FALSE(text.starts_with("Tidied: ")) << text;
  EXPECT_TRUE(service_->sequence().empty()) << "the loopback service was asked";
  const std::string log = read_file(data() / "logs" / "velto.log");
  EXPECT_NE(log.find("Quibquibquib cloud request to /v1/device/register failed: "), std::string::npos) << log;

  EXPECT_GT(test::traced_calls(trace), 0u) << "the watch saw nothing of the program";
  const auto attempts = test::network_attempts(trace);
  EXPECT_TRUE(attempts.empty()) << attempts.size() << " attempts, the first: " << attempts.front();
}

// A dictation into a window of a test process whose executable is named
// "slack": the program captures that application, sends its name and
// category with the tidy (formatting by application is on), keeps both in
// the history row and counts the dictation in the statistics file.
TEST_F(CloudDictationEndToEnd, ADictationRecordsTheApplicationItWentInto) {
  settings::update([](settings::AppSettings& s) { s.format_by_app = true; });
  const fs::path app_exe = home_.path() / "bin" / "slack";
  fs::create_directories(app_exe.parent_path());
  fs::copy_file(fs::path(VELTO_BINARY_DIR) / "tests" / "clipboard" / "gtk_probe", app_exe);
  // The probe reads commands on its standard input: keep a pipe open.
  const int app_group = desktop_->spawn({"sh", "-c", "sleep 600 | exec \"$0\" view", app_exe.string()},
                                        {{"NO_AT_BRIDGE", "1"}});
  ASSERT_GT(app_group, 0);
  auto active_exe = [&] {
    const std::string pid = tool({"xdotool", "getactivewindow", "getwindowpid"});
    std::error_code ec;
    return pid.empty() ? fs::path() : fs::read_symlink("/proc/" + pid + "/exe", ec);
  };
  ASSERT_TRUE(test::eventually([&] { return active_exe() == app_exe; }, 30s)) << "the test window never became active";

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_EQ(active_exe(), app_exe);

  const auto samples = sentence();
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  progress("a dictation into the test window");
  dictate(feeder, samples);
  feeder.stop();
  ASSERT_TRUE(service_->wait_for_request("POST", "/v1/tidy", 1, 30s));
  const auto tidy = service_->exchanges("POST", "/v1/tidy")[0].json();
  EXPECT_EQ(tidy.find("app")->to_string(), R"("slack")");
  EXPECT_EQ(tidy.find("category")->to_string(), R"("chat")");

  const fs::path data = home_.path() / "data" / "tw.ornel.quibquibquib";
  std::string row;
  ASSERT_TRUE(test::eventually([&] {
    row = tool({"sqlite3", (data / "history.db").string(),
                "SELECT app_name || '|' || app_label || '|' || app_category FROM transcription_history "
                "ORDER BY id DESC LIMIT 1"});
    return !row.empty();
  }, 30s));
  EXPECT_EQ(row, "slack|slack|chat");

  std::string stats;
  ASSERT_TRUE(test::eventually([&] { return !(stats = read_file(data / "quib_stats.json")).empty(); }, 30s));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_NE(stats.find(std::string("\"") + day + "\":{\"ms\":"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"count\":1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"unsynced\":[\"" + std::string(day) + "\"]"), std::string::npos) << stats;
  desktop_->stop(app_group);
}
