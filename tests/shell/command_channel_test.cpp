// The pages' command channel as the program wires it: the origin check, the
// windows' capabilities, the app plugin's answers, the dispatcher's argument
// and state errors, the commands not built yet, and asynchronous replies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "auto_learn/auto_learn.hpp"
#include "commands/app/app_commands.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "overlay/fake_overlay_host.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/linux/autostart.hpp"
#include "support/temp_dir.hpp"
#include "utils/in_flight.hpp"

using namespace velto;
using platform::shell::FakeShell;

namespace {

// A fake shell joined to the program's own dispatcher and router, so a test's call passes the same
// checks and command bodies as a page's. Each test makes its own, and no managed state or folder
// carries over from one to the next.
struct Channel {
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<commands::Dispatcher> dispatcher = app::make_dispatcher();
  test::TempDir dir{"channel"};
  Channel() {
    auto context = app_context::generate();
    shell->set_command_router(app::make_command_router(shell, dispatcher, *context));
    // Only the path is set here; the folder is not created, which the test of the folder commands
    // relies on.
    shell->set_data_dir(dir.path() / "data");
    // The real autostart implementation, pointed at the temporary folder so that enabling it
    // leaves the user's own autostart entries alone.
    platform::shell::XdgAutostart::Options o;
    o.directory = dir.path() / "autostart";
    o.file_name = "velto.desktop";
    o.app_name = "Quibquibquib";
    o.executable = "/usr/bin/velto";
    // Converted to the interface pointer before it is managed, because state is asked for by its
    // type and the commands should find an `Autostart`, not the concrete class.
    shell->state().manage(std::shared_ptr<platform::shell::Autostart>(
        std::make_shared<platform::shell::XdgAutostart>(o)));
  }
  // The default is an empty JSON object, so a command that needs arguments fails with its argument
  // error when none are given.
  platform::shell::CommandOutcome call(std::string_view window, std::string_view command,
                                       std::string_view args = "{}") {
    return shell->invoke(window, command, args);
  }
};

// Usable on either outcome in a failure message. A success is marked with `<ok ...>`, so that a
// reply cannot be mistaken for an error text.
std::string error_of(const platform::shell::CommandOutcome& o) { return o ? "<ok " + *o + ">" : o.error(); }

}  // namespace

TEST(CommandChannel, CapabilitiesDecideWhichWindowMayCallWhichPluginCommand) {
  Channel c;
  struct Case {
    const char* window;
    const char* command;
    const char* outcome;  // JSON reply, or the error text
    bool ok;
  };
  // Two refusals are kept apart: "not allowed by ACL" when the window may not call the command,
  // "not found" when there is no such command. Names match exactly, so a capital letter or a
  // trailing space gives "not found"; the name is repeated as received, hence the two spaces in
  // that row's text.
  const Case cases[] = {
      {"main", "plugin:app|name", "\"Quibquibquib\"", true},
      {"main", "plugin:app|version", "\"0.3.0\"", true},
      {"recording_overlay", "plugin:app|name", "\"Quibquibquib\"", true},
      {"recording_overlay", "plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL", false},
      {"main", "plugin:autostart|is_enabled", "false", true},
      {"main", "plugin:window|hide", "Command plugin:window|hide not allowed by ACL", false},
      {"recording_overlay", "plugin:window|set_effects", "Command plugin:window|set_effects not allowed by ACL", false},
      {"main", "plugin:fs|write_file", "Command plugin:fs|write_file not allowed by ACL", false},
      {"some_other_window", "plugin:app|name", "Command plugin:app|name not allowed by ACL", false},
      {"main", "plugin:menu|new", "Command plugin:menu|new not found", false},
      {"main", "nosuch", "Command nosuch not found", false},
      {"main", "Is_portable", "Command Is_portable not found", false},
      {"main", "is_portable ", "Command is_portable  not found", false},
      {"recording_overlay", "is_portable", "false", true},
      {"main", "is_laptop", "false", true},
  };
  for (const auto& k : cases) {
    auto o = c.call(k.window, k.command);
    // These checks do not stop the loop, so one wrong row does not hide the others.
    EXPECT_EQ(o.has_value(), k.ok) << k.window << " " << k.command << ": " << error_of(o);
    EXPECT_EQ(o ? *o : o.error(), k.outcome) << k.window << " " << k.command;
  }
}

TEST(CommandChannel, PagesNotServedByTheProgramAreRefused) {
  Channel c;
  // `is_portable` succeeds for the main window in the test above, so the page's address alone
  // causes the refusal. An empty address is refused like a foreign one.
  for (const char* url : {"https://example.com/", "file:///tmp/x.html", "about:blank", "", "veltox://localhost/"}) {
    auto o = c.shell->invoke("main", "is_portable", "{}", url);
    // Reading `error()` of an outcome that holds a value is undefined, so a success has to end the
    // test here.
    ASSERT_FALSE(o) << url;
    EXPECT_EQ(o.error(), "Command is_portable not allowed by ACL") << url;
  }
}

TEST(CommandChannel, TheMainWindowMayTurnAutostartOnAndOff) {
  Channel c;
  // Must match the directory and file name that `Channel` gives to the autostart options.
  const auto entry = c.dir.path() / "autostart" / "velto.desktop";
  ASSERT_TRUE(c.call("main", "plugin:autostart|enable"));
  EXPECT_TRUE(std::filesystem::exists(entry));
  // The command's answer is checked next to the file on disk. On an error `value_or` gives an
  // empty string, which fails the comparison.
  EXPECT_EQ(c.call("main", "plugin:autostart|is_enabled").value_or(""), "true");
  ASSERT_TRUE(c.call("main", "plugin:autostart|disable"));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(CommandChannel, TheStatisticsAndConsentCommandsAnswer) {
  Channel c;
  // Signed out and nothing dictated yet: no days.
  auto stats = c.call("main", "get_quib_stats");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, "[]");
  // The consent's arguments are checked before its body runs.
  auto consent = c.call("main", "quib_consent_set");
  ASSERT_FALSE(consent);
  // The call passes no arguments. Only the argument's name is looked for, which leaves the rest of
  // the wording free.
  EXPECT_NE(consent.error().find("terms"), std::string::npos) << consent.error();
}

TEST(CommandChannel, TheAutoLearnRecordsGoOutInTheirRecordsMemberOrder) {
  Channel c;
  const auto dir = c.dir.path() / "auto-learn";
  std::filesystem::create_directories(dir);
  // Written before the object is created, so the records are there whenever it reads them. The
  // stored count is 3 while only one occurrence is listed, which shows below that the reply takes
  // the stored count.
  std::ofstream(dir / "auto_learn_records.json", std::ios::binary)
      << "{\"version\": 1, \"entries\": {\"\u5247\u2192\u6fa4\": {\"wrong\": \"\u5247\", \"right\": \"\u6fa4\", "
         "\"latin\": false, \"occurrences\": [{\"left\": \"a\", \"right\": \"b\", \"at\": \"2025-01-01T10:00:00+08:00\"}], "
         "\"count\": 3, \"learned_term\": null, \"learned_at\": null, \"learned_from\": null, \"ignored\": false}}}";
  // The callbacks do nothing or fail, since listing the records should need neither a text field
  // nor an upload.
  c.shell->state().manage(auto_learn::AutoLearn::create({
      .data_dir = [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; },
      .emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; },
      .open_reader = []() -> std::expected<std::unique_ptr<platform::uia::TextFieldReader>, std::string> {
        return std::unexpected(std::string("no field reader in this test"));
      },
      .spawn_words_upload = [] {},
      .attach_edits = [](const std::string&, const std::vector<std::pair<std::string, std::string>>&) {},
  }));
  auto reply = c.call("main", "get_auto_learn_records");
  ASSERT_TRUE(reply) << reply.error();
  // Compared as one string, so the order of the members counts as well as their values.
  // `last_seen` is the `at` of the single occurrence; `latin`, `occurrences`, `learned_at` and
  // `learned_from` do not go out.
  EXPECT_EQ(*reply,
            "[{\"key\":\"\u5247\u2192\u6fa4\",\"wrong\":\"\u5247\",\"right\":\"\u6fa4\",\"count\":3,"
            "\"learned_term\":null,\"ignored\":false,\"last_seen\":\"2025-01-01T10:00:00+08:00\"}]");
}

TEST(CommandChannel, TheOverlayPageDismissesTheNoticeItShows) {
  using namespace std::chrono_literals;
  Channel c;
  // Without an overlay the command still answers.
  EXPECT_EQ(c.call("recording_overlay", "dismiss_overlay_notice").value_or(""), "null");

  auto host = std::make_shared<overlay::testing::FakeOverlayHost>();
  auto o = overlay::Overlay::create(host, [] { return overlay::OverlaySettings{}; });
  o->create_window();
  o->set_enabled(true);
  // Managed only now, after the call above has been answered without an overlay.
  c.shell->state().manage(o);
  const auto notice = notices::make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation);

  struct Case {
    bool newer_show;  // a dictation showed the overlay after the notice
    bool visible;     // after the dismissal and the hide delay
  };
  // In the first case the notice is still what the overlay shows, so dismissing it hides the
  // window. In the second a recording has replaced it, and a late dismissal must not hide that
  // recording.
  for (const Case k : {Case{false, false}, Case{true, true}}) {
    o->show_notice(notice);
    host->run();
    // Without this check the first case could pass with an overlay that was never shown.
    ASSERT_TRUE(host->visible);
    if (k.newer_show) {
      o->show_recording("recording");
      host->run();
    }
    // The reply is `null` in both cases, so only the host's state tells whether the overlay was
    // hidden.
    EXPECT_EQ(c.call("recording_overlay", "dismiss_overlay_notice").value_or(""), "null");
    // Hiding takes effect after a delay. The fake host is moved on by exactly that much, without
    // real waiting.
    host->advance(overlay::kHideDelay);
    EXPECT_EQ(host->visible, k.visible) << k.newer_show;
    // The last event is checked too: after a newer show, no hide event may follow it.
    EXPECT_EQ(host->events.back(), k.visible ? "show-overlay \"recording\"" : "hide-overlay null");
  }
}

TEST(CommandChannel, FolderCommandsAnswerThePathsAndOpenThroughTheShell) {
  Channel c;
  const auto data = c.dir.path() / "data";
  // Replies are JSON, so the path comes back in quotes.
  EXPECT_EQ(c.call("main", "get_app_dir_path").value_or(""), "\"" + data.string() + "\"");
  EXPECT_EQ(c.call("main", "get_log_dir_path").value_or(""), "\"" + (data / "logs").string() + "\"");
  // Nothing is created: a missing folder makes the opener fail.
  auto missing = c.call("main", "open_recordings_folder");
  ASSERT_FALSE(missing);
  // Only the command's own prefix is fixed; the reason after it comes from the opener.
  EXPECT_TRUE(missing.error().starts_with("Failed to open recordings folder: ")) << missing.error();
  // With the folder in place the same call succeeds, and the fake shell records the path it was
  // asked to open.
  std::filesystem::create_directories(data / "recordings");
  EXPECT_EQ(c.call("main", "open_recordings_folder").value_or(""), "null");
  EXPECT_EQ(c.shell->opened_paths().back(), data / "recordings");
}

TEST(CommandChannel, InitialisationCommandsRunOnce) {
  Channel c;
  int runs = 0;
  // The initializer counts its runs through a reference to `runs`, so the test can tell a repeated
  // call from a repeated run.
  c.shell->state().manage(std::make_shared<commands::ShortcutInitializer>(
      commands::ShortcutInitializer{[&](const platform::shell::AppHandle&) { ++runs; }}));
  // Has to exist before the calls, whose log lines it collects.
  log::Capture cap;
  EXPECT_EQ(c.call("main", "initialize_shortcuts").value_or(""), "null");
  EXPECT_EQ(c.call("main", "initialize_shortcuts").value_or(""), "null");
  // Both calls answered `null`, but only the first ran the initializer; the second left just the
  // debug line.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Shortcuts initialized successfully"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Shortcuts already initialized"));
  // Without the set-up's factory the command names the missing state; a
  // factory that fails is reported with its error, and a later call tries
  // again.
  auto enigo = c.call("main", "initialize_enigo");
  ASSERT_FALSE(enigo);
  EXPECT_EQ(enigo.error(),
            "state not managed for field `inputSimulatorFactory` on command `initialize_enigo`. You must call "
            "`.manage()` before using this command");
  // Captured by reference, so the one factory managed below fails at first and succeeds once this
  // is set.
  bool display = false;
  c.shell->state().manage(std::make_shared<commands::InputSimulatorFactory>(
      commands::InputSimulatorFactory{[&]() -> std::expected<std::shared_ptr<void>, std::string> {
        if (!display) return std::unexpected(std::string("no display"));
        // Any non-null pointer will do, as nothing here uses the simulator.
        return std::make_shared<int>(1);
      }}));
  enigo = c.call("main", "initialize_enigo");
  ASSERT_FALSE(enigo);
  EXPECT_EQ(enigo.error(), "Failed to initialize input system: no display");
  display = true;
  // The earlier failure must not count as done: the factory is asked again and its result is then
  // kept as state.
  EXPECT_EQ(c.call("main", "initialize_enigo").value_or(""), "null");
  EXPECT_TRUE(c.shell->state().contains<commands::InputSimulatorState>());
}

TEST(Dispatcher, ArgumentsAreReadByKeyWithTheirErrorTexts) {
  auto shell = std::make_shared<FakeShell>();
  commands::Dispatcher d;
  // The listed keys name the handler's parameters in order, and the parameter types decide which
  // JSON is accepted: -1 and the string "5" both fail for an unsigned integer.
  d.sync("set_ms", {"ms"}, [](std::uint64_t ms) -> std::expected<void, std::string> {
    if (ms == 13) return std::unexpected(std::string("unlucky"));
    return {};
  });
  // Three keys for four parameters: the app handle is supplied by the dispatcher and has no key. A
  // missing or null `maybe` arrives as an empty optional.
  d.sync("echo", {"name", "maybe", "words"},
         [](const platform::shell::AppHandle&, std::string name, std::optional<std::uint16_t> maybe,
            std::vector<std::string> words) {
           return name + ":" + (maybe ? std::to_string(*maybe) : "none") + ":" + std::to_string(words.size());
         });
  // Never managed in this test, so `with_state` has to fail before its body runs.
  struct Needs {};
  d.sync("with_state", {"store"}, [](std::shared_ptr<Needs>) { return true; });
  platform::shell::CommandRouter::Config rc;
  // The router gets just the dispatcher of this test. The lambda holds `d` and `shell` by
  // reference, so calls may be made only while both are alive.
  rc.program = [&](const platform::shell::CommandCall& call, platform::shell::CommandReply& reply) {
    return d.dispatch(platform::shell::AppHandle(shell), call, reply);
  };
  shell->set_command_router(std::make_shared<platform::shell::CommandRouter>(rc));
  struct Case {
    const char* command;
    const char* args;
    std::string outcome;
    bool ok;
  };
  // 70000 is refused because a 16-bit unsigned integer ends at 65535. An unknown key such as
  // `extra` is ignored. An outcome that ends in a space is only the beginning of the expected
  // text.
  const Case cases[] = {
      {"set_ms", R"({"ms":5})", "null", true},
      {"set_ms", R"({"ms":5,"extra":true})", "null", true},
      {"set_ms", "{}", "invalid args `ms` for command `set_ms`: command set_ms missing required key ms", false},
      {"set_ms", R"({"ms":13})", "unlucky", false},
      {"set_ms", R"({"ms":-1})", "invalid args `ms` for command `set_ms`: ", false},
      {"set_ms", R"({"ms":"5"})", "invalid args `ms` for command `set_ms`: ", false},
      {"echo", R"({"name":"a","words":["x","y"]})", R"("a:none:2")", true},
      {"echo", R"({"name":"a","maybe":null,"words":[]})", R"("a:none:0")", true},
      {"echo", R"({"name":"a","maybe":7,"words":[]})", R"("a:7:0")", true},
      {"echo", R"({"name":"a","maybe":70000,"words":[]})", "invalid args `maybe` for command `echo`: ", false},
      {"echo", R"({"name":"a","words":[1]})", "invalid args `words` for command `echo`: ", false},
      {"with_state", "{}",
       "state not managed for field `store` on command `with_state`. You must call `.manage()` before using this "
       "command",
       false},
  };
  for (const auto& k : cases) {
    auto o = shell->invoke("main", k.command, k.args);
    ASSERT_EQ(o.has_value(), k.ok) << k.command << " " << k.args << ": " << error_of(o);
    const std::string got = o ? *o : o.error();
    // Successes and complete error texts must match exactly, for example "unlucky". For the others
    // the text must start as given and go on, so an error without a reason after the colon fails.
    if (k.ok || k.outcome.back() != ' ')
      EXPECT_EQ(got, k.outcome) << k.command << " " << k.args;
    else
      EXPECT_TRUE(got.starts_with(k.outcome) && got.size() > k.outcome.size()) << got;
  }
}

// An orderly end waits for the asynchronous commands called before it, from
// the call on (a body not yet started included), but not for those that
// only wait (a download, a listing).
TEST(Dispatcher, AnEndWaitsForTheAsynchronousCommandsCalledBeforeIt) {
  auto shell = std::make_shared<FakeShell>();
  commands::Dispatcher d(1);
  std::promise<void> gate;
  // Shared, because two command bodies wait on the same gate and each holds its own copy.
  auto opened = gate.get_future().share();
  // Blocks the only task thread until the gate opens, so `set_other` is certain not to have
  // started when the held commands are listed.
  d.async("set_consent", {}, [opened] { opened.wait(); });
  d.async("set_other", {}, [] {});
  // Registered as `waiting`, so an end does not wait for it although its body blocks on the same
  // gate.
  d.waiting("download", {}, [opened] { opened.wait(); });
  auto call = [&](const std::string& name) {
    // The outcome is dropped, as this test looks only at what is held in flight.
    platform::shell::CommandReply reply = [](platform::shell::CommandOutcome) {};
    ASSERT_TRUE(d.dispatch(platform::shell::AppHandle(shell), {.command = name, .window = "main"}, reply));
  };
  call("set_consent");
  call("set_other");  // queued behind the first on the one task thread
  call("download");
  // Exact equality: both asynchronous commands in the order of their calls, and no download.
  EXPECT_EQ(utils::in_flight::held(),
            (std::vector<std::string>{"the command set_consent", "the command set_other"}));
  // Must come before the wait below, which could otherwise only run into its limit with both
  // commands still held.
  gate.set_value();
  // Ten seconds is the upper limit. An empty result means that nothing was left in flight.
  EXPECT_TRUE(utils::in_flight::wait_until(utils::real_clock(), utils::real_clock().now() + std::chrono::seconds(10)).empty());
}

TEST(Dispatcher, AsynchronousCommandsRunOffTheCallingThreadAndAnswerOnce) {
  auto shell = std::make_shared<FakeShell>();
  commands::Dispatcher d;
  std::atomic<int> running{0}, peak{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> off_thread{true};
  d.async("slow", {"n"}, [&](std::int64_t n) {
    if (std::this_thread::get_id() == caller) off_thread = false;
    const int now = ++running;
    peak = std::max(peak.load(), now);
    // Keeps each body busy long enough for the calls to overlap, which `peak` depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --running;
    return n * 2;
  });
  platform::shell::CommandRouter::Config rc;
  rc.program = [&](const platform::shell::CommandCall& call, platform::shell::CommandReply& reply) {
    return d.dispatch(platform::shell::AppHandle(shell), call, reply);
  };
  shell->set_command_router(std::make_shared<platform::shell::CommandRouter>(rc));
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  // `i` is captured by value because the loop changes it while the threads run. The expected
  // replies 0, 2 and 4 differ, so an answer delivered to the wrong caller is not counted as right.
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      auto o = shell->invoke("main", "slow", "{\"n\":" + std::to_string(i) + "}");
      if (o && *o == std::to_string(i * 2)) ++right;
    });
  // Joined before the counters are read and before the locals that the threads refer to go out of
  // scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 3);
  EXPECT_TRUE(off_thread);
  // Two of the three calls at once are enough, since the scheduler may start one of them late.
  EXPECT_GE(peak, 2) << "two calls of one command may run at once";
}
