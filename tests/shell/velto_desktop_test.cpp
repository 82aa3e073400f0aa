// The built `velto` on a private desktop (Xvfb, openbox, D-Bus), checked from
// outside with xdotool, wmctrl, xwininfo and xprop: the main window's title,
// size, class and icon, hide on close, a second launch that shows it again,
// starting hidden without a tray, a clean end on SIGTERM, a program folder
// whose tray icons are gone or unreadable, and starts with sealed API keys
// that show the window every time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "platform/process/process.hpp"
#include "shell/inspected_page.hpp"
#include "shell/process_tree.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::platform::process::Child;
using velto::platform::process::SpawnOptions;
using velto::test::read_file;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class VeltoDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = velto::test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_);
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    for (auto& c : started_) (void)c.kill();
    for (auto& c : started_) (void)c.wait();
    // The window is gone before the next test looks for its own.
    eventually([&] { return window_id().empty(); }, 10s);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    auto e = desktop_->environment();
    for (auto& [k, v] : e)
      if (k == "XDG_RUNTIME_DIR") v = (home_.path() / "run").string();
    e.emplace_back("HOME", home_.path().string());
    e.emplace_back("XDG_DATA_HOME", (home_.path() / "data").string());
    e.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
    e.emplace_back("XDG_CACHE_HOME", (home_.path() / "cache").string());
    e.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    e.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    e.emplace_back("NO_AT_BRIDGE", "1");  // no accessibility bus on this desktop
    e.emplace_back("VELTO_LOG", "warn");
    return e;
  }

  Child& start(const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = kVelto.string();
    o.args = args;
    o.env = env();
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    auto c = Child::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    started_.push_back(std::move(*c));
    return started_.back();
  }

  // The id of the viewable or hidden main window, or "".
  std::string window_id() const {
    auto r = desktop_->run({"xdotool", "search", "--name", "^Quibquibquib$"});
    std::string id = r.out.substr(0, r.out.find('\n'));
    return r.exit_code == 0 ? id : std::string();
  }
  std::string xwininfo(const std::string& id) const { return desktop_->run({"xwininfo", "-id", id}).out; }
  bool viewable(const std::string& id) const {
    return xwininfo(id).find("Map State: IsViewable") != std::string::npos;
  }
  bool active(const std::string& id) const {
    auto r = desktop_->run({"xdotool", "getactivewindow"});
    return r.exit_code == 0 && std::stoull(r.out) == std::stoull(id);
  }
  std::string wait_for_window() {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      id = window_id();
      return !id.empty() && viewable(id);
    })) << "no main window mapped";
    return id;
  }

  static std::unique_ptr<velto::test::DesktopSession> desktop_;
  velto::test::TempDir home_{"velto-desktop-home"};
  std::deque<Child> started_;  // a deque: the references start() hands out stay valid
};

std::unique_ptr<velto::test::DesktopSession> VeltoDesktop::desktop_;

}  // namespace

TEST_F(VeltoDesktop, MainWindowHidesOnCloseAndASecondLaunchShowsItAgain) {
  Child& first = start({});
  const std::string id = wait_for_window();
  ASSERT_FALSE(id.empty());
  const std::string info = xwininfo(id);
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  // Window managers and tools tell the program's windows apart by their
  // class: the window's label, then the program's.
  EXPECT_EQ(desktop_->run({"xprop", "-id", id, "WM_CLASS"}).out, "WM_CLASS(STRING) = \"main\", \"velto\"\n");

  ASSERT_EQ(desktop_->run({"wmctrl", "-c", "Quibquibquib"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !viewable(id); })) << "closing did not hide the window";

  // The second launch ends at once only when a running instance takes it:
  // the first one, still alive after the close, shows the same window again.
  Child& second = start({});
  auto& clock = velto::utils::real_clock();
  // (A launch that ran as an instance of its own would never end; the bound
  // leaves room for a loaded machine.)
  auto ended = second.wait_until(clock, clock.now() + 10s);
  ASSERT_TRUE(ended && *ended) << "the second launch did not exit within 10 s: no instance took it";
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  EXPECT_TRUE(eventually([&] { return viewable(id) && active(id); }, 10s)) << "not shown and focused again";
  EXPECT_EQ(window_id(), id) << "the window was destroyed, not hidden";
  auto still = first.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "closing the window ended the program";
}

TEST_F(VeltoDesktop, TheWindowShowsTheProgramsIconOf32Pixels) {
  start({});
  const std::string id = wait_for_window();
  ASSERT_FALSE(id.empty());
  // xprop draws the icon's pixels as text, darker ones as denser characters.
  std::string icon;
  ASSERT_TRUE(eventually([&] {
    icon = desktop_->run({"xprop", "-id", id, "_NET_WM_ICON"}).out;
    return icon.find("Icon (") != std::string::npos;
  }, 10s)) << icon;
  EXPECT_NE(icon.find("Icon (32 x 32):"), std::string::npos) << icon;
  std::set<char> shades;
  for (char c : icon.substr(icon.find("):") + 2))
    if (c != '\n' && c != '\t') shades.insert(c);
  EXPECT_GE(shades.size(), 3u) << "a picture, not a plain square:\n" << icon;
}

TEST_F(VeltoDesktop, StartingHiddenWithoutATrayShowsTheWindow) {
  // --no-tray, and likewise no tray host on this desktop: the program never
  // starts unreachable.
  for (const auto& args : {std::vector<std::string>{"--start-hidden", "--no-tray"},
                           std::vector<std::string>{"--start-hidden"}}) {
    Child& c = start(args);
    const std::string id = wait_for_window();
    EXPECT_FALSE(id.empty()) << args.size();
    ::kill(c.pid(), SIGTERM);
    auto status = c.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    ASSERT_TRUE(eventually([&] { return window_id().empty(); }, 10s));
  }
}

TEST_F(VeltoDesktop, SigtermEndsWithZeroAndLeavesNoChildProcess) {
  Child& c = start({});
  ASSERT_FALSE(wait_for_window().empty());
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = velto::test::descendants_of(c.pid());
    return kids.size() >= 2;  // at least the web view's processes
  })) << "no helper processes seen";
  ::kill(c.pid(), SIGTERM);
  auto& clock = velto::utils::real_clock();
  auto status = c.wait_until(clock, clock.now() + 10s);
  ASSERT_TRUE(status && *status) << "did not end within 10 s of SIGTERM";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return velto::test::process_gone(k); }, 10s)) << "child " << k << " lives on";
}

// The tray icons are resources beside the executable. A copy of the
// program's folder starts as the built program does; one whose tray icons
// are missing or are not pictures stops at start, before its window shows,
// with the status of a fault and the reason on its error output.
TEST_F(VeltoDesktop, AProgramFolderWithoutReadableTrayIconsStopsAtStart) {
  const fs::path build = kVelto.parent_path();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // done to each tray icon
    bool starts;
    const char* reason;  // on the error output after the icon's path
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, true, ""},
      {"missing", [](const fs::path& icon) { fs::remove(icon); }, false, "No such file or directory"},
      {"not a picture", [](const fs::path& icon) { std::ofstream(icon, std::ios::trunc) << "not a picture\n"; },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = home_.path() / "app";
    fs::remove_all(app);
    fs::create_directories(app);
    for (const char* file : {"velto", "libvelto-app.so", "libvelto-desktop.so", "libtranscribe.so"})
      fs::copy_file(build / file, app / file);
    fs::copy(build / "resources", app / "resources", fs::copy_options::recursive);
    std::vector<fs::path> icons;
    for (const auto& e : fs::directory_iterator(app / "resources"))
      if (e.path().filename().string().starts_with("tray_")) icons.push_back(e.path());
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) c.change(icon);

    // Its error output goes to a file; the shell gives way to the program.
    const fs::path err = home_.path() / "err.txt";
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" 2>\"$1\"", (app / "velto").string(), err.string()};
    o.env = env();
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    o.null_unpiped = true;
    o.own_process_group = true;
    auto spawned = Child::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().message();
    started_.push_back(std::move(*spawned));
    Child& child = started_.back();
    // The intact copy shows its window and is stopped; the others end by
    // themselves without showing it.
    bool shown = false;
    std::optional<velto::platform::process::ExitStatus> status;
    ASSERT_TRUE(eventually([&] {
      const std::string id = window_id();
      shown = shown || (!id.empty() && viewable(id));
      auto ended = child.try_wait();
      if (ended && *ended) status = **ended;
      return status || (shown && c.starts);
    }, 60s)) << (c.starts ? "the window did not show\n" : "the program did not end\n") << read_file(err);
    const std::string text = read_file(err);
    if (c.starts) {
      EXPECT_FALSE(status) << status->describe() << "\n" << text;
      ASSERT_TRUE(child.kill());
      (void)child.wait();
      ASSERT_TRUE(eventually([&] { return window_id().empty(); }, 10s));
      continue;
    }
    EXPECT_FALSE(shown);
    EXPECT_FALSE(status->signaled) << status->describe();
    EXPECT_EQ(status->code, 101) << text;
    const std::string line = "Failed to build the tray icon: failed to decode " + (app / "resources" / "tray_").string();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason, text.find(line)), std::string::npos) << text;
  }
}

// A launch meant for the running instance is handed over before the
// program's module is loaded: the dynamic loader maps neither module for it,
// no GTK, GDK, WebKit or indicator library, nor any library the program's
// module links or opens on demand (LD_DEBUG=files lists every file it maps).
TEST_F(VeltoDesktop, AForwardedLaunchMapsNoWindowLibrary) {
  start({});
  ASSERT_FALSE(wait_for_window().empty());
  const fs::path trace = home_.path() / "loader";
  SpawnOptions o;
  o.program = kVelto.string();
  o.args = {"--toggle-transcription"};
  o.env = env();
  o.env.emplace_back("LD_DEBUG", "files");
  o.env.emplace_back("LD_DEBUG_OUTPUT", trace.string());
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  auto second = Child::spawn(o);
  ASSERT_TRUE(second) << second.error().message();
  const pid_t pid = second->pid();
  auto& clock = velto::utils::real_clock();
  auto ended = second->wait_until(clock, clock.now() + 20s);
  ASSERT_TRUE(ended && *ended) << "the forwarded launch did not end";
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();

  std::ifstream in(trace.string() + "." + std::to_string(pid));
  ASSERT_TRUE(in) << "no loader trace";
  int mapped = 0;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("file=");
    if (at == std::string::npos ||
        (line.find("needed by") == std::string::npos && line.find("dynamically loaded by") == std::string::npos))
      continue;
    ++mapped;
    const std::string file = line.substr(at + 5, line.find_first_of(" \t[", at + 5) - at - 5);
    for (const char* unwanted : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana",
                                 "libvelto-desktop", "libvelto-app", "libcurl", "libpulse", "libsqlite3",
                                 "libX11", "libglib-2.0", "libicuuc", "libcrypto"}) {
      EXPECT_EQ(file.find(unwanted), std::string::npos) << line;
    }
  }
  EXPECT_GT(mapped, 0);
}

// With sealed API keys in the settings, the data protection key is fetched
// from the Secret Service on a thread of its own from the first moments of a
// start, while the main thread sets up the toolkit and the web view; with
// WebKit's inspector server on, the web view's set-up uses GIO's types right
// then. Every start shows its window.
TEST_F(VeltoDesktop, EveryStartWithSealedKeysAndTheInspectorOnShowsTheWindow) {
  const fs::path data = home_.path() / "data" / "tw.ornel.quibquibquib";
  fs::create_directories(data);
  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    fs::remove_all(data / "logs");
    std::ofstream(data / "settings_store.json", std::ios::trunc) << R"({
  "settings": {
    "post_process_api_keys": {
      "openai": "dpapi:02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607"
    }
  }
})";
    const int port = velto::test::free_loopback_port();
    ASSERT_GT(port, 0);
    SpawnOptions o;
    o.program = kVelto.string();
    o.env = env();
    o.env.emplace_back("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port));
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    o.null_unpiped = true;
    auto spawned = Child::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().message();
    started_.push_back(std::move(*spawned));
    Child& child = started_.back();
    std::optional<velto::platform::process::ExitStatus> ended;
    const bool shown = eventually([&] {
      if (auto e = child.try_wait(); e && *e) ended = **e;
      const std::string id = window_id();
      return ended || (!id.empty() && viewable(id));
    }, 60s);
    ASSERT_TRUE(shown && !ended) << (ended ? "the program ended: " + ended->describe() : "no window within 60 s")
                                 << "\nits log ends:\n"
                                 << [&] {
                                      const std::string log = read_file(data / "logs" / "velto.log");
                                      return log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
                                    }();
    ::kill(child.pid(), SIGTERM);
    auto& clock = velto::utils::real_clock();
    auto status = child.wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status) << "did not end within 20 s of SIGTERM";
    ASSERT_TRUE(eventually([&] { return window_id().empty(); }, 10s));
  }
}
