// The shell plugins' commands through the program's own command router (as
// app::make_command_router builds it from the generated context), called as
// the two pages call them: every plugin command's main path and its
// refusals, the capability and scope texts, and the update check against a
// loopback update server with a key the test makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "json/json.hpp"
#include "lib/app.hpp"
#include "lib/plugins.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "plugins/events.hpp"
#include "support/temp_dir.hpp"
#include "updater/signing.hpp"
#include "updater/update_server.hpp"

using namespace velto;
using platform::shell::FakeShell;
namespace fs = std::filesystem;

namespace {

// Labels of the two windows. The router decides by the calling window's label what a command may
// do, so the same command can succeed from one and be refused from the other.
constexpr const char* kMain = "main";
constexpr const char* kOverlay = "recording_overlay";

// Folds a reply and a refusal into one string so that a table can hold either. The two cannot be
// confused, because no JSON text begins with "error: ".
std::string text_of(const platform::shell::CommandOutcome& o) { return o ? *o : "error: " + o.error(); }

// Reads the bytes unchanged. A file that is missing or cannot be opened gives an empty string, so
// a comparison with expected content fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program's pages on a recording shell: both windows, a private home and
// data folder, and the router the program builds.
struct Pages {
  // Declared first and so destroyed last: the folder is still there while the shell is being torn
  // down.
  test::TempDir dir{"plugin-commands"};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  fs::path data;

  // The environment is set before the context is generated and the router built, so that paths
  // derived from it land in the temporary folder. It belongs to the whole process, and each new
  // Pages points it at its own folder. Each XDG folder carries the name of its variable.
  explicit Pages(std::function<void(app_context::Context&)> adjust = {}) {
    ::setenv("HOME", dir.path().c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(v, (dir.path() / v).c_str(), 1);
    ::unsetenv("APPIMAGE");
    data = dir.path() / "data";
    fs::create_directories(data);
    shell->set_data_dir(data);
    auto context = app_context::generate();
    // Changes to the context have to come before the router is built from it. The updater tests
    // use this to put in their own server address and public key.
    if (adjust) adjust(*context);
    shell->set_command_router(app::make_command_router(shell, app::make_dispatcher(), *context));
    // The sizes are logical pixels. On a monitor with scale 2.0 the main window's 720 x 600 is
    // reported as 1440 x 1200.
    platform::shell::WindowSpec main{kMain, "/", "Quibquibquib", 720, 600};
    platform::shell::WindowSpec overlay{kOverlay, "src/overlay/index.html", "Recording", 172, 36};
    overlay.decorations = false;
    (void)shell->create_window(main);
    (void)shell->create_window(overlay);
  }

  // Runs a command as the page in `window` would and returns its outcome as text. The default is
  // an empty object, since arguments that are not an object are refused.
  std::string call(std::string_view window, std::string_view command, std::string_view args = "{}") {
    return text_of(shell->invoke(window, command, args));
  }
  // Gives the path as a JSON string with its quotes and escapes, ready to be joined into arguments
  // or compared with a reply.
  std::string quoted(const fs::path& p) const { return json::escape_string(p.string()); }
};

struct Case {
  const char* window;
  std::string command;
  std::string args;
  std::string outcome;  // the reply's JSON, or "error: " and the text
};

// The cases run in order on the same pages, so a later row may rely on what an earlier one did. A
// mismatch is reported with its window, command and arguments, and the remaining rows still run.
void run_cases(Pages& p, const std::vector<Case>& cases) {
  for (const auto& k : cases) EXPECT_EQ(p.call(k.window, k.command, k.args), k.outcome) << k.window << " " << k.command << " " << k.args;
}

}  // namespace

TEST(PluginCommands, TheFileSystemReadsInsideTheDataFolderFromTheMainWindowOnly) {
  Pages p;
  std::ofstream(p.data / "probe.txt") << "hi";
  fs::create_directories(p.data / "recordings");
  std::ofstream(p.dir.path() / "outside.txt") << "no";
  // This file lies inside the permitted folder and appears in its listing, yet reading it must be
  // refused.
  std::ofstream(p.data / "dpapi.key") << "secret";
  const std::string inside = p.quoted(p.data / "probe.txt");
  // Kept as plain text because the error messages quote the path without JSON escapes.
  const std::string outside = (p.dir.path() / "outside.txt").string();
  // File contents come back as an array of byte values, so "hi" is [104,105]. Base directory 14 is
  // the data folder, and a relative path without a base is refused. A path with ".." is judged by
  // where it leads, while the error repeats it as it was given.
  const std::vector<Case> cases = {
      {kMain, "plugin:fs|read_file", "{\"path\":" + inside + "}", "[104,105]"},
      {kMain, "plugin:fs|read_file", R"({"path":"probe.txt","options":{"baseDir":14}})", "[104,105]"},
      {kMain, "plugin:fs|read_text_file", "{\"path\":" + inside + "}", "\"hi\""},
      {kMain, "plugin:fs|exists", "{\"path\":" + inside + "}", "true"},
      {kMain, "plugin:fs|exists", R"({"path":"nothing.txt","options":{"baseDir":14}})", "false"},
      {kMain, "plugin:fs|read_dir", "{\"path\":" + p.quoted(p.data) + "}",
       R"([{"name":"dpapi.key","isDirectory":false,"isFile":true,"isSymlink":false},)"
       R"({"name":"probe.txt","isDirectory":false,"isFile":true,"isSymlink":false},)"
       R"({"name":"recordings","isDirectory":true,"isFile":false,"isSymlink":false}])"},
      // Outside the data folder, and the protected key inside it.
      {kMain, "plugin:fs|read_file", "{\"path\":" + json::escape_string(outside) + "}",
       "error: forbidden path: " + outside + " (outside the file system scope)"},
      {kMain, "plugin:fs|read_file", "{\"path\":" + p.quoted(p.data / ".." / "outside.txt") + "}",
       "error: forbidden path: " + (p.data / ".." / "outside.txt").string() + " (outside the file system scope)"},
      {kMain, "plugin:fs|exists", R"({"path":"/etc/passwd"})",
       "error: forbidden path: /etc/passwd (outside the file system scope)"},
      {kMain, "plugin:fs|read_file", "{\"path\":" + p.quoted(p.data / "dpapi.key") + "}",
       "error: forbidden path: " + (p.data / "dpapi.key").string() + " (outside the file system scope)"},
      {kMain, "plugin:fs|read_file", R"({"path":"probe.txt"})",
       "error: path must be absolute or come with a base directory: probe.txt"},
      {kMain, "plugin:fs|read_file", "{}",
       "error: invalid args `path` for command `read_file`: command read_file missing required key path"},
      {kMain, "plugin:fs|read_file", R"({"path":"x","options":{"baseDir":"AppData"}})",
       "error: invalid args `options` for command `read_file`: field `baseDir`: invalid type: string \"AppData\", "
       "expected u64"},
      // The overlay has no file system at all; nobody may write.
      {kOverlay, "plugin:fs|read_file", "{\"path\":" + inside + "}",
       "error: Command plugin:fs|read_file not allowed by ACL"},
      {kOverlay, "plugin:fs|exists", "{\"path\":" + inside + "}", "error: Command plugin:fs|exists not allowed by ACL"},
      {kMain, "plugin:fs|write_file", "{\"path\":" + inside + "}",
       "error: Command plugin:fs|write_file not allowed by ACL"},
      {kMain, "plugin:fs|remove", "{\"path\":" + inside + "}", "error: Command plugin:fs|remove not allowed by ACL"},
  };
  run_cases(p, cases);
  auto st = json::Value::parse(p.call(kMain, "plugin:fs|stat", "{\"path\":" + inside + "}"));
  ASSERT_TRUE(st);
  // Of the stat reply just the size is compared: the two bytes of "hi".
  EXPECT_EQ(st->find("size")->to_string(), "2");
  // The refused write and remove have left the file as it was.
  EXPECT_EQ(read_file(p.data / "probe.txt"), "hi");
}

TEST(PluginCommands, PathsAndFolders) {
  Pages p;
  // The directory numbers resolve against the folders that Pages set up: 14 is the data folder, 17
  // its logs, 21 the home and 16 the cache folder of this program. The path commands work on the
  // text alone: in "/a//b/./c/.." the double slash and the dot drop out and "c" is cancelled,
  // which leaves "/a/b".
  const std::vector<Case> cases = {
      {kOverlay, "plugin:path|resolve_directory", R"({"directory":14})", p.quoted(p.data)},
      {kMain, "plugin:path|resolve_directory", R"({"directory":14,"path":"recordings/a.wav"})",
       p.quoted(p.data / "recordings" / "a.wav")},
      {kMain, "plugin:path|resolve_directory", R"({"directory":17})", p.quoted(p.data / "logs")},
      {kMain, "plugin:path|resolve_directory", R"({"directory":21})", p.quoted(p.dir.path())},
      {kMain, "plugin:path|resolve_directory", R"({"directory":16})",
       p.quoted(p.dir.path() / "XDG_CACHE_HOME" / "tw.ornel.quibquibquib")},
      {kMain, "plugin:path|resolve_directory", R"({"directory":0})", "error: unknown base directory 0"},
      {kMain, "plugin:path|join", R"({"paths":["/a","b","../c"]})", "\"/a/c\""},
      {kMain, "plugin:path|normalize", R"({"path":"/a//b/./c/.."})", "\"/a/b\""},
      {kMain, "plugin:path|resolve", R"({"paths":["/x","y"]})", "\"/x/y\""},
      {kMain, "plugin:path|dirname", R"({"path":"/a/b.txt"})", "\"/a\""},
      {kMain, "plugin:path|extname", R"({"path":"/a/b.txt"})", "\"txt\""},
      {kMain, "plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", "\"b\""},
      {kMain, "plugin:path|is_absolute", R"({"path":"a"})", "false"},
      {kMain, "plugin:path|dirname", R"({"path":"/"})", "error: Couldn't get the parent directory"},
      {kMain, "plugin:path|join", R"({"paths":"/a"})",
       "error: invalid args `paths` for command `join`: invalid type: string \"/a\", expected a sequence"},
  };
  run_cases(p, cases);
}

TEST(PluginCommands, StoresAreKeptPerPageInsideTheDataFolder) {
  Pages p;
  // Loading answers with a resource number, which the later store commands use in place of the
  // path.
  const std::string rid = p.call(kMain, "plugin:store|load", R"({"path":"prefs.json","options":{"defaults":{"a":1}}})");
  ASSERT_EQ(rid.find_first_not_of("0123456789"), std::string::npos) << rid;
  // The closing brace is left off on purpose: each row adds its own further keys, or just the
  // brace.
  const std::string r = "{\"rid\":" + rid;
  // The rows form one sequence. The store starts with the default a = 1, and loading it again
  // gives the same number. "b" is set and deleted, "c" is set and then wiped by the reset, and "d"
  // is added last. After the close the number is no longer valid, even for the page that opened
  // the store.
  const std::vector<Case> cases = {
      {kMain, "plugin:store|get_store", R"({"path":"prefs.json"})", rid},
      {kMain, "plugin:store|load", R"({"path":"prefs.json"})", rid},
      {kOverlay, "plugin:store|get_store", R"({"path":"prefs.json"})", "null"},
      {kMain, "plugin:store|get", r + R"(,"key":"a"})", "[1,true]"},
      {kMain, "plugin:store|set", r + R"(,"key":"b","value":{"x":[true]}})", "null"},
      {kMain, "plugin:store|get", r + R"(,"key":"b"})", R"([{"x":[true]},true])"},
      {kMain, "plugin:store|has", r + R"(,"key":"zz"})", "false"},
      {kMain, "plugin:store|keys", r + "}", R"(["a","b"])"},
      {kMain, "plugin:store|values", r + "}", R"([1,{"x":[true]}])"},
      {kMain, "plugin:store|entries", r + "}", R"([["a",1],["b",{"x":[true]}]])"},
      {kMain, "plugin:store|length", r + "}", "2"},
      {kMain, "plugin:store|delete", r + R"(,"key":"b"})", "true"},
      {kMain, "plugin:store|save", r + "}", "null"},
      {kMain, "plugin:store|reload", r + "}", "null"},
      {kMain, "plugin:store|set", r + R"(,"key":"c","value":2})", "null"},
      {kMain, "plugin:store|reset", r + "}", "null"},
      {kMain, "plugin:store|set", r + R"(,"key":"d","value":"kept"})", "null"},
      // Another page cannot use this page's store by its number.
      {kOverlay, "plugin:store|get", r + R"(,"key":"a"})", "error: resource id " + rid + " is invalid"},
      {kMain, "plugin:store|load", R"({"path":"../elsewhere.json"})",
       "error: store path must be a relative path inside the application data folder: ../elsewhere.json"},
      {kMain, "plugin:store|load", R"({"path":"/tmp/x.json"})",
       "error: store path must be a relative path inside the application data folder: /tmp/x.json"},
      {kMain, "plugin:store|load", R"({"path":"settings_store.json"})",
       "error: store settings_store.json belongs to the program and cannot be opened from a page"},
      {kMain, "plugin:store|load", R"({"path":"x.json","options":{"defaults":[1]}})",
       "error: invalid args `options` for command `load`: field `defaults`: not an object"},
      {kOverlay, "plugin:resources|close", r + "}", "error: resource id " + rid + " is invalid"},
      {kMain, "plugin:resources|close", r + "}", "null"},
      {kMain, "plugin:store|get", r + R"(,"key":"a"})", "error: resource id " + rid + " is invalid"},
  };
  run_cases(p, cases);
  // reset put the defaults back, then "d" was added: the file says so.
  EXPECT_EQ(read_file(p.data / "prefs.json"), "{\n  \"a\": 1,\n  \"d\": \"kept\"\n}");
  // The refused load of the program's own store has not created the file either.
  EXPECT_FALSE(fs::exists(p.data / "settings_store.json"));
}

TEST(PluginCommands, EventSubscriptionsReachThePagesThroughTheShellsDelivery) {
  Pages p;
  // The reply is the subscription's number. It is not known beforehand, so it is spliced into the
  // later arguments and expected texts.
  const std::string id = p.call(kMain, "plugin:event|listen", R"({"event":"model-deleted","target":{"kind":"Any"},"handler":5})");
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  auto events = p.shell->events();
  ASSERT_FALSE(events.empty());
  // The listening page's half is told to attach callback 5.
  EXPECT_EQ(events.back().target, kMain);
  EXPECT_EQ(events.back().name, plugins::kListenControlEvent);
  EXPECT_EQ(events.back().payload, "{\"event\":\"model-deleted\",\"id\":" + id + ",\"handler\":5}");

  // A target may be a bare label or an object with kind and label. The overlay's unlisten and the
  // repeated one from the main window also answer null, so the replies alone do not show which
  // call ended the subscription; the event list below does.
  const std::vector<Case> cases = {
      {kOverlay, "plugin:event|emit", R"({"event":"model-deleted","payload":{"id":"m"}})", "null"},
      {kOverlay, "plugin:event|emit_to", R"({"target":"main","event":"ping","payload":1})", "null"},
      {kMain, "plugin:event|emit_to", R"({"target":{"kind":"WebviewWindow","label":"recording_overlay"},"event":"pong"})",
       "null"},
      {kMain, "plugin:event|emit", R"({"event":"bad name"})",
       "error: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {kMain, "plugin:event|emit", R"({"event":"velto://channel","payload":{"id":1}})",
       "error: Event name `velto://channel` is reserved for the shell's own messages."},
      {kMain, "plugin:event|listen", R"({"event":"a b","handler":1})",
       "error: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {kMain, "plugin:event|listen", R"({"event":"x"})",
       "error: invalid args `handler` for command `listen`: command listen missing required key handler"},
      // Only the window that listens can end the subscription.
      {kOverlay, "plugin:event|unlisten", "{\"event\":\"model-deleted\",\"eventId\":" + id + "}", "null"},
      {kMain, "plugin:event|unlisten", "{\"event\":\"model-deleted\",\"eventId\":" + id + "}", "null"},
      {kMain, "plugin:event|unlisten", "{\"event\":\"model-deleted\",\"eventId\":" + id + "}", "null"},
  };
  run_cases(p, cases);
  // An event without a target went to all windows and is written as "*".
  std::vector<std::string> seen;
  for (const auto& e : p.shell->events())
    seen.push_back((e.target.empty() ? "*" : e.target) + " " + e.name + " " + e.payload);
  // The refused calls leave no trace here, and three unlisten calls lead to one control event, the
  // one for the main window's first call. An emit without a payload is delivered as null.
  const std::vector<std::string> expected = {
      "main velto://plugin-event/listen {\"event\":\"model-deleted\",\"id\":" + id + ",\"handler\":5}",
      "* model-deleted {\"id\":\"m\"}",
      "main ping 1",
      "recording_overlay pong null",
      "main velto://plugin-event/unlisten {\"event\":\"model-deleted\",\"id\":" + id + "}",
  };
  EXPECT_EQ(seen, expected);
}

TEST(PluginCommands, OpenerDialogsProcessAppOsAndWindows) {
  Pages p;
  // The scale of 2.0 makes the difference between logical and physical pixels visible in the
  // window sizes below.
  p.shell->set_monitor(platform::shell::MonitorInfo{0, 0, 3840, 2160, 2.0});
  // The fake gives the same two files to each dialog. The command returns both as an array when
  // `multiple` is set, and otherwise just the first as a string.
  p.shell->set_file_dialog_answer(std::optional<std::vector<fs::path>>({"/m/a.mp3", "/m/b.wav"}));
  // Refusals come from different stages: the ACL for commands a window may not use, "not found"
  // for one that is granted but has no answer, and argument errors from the commands themselves.
  // The address with a line break is refused although its host is permitted elsewhere in the
  // table.
  const std::vector<Case> cases = {
      {kMain, "plugin:opener|open_url", R"({"url":"https://example.com/privacy"})", "null"},
      {kOverlay, "plugin:opener|open_url", R"({"url":"mailto:hello@example.com"})", "null"},
      {kMain, "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})",
       "error: Not allowed to open url file:///etc/passwd"},
      {kMain, "plugin:opener|open_url", R"({"url":"https://example.com/a\nb"})",
       "error: Not allowed to open url https://example.com/a\nb"},
      {kMain, "plugin:opener|open_url", R"({"url":"https://example.com","with":"firefox"})",
       "error: opening with a chosen program is not supported"},
      {kMain, "plugin:dialog|open",
       R"({"options":{"multiple":true,"filters":[{"name":"Audio and video","extensions":["mp3","wav"]}]}})",
       R"(["/m/a.mp3","/m/b.wav"])"},
      {kMain, "plugin:dialog|open", "{}", "\"/m/a.mp3\""},
      {kMain, "plugin:dialog|save", R"({"options":{"defaultPath":"/m/out.txt"}})", "\"/m/a.mp3\""},
      {kMain, "plugin:dialog|open", R"({"options":{"filters":[{"name":"x"}]}})",
       "error: invalid args `options` for command `open`: field `filters`: each filter needs a name and extensions"},
      {kMain, "plugin:app|identifier", "{}", "\"tw.ornel.quibquibquib\""},
      {kOverlay, "plugin:app|supports_multiple_windows", "{}", "true"},
      {kMain, "plugin:app|bundle_type", "{}", "null"},
      {kMain, "plugin:window|title", "{}", "\"Quibquibquib\""},
      {kOverlay, "plugin:window|title", "{}", "\"Recording\""},
      {kOverlay, "plugin:window|title", R"({"label":"main"})", "\"Quibquibquib\""},
      {kMain, "plugin:window|is_visible", "{}", "true"},
      {kOverlay, "plugin:window|is_decorated", "{}", "false"},
      {kMain, "plugin:window|inner_size", "{}", R"({"width":1440,"height":1200})"},
      {kMain, "plugin:window|scale_factor", "{}", "2.0"},
      {kMain, "plugin:window|theme", "{}", "null"},
      {kMain, "plugin:window|current_monitor", "{}",
       R"({"name":null,"size":{"width":3840,"height":2160},"position":{"x":0,"y":0},"scaleFactor":2.0})"},
      {kMain, "plugin:window|get_all_windows", "{}", R"(["main","recording_overlay"])"},
      {kMain, "plugin:window|title", R"({"label":"nope"})", "error: window not found: nope"},
      // Window changes are made natively, never by a page.
      {kMain, "plugin:window|hide", "{}", "error: Command plugin:window|hide not allowed by ACL"},
      {kMain, "plugin:window|set_title", "{}", "error: Command plugin:window|set_title not allowed by ACL"},
      // Granted but not used by the pages: not answered.
      {kMain, "plugin:menu|new", "{}", "error: Command plugin:menu|new not found"},
      {kMain, "plugin:os|platform", "{}", "error: Command plugin:os|platform not allowed by ACL"},
      // Arguments that are not an object are refused, never read as none.
      {kMain, "plugin:window|title", "5",
       "error: invalid args for command `plugin:window|title`: expected an object, got a number"},
      {kMain, "plugin:window|title", "\"main\"",
       "error: invalid args for command `plugin:window|title`: expected an object, got a string"},
      {kMain, "plugin:window|title", "[1,2]",
       "error: invalid args for command `plugin:window|title`: expected an object, got an array"},
      {kMain, "plugin:window|title", "null",
       "error: invalid args for command `plugin:window|title`: expected an object, got null"},
  };
  run_cases(p, cases);
  // Just the two accepted addresses reached the shell; the refused ones were stopped before it.
  EXPECT_EQ(p.shell->opened_urls(), (std::vector<std::string>{"https://example.com/privacy", "mailto:hello@example.com"}));
  const auto dialogs = p.shell->file_dialog_requests();
  // Four dialog calls were made but three requests arrived, because the one with an incomplete
  // filter failed before a dialog was opened. The save dialog is therefore at index 2.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].first, kMain);
  EXPECT_TRUE(dialogs[0].second.multiple);
  ASSERT_EQ(dialogs[0].second.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].second.filters[0].name, "Audio and video");
  EXPECT_EQ(dialogs[0].second.filters[0].extensions, (std::vector<std::string>{"mp3", "wav"}));
  EXPECT_TRUE(dialogs[2].second.save);
  EXPECT_EQ(dialogs[2].second.default_path, fs::path("/m/out.txt"));

  // An empty optional stands for a dialog closed without a choice, which the page sees as null and
  // not as an error.
  p.shell->set_file_dialog_answer(std::optional<std::vector<fs::path>>{});
  EXPECT_EQ(p.call(kMain, "plugin:dialog|open", "{}"), "null");

  const std::string locale = p.call(kMain, "plugin:os|locale");
  // The locale depends on the machine running the test, so the check accepts null or a quoted
  // string with something between the quotes.
  EXPECT_TRUE(locale == "null" || (locale.size() > 2 && locale.front() == '"')) << locale;

  // The request is held outside the Pages object, so this first makes sure that it is not already
  // set.
  EXPECT_FALSE(app::restart_requested());
  EXPECT_EQ(p.call(kOverlay, "plugin:process|exit", R"({"code":3})"), "null");
  EXPECT_EQ(p.call(kMain, "plugin:process|restart"), "null");
  // A restart reaches the shell as an exit with code 0. What sets it apart from an ordinary exit
  // is the restart flag checked next.
  EXPECT_EQ(p.shell->exit_requests(), (std::vector<int>{3, 0}));
  EXPECT_TRUE(app::restart_requested());
}

TEST(PluginCommands, AutostartStaysWithTheMainWindow) {
  Pages p;
  // The two errors come from different places. The overlay is stopped by the ACL, while the main
  // window gets past it and hears from the command itself that autostart is not available.
  const std::vector<Case> cases = {
      {kOverlay, "plugin:autostart|enable", "{}", "error: Command plugin:autostart|enable not allowed by ACL"},
      {kMain, "plugin:autostart|is_enabled", "{}", "error: autostart is not available"},
  };
  run_cases(p, cases);
}

// Runs the updater commands against a loopback server whose address and public key are put into
// the context. The manifest and the package are signed separately: the manifest's signature is
// served beside it, and the package's signature travels inside the manifest.
class PluginUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both keys are needed before the pages are built, since the public half of `key` becomes part
    // of their configuration.
    ASSERT_TRUE(key.ok() && other.ok()) << "the minisign tool is needed";
    pages = std::make_unique<Pages>([this](app_context::Context& c) {
      c.updater.endpoints = {server.url("/latest.json")};
      c.updater.pubkey = key.configured();
    });
    package_sig = key.sign(package);
  }
  // Serves a manifest with its signature under the same name plus ".sig". The two are passed
  // separately so that a test can pair a manifest with a signature that does not belong to it. The
  // intact package is put back on each call.
  void publish(const std::string& manifest, const std::string& signature) {
    server.put("/latest.json", manifest);
    server.put("/latest.json.sig", signature);
    server.put("/package", package);
  }
  // Lists the regular files below the pages' home. The key folders are separate temporary folders
  // and do not show up here, so an empty list means that the updater commands wrote nothing to the
  // home.
  std::vector<fs::path> files_in_home() const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(pages->dir.path()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::TempDir keys_dir{"plugin-updater-keys"};
  test::TempDir other_dir{"plugin-updater-other"};
  // The keys are made from the folders declared above them, so the order of these members matters.
  test::SigningKey key{keys_dir.path()};
  test::SigningKey other{other_dir.path()};
  test::UpdateServer server;
  std::unique_ptr<Pages> pages;
  // 200 x 1024 = 204800 bytes, filled with one letter so that a swapped byte is easy to make.
  const std::string package = std::string(200 * 1024, 'v');
  std::string package_sig;
};

TEST_F(PluginUpdater, ASignedManifestIsReportedAndAnAlteredOrForeignOneIsAnError) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig, "Notes");
  publish(manifest, key.sign(manifest));
  // The manifest offers 0.4.0 to a program at 0.3.0, so the check answers with an object
  // describing the update.
  auto reply = json::Value::parse(pages->call(kMain, "plugin:updater|check"));
  ASSERT_TRUE(reply && reply->is_object()) << pages->call(kMain, "plugin:updater|check");
  EXPECT_EQ(*reply->find("currentVersion")->as_string(), "0.3.0");
  EXPECT_EQ(*reply->find("version")->as_string(), "0.4.0");
  EXPECT_EQ(*reply->find("body")->as_string(), "Notes");
  EXPECT_EQ(*reply->find("date")->as_string(), "2026-12-01T10:00:00Z");
  // The number stands for this update in the later download and install calls.
  EXPECT_TRUE(reply->find("rid")->is_u64());
  EXPECT_EQ(*reply->find("rawJson")->find("platforms")->find("linux-x86_64")->find("url")->as_string(),
            server.url("/package"));
  // The overlay may check too (both windows hold the updater's grant).
  EXPECT_TRUE(json::Value::parse(pages->call(kOverlay, "plugin:updater|check")));

  // Turns "Notes" into "Botes". The length and the JSON stay valid, so the signature is what gives
  // the change away.
  std::string altered = manifest;
  altered[altered.find("Notes")] = 'B';
  struct Failure {
    const char* what;
    std::string served, signature, error;
  };
  // The first row has the right key over different bytes, the second the right bytes under a
  // foreign key. Each must fail with its own message.
  const Failure failures[] = {
      {"one altered byte", altered, key.sign(manifest),
       "error: the update manifest failed its signature check: the signature does not verify against the configured "
       "public key"},
      {"signed by another key", manifest, other.sign(manifest),
       "error: the update manifest failed its signature check: signed with another key"},
  };
  for (const auto& f : failures) {
    publish(f.served, f.signature);
    const std::string got = pages->call(kMain, "plugin:updater|check");
    // Compares just the beginning of the reply, so further detail after the expected text is
    // allowed.
    EXPECT_EQ(got.substr(0, f.error.size()), f.error) << f.what << ": " << got;
  }
  // Neither the successful checks nor the failed ones have left a file in the home.
  EXPECT_TRUE(files_in_home().empty());
}

TEST_F(PluginUpdater, DownloadReportsOnThePagesChannelAndInstallNeedsAnAppImage) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig);
  publish(manifest, key.sign(manifest));
  auto check = json::Value::parse(pages->call(kMain, "plugin:updater|check"));
  ASSERT_TRUE(check && check->is_object());
  // `rid` names the update and `bytes_rid` below names the downloaded package. They are separate
  // resources with separate lifetimes.
  const std::string rid = check->find("rid")->to_string();

  // The text "__CHANNEL__:9" asks for progress on channel 9, and each message must carry that
  // number so that the page can match it to its callback.
  const std::string bytes_rid =
      pages->call(kMain, "plugin:updater|download", "{\"rid\":" + rid + ",\"onEvent\":\"__CHANNEL__:9\"}");
  ASSERT_EQ(bytes_rid.find_first_not_of("0123456789"), std::string::npos) << bytes_rid;
  // `announced` is the length given by the Started message and `received` the sum of the Progress
  // chunks. Both have to come to the package's 204800 bytes, so a lost or repeated chunk would
  // show.
  std::uint64_t announced = 0, received = 0;
  std::vector<std::string> kinds;
  for (const auto& e : pages->shell->events()) {
    // The shell's list holds other events as well, so those that are not channel messages are
    // passed over.
    if (e.name != plugins::kChannelEvent) continue;
    EXPECT_EQ(e.target, kMain);
    auto v = json::Value::parse(e.payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("id")->to_string(), "9");
    const json::Value* m = v->find("message");
    kinds.push_back(*m->find("event")->as_string());
    if (kinds.back() == "Started") announced = *m->find("data")->find("contentLength")->as_number()->as_u64();
    if (kinds.back() == "Progress") received += *m->find("data")->find("chunkLength")->as_number()->as_u64();
  }
  // At least Started, one Progress and Finished. The number of chunks is left open, since it
  // depends on how the data arrives.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());

  // Another page cannot install this page's download.
  EXPECT_EQ(pages->call(kOverlay, "plugin:updater|install", "{\"updateRid\":" + rid + ",\"bytesRid\":" + bytes_rid + "}"),
            "error: resource id " + rid + " is invalid");
  // APPIMAGE is not set yet, so there is no file to replace. The refusal leaves the download
  // usable: the same two numbers succeed further down.
  EXPECT_EQ(pages->call(kMain, "plugin:updater|install", "{\"updateRid\":" + rid + ",\"bytesRid\":" + bytes_rid + "}"),
            "error: this installation cannot be updated in place: it does not run from an AppImage");
  // The finished download has not been written to the home.
  EXPECT_TRUE(files_in_home().empty());

  // The variable is set after the router was built and still takes effect, so the commands look it
  // up when they are called.
  const fs::path appimage = pages->dir.path() / "Velto.AppImage";
  std::ofstream(appimage) << "old";
  ::setenv("APPIMAGE", appimage.c_str(), 1);
  EXPECT_EQ(pages->call(kMain, "plugin:app|bundle_type"), "\"appimage\"");
  EXPECT_EQ(pages->call(kMain, "plugin:updater|install", "{\"updateRid\":" + rid + ",\"bytesRid\":" + bytes_rid + "}"),
            "null");
  // The file that APPIMAGE names now holds the package's bytes in place of "old".
  EXPECT_EQ(read_file(appimage), package);
  // The package is used up.
  EXPECT_EQ(pages->call(kMain, "plugin:updater|install", "{\"updateRid\":" + rid + ",\"bytesRid\":" + bytes_rid + "}"),
            "error: resource id " + bytes_rid + " is invalid");
  // The install above consumed the package but not the update: `rid` is still accepted, and what
  // is missing is a download for it.
  EXPECT_EQ(pages->call(kMain, "plugin:updater|install", "{\"rid\":" + rid + "}"),
            "error: the update has not been downloaded");
  // The short form names the update; the page's download for it is installed.
  std::ofstream(appimage, std::ios::trunc) << "old";
  // The channel is optional, and a download without one still answers with a number. The old
  // content was written back first, so the next comparison shows a new install and not the earlier
  // one.
  ASSERT_EQ(pages->call(kMain, "plugin:updater|download", "{\"rid\":" + rid + "}").find_first_not_of("0123456789"),
            std::string::npos);
  EXPECT_EQ(pages->call(kMain, "plugin:updater|install", "{\"rid\":" + rid + "}"), "null");
  EXPECT_EQ(read_file(appimage), package);

  // A package the server swapped is never installed.
  std::ofstream(appimage, std::ios::trunc) << "old";
  std::string swapped = package;
  // One byte at the end differs and the length stays the same, so a size check would not notice.
  // The manifest is left alone, and the update behind `rid` still carries the signature of the
  // real package.
  swapped.back() = 'w';
  server.put("/package", swapped);
  EXPECT_EQ(pages->call(kMain, "plugin:updater|download_and_install", "{\"rid\":" + rid + "}"),
            "error: the update package failed its signature check: the signature does not verify against the "
            "configured public key");
  // The signature is checked before the installed file is touched, so a refused package leaves the
  // old program in place.
  EXPECT_EQ(read_file(appimage), "old");
  server.put("/package", package);
  // The same `rid` works once the real package is served again, so a failed attempt does not use
  // up the update.
  EXPECT_EQ(pages->call(kMain, "plugin:updater|download_and_install", "{\"rid\":" + rid + "}"), "null");
  EXPECT_EQ(read_file(appimage), package);
  ::unsetenv("APPIMAGE");
}
