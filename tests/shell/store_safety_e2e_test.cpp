// The program's stores kept safe, tried from outside on the built `velto`
// with real files, on a private desktop with the accessibility bus and a
// tray watcher of the test's own:
//
// - Every text the pages store has a bound, called at and past each bound
//   through the main page's command channel (the program's own run, in this
//   process); the largest settings file the program then writes is read
//   back by the built program at its next start.
// - A damaged cloud store (cut, bad UTF-8, a member of the wrong type) is
//   kept aside with a warning, and the consent question says why it is
//   asked again.
// - On a full disk at start the settings are tried once, not at every read;
//   a switch pressed on the settings page while the disk is full is
//   answered as not saved and put back; a model chosen in the tray is not
//   taken, and the log says why.
// - An API key entered on the page (the program's own run) while the Secret
//   Service does not answer is in the file sealed with the key file once the
//   program has ended in order, and the next start reads it. With the
//   keyring silent at start, a change keeps the sealed keys the program
//   cannot open yet, SIGTERM seals the keys an older run left in clear, and
//   the next start, the keyring answering, reads them all. No key is ever in
//   clear in a file.
// - A settings file that is a named pipe is refused saying so; one that
//   becomes a pipe or unreadable while the program runs is replaced with
//   one line in the log; a damaged one saved in its place while the program
//   runs is kept aside as it was, and the log names the copy; a linked
//   settings file, at start or while the program runs, is kept aside as a
//   link and the settings in use are written in its place; a Secret Service
//   that never stores a key, and is busy at first, holds no change back and
//   is asked to store once: the API keys are never written in clear and are
//   sealed with the key file; one that refuses every call is asked a few
//   times, not hundreds, and the log says once that the key file serves; a
//   flood of dropped connections on the program's socket gives a few lines;
//   a statistics file far too large is kept aside at the next dictation.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "dpapi/fake_secret_service.hpp"
#include "quib_cloud/desktop_keyring.hpp"
#include "json/json.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/bounds.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/program_run.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "tools/make_model/gguf_writer.hpp"
#include "tray/status_notifier_watcher.hpp"
#include "utils/hex.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;
using test::eventually;

namespace {

constexpr const char* kReady = "Shortcuts initialized successfully";

void progress(const std::string& step) { std::fprintf(stderr, "-- %s\n", step.c_str()); }

// How often `what` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class StoreSafetyEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) test::print_program_problems(home_.path(), output());
    mic_.reset();
    watcher_.reset();
    desktop_.reset();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  fs::path data() const { return test::program_data_dir(home_.path()); }
  fs::path store() const { return data() / "settings_store.json"; }
  fs::path cloud_store() const { return data() / "quib_cloud.json"; }
  fs::path output() const { return home_.path() / "velto-output.txt"; }
  std::string log() const { return test::program_log(home_.path()); }
  std::size_t count(const std::string& what) const { return occurrences(log(), what); }

  // A tmpfs of `size` of the test's own at `where`, in a mount namespace of
  // the test's own. False (and the test skips) where the machine does not
  // let the test mount.
  bool mount_tmpfs(const fs::path& where, const char* size) {
    if (mounts_.empty() &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      return false;
    fs::create_directories(where);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(where);
    return true;
  }

  // The desktop with the accessibility bus and a tray watcher, and a user
  // past onboarding who agreed to the terms.
  void start_desktop(bool microphone = false) {
    auto d = test::accessible_desktop(home_.path());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
    if (microphone) mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
  }

  // Started, its tray item shown; with `ready`, also past its page's route
  // decision with its shortcuts set up (a new line in the log) within
  // `limit`.
  void start_velto(bool ready = true, std::chrono::seconds limit = 90s) {
    const std::string before = log();
    velto_ = test::start_velto(*desktop_, output());
    ASSERT_GT(velto_, 0);
    if (ready) {
      // A start may begin the log anew (a large one is rotated): then any
      // ready line is this start's.
      auto started = [&] {
        const std::string now = log();
        const bool same_log = now.compare(0, before.size(), before) == 0;
        return now.find(kReady, same_log ? before.size() : 0) != std::string::npos;
      };
      ASSERT_TRUE(eventually(started, limit)) << "the program did not start:\n" << log().substr(0, 20000);
    }
    ASSERT_TRUE(watcher_->wait_for_item(60s)) << "no tray item";
  }
  void stop_velto() {
    desktop_->stop(velto_, 10s);
    velto_ = -1;
  }

  // Presses the settings dialog's "Append Trailing Space" switch: one
  // change of the settings made on the page.
  void toggle_a_setting(const test::AccessibleApp& app) {
    if (!app.press("toggle button", "Append Trailing Space")) {
      ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}}, 60s),
                "");
      ASSERT_TRUE(eventually([&] { return app.press("toggle button", "Append Trailing Space"); }, 30s, 250ms))
          << app.texts();
    }
  }

  // At a change from the page, the API keys that were `sealed_before` are
  // sealed anew (with a fresh nonce): the program read them at this start.
  // A key it could not read yet would be written back as it was.
  void expect_keys_read_at_a_change(const std::string& sealed_before);

  test::TempDir home_{"store-safety-e2e"};
  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<pt::LiveMicrophone> mic_;
  int velto_ = -1;
  std::vector<fs::path> mounts_;
};

// ---- Bounds ----------------------------------------------------------------------------------

// A page script's helpers: T(n) is n characters that take the most room in
// the settings file (U+0001, six bytes each as "\u0001"), K(n) n characters
// of four bytes (which a protected API key stores as eight hex digits each),
// L(n, i) a language code of n characters told apart by i.
const std::string kPrelude = R"JS(
const T = (n) => "\u0001".repeat(n);
const K = (n) => "\u{1F511}".repeat(n);
const L = (n, i) => ("l" + String.fromCharCode(97 + (i % 26), 97 + (Math.floor(i / 26) % 26)) + "-xxxxxxx".repeat(5)).slice(0, n);
const call = async (command, args) => {
  try { return {ok: await window.__VELTO__.invoke(command, args)}; } catch (e) { return {err: String(e)}; }
};
)JS";

// One command called from the main page: "!" and the error it threw, or
// the reply as JSON.
std::string page_call(const test::MainPage& page, const std::string& command, const std::string& args_js) {
  const std::string r = page.call(kPrelude + "return await call('" + command + "', " + args_js + ");", 120s);
  auto doc = json::Value::parse(r);
  if (!doc) return "!page: " + r.substr(0, 300);
  if (const json::Value* err = doc->find("err"); err && err->as_string()) return "!" + *err->as_string();
  const json::Value* ok = doc->find("ok");
  return ok ? ok->to_string() : "!page: " + r.substr(0, 300);
}

// The check mark of the tray menu's entry labelled `label` that has one;
// none when there is no such entry.
std::optional<bool> menu_check(const test::DbusMenuNode& node, const std::string& label) {
  const auto name = node.props.find("label");
  const auto state = node.props.find("toggle-state");
  if (name != node.props.end() && name->second == label && state != node.props.end()) return state->second == "1";
  for (const auto& child : node.children)
    if (auto found = menu_check(child, label)) return found;
  return std::nullopt;
}

struct Bound {
  const char* what;
  std::string command;
  std::string past;  // arguments one past the bound (JS), refused with `refusal`
  std::string_view refusal;
  std::string at;  // arguments at the bound (JS), stored; empty: none
};

}  // namespace

TEST_F(StoreSafetyEndToEnd, EveryStoredTextHasABoundAndTheLargestStoreIsReadBack) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  // The API keys are sealed with the key the program keeps in the keyring,
  // unlocked as in a user's session (a locked one asks for its password
  // at every save, from a prompt no one answers here).
  ASSERT_GT(test::start_unlocked_keyring(*desktop_), 0) << "no keyring on the test desktop";
  const std::string providers[] = {"openai", "zai", "openrouter", "anthropic", "groq", "cerebras", "bedrock_mantle",
                                   "custom"};
  // Spoken languages: 200 codes of 35 characters; a 201st, or a longer one, is refused.
  const std::string codes = "Array.from({length: 200}, (_, i) => L(35, i))";
  std::vector<Bound> bounds = {
      {"app language", "change_app_language_setting", "{language: L(36, 0)}", settings::kLanguageCodeTooLong,
       "{language: L(35, 0)}"},
      {"app language, not a code", "change_app_language_setting", "{language: 'en us'}", settings::kNotALanguageCode,
       ""},
      {"language of the speech", "change_selected_language_setting", "{language: L(36, 1)}",
       settings::kLanguageCodeTooLong, "{language: L(35, 1)}"},
      {"language of the speech, not a code", "change_selected_language_setting", "{language: T(2)}",
       settings::kNotALanguageCode, ""},
      {"spoken languages", "change_spoken_languages_setting", "{languages: [..." + codes + ", L(35, 200)]}",
       settings::kTooManySpokenLanguages, "{languages: " + codes + "}"},
      {"a spoken language", "change_spoken_languages_setting", "{languages: ['en', L(36, 2)]}",
       settings::kLanguageCodeTooLong, ""},
      {"custom words", "update_custom_words", "{words: Array.from({length: 3001}, () => T(200))}",
       settings::kTooManyCustomWords, "{words: Array.from({length: 3000}, () => T(200))}"},
      {"a custom word", "update_custom_words", "{words: ['fine', T(201)]}", settings::kCustomWordTooLong, ""},
      {"version of the release notes seen", "change_whats_new_last_seen_version_setting", "{version: T(65)}",
       settings::kVersionTooLong, "{version: T(64)}"},
      {"base URL", "change_post_process_base_url_setting", "{providerId: 'custom', baseUrl: T(2049)}",
       settings::kBaseUrlTooLong, "{providerId: 'custom', baseUrl: T(2048)}"},
      {"GPU device", "change_transcribe_gpu_device", "{device: T(513)}", settings::kDeviceNameTooLong,
       "{device: T(512)}"},
      {"clamshell microphone", "set_clamshell_microphone", "{deviceName: T(513)}", settings::kDeviceNameTooLong,
       "{deviceName: T(512)}"},
      {"output device", "set_selected_output_device", "{deviceName: T(513)}", settings::kDeviceNameTooLong,
       "{deviceName: T(512)}"},
      {"microphone", "set_selected_microphone", "{deviceName: T(513)}", settings::kDeviceNameTooLong, ""},
      {"paste script", "change_external_script_path_setting", "{path: '/' + 'p'.repeat(4096)}",
       settings::kScriptPathTooLong, ""},
      {"cancel key", "change_binding", "{id: 'cancel', binding: T(129)}", settings::kBindingTooLong,
       "{id: 'cancel', binding: T(128)}"},
      {"prompt name", "add_post_process_prompt", "{name: T(201), prompt: 'p'}", settings::kPromptNameTooLong, ""},
      {"prompt", "update_post_process_prompt", "{id: 'default_improve_transcriptions', name: T(200), prompt: T(20001)}",
       settings::kPromptTooLong,
       "{id: 'default_improve_transcriptions', name: T(200), prompt: T(20000)}"},
  };
  for (const auto& p : providers) {
    bounds.push_back({"model name", "change_post_process_model_setting", "{providerId: '" + p + "', model: T(513)}",
                      settings::kModelNameTooLong, "{providerId: '" + p + "', model: T(512)}"});
    bounds.push_back({"API key", "change_post_process_api_key_setting", "{providerId: '" + p + "', apiKey: K(8193)}",
                      settings::kApiKeyTooLong, "{providerId: '" + p + "', apiKey: K(8192)}"});
  }

  std::vector<std::string> failures;
  std::uintmax_t largest = 0;
  progress("the program's own run: each bound through the main page");
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!eventually([&] { return page.call("return !!window.__VELTO__ && !!document.querySelector('[data-route]');") == "true"; },
                    90s))
      return failures.push_back("the main page did not load");
    for (const auto& b : bounds) {
      const std::string before = test::read_file(store());
      const std::string refused = page_call(page, b.command, b.past);
      if (refused != "!" + std::string(b.refusal))
        failures.push_back(std::string(b.what) + " past its bound: " + refused.substr(0, 300));
      if (test::read_file(store()) != before) failures.push_back(std::string(b.what) + ": a refusal changed the file");
      if (b.at.empty()) continue;
      const std::string stored = page_call(page, b.command, b.at);
      if (stored.starts_with("!")) failures.push_back(std::string(b.what) + " at its bound: " + stored.substr(0, 300));
    }
    // The prompt list: the second built-in prompt at its bounds, then new
    // ones up to 100; the 101st is refused.
    const std::string filled = page.call(kPrelude + R"JS(
      await call('update_post_process_prompt', {id: 'default_zh_tw_cleanup', name: T(200), prompt: T(20000)});
      let added = 0;
      for (;;) {
        const r = await call('add_post_process_prompt', {name: T(200), prompt: T(20000)});
        if (r.err !== undefined) return {added, refusal: r.err};
        added++;
      }
    )JS",
                                         600s);
    if (filled != R"({"added":98,"refusal":"The prompt list cannot hold more than 100 prompts"})")
      failures.push_back("filling the prompt list: " + filled);
    largest = fs::file_size(store());
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_TRUE(failures.empty());

  // What was stored: every text at its bound.
  auto doc = json::Value::parse(test::read_file(store()));
  ASSERT_TRUE(doc && doc->find("settings"));
  const json::Value& s = *doc->find("settings");
  EXPECT_EQ(s.find("post_process_prompts")->as_array()->size(), settings::kMaxPrompts);
  EXPECT_EQ(s.find("custom_words")->as_array()->size(), settings::kMaxCustomWords);
  EXPECT_EQ(s.find("spoken_languages")->as_array()->size(), settings::kMaxSpokenLanguages);
  EXPECT_EQ(s.find("selected_language")->as_string()->size(), settings::kMaxLanguageCodeChars);
  EXPECT_EQ(s.find("transcribe_gpu_device")->as_string()->size(), settings::kMaxDeviceNameChars);
  std::fprintf(stderr, "-- the largest settings file: %ju bytes\n", largest);
  EXPECT_GT(largest, 15'000'000u);
  EXPECT_LT(largest, 20'000'000u);

  progress("the built program's next start reads it back");
  const std::string written = test::read_file(store());
  const auto started = std::chrono::steady_clock::now();
  // The page takes the whole record at its start: on a busy machine that
  // takes a while.
  ASSERT_NO_FATAL_FAILURE(start_velto(true, 240s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::fprintf(stderr, "-- started and ready in %lld ms\n", static_cast<long long>(took.count()));
  // Read as it was written: nothing repaired, nothing written back.
  EXPECT_EQ(test::read_file(store()), written);
  EXPECT_FALSE(fs::exists(store().string() + ".bak"));
  for (const char* damage : {"Failed to parse stored settings", "Dropping invalid settings field",
                             "Failed to initialize store", "The settings store file was damaged"})
    EXPECT_EQ(count(damage), 0u) << damage;
  EXPECT_FALSE(watcher_->menu_has("Not Saved"));
}

// ---- The cloud store ------------------------------------------------------------------------

TEST_F(StoreSafetyEndToEnd, ADamagedCloudStoreIsKeptAsideAndTheConsentQuestionSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  // The store of a user who agreed to the terms and joined the programme.
  const std::string agreed = R"({
  "device_token": null,
  "session_token": null,
  "email": null,
  "nickname": "Zed",
  "words_synced_at": 0.0,
  "words_need_merge": false,
  "machine_seed": null,
  "consent_terms": "2026-12-06",
  "consent_improve": "2026-12-06",
  "consent_at": 1.0,
  "consent_synced": true
})";
  const std::pair<const char*, std::string> cases[] = {
      {"cut", agreed.substr(0, agreed.find("\"consent_improve\""))},
      {"bad UTF-8", std::string(agreed).replace(agreed.find("Zed"), 3, "Z\xC3(d")},
      {"wrong types", std::string(agreed).replace(agreed.find("true"), 4, "\"yes\"")},
  };
  const fs::path aside = cloud_store().string() + ".bak";
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    progress(std::string("a cloud store damaged: ") + name);
    fs::remove(aside);
    std::ofstream(cloud_store(), std::ios::binary | std::ios::trunc) << damaged;
    const std::size_t warned = count("The cloud store " + cloud_store().string() + " could not be read; a copy was kept as " +
                                     aside.string());
    ASSERT_NO_FATAL_FAILURE(start_velto(false));
    const test::AccessibleApp app(*desktop_, velto_);
    const std::string reason = "Your earlier answer could not be read because the file that kept it was damaged, so "
                               "you are asked again. A copy of that file was kept as " +
                               aside.string() + ".";
    std::string shown;
    ASSERT_TRUE(eventually([&] { return (shown = app.texts()).find(reason) != std::string::npos; }, 60s, 500ms))
        << shown;
    EXPECT_NE(shown.find("Before You Start"), std::string::npos);
    EXPECT_EQ(test::read_file(aside), damaged);
    EXPECT_EQ(count("The cloud store " + cloud_store().string() + " could not be read; a copy was kept as " +
                    aside.string()),
              warned + 1);
    // The user answers again: the main view, and the store holds the answer.
    const std::size_t readies = count(kReady);
    ASSERT_TRUE(eventually([&] { return app.press("check box", "", 1); }, 30s, 250ms));
    ASSERT_TRUE(eventually([&] { return count(kReady) > readies || (app.press("push button", "Get Started"), false); },
                           60s, 500ms))
        << "the consent page did not go on: " << app.texts();
    const std::string now = test::read_file(cloud_store());
    EXPECT_NE(now.find(R"("consent_terms": "2026-12-06")"), std::string::npos) << now;
    EXPECT_EQ(test::read_file(aside), damaged);
    EXPECT_EQ(app.texts().find(reason), std::string::npos);
    stop_velto();
  }
}

// ---- Settings that cannot be written, and files that take their place ------------------------

TEST_F(StoreSafetyEndToEnd, OnAFullDiskAtStartTheSettingsAreTriedOnce) {
  // The data folder on a small tmpfs, its logs on another with room.
  if (!mount_tmpfs(data(), "3m") || !mount_tmpfs(data() / "logs", "16m"))
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  // A user who has used the program (its model in place, its history
  // made) before the disk filled up.
  ASSERT_NO_FATAL_FAILURE(start_velto());
  stop_velto();
  // A store of an older version (no overlay style), which a start brings
  // forward and writes back.
  {
    auto doc = json::Value::parse(test::read_file(store()));
    ASSERT_TRUE(doc && doc->find("settings"));
    json::Object root = *doc->as_object();
    json::Object s = *root.at("settings").as_object();
    s.erase("overlay_style");
    json::Array words;
    for (int i = 0; i < 2000; ++i) words.emplace_back("word-" + std::to_string(i) + std::string(100, 'w'));
    s.insert_or_assign("custom_words", json::Value(std::move(words)));
    root.insert_or_assign("settings", json::Value(std::move(s)));
    std::ofstream(store(), std::ios::binary | std::ios::trunc) << json::Value(std::move(root)).to_string(json::Form::Pretty);
  }
  const std::string before = test::read_file(store());
  // Full, but for 64 KiB: the history's own small writes fit, the settings
  // (their custom words make them larger) do not.
  std::ofstream(data() / "room", std::ios::binary) << std::string(64 * 1024, '\0');
  desktop_->run({"sh", "-c", "dd if=/dev/zero of='" + (data() / "filler").string() + "' bs=4096 2>/dev/null"}, 30s);
  ASSERT_EQ(fs::space(data()).available, 0u);
  fs::remove(data() / "room");
  ASSERT_LT(fs::space(data()).available, before.size());

  progress("starting on the full disk");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  EXPECT_TRUE(watcher_->wait_for_entry("Not Saved", true, 30s)) << "the tray does not say the settings are not saved";
  // The settings are read again and again as the pages are used.
  const test::AccessibleApp app(*desktop_, velto_);
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}}, 60s), "");
  ASSERT_TRUE(eventually([&] { return app.count("toggle button", "Append Trailing Space") > 0; }, 30s, 250ms));
  EXPECT_EQ(count("Failed to write settings: "), 1u) << log();
  EXPECT_NE(log().find("No space left on device"), std::string::npos);
  EXPECT_EQ(test::read_file(store()), before);
}

// A switch pressed on the settings page while the disk is full: the
// program answers that the settings cannot be saved, the page says so and
// puts the switch back, and the settings file stays as it was. With room
// again, the same press is stored.
TEST_F(StoreSafetyEndToEnd, OnAFullDiskASwitchPressedOnThePageIsAnsweredAndPutBack) {
  if (!mount_tmpfs(data(), "3m") || !mount_tmpfs(data() / "logs", "16m"))
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const test::AccessibleApp app(*desktop_, velto_);
  const std::string kSwitch = "Append Trailing Space";
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}}, 60s), "");
  std::optional<bool> on;
  ASSERT_TRUE(eventually([&] { return (on = app.checked("toggle button", kSwitch)).has_value(); }, 30s, 250ms))
      << app.texts();
  auto stored = [&] {
    auto doc = json::Value::parse(test::read_file(store()));
    const json::Value* v = doc && doc->find("settings") ? doc->find("settings")->find("append_trailing_space") : nullptr;
    return v ? v->to_string() : std::string("<missing>");
  };
  ASSERT_EQ(stored(), *on ? "true" : "false");
  const std::string before = test::read_file(store());

  progress("filling the disk");
  desktop_->run({"sh", "-c", "dd if=/dev/zero of='" + (data() / "filler").string() + "' bs=4096 2>/dev/null"}, 30s);
  ASSERT_EQ(fs::space(data()).available, 0u);
  ASSERT_TRUE(app.press("toggle button", kSwitch));
  std::string shown;
  ASSERT_TRUE(eventually([&] { return (shown = app.texts()).find("The settings cannot be saved: ") != std::string::npos; },
                         30s, 250ms))
      << "the page does not say the change was not saved:\n" << shown;
  EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
  EXPECT_TRUE(eventually([&] { return app.checked("toggle button", kSwitch) == on; }, 20s, 250ms))
      << "the switch shows a value that was not stored";
  EXPECT_EQ(test::read_file(store()), before);

  progress("room again");
  fs::remove(data() / "filler");
  ASSERT_TRUE(app.press("toggle button", kSwitch));
  EXPECT_TRUE(eventually([&] { return stored() == (*on ? "false" : "true"); }, 20s, 250ms)) << stored();
  EXPECT_EQ(app.checked("toggle button", kSwitch), std::optional<bool>(!*on));
  stop_velto();
}

// A model chosen in the tray while the disk is full: the program does not
// take the choice (the settings keep the model in use, the tray keeps it
// checked, nothing is switched) and its log says why. With room again, the
// same choice is stored.
TEST_F(StoreSafetyEndToEnd, OnAFullDiskAModelChosenInTheTrayIsNotTaken) {
  if (!mount_tmpfs(data(), "3m") || !mount_tmpfs(data() / "logs", "16m"))
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  // Beside the model in use, another that loads.
  fs::create_directories(data() / "models");
  ASSERT_TRUE(make_model::scripted_model("Other Model", "{}").write_file((data() / "models" / "other-model.gguf").string()));
  ASSERT_NO_FATAL_FAILURE(start_velto());
  auto selected = [&] {
    auto doc = json::Value::parse(test::read_file(store()));
    const json::Value* v = doc && doc->find("settings") ? doc->find("settings")->find("selected_model") : nullptr;
    return v && v->as_string() ? *v->as_string() : std::string("<missing>");
  };
  // Whether the tray menu's check entry `label` is checked (the model
  // submenu itself is labelled with the chosen model's name).
  auto checked = [&](const std::string& label) {
    if (watcher_->items().empty()) return false;
    // A copy: the list grows while the call waits, when the item registers again.
    const test::StatusNotifierWatcher::Item item = watcher_->items().back();
    auto menu = watcher_->menu_layout(item);
    return menu && menu_check(*menu, label) == std::optional<bool>(true);
  };
  ASSERT_TRUE(watcher_->wait_for_entry("Other Model", true, 30s)) << "the tray does not list the other model";
  const std::string in_use = selected();
  ASSERT_NE(in_use, "other-model");
  ASSERT_FALSE(checked("Other Model"));
  {
    const test::StatusNotifierWatcher::Item item = watcher_->items().back();
    auto menu = watcher_->menu_layout(item);
    ASSERT_TRUE(menu && menu_check(*menu, "Other Model").has_value()) << "no check entry for the other model";
  }
  const std::string before = test::read_file(store());

  progress("filling the disk");
  desktop_->run({"sh", "-c", "dd if=/dev/zero of='" + (data() / "filler").string() + "' bs=4096 2>/dev/null"}, 30s);
  ASSERT_EQ(fs::space(data()).available, 0u);
  ASSERT_TRUE(watcher_->choose("Other Model", 20s));
  const std::string refused = "Failed to switch model via tray: The settings cannot be saved: ";
  ASSERT_TRUE(eventually([&] { return log().find(refused) != std::string::npos; }, 30s, 250ms))
      << "the refused choice is not logged";
  const std::string said = log().substr(log().find(refused));
  EXPECT_NE(said.substr(0, said.find('\n')).find("No space left on device"), std::string::npos) << said.substr(0, 400);
  EXPECT_EQ(count("Model switched to other-model via tray."), 0u);
  EXPECT_EQ(test::read_file(store()), before);
  EXPECT_TRUE(eventually([&] { return !checked("Other Model"); }, 20s, 250ms)) << "the tray checks a model not stored";

  progress("room again");
  fs::remove(data() / "filler");
  ASSERT_TRUE(watcher_->choose("Other Model", 20s));
  EXPECT_TRUE(eventually([&] { return count("Model switched to other-model via tray.") == 1; }, 60s, 250ms));
  EXPECT_EQ(selected(), "other-model");
  EXPECT_TRUE(eventually([&] { return checked("Other Model"); }, 20s, 250ms));
  stop_velto();
}

TEST_F(StoreSafetyEndToEnd, FilesInTheSettingsPlaceAreNamedReplacedOnceOrKeptAsideAsALink) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  const std::string kept = test::read_file(store());

  progress("a settings file that is a named pipe");
  fs::remove(store());
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_velto(false));
  EXPECT_TRUE(watcher_->wait_for_entry("Not Saved", true, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return log().find("Failed to initialize store: cannot read " + store().string() +
                          ": it is a named pipe (FIFO), not a regular file") != std::string::npos;
      },
      30s));
  stop_velto();
  EXPECT_TRUE(fs::is_fifo(store()));

  progress("the settings file replaced while the program runs");
  fs::remove(store());
  std::ofstream(store(), std::ios::binary) << kept;
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const test::AccessibleApp app(*desktop_, velto_);
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a named pipe (FIFO)",
       [&] {
         fs::remove(store());
         ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
       }},
      {"a file its owner may not read and write (mode 000)", [&] { fs::permissions(store(), fs::perms::none); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string line = "The settings file " + store().string() + " became " + c.what +
                             " while the program ran; it is replaced with the settings in use";
    const std::string before = test::stored_setting("append_trailing_space");
    c.make();
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually(
        [&] {
          return fs::is_regular_file(fs::symlink_status(store())) &&
                 (fs::status(store()).permissions() & fs::perms::owner_read) != fs::perms::none &&
                 test::stored_setting("append_trailing_space") != before;
        },
        20s, 100ms));
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") == before; }, 20s, 100ms))
        << test::stored_setting("append_trailing_space");
    EXPECT_EQ(count(line), 1u) << log();
  }

  progress("a damaged settings file saved in its place while the program runs");
  {
    // A hand edit with a typo, saved as an editor saves: a new file renamed
    // over the settings file. The next change keeps it aside as it was and
    // writes the settings in use.
    const std::string before = test::stored_setting("append_trailing_space");
    const std::string member = "\"append_trailing_space\": ";
    std::string edited = test::read_file(store());
    const auto at = edited.find(member);
    ASSERT_NE(at, std::string::npos) << edited;
    edited.insert(at + member.size(), "~");
    const fs::path copy = store().string() + ".bak";
    ASSERT_FALSE(fs::exists(copy));
    const fs::path saved = data() / "settings_store.json.edited";
    std::ofstream(saved, std::ios::binary) << edited;
    fs::rename(saved, store());
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually(
        [&] {
          const std::string now = test::stored_setting("append_trailing_space");
          return now != before && now != "<missing>";
        },
        20s, 100ms))
        << test::read_file(store());
    EXPECT_EQ(test::read_file(copy), edited);
    const std::string kept_line =
        "The damaged settings store file " + store().string() + " is kept as " + copy.string();
    EXPECT_TRUE(eventually([&] { return count(kept_line) > 0; }, 20s)) << log();
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") == before; }, 20s, 100ms));
    EXPECT_FALSE(fs::exists(store().string() + ".2.bak")) << "kept aside again";
    EXPECT_EQ(count(kept_line), 1u) << log();
  }

  progress("the settings file replaced by a link while the program runs");
  {
    // What the user set up: past the first run, a model, the languages.
    const std::string onboarded = test::stored_setting("onboarding_completed");
    const std::string model = test::stored_setting("selected_model");
    const std::string languages = test::stored_setting("spoken_languages");
    ASSERT_EQ(onboarded, "true");
    ASSERT_EQ(model, "\"velto-en-us\"");
    ASSERT_NE(languages, "[]");
    // A link to a file that is no store (someone's notes).
    const fs::path notes = home_.path() / "dotfiles" / "notes.txt";
    fs::create_directories(notes.parent_path());
    std::ofstream(notes, std::ios::binary) << "someone else's notes";
    const fs::path copy = store().string() + ".bak";
    fs::remove(copy);
    const std::string before = test::stored_setting("append_trailing_space");
    const std::size_t damaged = count("The settings store file was damaged");
    fs::remove(store());
    fs::create_symlink(notes, store());
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually(
        [&] {
          return fs::is_regular_file(fs::symlink_status(store())) &&
                 test::stored_setting("append_trailing_space") != before;
        },
        20s, 100ms))
        << "the change was not written in the link's place";
    // The settings in use, not the defaults: the next start is no first run.
    EXPECT_EQ(test::stored_setting("onboarding_completed"), onboarded);
    EXPECT_EQ(test::stored_setting("selected_model"), model);
    EXPECT_EQ(test::stored_setting("spoken_languages"), languages);
    ASSERT_TRUE(fs::is_symlink(copy)) << "the link was not kept aside";
    EXPECT_EQ(fs::read_symlink(copy), notes);
    EXPECT_EQ(test::read_file(notes), "someone else's notes");
    EXPECT_EQ(count("The settings file " + store().string() + " is a symbolic link to " + notes.string() +
                    "; the link is kept as " + copy.string() + " and the settings in use are written in its place"),
              1u)
        << log();
    EXPECT_EQ(count("The settings store file was damaged"), damaged);
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") == before; }, 20s, 100ms));
  }
  stop_velto();

  progress("a settings file that is a link to a damaged one");
  const fs::path elsewhere = home_.path() / "dotfiles" / "velto-settings.json";
  fs::create_directories(elsewhere.parent_path());
  {
    auto doc = json::Value::parse(kept);
    ASSERT_TRUE(doc);
    json::Object root = *doc->as_object();
    json::Object s = *root.at("settings").as_object();
    s.insert_or_assign("history_limit", json::Value("five"));
    root.insert_or_assign("settings", json::Value(std::move(s)));
    std::ofstream(elsewhere, std::ios::binary) << json::Value(std::move(root)).to_string(json::Form::Pretty);
  }
  const std::string theirs = test::read_file(elsewhere);
  const fs::path copy = store().string() + ".bak";
  fs::remove(copy);
  fs::remove(store());
  fs::create_symlink(elsewhere, store());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(copy); }, 20s)) << "the link was not kept aside";
  EXPECT_EQ(fs::read_symlink(copy), elsewhere);
  EXPECT_EQ(test::read_file(elsewhere), theirs);
  EXPECT_EQ(test::stored_setting("history_limit"), "5");
}

// ---- API keys and a Secret Service that does not serve --------------------------------------

namespace {

// Eight API keys in clear, as a run that could not seal them left them.
const std::map<std::string, std::string> kClearApiKeys = {
    {"openai", "sk-openai-7Qe1"},         {"zai", "sk-zai-2b9X"},          {"openrouter", "sk-or-v1-44aa"},
    {"anthropic", "sk-ant-api03-zz"},     {"groq", "gsk_groq_5m2"},        {"cerebras", "csk-cerebras-81"},
    {"bedrock_mantle", "bedrock-key-3f"}, {"custom", "custom-key-0c0c"}};

// Puts `keys` (provider id -> the text stored) into the settings file
// `store`, as an earlier run left them.
void store_api_keys(const fs::path& store, const std::map<std::string, std::string>& keys) {
  auto doc = json::Value::parse(test::read_file(store));
  ASSERT_TRUE(doc && doc->find("settings"));
  json::Object root = *doc->as_object();
  json::Object s = *root.at("settings").as_object();
  json::Object stored;
  for (const auto& [id, key] : keys) stored.insert_or_assign(id, json::Value(key));
  s.insert_or_assign("post_process_api_keys", json::Value(std::move(stored)));
  root.insert_or_assign("settings", json::Value(std::move(s)));
  std::ofstream(store, std::ios::binary | std::ios::trunc) << json::Value(std::move(root)).to_string(json::Form::Pretty);
}

// Puts `kClearApiKeys` into the settings file `store`, in clear.
void store_clear_api_keys(const fs::path& store) { store_api_keys(store, kClearApiKeys); }

// Whether a key of `kClearApiKeys` stands in clear in the settings file.
bool api_key_in_clear(const fs::path& store) {
  const std::string text = test::read_file(store);
  return std::any_of(kClearApiKeys.begin(), kClearApiKeys.end(),
                     [&](const auto& k) { return text.find(k.second) != std::string::npos; });
}

// The keys as the settings file holds them: each sealed, none in clear, and
// each opened by the key in `key_file`.
void expect_api_keys_sealed_with(const fs::path& store, const fs::path& key_file) {
  const std::string text = test::read_file(store);
  for (const auto& [id, key] : kClearApiKeys)
    EXPECT_EQ(text.find(key), std::string::npos) << id << " is stored in clear";
  auto file_key = dpapi::FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key) << "no key file " << key_file;
  dpapi::AesGcmProtector with_file_key(std::make_unique<dpapi::FixedKeySource>(*file_key));
  auto doc = json::Value::parse(text);
  ASSERT_TRUE(doc);
  const json::Value* stored = doc->find("settings")->find("post_process_api_keys");
  ASSERT_TRUE(stored);
  for (const auto& [id, key] : kClearApiKeys) {
    const std::string* sealed = stored->find(id) ? stored->find(id)->as_string() : nullptr;
    ASSERT_TRUE(sealed && dpapi::is_protected_text(*sealed)) << id;
    EXPECT_EQ(dpapi::unprotect_text(*sealed, "velto-settings-api-keys!", with_file_key), key) << id;
  }
}

// The stored API keys as the file holds them (JSON).
std::string stored_api_keys(const fs::path& store) {
  auto doc = json::Value::parse(test::read_file(store));
  const json::Value* k = doc ? doc->find("settings")->find("post_process_api_keys") : nullptr;
  return k ? k->to_string() : std::string();
}

// The text a settings file's content `text` holds for the API key of
// provider `id` ("<none>" when it holds none).
std::string api_key_in(const std::string& text, const std::string& id) {
  auto doc = json::Value::parse(text);
  const json::Value* k = doc ? doc->find("settings")->find("post_process_api_keys") : nullptr;
  const json::Value* v = k ? k->find(id) : nullptr;
  return v && v->as_string() ? *v->as_string() : "<none>";
}
std::string stored_api_key(const fs::path& store, const std::string& id) {
  return api_key_in(test::read_file(store), id);
}

// The clear text of a stored API key sealed under `key`; nothing otherwise.
std::optional<std::string> opened_with(const dpapi::Key& key, const std::string& stored) {
  if (!dpapi::is_protected_text(stored)) return std::nullopt;
  dpapi::AesGcmProtector p(std::make_unique<dpapi::FixedKeySource>(key));
  return dpapi::unprotect_text(stored, "velto-settings-api-keys!", p);
}

// Every regular file under `dir` whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (test::read_file(it->path()).find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// What the log says when the key of provider `id`, entered while the data
// protection key was on its way, is written at the end sealed with the key
// file's key.
std::string stored_at_the_end(const std::string& id, const fs::path& key_file) {
  return "The API key of provider '" + id + "' is stored sealed with the key file " + key_file.string() +
         " as the program ends";
}

// What the program says once when its data protection key is kept in the
// key file because the Secret Service `did` not give it.
std::string key_file_serves(const std::string& did, const fs::path& key_file) {
  return "The Secret Service " + did + "; the key file " + key_file.string() + " will serve";
}
const std::string kRefused = "refused to give the data protection key";
const std::string kDidNotAnswer = "did not answer when asked for the data protection key";
const std::string kDidNotStore = "did not store the data protection key";

}  // namespace

void StoreSafetyEndToEnd::expect_keys_read_at_a_change(const std::string& sealed_before) {
  const test::AccessibleApp app(*desktop_, velto_);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string before = test::stored_setting("append_trailing_space");
        toggle_a_setting(app);
        EXPECT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s, 20ms));
        return stored_api_keys(store()) != sealed_before;
      },
      120s, 0ms))
      << "the keys were not read";
  EXPECT_EQ(count("cannot be decrypted"), 0u) << log();
}

// A desktop whose Secret Service was started on demand with no keyring to
// keep a key in: it answers the program's searches but never finishes a
// store, and at first, busy, it does not answer the searches either. A
// change made right after the start is answered at once all the same, and
// no key is written in clear: the keys an older run left in clear leave the
// file and are written sealed once the program has its key. The program
// asks the service to store once (unless the service, busy for the whole
// give-up time, counted as absent first), keeps its key in the key file
// instead, says once in the log why, and answers every later change at
// once; the keys stay sealed, and the next start reads them.
TEST_F(StoreSafetyEndToEnd, ASecretServiceThatNeverStoresIsAskedOnceAndTheKeysAreSealedWithTheKeyFile) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto service = test::FakeSecretService::start(desktop_->bus_address());
  ASSERT_TRUE(service) << service.error();
  service.value()->hold_searches(true);
  ASSERT_NO_FATAL_FAILURE(store_clear_api_keys(store()));
  const fs::path key_file = dpapi::default_key_file_path();
  ASSERT_FALSE(fs::exists(key_file));
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const test::AccessibleApp app(*desktop_, velto_);

  // One change from the page, written once the store is given up.
  const auto change = [&] {
    const std::string before = test::stored_setting("append_trailing_space");
    toggle_a_setting(app);
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s, 20ms))
        << "the change was not written";
    return std::chrono::steady_clock::now() - pressed;
  };

  progress("the first change, while the service holds the program's search");
  // Waiting for the service would take its whole bound at least.
  const auto first = change();
  std::fprintf(stderr, "-- the first change was written in %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
  EXPECT_LT(first, dpapi::kSecretServiceBound);
  EXPECT_FALSE(api_key_in_clear(store())) << "a key was written in clear";
  // The keys in clear need the program's key: it asks for it, whenever it
  // gets there.
  ASSERT_TRUE(eventually([&] { return service.value()->searches() > 0; }, 120s))
      << "the program never asked for its key";

  progress("the service answers: asked to store a key once, the keys are sealed with the key file");
  service.value()->hold_searches(false);
  ASSERT_TRUE(eventually([&] { return fs::exists(key_file) && test::read_file(store()).find("\"dpapi:") != std::string::npos; },
                         60s))
      << "the keys were never sealed:\n" << test::read_file(store());
  // The log says once why the key file serves: the store that never
  // finished, or, on a machine slow enough that the held search went
  // unanswered for the give-up time, the service's silence (it was then
  // never asked to store).
  const std::string not_stored = key_file_serves(kDidNotStore, key_file);
  const std::string no_answer = key_file_serves(kDidNotAnswer, key_file);
  ASSERT_TRUE(eventually([&] { return count(not_stored) + count(no_answer) > 0; }, 20s)) << log();
  EXPECT_EQ(count(not_stored) + count(no_answer), 1u) << log();
  EXPECT_EQ(service.value()->stores(), count(not_stored) == 1 ? 1 : 0);
  const int stores = service.value()->stores();
  ASSERT_NO_FATAL_FAILURE(expect_api_keys_sealed_with(store(), key_file));
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  progress("later changes: answered at once, the service not asked again");
  const std::size_t unprotected = count("cannot be protected");
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) fastest = std::min(fastest, change());
  std::fprintf(stderr, "-- the fastest later change was written in %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()));
  // Waiting for the service again would take its whole bound per key.
  EXPECT_LT(fastest, dpapi::kSecretServiceBound);
  EXPECT_EQ(service.value()->stores(), stores);
  ASSERT_NO_FATAL_FAILURE(expect_api_keys_sealed_with(store(), key_file));
  EXPECT_EQ(count("cannot be protected"), unprotected);

  progress("the next start reads the keys");
  const std::string sealed_before = stored_api_keys(store());
  stop_velto();
  ASSERT_NO_FATAL_FAILURE(start_velto());
  ASSERT_NO_FATAL_FAILURE(expect_keys_read_at_a_change(sealed_before));
  EXPECT_EQ(service.value()->stores(), stores);
  ASSERT_NO_FATAL_FAILURE(expect_api_keys_sealed_with(store(), key_file));
  // The service answers now (it holds no key) and the key file's key is
  // simply the one there is: nothing more to say.
  EXPECT_EQ(count(not_stored) + count(no_answer), 1u) << log();
}

// A desktop whose Secret Service answers every call with an error, and the
// API keys an older run left in clear. The program asks the service a few
// times over its give-up time, not at every try; then it keeps its key in
// the key file, seals the keys with it and says once in the log why the key
// file serves. The next start takes the key file's key after the service's
// first refusal, says so once again, and reads the keys.
TEST_F(StoreSafetyEndToEnd, ASecretServiceThatRefusesIsAskedAFewTimesAndTheLogSaysOnceThatTheKeyFileServes) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto service = test::FakeSecretService::start(desktop_->bus_address());
  ASSERT_TRUE(service) << service.error();
  service.value()->refuse(true);
  ASSERT_NO_FATAL_FAILURE(store_clear_api_keys(store()));
  const fs::path key_file = dpapi::default_key_file_path();
  ASSERT_FALSE(fs::exists(key_file));
  const std::string refused = key_file_serves(kRefused, key_file);
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const test::AccessibleApp app(*desktop_, velto_);

  progress("a change, while the service refuses: the keys are sealed with the key file once it is given up");
  const std::string before = test::stored_setting("append_trailing_space");
  ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
  ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s))
      << "the change was not written";
  EXPECT_FALSE(api_key_in_clear(store())) << "a key was written in clear";
  ASSERT_TRUE(eventually([&] { return fs::exists(key_file) && test::read_file(store()).find("\"dpapi:") != std::string::npos; },
                         120s))
      << "the keys were never sealed:\n" << test::read_file(store());
  ASSERT_TRUE(eventually([&] { return count(refused) > 0; }, 20s)) << log();
  EXPECT_EQ(count(refused), 1u) << log();
  EXPECT_EQ(count(key_file_serves(kDidNotAnswer, key_file)), 0u) << log();
  ASSERT_NO_FATAL_FAILURE(expect_api_keys_sealed_with(store(), key_file));
  // Six lookups of two or three calls each; asked at each of the program's
  // tries (every 100 ms for the 30 s) it would have had hundreds.
  const int calls = service.value()->calls();
  std::fprintf(stderr, "-- the service was called %d times\n", calls);
  EXPECT_GT(calls, 0);
  EXPECT_LE(calls, 20);
  EXPECT_EQ(service.value()->stores(), 0);

  progress("the next start: the key file's key after one refusal");
  const std::string sealed_before = stored_api_keys(store());
  stop_velto();
  const int calls_before = service.value()->calls();
  ASSERT_NO_FATAL_FAILURE(start_velto());
  // The stored keys are sealed: the program fetches its key at start.
  ASSERT_TRUE(eventually([&] { return count(refused) == 2; }, 120s)) << log();
  ASSERT_NO_FATAL_FAILURE(expect_keys_read_at_a_change(sealed_before));
  ASSERT_NO_FATAL_FAILURE(expect_api_keys_sealed_with(store(), key_file));
  EXPECT_EQ(count(refused), 2u) << log();
  // A lookup or two, not the series of a run that waits for the give-up.
  const int next_calls = service.value()->calls() - calls_before;
  std::fprintf(stderr, "-- the next run called the service %d times\n", next_calls);
  EXPECT_LE(next_calls, 6);
}

// A Secret Service that never answers (it holds every search), and an API
// key entered on the page meanwhile through the setter the settings page
// calls: the setter answers at once, the page reads the key back, and the
// file does not hold it. 5 s later the program ends in order (its loop ends
// and the run returns, as at SIGTERM or Quit in the tray): the key is then
// in the file, sealed with the key file's key after a short last wait for
// the service, and the log says so; no file the program wrote holds it in
// clear. The next start of the built program, the service still silent,
// reads it: the key file opens it.
TEST_F(StoreSafetyEndToEnd, AKeyEnteredWhileTheSecretServiceIsSilentIsStoredSealedWhenTheProgramEnds) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto service = test::FakeSecretService::start(desktop_->bus_address());
  ASSERT_TRUE(service) << service.error();
  service.value()->hold_searches(true);
  const fs::path key_file = dpapi::default_key_file_path();
  ASSERT_FALSE(fs::exists(key_file));
  const std::string key = "sk-entered-while-silent-5d1e";

  progress("the program's own run: the key entered on the page, the run ended 5 s later");
  std::string set, read_back, stored_meanwhile, stored_at_the_end_of_the_loop;
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!eventually([&] { return page.call("return !!window.__VELTO__ && !!document.querySelector('[data-route]');") == "true"; },
                    90s)) {
      set = "!the main page did not load";
      return;
    }
    set = page_call(page, "change_post_process_api_key_setting", "{providerId: 'openai', apiKey: '" + key + "'}");
    read_back = page_call(page, "get_app_settings", "{}");
    stored_meanwhile = test::read_file(store());
    std::this_thread::sleep_for(5s);
    stored_at_the_end_of_the_loop = test::read_file(store());
  });
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(set.starts_with("!")) << set;
  EXPECT_NE(read_back.find(key), std::string::npos) << "the page did not read the key back";
  EXPECT_EQ(stored_meanwhile.find(key), std::string::npos) << "the key was written in clear";
  // Still waiting for the data protection key as the loop ended.
  EXPECT_EQ(api_key_in(stored_at_the_end_of_the_loop, "openai"), "") << stored_at_the_end_of_the_loop;
  EXPECT_GT(service.value()->searches(), 0) << "the program never asked for its key";

  const auto file_key = dpapi::FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key) << "no key file:\n" << log();
  EXPECT_EQ(opened_with(*file_key, stored_api_key(store(), "openai")), key) << test::read_file(store());
  EXPECT_EQ(count(stored_at_the_end("openai", key_file)), 1u) << log();
  EXPECT_EQ(count(key_file_serves(kDidNotAnswer, key_file)), 1u) << log();
  EXPECT_EQ(files_holding(home_.path(), key), std::vector<std::string>{});

  progress("the next start of the built program, the service still silent: the key is read");
  const std::string sealed_before = stored_api_keys(store());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  ASSERT_NO_FATAL_FAILURE(expect_keys_read_at_a_change(sealed_before));
  EXPECT_EQ(opened_with(*file_key, stored_api_key(store(), "openai")), key);
  stop_velto();
  EXPECT_EQ(files_holding(home_.path(), key), std::vector<std::string>{});
}

// API keys sealed under the key the desktop's keyring keeps, as an earlier
// run left them, and keys in clear that an older run left; the keyring
// silent at start (stopped). A change made on the page at once keeps the
// sealed keys as they are (the program cannot open them yet: they read as
// empty) and takes the keys in clear out of the file. SIGTERM 5 s later ends
// the program in order: the keys that were in clear are then in the file,
// sealed with the key file's key, and in clear in no file. The next start,
// the keyring answering, reads every key: a change seals them all anew with
// the keyring's key.
TEST_F(StoreSafetyEndToEnd, AChangeBeforeTheKeyringAnswersKeepsTheStoredKeysAndSigtermSealsTheWaitingOnes) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  const int keyring = test::start_unlocked_keyring(*desktop_);
  ASSERT_GT(keyring, 0) << "no keyring on the test desktop";
  // The program's data protection key in the keyring, as an earlier run
  // left it (stored by a process of its own: nothing of this one stays
  // connected to this desktop's bus).
  dpapi::Key keyring_key{};
  for (std::size_t i = 0; i < keyring_key.size(); ++i) keyring_key[i] = static_cast<std::uint8_t>(0x6B + 3 * i);
  const auto kept = desktop_->run(
      {"/usr/bin/python3", "-c",
       "import sys, gi\n"
       "gi.require_version('Secret', '1')\n"
       "from gi.repository import Secret\n"
       "schema = Secret.Schema.new('tw.ornel.quibquibquib.DataProtectionKey', Secret.SchemaFlags.NONE,\n"
       "                           {'purpose': Secret.SchemaAttributeType.STRING})\n"
       "sys.exit(0 if Secret.password_store_sync(schema, {'purpose': 'dpapi'}, Secret.COLLECTION_DEFAULT,\n"
       "                                         'Velto data protection key', sys.argv[1], None) else 1)\n",
       utils::to_hex(keyring_key)},
      60s);
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  const std::map<std::string, std::string> sealed_keys = {{"openai", "sk-openai-sealed-7141"},
                                                          {"anthropic", "sk-ant-sealed-7142"}};
  const std::map<std::string, std::string> clear_keys = {{"groq", "gsk-left-in-clear-7143"},
                                                         {"custom", "custom-left-in-clear-7144"}};
  std::map<std::string, std::string> stored;
  dpapi::AesGcmProtector with_keyring_key(std::make_unique<dpapi::FixedKeySource>(keyring_key));
  for (const auto& [id, key] : sealed_keys) stored[id] = *dpapi::protect_text(key, "velto-settings-api-keys!", with_keyring_key);
  for (const auto& [id, key] : clear_keys) stored[id] = key;
  ASSERT_NO_FATAL_FAILURE(store_api_keys(store(), stored));
  const fs::path key_file = dpapi::default_key_file_path();
  ASSERT_FALSE(fs::exists(key_file));

  progress("the keyring stopped: a change at once keeps the sealed keys as they are");
  // The keyring's process group: the daemon and the shell that started it.
  ASSERT_EQ(::kill(-keyring, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(start_velto());
  {
    const test::AccessibleApp app(*desktop_, velto_);
    const std::string before = test::stored_setting("append_trailing_space");
    ASSERT_NO_FATAL_FAILURE(toggle_a_setting(app));
    ASSERT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s))
        << "the change was not written";
  }
  for (const auto& [id, key] : sealed_keys) EXPECT_EQ(stored_api_key(store(), id), stored[id]) << id;
  for (const auto& [id, key] : clear_keys)
    EXPECT_EQ(test::read_file(store()).find(key), std::string::npos) << id << " stayed in clear";

  progress("SIGTERM 5 s later");
  std::this_thread::sleep_for(5s);
  // Waiting for the data protection key still (unless this machine took
  // the service's whole give-up time to get here).
  const bool waiting = std::all_of(clear_keys.begin(), clear_keys.end(),
                                   [&](const auto& k) { return stored_api_key(store(), k.first) == ""; });
  if (!waiting) progress("the service was given up before the end: the keys were sealed then");
  EXPECT_EQ(desktop_->stop(velto_, 30s), 0) << "not an orderly end";
  velto_ = -1;
  const auto file_key = dpapi::FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key) << "no key file:\n" << log();
  for (const auto& [id, key] : clear_keys) {
    EXPECT_EQ(opened_with(*file_key, stored_api_key(store(), id)), key) << id;
    if (waiting) {
      EXPECT_EQ(count(stored_at_the_end(id, key_file)), 1u) << log();
    }
    EXPECT_EQ(files_holding(home_.path(), key), std::vector<std::string>{}) << id;
  }
  for (const auto& [id, key] : sealed_keys) EXPECT_EQ(stored_api_key(store(), id), stored[id]) << id;

  progress("the next start, the keyring answering: every key is read");
  ASSERT_EQ(::kill(-keyring, SIGCONT), 0);
  const std::size_t log_before = log().size();
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const test::AccessibleApp app(*desktop_, velto_);
  const auto all_sealed_with_the_keyrings_key = [&] {
    bool all = true;
    for (const auto& keys : {sealed_keys, clear_keys})
      for (const auto& [id, key] : keys) all = all && opened_with(keyring_key, stored_api_key(store(), id)) == key;
    return all;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const std::string before = test::stored_setting("append_trailing_space");
        toggle_a_setting(app);
        EXPECT_TRUE(eventually([&] { return test::stored_setting("append_trailing_space") != before; }, 60s, 20ms));
        return all_sealed_with_the_keyrings_key();
      },
      120s, 0ms))
      << "not every key was read:\n" << test::read_file(store());
  EXPECT_EQ(occurrences(log().substr(log_before), "cannot be decrypted"), 0u) << log();
}

TEST_F(StoreSafetyEndToEnd, AFloodOfDroppedConnectionsGivesAFewLinesAndNoDelay) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const fs::path socket = desktop_->runtime_dir() / "tw.ornel.quibquibquib.sock";
  const std::string dropped = "Second-instance connection closed before a launch was received";
  progress("5,000 connections that send nothing and close");
  for (int i = 0; i < 5000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    ::close(fd);
  }
  // The program answers a launch at once; by then it has seen the flood.
  const auto second = desktop_->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  desktop_->run({test::kVeltoBinary.string(), "--cancel"}, 30s);
  ASSERT_TRUE(eventually([&] { return count(dropped) > 0; }, 20s));
  EXPECT_LE(count(dropped), 10u) << "one line per dropped connection";
}

TEST_F(StoreSafetyEndToEnd, AStatisticsFileFarTooLargeIsKeptAsideAtTheNextDictation) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(true));
  const fs::path stats = data() / "quib_stats.json";
  std::ofstream(stats, std::ios::binary) << "{\"days\":{";
  fs::resize_file(stats, 70'000'000);
  ASSERT_NO_FATAL_FAILURE(start_velto());

  progress("one dictation");
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  const auto velto = test::kVeltoBinary.string();
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return count(test::kRecordingReady) > 0; }, 30s));
  mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), sentence, 16000).pipe_48k_stereo, 0.5, 1.0));
  ASSERT_TRUE(mic_->wait_said(60s));
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);

  ASSERT_TRUE(eventually([&] { return fs::exists(stats.string() + ".bak"); }, 120s)) << "the file was not kept aside";
  EXPECT_EQ(fs::file_size(stats.string() + ".bak"), 70'000'000u);
  ASSERT_TRUE(eventually([&] { return fs::exists(stats) && fs::file_size(stats) < 1000; }, 20s));
  EXPECT_NE(test::read_file(stats).find("\"count\":1"), std::string::npos) << test::read_file(stats);
  EXPECT_EQ(count("quib_stats: the statistics file could not be read; it is moved to " + stats.string() + ".bak"), 1u);
}
