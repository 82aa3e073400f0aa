// The normal-mode set-up on the recording shell: the main window's
// properties and size, the managers in the shared state, the recordings
// folder in the asset scope, the main window decision, the typed events
// going from their emitters through the mounted table to every page, and
// every input of every part and command filled.
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

#include "actions/dictation.hpp"
#include "auto_learn/auto_learn.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "ipc/events/typed_events.hpp"
#include "lib/app.hpp"
#include "lib/outlets.hpp"
#include "logging/log.hpp"
#include "live_streaming/live.hpp"
#include "managers/history/manager.hpp"
#include "managers/audio/manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "notices/notice_store.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings.hpp"
#include "shortcut/ports.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_state.hpp"

using namespace velto;
using platform::shell::FakeShell;

namespace {

// What one run leaves for the checks, copied out while the program was up. If the hook in run is
// never reached, main stays empty, so the callers' check on main fails first.
struct Outcome {
  std::optional<FakeShell::Window> main;
  bool managers = false;
  std::vector<std::filesystem::path> scope;
};

// Starts the whole program once on a fresh FakeShell and ends it again. The data folder decides
// what stored state the start finds, so callers that run it repeatedly pass a new folder each
// time. A registry left out is handed to the program as null.
Outcome run(cli::CliArgs args, bool tray_host, const std::filesystem::path& data,
            std::shared_ptr<platform::registry::Registry> registry = nullptr) {
  auto shell = std::make_shared<FakeShell>();
  shell->set_data_dir(data);
  shell->set_monitor(platform::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});
  shell->set_tray_host_reachable(tray_host);
  Outcome out;
  app::RunOptions o;
  o.shell = shell;
  o.process_args = {"velto"};
  o.registry = std::move(registry);
  // The hook captures by reference, which holds because run_app has returned before these locals
  // go. The shell is shared with the options, so it can still be asked for its window and asset
  // scope here.
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    out.main = shell->window("main");
    out.managers = app.state().contains<managers::audio::AudioRecordingManager>() &&
                   app.state().contains<model::ModelManager>() &&
                   app.state().contains<transcription::TranscriptionManager>() &&
                   app.state().contains<actions::Dictation>();
    out.scope = shell->asset_scope().allowed();
    // Ends the run from inside the hook, so everything in the outcome must be read before this.
    // The 0 asked for here is the status expected of run_app below.
    app.shell().request_exit(0);
  };
  EXPECT_EQ(app::run_app(args, std::move(o)), 0);
  return out;
}

}  // namespace

TEST(NormalSetUp, BuildsTheMainWindowAndPlacesTheManagers) {
  // Both XDG variables are pointed into this folder, overwriting what is set for the whole
  // process, so each test sets them again for its own folder. The folder must outlive the run.
  test::TempDir dir("setup");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  const auto out = run(cli::CliArgs{}, false, dir.path() / "data");
  ASSERT_TRUE(out.main);
  EXPECT_EQ(out.main->spec.title, "Quibquibquib");
  EXPECT_EQ(out.main->spec.url, "/");
  EXPECT_EQ(out.main->spec.min_width, 720);
  EXPECT_EQ(out.main->spec.min_height, 600);
  // The spec holds what the window was created with, while visible on the window itself, checked
  // below, is its state when the hook ran. The two differ because the decision has already been
  // taken by then.
  EXPECT_FALSE(out.main->spec.visible) << "created hidden, shown by the decision";
  ASSERT_TRUE(out.main->size);
  EXPECT_EQ(*out.main->size, std::make_pair(1200.0, 800.0));
  EXPECT_TRUE(out.main->centred);
  EXPECT_TRUE(out.main->visible);
  EXPECT_TRUE(out.managers);
  // The count is asserted before the first element is read, and it also shows that no other folder
  // was let into the scope.
  ASSERT_EQ(out.scope.size(), 1u);
  EXPECT_EQ(out.scope[0].filename(), "recordings");
}

TEST(NormalSetUp, StartsHiddenOnlyWithATrayIconToComeBackFrom) {
  test::TempDir dir("setup-hidden");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  struct Case {
    bool start_hidden, no_tray, tray_host, visible;
  };
  // The window stays hidden only if start_hidden is set, no_tray is not, and a tray host is
  // reachable. The first row meets all three; each later row changes one of them, and that alone
  // makes the window visible.
  const Case cases[] = {
      {true, false, true, false},
      {true, true, true, true},
      {true, false, false, true},  // no tray host reachable counts as --no-tray
      {false, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    cli::CliArgs args;
    args.start_hidden = c.start_hidden;
    args.no_tray = c.no_tray;
    // The cases use data0 to data3, so none starts on the data folder of the one before. The XDG
    // folders are shared by all four.
    const auto out = run(args, c.tray_host, dir.path() / ("data" + std::to_string(n++)));
    ASSERT_TRUE(out.main);
    EXPECT_EQ(out.main->visible, c.visible) << c.start_hidden << c.no_tray << c.tray_host;
  }
}

// With a model on disk (the bundled one is placed at the first start), a
// denied microphone consent shows the main window even when the program was
// asked to start hidden with a tray icon to come back from; the consent is
// read by the verdict the privacy command gives.
TEST(NormalSetUp, ADeniedMicrophoneConsentForcesTheMainWindowOpen) {
  test::TempDir dir("setup-consent");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  namespace reg = platform::registry;
  // The same path is used under both roots; the consent for desktop apps is its NonPackaged
  // subkey.
  const std::string key =
      "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
  // Each value is a root, a key and the UTF-16 text stored there. The flag forced is the expected
  // answer twice over: for the window's visibility and for the log record that explains it.
  struct Case {
    const char* name;
    std::vector<std::tuple<reg::Root, std::string, std::u16string>> values;
    bool forced;
  };
  // The three spellings of deny show that case is ignored. The user's own value counts only while
  // NonPackaged is unset: Deny with NonPackaged at Allow is no denial. With nothing stored,
  // consent is not taken as denied.
  const Case cases[] = {
      {"machine denies", {{reg::Root::LocalMachine, key, u"Deny"}}, true},
      {"desktop apps deny", {{reg::Root::CurrentUser, key + "\\NonPackaged", u"DENY"}}, true},
      {"user denies, desktop apps unset", {{reg::Root::CurrentUser, key, u"deny"}}, true},
      {"desktop apps allow over the user's denial",
       {{reg::Root::CurrentUser, key, u"Deny"}, {reg::Root::CurrentUser, key + "\\NonPackaged", u"Allow"}},
       false},
      {"nothing stored", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<reg::fake::FakeRegistry>();
    // For the case with nothing stored this loop writes nothing, so the program gets an empty
    // registry and not a null one.
    for (const auto& [root, k, value] : c.values) registry->set_string(root, k, "Value", value);
    // Made anew for each case and before the run, so a record logged by an earlier case cannot
    // satisfy the check below.
    log::Capture log;
    cli::CliArgs args;
    args.start_hidden = true;
    // Hidden start with a reachable tray host is the one combination that keeps the window hidden,
    // so a visible window here can come only from the consent.
    const auto out = run(args, true, dir.path() / ("data" + std::to_string(n++)), registry);
    ASSERT_TRUE(out.main);
    EXPECT_EQ(out.main->visible, c.forced);
    EXPECT_EQ(log.contains(log::Level::Info,
                           "Windows microphone permissions are denied; forcing main window visible for onboarding"),
              c.forced);
  }
}

TEST(NormalSetUp, TypedEventsReachThePagesThroughTheMountedTable) {
  test::TempDir dir("setup-events");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto shell = std::make_shared<FakeShell>();
  shell->set_data_dir(dir.path() / "data");
  shell->set_monitor(platform::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});
  std::vector<std::string> unmounted;
  // Both results start as errors reading "not run", so a hook that never gets this far fails the
  // checks below with that text.
  std::expected<void, std::string> surface_emit = std::unexpected(std::string("not run"));
  std::expected<history::HistoryEntry, std::string> entry = std::unexpected(std::string("not run"));
  app::RunOptions o;
  o.shell = shell;
  o.process_args = {"velto"};
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    auto table = app.try_state<ipc::TypedEventTable>();
    ASSERT_TRUE(table);
    // The lambda is called once for each payload type and looks it up by its type index. Gathering
    // the names, where a check on the spot would not, lets the failure message name an event.
    ipc::for_each_type_in(ipc::TypedEventPayloads{}, [&]<class P>() {
      if (!table->mounted(std::type_index(typeid(P)))) unmounted.emplace_back(ipc::EventName<P>::value);
    });
    // The dictation's surface (the coordinator's recording phases) and the
    // history manager, as the set-up wired them.
    surface_emit = app::AppSurface(app).emit_event(ipc::RecordingStateEvent{RecordingPhase::Cancelled});
    // Nothing is emitted by hand here: saving the entry makes the manager send its own history
    // update, the second event checked below.
    entry = app.state_of<history::HistoryManager>().save_file_entry("velto-file-1.wav", "talk.wav");
    app.shell().request_exit(0);
  };
  ASSERT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  // The message is built only when the check fails, so front is never called on an empty list.
  EXPECT_TRUE(unmounted.empty()) << unmounted.front();
  ASSERT_TRUE(surface_emit) << surface_emit.error();
  ASSERT_TRUE(entry) << entry.error();

  std::vector<std::pair<std::string, std::string>> typed;
  // The shell is also held by the test, so its recorded events can be read after the run. Events
  // with other names are passed over.
  for (const auto& e : shell->events()) {
    if (e.name == "recording-state-event" || e.name == "history-update-payload") {
      EXPECT_TRUE(e.target.empty()) << e.name << " goes to every page";
      typed.emplace_back(e.name, e.payload);
    }
  }
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0], std::make_pair(std::string("recording-state-event"), std::string(R"({"phase":"cancelled"})")));
  EXPECT_EQ(typed[1].first, "history-update-payload");
  // The expected text is built from the entry that the save returned, so the fields the manager
  // filled in itself need not be known beforehand.
  EXPECT_EQ(typed[1].second, R"({"action":"added","entry":)" + ipc::to_json(*entry) + "}");
}

// The program's own set-up, checked from one place for what a wiring slip
// would leave out: every input of every part it builds (a required one left
// empty stops the start-up with its name, so the run itself must succeed),
// and the managed state that every registered command's body takes.
TEST(NormalSetUp, EveryInputOfEveryPartAndCommandIsFilled) {
  test::TempDir dir("setup-inputs");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto shell = std::make_shared<FakeShell>();
  shell->set_data_dir(dir.path() / "data");
  shell->set_monitor(platform::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});

  struct Part {
    std::string name;
    // None and an empty list are different failures, and the checks after the run tell them apart.
    std::optional<utils::InputStates> inputs;  // none: the set-up did not place it
  };
  std::vector<Part> parts;
  std::vector<std::string> missing_state;
  std::size_t state_needs = 0;
  std::ostringstream err;
  app::RunOptions o;
  o.shell = shell;
  o.err = &err;
  o.process_args = {"velto"};
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    // The type_identity argument only carries the type, so no manager is constructed to name it.
    // The inputs are copied out because they are checked after the run is over.
    auto of = [&]<class T>(std::string name, std::type_identity<T>) {
      auto p = app.try_state<T>();
      parts.push_back({std::move(name), p ? std::optional<utils::InputStates>(p->inputs()) : std::nullopt});
    };
    of("AudioRecordingManager", std::type_identity<managers::audio::AudioRecordingManager>{});
    of("TranscriptionManager", std::type_identity<transcription::TranscriptionManager>{});
    of("HistoryManager", std::type_identity<history::HistoryManager>{});
    of("TranscriptionJobManager", std::type_identity<transcription_jobs::TranscriptionJobManager>{});
    of("LiveStreamer", std::type_identity<live_streaming::LiveStreamer>{});
    of("Dictation", std::type_identity<actions::Dictation>{});
    of("AutoLearn", std::type_identity<auto_learn::AutoLearn>{});
    of("TrayController", std::type_identity<tray::TrayController>{});
    of("NoticeStore", std::type_identity<notices::NoticeStore>{});
    of("VeltoKeysWiring", std::type_identity<shortcut::VeltoKeysWiring>{});
    of("ShortcutHooks", std::type_identity<shortcut::ShortcutHooks>{});
    parts.push_back({"settings environment", settings::environment_inputs()});
    // If the dispatcher is absent this block is skipped and state_needs stays 0, which the lower
    // bound at the end turns into a failure.
    if (auto d = app.try_state<commands::Dispatcher>()) {
      for (const auto& need : d->state_needs()) {
        ++state_needs;
        if (!need.present(app)) missing_state.push_back(need.command + ": " + need.key + " (" + need.type + ")");
      }
    }
    app.shell().request_exit(0);
  };
  ASSERT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0) << err.str();

  for (const auto& part : parts) {
    ASSERT_TRUE(part.inputs) << part.name << " was not placed by the set-up";
    // An empty list would pass the loop below without checking a thing, so it is refused first.
    EXPECT_FALSE(part.inputs->empty()) << part.name;
    for (const auto& in : *part.inputs) {
      // An input that is not required may stay empty; the part's own list says which ones are.
      if (in.required) {
        EXPECT_TRUE(in.filled) << part.name << " lacks its input `" << in.name << "`";
      }
    }
  }
  EXPECT_GT(state_needs, 20u) << "the commands' state was not listed";
  EXPECT_TRUE(missing_state.empty()) << ::testing::PrintToString(missing_state);
}
