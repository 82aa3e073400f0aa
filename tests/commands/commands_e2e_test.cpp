// The program in its normal mode on a private desktop with the PulseAudio
// fixture as its sound server, its pages calling commands through their own
// command bridge, as the interface does: the settings reach the main window
// with the provider keys and the overlay without them, a paste delay beyond
// the bound is stored as the bound in the settings file, the microphones are
// the sound server's sources, and the microphone settings open the desktop's
// sound settings application (a desktop entry in the test's home that leaves
// a mark), which is not left behind as a zombie; arguments that are not an
// object are refused without a change, and a huge id is quoted back cut to
// a short bound. And the built `velto`,
// started as a user starts it: its main page reads the stored settings and
// turns a debug mode left on by an earlier run off again, through the
// commands, in the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/process_tree.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a member of a JSON object text, as written compactly.
std::string member_of(const std::string& text, std::string_view name) {
  auto doc = json::Value::parse(text);
  if (!doc) return "<not JSON: " + text + ">";
  const json::Value* v = doc->find(name);
  return v ? v->to_string() : "<missing>";
}

}  // namespace

TEST(CommandsEndToEnd, TheBuiltProgramsPageTurnsDebugModeOffInTheSettingsFile) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("commands-e2e-outside");
  test::use_private_home(home.path());
  ::setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // no model hub
  ::setenv("VELTO_LOG", "error", 1);
  settings::update([](settings::AppSettings& s) {
    s.debug_mode = true;
    s.start_hidden = false;
    s.paste_delay_ms = 123;
  });
  ASSERT_EQ(test::stored_setting("debug_mode"), "true");

  const int velto = (*desktop)->spawn({(fs::path(VELTO_BINARY_DIR) / "velto").string(), "--no-tray"});
  ASSERT_GT(velto, 0);
  // The page asks for the settings and answers a stored debug mode with the
  // setter; nothing else of the record changes.
  EXPECT_TRUE(test::eventually([] { return test::stored_setting("debug_mode") == "false"; }, 90s))
      << "debug mode is still " << test::stored_setting("debug_mode");
  EXPECT_EQ(test::stored_setting("paste_delay_ms"), "123");
  (*desktop)->stop(velto, 10s);
}

TEST(CommandsEndToEnd, PagesCallTheProgramsCommands) {
  ASSERT_NE(std::getenv("VELTO_PULSE_DIR"), nullptr) << "needs the PulseAudio fixture";
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("commands-e2e");
  test::use_private_home(home.path());
  ::setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // no model hub
  ::setenv("VELTO_LOG", "error", 1);
  // A paste script chosen earlier, which calls with arguments that are not
  // an object must leave as it is.
  const std::string script = (home.path() / "paste.sh").string();
  settings::update([&](settings::AppSettings& s) { s.external_script_path = script; });

  // The desktop's sound settings: an entry in the user's applications folder,
  // found before any installed one, whose program leaves a mark.
  const fs::path mark = home.path() / "sound-settings-opened";
  const fs::path program = home.path() / "sound-settings.sh";
  {
    std::ofstream(program) << "#!/bin/sh\necho opened > '" << mark.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    fs::create_directories(home.path() / "data" / "applications");
    std::ofstream(home.path() / "data" / "applications" / "gnome-sound-panel.desktop")
        << "[Desktop Entry]\nType=Application\nName=Sound\nExec=" << program.string() << "\n";
  }

  auto shell = platform::shell::GtkShell::create({});
  ASSERT_TRUE(shell);
  std::vector<std::string> failures;
  std::map<std::string, std::string> replies;
  std::thread driver;
  app::RunOptions o;
  o.shell = shell;
  o.desktop = &app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = home.path().string();
  o.after_setup = [&, shell](const platform::shell::AppHandle&) {
    driver = std::thread([&, shell] {
      auto page = [&](const std::string& window, const std::string& body) {
        return test::run_in_page(*shell, window, body);
      };
      // A command called from a page: its reply, or "!" and the error.
      auto invoke = [&](const std::string& window, const std::string& command, const std::string& args) {
        // The reply as the page received it, member order included.
        auto r = page(window, "try { return {ok: JSON.stringify(await window.__VELTO__.invoke('" + command + "', " +
                                  args + "))}; } catch (e) { return {err: String(e)}; }");
        if (!r) return "!page: " + r.error();
        auto doc = json::Value::parse(*r);
        if (!doc) return "!page: " + *r;
        if (const json::Value* ok = doc->find("ok"); ok && ok->as_string()) return std::string(*ok->as_string());
        const json::Value* err = doc->find("err");
        return "!" + (err && err->as_string() ? std::string(*err->as_string()) : *r);
      };
      [&] {
        for (const char* window : {"main", "recording_overlay"}) {
          // Loaded from the program's own pages, with the command bridge in place.
          const std::string loaded =
              "return location.protocol === 'velto:' && document.readyState === 'complete' && !!window.__VELTO__;";
          if (!test::eventually([&] { return page(window, loaded).value_or("") == "true"; }, 60s))
            return failures.push_back(std::string(window) + " page not ready");
        }
        replies["key"] = invoke("main", "change_post_process_api_key_setting",
                                R"({providerId: 'openai', apiKey: 'sk-e2e-0815'})");
        replies["main"] = invoke("main", "get_app_settings", "{}");
        replies["overlay"] = invoke("recording_overlay", "get_app_settings", "{}");
        replies["delay"] = invoke("main", "change_paste_delay_ms_setting", "{ms: 100000}");
        replies["microphones"] = invoke("main", "get_available_microphones", "{}");
        replies["privacy"] = invoke("main", "open_microphone_privacy_settings", "{}");
        for (const char* payload : {"5", "'s'", "[1, 2]", "null"})
          replies[std::string("script ") + payload] = invoke("main", "change_external_script_path_setting", payload);
        replies["long id"] = invoke("main", "set_active_model", "{modelId: 'model-' + 'x'.repeat(1 << 20)}");
        test::eventually([&] { return fs::exists(mark); }, 20s);
      }();
      shell->request_exit(0);
    });
  };
  const int status = app::run_app(cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(replies["key"], "null");
  EXPECT_NE(member_of(replies["main"], "post_process_api_keys").find("\"openai\":\"sk-e2e-0815\""), std::string::npos)
      << replies["main"];
  EXPECT_EQ(member_of(replies["overlay"], "post_process_api_keys"), "{}") << replies["overlay"];
  EXPECT_EQ(replies["overlay"].find("sk-e2e-0815"), std::string::npos);

  EXPECT_EQ(replies["delay"], "null");
  const std::string stored = read_file(settings::store_path());
  auto doc = json::Value::parse(stored);
  ASSERT_TRUE(doc) << stored;
  ASSERT_TRUE(doc->find("settings"));
  EXPECT_EQ(doc->find("settings")->find("paste_delay_ms")->to_string(), "5000");

  // The fixture's pipe source, after the system default; its null sink's
  // monitor is not a microphone.
  const std::string& mics = replies["microphones"];
  EXPECT_TRUE(mics.starts_with(R"([{"index":"default","name":"Default","is_default":true},)")) << mics;
  EXPECT_NE(mics.find(R"("name":"Pipe_Microphone","is_default":false)"), std::string::npos) << mics;
  EXPECT_EQ(mics.find("Monitor"), std::string::npos) << mics;

  EXPECT_EQ(replies["privacy"], "null");

  // Arguments that are not an object are refused and change nothing.
  const std::string refused = "!invalid args for command `change_external_script_path_setting`: expected an object, got ";
  EXPECT_EQ(replies["script 5"], refused + "a number");
  EXPECT_EQ(replies["script 's'"], refused + "a string");
  EXPECT_EQ(replies["script [1, 2]"], refused + "an array");
  EXPECT_EQ(replies["script null"], refused + "null");
  EXPECT_EQ(doc->find("settings")->find("external_script_path")->to_string(), json::Value(script).to_string());
  // A megabyte sent as a model id comes back as its first hundred characters.
  EXPECT_EQ(replies["long id"], "!Model not found: model-" + std::string(94, 'x') + "\xE2\x80\xA6");
  EXPECT_TRUE(fs::exists(mark)) << "the sound settings application did not start";
  // Nothing the program started is left unreaped.
  for (pid_t child : test::children_of(::getpid())) {
    char state = '?';
    pid_t parent = 0;
    if (test::read_proc_stat(child, &state, &parent)) {
      EXPECT_NE(state, 'Z') << "zombie " << child;
    }
  }
}
