// A page's key-value store never opens one of the program's own files, tried
// on the built `velto` from outside: a private desktop with the
// accessibility bus, the pulse fixture's pipe source as the microphone, and
// WebKit's inspector server, through which a script runs in the main page as
// the page's own code does.
//
// A first run leaves what a user's does: a dictation spoken into the
// microphone (a history entry with its recording) and a setting changed on
// the settings page, then an orderly end. The data folder is listed then,
// and again while the next run is under way; every entry in it is one the
// program names as its own (the test fails naming any other). In that run
// the main page calls plugin:store|load, set and save on every entry, on
// its siblings ("<name>.bak", "<name>-journal", "<name>-wal"), on a store
// inside every folder, and on every name the program keeps there: each is
// refused, while a store of the page's own opens and is saved. The history
// database is then still a database holding the same entry, nothing new
// lies beside it (no copy kept aside), the setting stays, and the next
// start shows the main page.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "pulse/pulse_helpers.hpp"
#include "shell/accessible_page.hpp"
#include "shell/dictation_home.hpp"
#include "shell/inspected_page.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;
using test::eventually;

namespace {

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";
constexpr const char* kReady = "Shortcuts initialized successfully";

void progress(const std::string& step) { std::fprintf(stderr, "-- %s\n", step.c_str()); }

// A query of the history database, read only, as text ("a|b" per row).
std::string sqlite(const fs::path& db, const std::string& sql) {
  return pt::run("sqlite3 -readonly -cmd '.timeout 10000' -separator '|' '" + db.string() + "' \"" + sql + "\" 2>&1");
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Whether the program's list of its own names names `entry`: one of them,
// or a sibling its writers make beside one.
bool named_by_the_program(const std::string& entry) {
  for (std::string_view n : data_folder::kNames) {
    const std::string name(n);
    if (entry == name || entry.starts_with(name + ".tmp-")) return true;
    for (const char* sibling : {".bak", "-journal", "-wal", "-shm"})
      if (entry == name + sibling) return true;
  }
  return false;
}

std::string refusal(const std::string& path) {
  return "store " + path + " belongs to the program and cannot be opened from a page";
}

class PageStoreEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) test::print_program_problems(home_.path(), output());
    mic_.reset();
    desktop_.reset();
  }

  fs::path data() const { return test::program_data_dir(home_.path()); }
  fs::path db() const { return data() / "history.db"; }
  fs::path output() const { return home_.path() / "velto-output.txt"; }

  // Started (through `wrapper` when given) and past its page's route
  // decision with its shortcuts set up: a new ready line in the log.
  void start_velto(const std::vector<std::string>& wrapper = {}) {
    const std::size_t ready_before = test::log_count(home_.path(), kReady);
    velto_ = test::start_velto(*desktop_, output(), wrapper);
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), kReady) > ready_before; }, 120s))
        << "the program did not start:\n"
        << test::program_log(home_.path()).substr(0, 20000);
  }
  void stop_velto() {
    EXPECT_EQ(desktop_->stop(velto_, 30s), 0) << "not an orderly end";
    velto_ = -1;
  }

  test::TempDir home_{"page-store-e2e"};
  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<pt::LiveMicrophone> mic_;
  int velto_ = -1;
};

}  // namespace

TEST_F(PageStoreEndToEnd, NoNameOfARealDataFolderOpensAsAPageStore) {
  auto d = test::accessible_desktop(home_.path());
  ASSERT_TRUE(d) << d.error();
  desktop_ = std::move(*d);
  mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
  const std::string velto = test::kVeltoBinary.string();

  progress("a first run: a dictation, and a setting changed on the settings page");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), test::kRecordingReady) > 0; }, 30s));
  mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo, 0.5, 1.0));
  ASSERT_TRUE(mic_->wait_said(60s));
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return sqlite(db(), "SELECT count(*) FROM transcription_history") == "1"; }, 120s))
      << "the dictation never reached the history: " << sqlite(db(), "SELECT count(*) FROM transcription_history");
  {
    const test::AccessibleApp app(*desktop_, velto_);
    const std::string before = test::stored_setting("append_trailing_space");
    ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}}, 60s),
              "");
    ASSERT_TRUE(eventually([&] { return app.press("toggle button", "Append Trailing Space"); }, 30s, 250ms))
        << app.texts();
    ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s))
        << "the change was not written";
  }
  const std::string setting = test::stored_setting("append_trailing_space");
  stop_velto();

  const std::string database = test::read_file(db());
  const std::string entry = sqlite(db(), "SELECT id, file_name, transcription_text FROM transcription_history");
  ASSERT_TRUE(database.starts_with(std::string("SQLite format 3\0", 16))) << "not a database after the first run";
  ASSERT_FALSE(entry.empty());
  std::set<std::string> found = entries(data());

  progress("the next run: the main page opens a store on every name");
  test::InspectedPage page(*desktop_);
  ASSERT_NO_FATAL_FAILURE(start_velto(page.wrapper()));
  ASSERT_TRUE(page.wait_until_shown(120s)) << page.call("return document.title;");
  // What the running program holds there too (its socket, a journal).
  for (const auto& e : entries(data())) found.insert(e);
  std::string listing;
  for (const auto& e : found) listing += " " + e;
  progress("the data folder holds:" + listing);
  std::vector<std::string> unnamed;
  for (const auto& e : found)
    if (!named_by_the_program(e)) unnamed.push_back(e);
  EXPECT_EQ(unnamed, std::vector<std::string>{}) << "entries of the data folder the program does not name as its own";
  for (std::string_view own : {data_folder::kSettingsStore, data_folder::kHistoryDatabase, data_folder::kRecordings,
                               data_folder::kModels, data_folder::kLogs, data_folder::kWebview})
    EXPECT_TRUE(found.contains(std::string(own))) << "the run left no " << own << ":" << listing;

  std::set<std::string> paths;
  std::set<std::string> names = found;
  for (std::string_view n : data_folder::kNames) names.insert(std::string(n));
  for (const auto& name : names) {
    for (const char* sibling : {"", ".bak", "-journal", "-wal"}) paths.insert(name + sibling);
    if (fs::is_directory(data() / name)) paths.insert(name + "/page.json");
  }
  std::string list = "[";
  for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json::escape_string(p);
  list += "]";
  // Each path as a page's code would use a store: load, set, save.
  const std::string each_path =
      "  try {\n"
      "    const rid = await window.__VELTO__.invoke('plugin:store|load', {path});\n"
      "    await window.__VELTO__.invoke('plugin:store|set', {rid, key: 'page', value: 'a page wrote this'});\n"
      "    await window.__VELTO__.invoke('plugin:store|save', {rid});\n"
      "    results[path] = 'saved';\n"
      "  } catch (e) { results[path] = String(e); }\n";
  const std::string answer =
      page.call("const results = {};\nfor (const path of " + list + ") {\n" + each_path + "}\nreturn results;", 300s);
  auto results = json::Value::parse(answer);
  ASSERT_TRUE(results && results->is_object()) << answer;
  for (const auto& p : paths) {
    const json::Value* r = results->find(p);
    EXPECT_EQ(r && r->as_string() ? *r->as_string() : "<no answer>", refusal(p)) << p;
  }
  // A store of the page's own opens and is saved meanwhile.
  EXPECT_EQ(page.call("const rid = await window.__VELTO__.invoke('plugin:store|load', {path: 'page_notes.json'});\n"
                      "await window.__VELTO__.invoke('plugin:store|set', {rid, key: 'page', value: 'kept'});\n"
                      "await window.__VELTO__.invoke('plugin:store|save', {rid});\n"
                      "return 'saved';"),
            "\"saved\"");
  EXPECT_EQ(test::read_file(data() / "page_notes.json"), "{\n  \"page\": \"kept\"\n}");
  stop_velto();

  progress("the database and the settings are as the first run left them");
  const std::string database_after = test::read_file(db());
  EXPECT_TRUE(database_after.starts_with(std::string("SQLite format 3\0", 16))) << "not a database any more";
  EXPECT_EQ(sqlite(db(), "SELECT id, file_name, transcription_text FROM transcription_history"), entry);
  EXPECT_EQ(test::stored_setting("append_trailing_space"), setting);
  std::vector<std::string> new_entries;
  for (const auto& e : entries(data()))
    if (!found.contains(e) && e != "page_notes.json") new_entries.push_back(e);
  EXPECT_EQ(new_entries, std::vector<std::string>{}) << "a page's store left these";

  progress("the next start shows the main page");
  test::InspectedPage next(*desktop_);
  ASSERT_NO_FATAL_FAILURE(start_velto(next.wrapper()));
  EXPECT_TRUE(next.wait_until_shown(120s)) << next.call("return document.title;");
  EXPECT_EQ(test::log_count(home_.path(), "Failed to initialize history manager"), 0u);
  EXPECT_EQ(sqlite(db(), "SELECT id, file_name, transcription_text FROM transcription_history"), entry);
  stop_velto();
}
