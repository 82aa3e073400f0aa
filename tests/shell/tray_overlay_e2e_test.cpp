// The built `velto` on a private desktop whose tray is a StatusNotifier
// watcher of the test's own, with the pulse fixture's pipe source as the
// microphone. A forwarded "--toggle-transcription" shows the recording
// overlay at the bottom of the screen without taking the focus from the
// focused window; after the dictation it hides again. The tray menu's "Copy
// Last Transcript" puts the dictation's text on the clipboard, and "Cancel"
// ends a running dictation. Choosing a model that cannot load puts the
// load notice and the warning icon on the tray; a model that loads takes
// them away. Activating the item (a left click in the desktop's tray) shows
// the main window. The desktop's microphone switch (GNOME's privacy setting,
// from GLib's keyfile settings backend): turned off, a start asked to stay
// hidden in the tray shows the main window on its permission screen, whose
// request opens GNOME Settings' Microphone page and which follows the switch
// turned on again; left on, the window stays hidden. Where no settings
// program is installed, its request says where the switch is, and the
// screen still follows the switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/ui_texts.hpp"
#include "shell/velto_on_desktop.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

// Polls `done` (while serving the test's own D-Bus objects) until it holds
// or `bound` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The labels of a menu, nested in brackets.
std::string outline(const std::optional<test::DbusMenuNode>& node) {
  if (!node) return "(no menu)";
  std::string out;
  std::function<void(const test::DbusMenuNode&)> walk = [&](const test::DbusMenuNode& n) {
    if (auto it = n.props.find("label"); it != n.props.end()) out += it->second;
    if (n.children.empty()) return;
    out += "[";
    for (const auto& c : n.children) {
      walk(c);
      out += ", ";
    }
    out += "]";
  };
  walk(*node);
  return out;
}

using test::Geometry;

class TrayOverlayEndToEnd : public ::testing::Test {
 protected:
  virtual test::DesktopOptions desktop_options() const { return {}; }
  void SetUp() override {
    auto d = test::DesktopSession::start(desktop_options());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    test::use_dictation_home(home_.path());
    settings::update([](settings::AppSettings& s) {
      s.overlay_style = OverlayStyle::Minimal;
      s.overlay_position = OverlayPosition::Bottom;
    });
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    watcher_.reset();
    desktop_.reset();
  }

  std::string tool(const std::vector<std::string>& argv) const { return desktop_->output(argv); }
  bool forward_toggle() const {
    return desktop_->run({kVelto.string(), "--toggle-transcription"}, 20s).exit_code == 0;
  }
  std::string overlay_id() const {
    std::string out = tool({"xdotool", "search", "--classname", "^recording_overlay$"});
    return out.substr(0, out.find('\n'));
  }
  Geometry geometry(const std::string& id) const { return test::geometry(*desktop_, id); }
  // The newest registration of the item. A copy: the list grows while a
  // call waits, when the item registers again.
  std::optional<test::StatusNotifierWatcher::Item> item() const {
    if (watcher_->items().empty()) return std::nullopt;
    return watcher_->items().back();
  }
  std::optional<test::DbusMenuNode> menu() {
    auto it = item();
    if (!it) return std::nullopt;
    auto m = watcher_->menu_layout(*it);
    if (!m) return std::nullopt;
    return *m;
  }
  // Chooses the menu entry with `label` the way the desktop's tray does.
  bool choose(const std::string& label) { return watcher_->choose(label, 20s); }
  bool menu_has(const std::string& label) {
    auto m = menu();
    return m && test::find_menu_label(*m, label) != nullptr;
  }
  std::string clipboard() const { return tool({"xclip", "-o", "-selection", "clipboard"}); }

  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  test::TempDir home_{"tray-overlay-e2e"};
  int velto_ = -1;
};

}  // namespace

TEST_F(TrayOverlayEndToEnd, OverlayFollowsTheDictationAndTheTrayCopiesAndCancels) {
  // The window the user dictates into.
  ASSERT_GT(desktop_->spawn({"xmessage", "-name", "dictation-target", "dictation target"}), 0);
  std::string target;
  ASSERT_TRUE(eventually([&] { return !(target = tool({"xdotool", "search", "--classname", "^dictation-target$"})).empty(); }, 10s));
  target = target.substr(0, target.find('\n'));

  progress("starting velto");
  velto_ = desktop_->spawn({kVelto.string(), "--start-hidden"});
  ASSERT_GT(velto_, 0);
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 60s)) << "no tray item registered";
  std::string overlay;
  ASSERT_TRUE(eventually([&] { return !(overlay = overlay_id()).empty(); }, 30s)) << "no overlay window";
  EXPECT_FALSE(geometry(overlay).viewable) << "the overlay is hidden until a dictation";

  ASSERT_TRUE(test::activate(*desktop_, target));
  const std::string focus_before = tool({"xdotool", "getwindowfocus"});
  ASSERT_FALSE(focus_before.empty());

  // A dictation with speech: the overlay shows, centred 40 px above the
  // bottom of the 1920x1080 screen, and the focus stays where it was.
  // The microphone hears a second of quiet, the speech, and half a second
  // of quiet, from the moment the dictation starts.
  const auto speech = pt::make_speech(home_.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
  const auto samples = pt::in_silence(speech.pipe_48k_stereo, 1.0, 0.5);
  const std::uint64_t all_frames = samples.size() / 2;
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  progress("first dictation");
  ASSERT_TRUE(forward_toggle());
  feeder.feed(samples);
  progress("speech fed");
  ASSERT_TRUE(eventually([&] { return geometry(overlay).viewable; }, 60s)) << "the overlay did not show";
  progress("overlay shown");
  const Geometry shown = geometry(overlay);
  EXPECT_EQ(shown.width, 266);
  EXPECT_EQ(shown.height, 50);
  EXPECT_EQ(shown.x, (1920 - 266) / 2);
  EXPECT_EQ(shown.y, 1080 - 50 - 40);
  EXPECT_EQ(tool({"xdotool", "getwindowfocus"}), focus_before) << "the overlay took the focus";
  EXPECT_TRUE(eventually([&] { return menu_has("Cancel"); }, 20s)) << "the tray does not show the running dictation";

  ASSERT_TRUE(eventually([&] { return feeder.frames_written() >= all_frames; }, 30s)) << "speech not fed";
  progress("ending the dictation");
  ASSERT_TRUE(forward_toggle());
  ASSERT_TRUE(eventually([&] { return !geometry(overlay).viewable; }, 120s)) << "the overlay stayed after the dictation";
  EXPECT_EQ(tool({"xdotool", "getwindowfocus"}), focus_before);
  ASSERT_TRUE(eventually([&] { return !menu_has("Cancel"); }, 20s)) << "the tray still shows a dictation";

  // "Copy Last Transcript": the dictation's text replaces what the
  // clipboard held.
  desktop_->run({"sh", "-c", "printf before | xclip -selection clipboard -i >/dev/null 2>&1"});
  ASSERT_TRUE(eventually([&] { return clipboard() == "before"; }, 10s));
  progress("copying the last transcript");
  ASSERT_TRUE(choose("Copy Last Transcript"));
  std::string copied;
  EXPECT_TRUE(eventually([&] { return (copied = clipboard()) != "before" && !copied.empty(); }, 20s));
  int found = 0;
  for (const char* w : {"quick", "brown", "fox", "jumps", "lazy", "dog"}) found += copied.find(w) != std::string::npos;
  EXPECT_GE(found, 3) << copied;

  // "Cancel" during a dictation: the overlay goes and the tray is idle again.
  ASSERT_TRUE(forward_toggle());
  feeder.feed(std::vector<std::int16_t>(48000 * 2 * 8, 0));
  ASSERT_TRUE(eventually([&] { return geometry(overlay).viewable; }, 30s)) << "the overlay did not show again";
  progress("cancelling");
  ASSERT_TRUE(choose("Cancel"));
  EXPECT_TRUE(eventually([&] { return !geometry(overlay).viewable; }, 20s)) << "cancel left the overlay";
  EXPECT_TRUE(eventually([&] { return !menu_has("Cancel"); }, 20s)) << "cancel left the tray busy";
  EXPECT_EQ(tool({"xdotool", "getwindowfocus"}), focus_before);
  // Nothing new was transcribed: the last transcript is still the first one.
  desktop_->run({"sh", "-c", "printf after | xclip -selection clipboard -i >/dev/null 2>&1"});
  ASSERT_TRUE(eventually([&] { return clipboard() == "after"; }, 10s));
  ASSERT_TRUE(choose("Copy Last Transcript"));
  EXPECT_TRUE(eventually([&] { return clipboard() == copied; }, 20s)) << clipboard();
  feeder.stop();
}

TEST_F(TrayOverlayEndToEnd, ModelLoadNoticeFollowsTheTraysModelChoiceAndActivateShowsTheWindow) {
  // Beside the bundled model (selected): a model that cannot load and one
  // that loads.
  const fs::path models = home_.path() / "data" / "tw.ornel.quibquibquib" / "models";
  fs::create_directories(models);
  ASSERT_TRUE(velto::make_model::scripted_model("Broken Model", R"({"load":{"status":3}})")
                  .write_file((models / "broken-model.gguf").string()));
  ASSERT_TRUE(velto::make_model::scripted_model("Working Model", "{}").write_file((models / "working-model.gguf").string()));

  progress("starting velto");
  velto_ = desktop_->spawn({kVelto.string(), "--start-hidden"});
  ASSERT_GT(velto_, 0);
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 60s)) << "no tray item registered";
  auto icon = [&] {
    auto it = item();
    return it ? watcher_->item_string(*it, "IconName").value_or("") : std::string();
  };
  ASSERT_TRUE(eventually([&] { return menu_has("Broken Model") && menu_has("Working Model"); }, 30s))
      << "the tray does not list the models: " << outline(menu());

  progress("choosing the broken model");
  ASSERT_TRUE(choose("Broken Model"));
  EXPECT_TRUE(eventually([&] { return menu_has("Failed to Load Model"); }, 60s)) << "no load notice in the tray";
  EXPECT_TRUE(eventually([&] { return icon().starts_with("tray_idle_warning"); }, 20s)) << icon();

  progress("choosing the working model");
  ASSERT_TRUE(choose("Working Model"));
  EXPECT_TRUE(eventually([&] { return !menu_has("Failed to Load Model"); }, 60s)) << "the load notice stayed";
  EXPECT_TRUE(eventually([&] { return icon().starts_with("tray_idle") && !icon().starts_with("tray_idle_warning"); }, 20s))
      << icon();

  // Activate shows the main window that started hidden.
  auto main_shown = [&] {
    return !tool({"xdotool", "search", "--onlyvisible", "--name", "^Quibquibquib$"}).empty();
  };
  ASSERT_FALSE(main_shown());
  auto it = item();
  ASSERT_TRUE(it);
  auto activated = watcher_->call(it->sender, it->path, "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 0, 0), 10s);
  ASSERT_TRUE(activated) << activated.error();
  if (*activated) g_variant_unref(*activated);
  EXPECT_TRUE(eventually(main_shown, 20s)) << "Activate did not show the main window";
}

namespace {

// The same program and tray on a desktop whose pages are read through the
// accessibility bus, with GNOME's privacy settings kept in GLib's keyfile
// settings backend (the file in the home's configuration folder) and GNOME
// Settings' Microphone page as a desktop entry of the home that leaves a
// mark when it is started.
class DesktopMicrophoneSwitch : public TrayOverlayEndToEnd {
 protected:
  test::DesktopOptions desktop_options() const override { return {.accessibility = true}; }
  void SetUp() override {
    TrayOverlayEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    ::unsetenv("NO_AT_BRIDGE");  // the pages are read through the accessibility bus
    const fs::path program = home_.path() / "microphone-page.sh";
    std::ofstream(program) << "#!/bin/sh\necho opened > '" << page_mark().string() << "'\n";
    ::chmod(program.c_str(), 0755);
    fs::create_directories(home_.path() / "data" / "applications");
    std::ofstream(home_.path() / "data" / "applications" / "gnome-microphone-panel.desktop")
        << "[Desktop Entry]\nType=Application\nName=Microphone\nExec=" << program.string() << "\n";
  }
  fs::path page_mark() const { return home_.path() / "microphone-page-opened"; }

  // GNOME's "Microphone Access" turned off (disable-microphone true) or on.
  void set_microphone_disabled(bool disabled) const {
    const fs::path keyfile = home_.path() / "config" / "glib-2.0" / "settings" / "keyfile";
    fs::create_directories(keyfile.parent_path());
    const fs::path next = keyfile.string() + ".next";
    std::ofstream(next) << "[org/gnome/desktop/privacy]\ndisable-microphone=" << (disabled ? "true" : "false") << "\n";
    fs::rename(next, keyfile);
  }
  void start_hidden(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("GSETTINGS_BACKEND", "keyfile");
    velto_ = desktop_->spawn({kVelto.string(), "--start-hidden"}, env);
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 60s)) << "no tray item registered";
  }
  bool main_shown() const {
    return !tool({"xdotool", "search", "--onlyvisible", "--name", "^Quibquibquib$"}).empty();
  }
  // The system's data folders as the program would see them, without their
  // desktop entries: each mirrored in the home by links to everything in it
  // but "applications", so that no sound or privacy settings program
  // installed on this machine is found. The value for XDG_DATA_DIRS.
  std::string data_dirs_without_applications() const {
    const char* given = std::getenv("XDG_DATA_DIRS");
    std::string dirs = given && *given ? given : "/usr/local/share:/usr/share";
    std::string out;
    int n = 0;
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', at), dirs.size());
      const fs::path dir = dirs.substr(at, end - at);
      at = end + 1;
      std::error_code ec;
      if (dir.empty() || !fs::is_directory(dir, ec)) continue;
      const fs::path mirror = home_.path() / ("share-" + std::to_string(n++));
      fs::create_directories(mirror);
      for (const auto& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec))
        if (e.path().filename() != "applications") fs::create_symlink(e.path(), mirror / e.path().filename());
      out += (out.empty() ? "" : ":") + mirror.string();
    }
    return out;
  }
  std::string on_screen() const { return test::AccessibleApp(*desktop_, velto_).texts(); }
  bool shows(const std::string& text) const { return on_screen().find(text) != std::string::npos; }
};

constexpr const char* kForcedOpen =
    "Windows microphone permissions are denied; forcing main window visible for onboarding";

}  // namespace

TEST_F(DesktopMicrophoneSwitch, MicrophoneTurnedOffOpensThePermissionScreenDespiteStartHidden) {
  const test::UiTexts en("en");
  const std::string kAllowed = en("onboarding.permissions.allowed");
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* privacy = schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.desktop.privacy", TRUE) : nullptr;
  ASSERT_NE(privacy, nullptr) << "GNOME's privacy schema (gsettings-desktop-schemas) is not installed";
  EXPECT_TRUE(g_settings_schema_has_key(privacy, "disable-microphone"));
  g_settings_schema_unref(privacy);

  // Microphone access on: the start stays in the tray, and the page goes on
  // to the main view (it sets up the shortcuts) without showing the window.
  progress("microphone on");
  set_microphone_disabled(false);
  start_hidden();
  ASSERT_TRUE(eventually(
      [&] { return test::log_count(home_.path(), "Shortcuts initialized successfully") == 1; }, 90s))
      << "the page did not reach the main view";
  EXPECT_FALSE(main_shown()) << "the window showed although the microphone is allowed";
  EXPECT_EQ(test::log_count(home_.path(), kForcedOpen), 0u);
  desktop_->stop(velto_, 10s);
  velto_ = -1;

  // Microphone access off: the window shows although the start was asked to
  // stay hidden, with the log's line, on the permission screen.
  progress("microphone off");
  set_microphone_disabled(true);
  start_hidden();
  ASSERT_TRUE(eventually([&] { return main_shown(); }, 60s)) << "the main window stayed hidden";
  EXPECT_EQ(test::log_count(home_.path(), kForcedOpen), 1u);
  EXPECT_TRUE(eventually(
      [&] {
        return shows(en("onboarding.permissions.titleWindows")) && shows(en("errors.micPermissionDenied.linux"));
      },
      60s))
      << on_screen();
  const test::AccessibleApp app(*desktop_, velto_);
  EXPECT_EQ(app.count("button", en("onboarding.permissions.allow")), 1u) << on_screen();
  EXPECT_FALSE(shows(kAllowed)) << on_screen();

  // Its request opens GNOME Settings' Microphone page and waits.
  progress("asking for the microphone");
  ASSERT_TRUE(app.press("button", en("onboarding.permissions.allow"))) << on_screen();
  EXPECT_TRUE(eventually([&] { return fs::exists(page_mark()); }, 20s)) << "the microphone page did not open";
  EXPECT_TRUE(eventually([&] { return shows(en("onboarding.permissions.waiting")); }, 20s)) << on_screen();
  EXPECT_TRUE(shows(en("onboarding.permissions.turnOnLinux"))) << on_screen();

  // Turned on again on that page: the screen says so.
  progress("microphone turned on");
  set_microphone_disabled(false);
  EXPECT_TRUE(eventually([&] { return shows(kAllowed); }, 30s)) << on_screen();
}

TEST_F(DesktopMicrophoneSwitch, WithoutASettingsProgramTheScreenSaysWhereTheSwitchIsAndFollowsIt) {
  const test::UiTexts en("en");
  const std::string kAllowed = en("onboarding.permissions.allowed");
  const std::string kWhere = en("onboarding.permissions.openFailedLinux");
  ASSERT_FALSE(kWhere.empty());
  fs::remove(home_.path() / "data" / "applications" / "gnome-microphone-panel.desktop");
  set_microphone_disabled(true);
  progress("microphone off, no settings program");
  start_hidden({{"XDG_DATA_DIRS", data_dirs_without_applications()}});
  ASSERT_TRUE(eventually([&] { return main_shown(); }, 60s)) << "the main window stayed hidden";
  ASSERT_TRUE(eventually([&] { return shows(en("onboarding.permissions.titleWindows")); }, 60s)) << on_screen();
  const test::AccessibleApp app(*desktop_, velto_);

  // Allow opens nothing: the row says where the switch is, and Allow stays.
  progress("asking for the microphone");
  ASSERT_TRUE(app.press("button", en("onboarding.permissions.allow"))) << on_screen();
  EXPECT_TRUE(eventually([&] { return shows(kWhere); }, 20s)) << on_screen();
  EXPECT_EQ(app.count("button", en("onboarding.permissions.allow")), 1u) << on_screen();
  EXPECT_FALSE(shows(kAllowed)) << on_screen();

  // Turned on elsewhere, with nothing done on the screen: it says so, and
  // Continue goes on to the main view.
  progress("microphone turned on elsewhere");
  set_microphone_disabled(false);
  ASSERT_TRUE(eventually([&] { return shows(kAllowed); }, 30s)) << on_screen();
  EXPECT_FALSE(shows(kWhere)) << on_screen();
  ASSERT_TRUE(eventually([&] { return app.press("button", en("onboarding.shell.continue")); }, 20s)) << on_screen();
  EXPECT_TRUE(eventually(
      [&] { return test::log_count(home_.path(), "Shortcuts initialized successfully") == 1; }, 60s))
      << "the page did not go on to the main view: " << on_screen();
}
