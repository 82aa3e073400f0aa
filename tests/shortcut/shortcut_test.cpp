// Key events, the shell-service adapter, registration with each keyboard
// implementation, binding changes and the implementation switch, against the
// scripted service and hook manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shortcut_fixture.hpp"
#include "support/threads.hpp"
#include "support/unwritable_folder.hpp"

namespace velto::shortcut::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// ---- Key events ------------------------------------------------------------------------

TEST_F(ShortcutTest, DictationPressAndReleaseReachTheCoordinatorWithTheSettingsReadAtThatMoment) {
  // The activation mode changes between the press and the release. If the mode were read once and
  // kept, the second input would still say PushToTalk instead of Toggle.
  settings::update([](settings::AppSettings& s) {
    s.hold_threshold_ms = 1500;
    s.shortcut_activation = ShortcutActivation::PushToTalk;
  });
  handler::handle_shortcut_event(app_, "transcribe", "alt_right", true);
  settings::update([](settings::AppSettings& s) { s.shortcut_activation = ShortcutActivation::Toggle; });
  handler::handle_shortcut_event(app_, "transcribe", "alt_right", false);

  // Kept in a local because reading the inputs empties the channel; a second read would return
  // nothing.
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].binding_id, "transcribe");
  EXPECT_EQ(in[0].shortcut, "alt_right");
  EXPECT_TRUE(in[0].pressed);
  EXPECT_EQ(in[0].mode, coordinator::ActivationMode::PushToTalk);
  EXPECT_EQ(in[0].hold_threshold_ms, 1500u);
  EXPECT_FALSE(in[0].instant);
  EXPECT_FALSE(in[1].pressed);
  EXPECT_EQ(in[1].mode, coordinator::ActivationMode::Toggle);
}

TEST_F(ShortcutTest, OtherBindingsGoThroughTheActionTable) {
  log::Capture cap;
  int asked = 0;
  // The handler shares this hooks object, so replacing the member takes effect at once. The comma
  // expression counts the question and then answers false, which makes the cancel path visible
  // although no recording runs.
  hooks_->is_recording = [&] { return ++asked, false; };
  handler::handle_shortcut_event(app_, "cancel", "escape", false);
  EXPECT_EQ(asked, 0) << "a release of cancel never does anything";
  handler::handle_shortcut_event(app_, "cancel", "escape", true);
  EXPECT_EQ(asked, 1);

  // The 'test' action leaves its trace in the log: a press writes Started and a release writes
  // Stopped, both with the shortcut text passed in.
  handler::handle_shortcut_event(app_, "test", "ctrl+t", true);
  handler::handle_shortcut_event(app_, "test", "ctrl+t", false);
  EXPECT_TRUE(cap.contains("Shortcut ID 'test': Started - ctrl+t (App: Velto)"));
  EXPECT_TRUE(cap.contains("Shortcut ID 'test': Stopped - ctrl+t (App: Velto)"));

  handler::handle_shortcut_event(app_, "nope", "ctrl+n", true);
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "No action defined in ACTION_MAP for shortcut ID 'nope'. Shortcut: 'ctrl+n', Pressed: true"));
  // None of the three ids above is a dictation binding, so even the presses must leave the
  // coordinator's channel empty.
  EXPECT_TRUE(inputs().empty());
}

TEST_F(ShortcutTest, DictationEventBeforeTheCoordinatorExistsIsDropped) {
  // A fresh shell has none of the objects the fixture put into its own shell's state, so the
  // lookup of the coordinator fails as it would early in a launch.
  auto shell = std::make_shared<platform::shell::FakeShell>();
  log::Capture cap;
  handler::handle_shortcut_event(AppHandle(shell), "transcribe", "alt_right", true);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "TranscriptionCoordinator is not initialized"));
}

// ---- The shell-service adapter --------------------------------------------------------------

TEST_F(ShortcutTest, KeyTextCheckOfTheShellService) {
  const std::string main_key =
      "Desktop global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers";
  // Covers four kinds of refusal: blank text, the fn key under either name and in any case,
  // modifiers without a main key, and text the parser rejects. 'ctrl+shift' gets the adapter's own
  // message, but 'ctrl+' gets the parser's, because of its empty last part. The empty part inside
  // 'ctrl++a' is accepted.
  struct Case {
    std::string text, error;  // error "" = valid; a prefix otherwise
  } cases[] = {
      {"", "Shortcut cannot be empty"},
      {"   ", "Shortcut cannot be empty"},
      {"ctrl+fn+a", "The 'fn' key is not supported by the desktop's global shortcuts"},
      {"Ctrl+Fn+A", "The 'fn' key is not supported by"},
      {"function+x", "The 'fn' key is not supported by"},
      {"ctrl+shift", main_key},
      {"ctrl + alt ", main_key},
      {"super+cmd+windows+meta+option+command+control", main_key},
      {"ctrl++a", ""},
      {"ctrl+", "Failed to parse shortcut 'ctrl+': Shortcut has no main key"},
      {"ctrl+foo", "Failed to parse shortcut 'ctrl+foo': Unknown key 'foo'"},
      {"a+b", "Failed to parse shortcut 'a+b': Shortcut has more than one main key: 'a' and 'b'"},
      {"alt_right", ""},
      {"Alt+Space", ""},
      {"ctrl+shift+F13", ""},
  };
  for (const auto& c : cases) {
    auto r = plugin_shortcuts::validate_shortcut(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Compares as many characters as the expected text has, so a table row may stop early, as
      // the second fn row does. A message shorter than expected still fails.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.text << ": " << r.error();
    }
  }
}

TEST_F(ShortcutTest, AdapterRegistrationErrors) {
  log::Capture cap;
  // Both bindings name the same chord, spelled differently. The second must be refused although
  // its text differs, which shows that the comparison is made on the parsed shortcut and not on
  // the string.
  settings::ShortcutBinding a{"transcribe", "", "", "alt+space", "alt+space"};
  settings::ShortcutBinding b{"transcribe_with_post_process", "", "", "Alt + SPACE", "Alt + SPACE"};
  ASSERT_TRUE(plugin_shortcuts::register_shortcut(app_, a));
  // The message quotes the text of the binding being registered, not the spelling already held.
  // The next check shows that a binding is refused its own key as well when it is registered
  // twice.
  EXPECT_EQ(plugin_shortcuts::register_shortcut(app_, b).error(), "Shortcut 'Alt + SPACE' is already in use");
  EXPECT_EQ(plugin_shortcuts::register_shortcut(app_, a).error(), "Shortcut 'alt+space' is already in use");

  service_->fail_register("ctrl+k", "The key chord 'ctrl+k' is already taken by another program");
  b.current_binding = "ctrl+k";
  EXPECT_EQ(plugin_shortcuts::register_shortcut(app_, b).error(),
            "Couldn't register shortcut 'ctrl+k': The key chord 'ctrl+k' is already taken by another program");
  // Registering and releasing both parse the text first, so one scripted parse failure reaches
  // both. The suffix 'for unregistration' tells the two messages apart.
  service_->fail_parse("ctrl+j", "bad");
  b.current_binding = "ctrl+j";
  EXPECT_EQ(plugin_shortcuts::register_shortcut(app_, b).error(), "Failed to parse shortcut 'ctrl+j': bad");
  EXPECT_EQ(plugin_shortcuts::unregister_shortcut(app_, b).error(),
            "Failed to parse shortcut 'ctrl+j' for unregistration: bad");
  // A key the service does not hold is released already; the service's
  // refusal to release one it holds is an error.
  b.current_binding = "ctrl+l";
  EXPECT_TRUE(plugin_shortcuts::unregister_shortcut(app_, b));
  service_->fail_unregister("alt+space", "The display is gone");
  EXPECT_EQ(plugin_shortcuts::unregister_shortcut(app_, a).error(),
            "Failed to unregister shortcut 'alt+space': The display is gone");
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to unregister shortcut 'alt+space': The display is gone"));
  EXPECT_FALSE(cap.contains(log::Level::Error, "ctrl+l"));
  // Releasing 'ctrl+l' succeeded above without a call to the service: the adapter finds out first
  // that the key is not held.
  EXPECT_THAT(service_->calls(), Not(Contains("unregister ctrl+l")));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Shortcut 'Alt + SPACE' is already in use"));
  // Of all the attempts just the first registration stands. The failed release must leave
  // 'alt+space' held, and no refused key may have slipped in.
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space"));
}

TEST_F(ShortcutTest, ServiceEventsCarryTheServicesTextForm) {
  log::Capture cap;
  // Registered with capitals on purpose: the events below must carry 'alt+space', the service's
  // form, and not the text stored in the binding.
  settings::ShortcutBinding a{"transcribe", "", "", "Alt+Space", "Alt+Space"};
  ASSERT_TRUE(plugin_shortcuts::register_shortcut(app_, a));
  ASSERT_TRUE(service_->fire("alt+space", ps::ShortcutState::Pressed));
  ASSERT_TRUE(service_->fire("alt+space", ps::ShortcutState::Released));
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].shortcut, "alt+space");
  EXPECT_TRUE(in[0].pressed);
  EXPECT_FALSE(in[1].pressed);
  EXPECT_TRUE(cap.contains(log::Level::Debug, "binding=transcribe, shortcut=alt+space, state=Pressed"));

  // A callback handed a shortcut other than its own does nothing.
  plugin_shortcuts::on_global_shortcut_event(app_, "transcribe", *ps::parse_shortcut("alt+space"),
                                             *ps::parse_shortcut("ctrl+space"), ps::ShortcutState::Pressed);
  // The two earlier inputs were drained above, so an empty channel here speaks for the mismatched
  // callback alone.
  EXPECT_TRUE(inputs().empty());
}

// ---- Registration ------------------------------------------------------------------------------

TEST_F(ShortcutTest, StartUpRegistersTheDictationBindingsOfTheConfiguredImplementation) {
  init_shortcuts(app_);
  // 'alt_right' belongs to 'transcribe' and 'alt+space' to 'transcribe_with_post_process'. The
  // cancel key is absent because no recording has asked for it.
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));

  // With post-processing off its binding is skipped at start-up, so the hook manager below
  // receives one key instead of two.
  settings::update([](settings::AppSettings& s) { s.post_process_enabled = false; });
  use_implementation(KeyboardImplementation::VeltoKeys);
  init_shortcuts(app_);
  EXPECT_EQ(keys_->registered(), (std::map<std::string, std::string>{{"transcribe", "alt_right"}}));

  use_implementation(KeyboardImplementation::None);
  log::Capture cap;
  init_shortcuts(app_);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Built-in keyboard shortcuts disabled; use CLI flags or signals"));
  // With no implementation in force, registering and releasing report success, so callers need no
  // special case for this setting.
  EXPECT_TRUE(register_shortcut(app_, settings::ShortcutBinding{"x", "", "", "q", "q"}));
  EXPECT_TRUE(unregister_shortcut(app_, settings::ShortcutBinding{"x", "", "", "q", "q"}));
}

TEST_F(ShortcutTest, StartUpLogsTheLoadedSettingsWithTheirKeysHidden) {
  settings::update([](settings::AppSettings& s) {
    // One filled key and one empty key: the filled one must be printed as [REDACTED], while the
    // empty one stays visibly empty, so the log still tells whether a key was set.
    s.post_process_api_keys["openai"] = "sk-very-secret";
    s.post_process_api_keys["custom"] = "";
  });
  for (auto impl : {KeyboardImplementation::ShellShortcuts, KeyboardImplementation::VeltoKeys}) {
    use_implementation(impl);
    // A new capture for each implementation, so that lines logged in the first round cannot
    // satisfy the checks of the second.
    log::Capture cap;
    init_shortcuts(app_);
    std::vector<std::string> lines;
    for (const auto& r : cap.records())
      if (r.target == "velto_app_lib::settings" && r.level == log::Level::Debug) lines.push_back(r.message);
    // The common start-up step and the implementation's own set-up.
    ASSERT_FALSE(lines.empty());
    // Each captured settings line is checked, not just the first, because a single unmasked copy
    // would be enough to put the key in the log.
    for (const auto& line : lines) {
      EXPECT_TRUE(line.starts_with("Loaded settings: AppSettings { settings_schema_version: ")) << line;
      EXPECT_NE(line.find(R"("custom": "", "groq": "", "openai": "[REDACTED]", "openrouter": "")"), std::string::npos)
          << line;
      EXPECT_EQ(line.find("sk-very-secret"), std::string::npos);
    }
  }
}

TEST_F(ShortcutTest, HookPackageThatCannotStartFallsBackToTheShellServiceAndSavesIt) {
  use_implementation(KeyboardImplementation::VeltoKeys);
  // The failure has to be scripted before start-up, which is when the hook manager is initialised.
  keys_->fail_init("Platform error: no display");
  log::Capture cap;
  init_shortcuts(app_);
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to initialize velto-keys shortcuts: Platform error: no display"));
  // The fallback is written to the settings, so the next start goes straight to the shell service
  // and does not try the hook package again.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::ShellShortcuts);
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
}

// At start-up on a full disk the fallback cannot be saved: the keys are
// registered with the desktop's service all the same, and the log says the
// fallback holds for this run only.
TEST_F(ShortcutTest, AFallbackAtStartUpThatCannotBeSavedIsLogged) {
  use_implementation(KeyboardImplementation::VeltoKeys);
  // Taken after the implementation was set and before start-up, so the comparison below shows
  // whether start-up itself touched the file.
  const std::string file = store_text();
  keys_->fail_init("Platform error: no display");
  log::Capture cap;
  {
    // The inner block limits the unwritable folder to the start-up call; the checks after it run
    // once the guard is gone.
    test::UnwritableFolder full(dir_);
    init_shortcuts(app_);
  }
  EXPECT_TRUE(cap.contains(log::Level::Error,
                           "The desktop's global shortcuts are used for this run only; the fallback could not be "
                           "saved: The settings cannot be saved: "));
  EXPECT_EQ(store_text(), file);
  // The stored choice is still velto_keys although the shell service holds the keys, so the
  // setting and the implementation in use differ for the rest of this run.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::VeltoKeys);
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
}

TEST_F(ShortcutTest, CancelKeyIsRegisteredOnlyWhileARecordingRuns) {
  log::Capture cap;
  // This call records the wish and queues a task. Nothing reaches the service until the tasks run,
  // which is why the list is still empty on the next line.
  set_cancel_shortcut_wanted(app_, true);
  EXPECT_TRUE(service_->registered().empty()) << "registration happens on a task";
  run_tasks();
  EXPECT_THAT(service_->registered(), ElementsAre("escape"));
  EXPECT_TRUE(cancel_shortcut_registered());

  // A quick stop, start, stop: the tasks find the final wish.
  set_cancel_shortcut_wanted(app_, false);
  set_cancel_shortcut_wanted(app_, true);
  set_cancel_shortcut_wanted(app_, false);
  run_tasks();
  EXPECT_TRUE(service_->registered().empty());
  // Three wishes led to a single release. Had each been carried out in turn, the list would hold
  // another register and unregister pair.
  EXPECT_THAT(service_->calls(), ElementsAre("register escape", "unregister escape"));

  // Failures are logged, and the next start tries again.
  service_->fail_register("escape", "taken");
  // The registration fails but the wish stays true. The start-up call further down relies on that:
  // it finds the wish still open and registers the key.
  set_cancel_shortcut_wanted(app_, true);
  run_tasks();
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to register cancel shortcut: Couldn't register shortcut 'escape': taken"));
  EXPECT_FALSE(cancel_shortcut_registered());

  // A recording that began before the keys could be registered (right at
  // launch) gets its cancel key once the shortcuts start.
  service_->allow_register("escape");
  init_shortcuts(app_);
  // True without running any tasks: start-up registers a wanted cancel key itself and does not
  // queue the work.
  EXPECT_TRUE(cancel_shortcut_registered());
  EXPECT_THAT(service_->registered(), ::testing::Contains("escape"));
}

TEST_F(ShortcutTest, ABurstOfCancelKeyWishesSharesOneThreadAndEndsOnTheFinalWish) {
  hooks_->spawn = nullptr;  // the program's own worker
  const auto before = test::thread_count();
  // The highest thread count seen, sampled after each wish. Comparing it with the count before the
  // loop shows whether wishes pile up threads of their own.
  std::size_t most = before;
  for (int i = 0; i < 1000; ++i) {
    set_cancel_shortcut_wanted(app_, i % 2 == 0);
    most = std::max(most, test::thread_count());
  }
  // The last pass of the loop has i = 999, which is odd and wishes the key away. This extra wish
  // makes 'registered' the state the worker must end on.
  set_cancel_shortcut_wanted(app_, true);
  EXPECT_LE(most, before + 1);
  // The worker runs on its own thread, so the result is polled. The ten-second limit turns a
  // worker that never finishes into a failed check instead of a hanging test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cancel_shortcut_registered() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cancel_shortcut_registered());
  EXPECT_THAT(service_->registered(), ElementsAre("escape"));
}

TEST_F(ShortcutTest, SuspendKeepsTheCancelKeyAndResumeFollowsThePostProcessSetting) {
  init_shortcuts(app_);
  // Puts the cancel key in place before the suspend, so that the service holds three keys and the
  // test can tell which of them are released.
  set_cancel_shortcut_wanted(app_, true);
  run_tasks();
  suspend_all_bindings(app_);
  EXPECT_THAT(service_->registered(), ElementsAre("escape"));

  // Changed while the keys are suspended. Resume must read the setting again: 'alt+space' was held
  // before the suspend but must not come back.
  settings::update([](settings::AppSettings& s) { s.post_process_enabled = false; });
  resume_all_bindings(app_);
  EXPECT_THAT(service_->registered(), ElementsAre("alt_right", "escape"));
  log::Capture cap;
  resume_all_bindings(app_);  // resumes do not nest
  // A key that is already held is reported at debug level and skipped; the rest of the resume goes
  // on and the held keys stay as they were.
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           "resume_all_shortcuts: could not register 'transcribe': Shortcut 'alt_right' is already in use"));
  EXPECT_THAT(service_->registered(), ElementsAre("alt_right", "escape"));
}

// ---- Binding changes -------------------------------------------------------------------------------

TEST_F(ShortcutTest, ChangeBindingRefusalsLeaveTheStoreAndTheOldKey) {
  init_shortcuts(app_);
  service_->fail_register("ctrl+k", "The key chord 'ctrl+k' is already taken by another program");
  const std::string before = store_text();
  // A refusal comes back in one of two ways. Text that fails the check makes the whole call an
  // error (command_error). An unknown id or a refused registration gives a call that succeeds with
  // success=false in its response (reply).
  struct Case {
    std::string id, text, command_error;
    std::optional<BindingResponse> reply;
  } cases[] = {
      {"transcribe", "  ", "Binding cannot be empty", std::nullopt},
      {"transcribe", "ctrl+shift",
       "Desktop global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers",
       std::nullopt},
      {"transcribe", "ctrl+nokey", "Failed to parse shortcut 'ctrl+nokey': Unknown key 'nokey'", std::nullopt},
      {"nope", "ctrl+a", "", BindingResponse{false, std::nullopt, "Binding with id 'nope' not found in defaults"}},
      {"transcribe", "ctrl+k", "",
       BindingResponse{false, std::nullopt,
                       "Failed to register shortcut: Couldn't register shortcut 'ctrl+k': The key chord 'ctrl+k' is "
                       "already taken by another program"}},
  };
  for (const auto& c : cases) {
    auto r = change_binding(app_, c.id, c.text);
    if (c.reply) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.reply) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.command_error);
    }
    EXPECT_EQ(store_text(), before) << c.text;
    // The cases share one state, so a key lost or left over in one row would show here. In the
    // 'ctrl+k' row the service says no after the text has passed the check, and 'alt_right' must
    // still be held afterwards.
    EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right")) << c.text;
  }
  // The missing binding is written as null and not left out, so the page always finds the same
  // three fields.
  EXPECT_EQ(ipc::to_json(BindingResponse{false, std::nullopt, "x"}), R"({"success":false,"binding":null,"error":"x"})");
}

TEST_F(ShortcutTest, ChangeBindingStoresTheTextAsReceived) {
  init_shortcuts(app_);
  auto r = change_binding(app_, "transcribe", " ctrl+space");
  ASSERT_TRUE(r && r->success);
  // The store keeps the leading space exactly as typed, while the service below lists the parsed
  // form 'ctrl+space'.
  EXPECT_EQ(stored_binding("transcribe"), " ctrl+space");
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "ctrl+space"));
  EXPECT_EQ(ipc::to_json(*r),
            R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech )"
            R"(into text.","default_binding":"alt_right","current_binding":" ctrl+space"},"error":null})");

  // The cancel key is neither checked nor registered here.
  r = change_binding(app_, "cancel", "ctrl+shift");
  // The same text 'ctrl+shift' is refused for 'transcribe' because it has no main key. For
  // 'cancel' it is stored, and the registered keys do not change.
  ASSERT_TRUE(r && r->success);
  EXPECT_EQ(stored_binding("cancel"), "ctrl+shift");
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "ctrl+space"));

  // reset_binding goes back to the default text.
  r = reset_binding(app_, "transcribe");
  ASSERT_TRUE(r && r->success);
  EXPECT_EQ(stored_binding("transcribe"), "alt_right");
  // An unknown id is an error of the call here, whereas change_binding answers it with
  // success=false and a slightly different text.
  EXPECT_EQ(reset_binding(app_, "nope").error(), "Binding with id 'nope' not found");

  // With no implementation every non-empty text is stored and nothing registered.
  use_implementation(KeyboardImplementation::None);
  // The shell service would refuse this text because of the fn key; with no implementation there
  // is no key grammar to hold it against.
  r = change_binding(app_, "transcribe", "fn+anything");
  ASSERT_TRUE(r && r->success);
  EXPECT_EQ(stored_binding("transcribe"), "fn+anything");
}

// The binding editor holds every key back while the user presses a new one:
// the change then has no old key to release, and that is no failure.
TEST_F(ShortcutTest, AKeyCapturedWhileTheKeysAreHeldBackIsAChangeWithoutAnError) {
  init_shortcuts(app_);
  // Releases 'alt_right' before the change, so the change finds no old key in the service.
  suspend_all_bindings(app_);
  log::Capture cap;
  auto r = change_binding(app_, "transcribe", "f9");
  // The message prints whichever of the two failure texts is set: the one in the response or the
  // error of the call.
  ASSERT_TRUE(r && r->success) << (r ? r->error.value_or("") : r.error());
  resume_all_bindings(app_);
  EXPECT_EQ(stored_binding("transcribe"), "f9");
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "f9"));
  // A release of the missing old key reported as a failure would show up as an error record even
  // though the change succeeds, so the whole log is searched.
  for (const auto& record : cap.records()) EXPECT_NE(record.level, log::Level::Error) << record.message;
}

TEST_F(ShortcutTest, ChangeBindingWithTheHookImplementation) {
  use_implementation(KeyboardImplementation::VeltoKeys);
  // Choosing the hook implementation in the settings does not start its manager. Until start-up or
  // a switch does, registering fails instead of starting it on demand.
  EXPECT_EQ(register_shortcut(app_, settings::ShortcutBinding{"transcribe", "", "", "a", "a"}).error(),
            "VeltoKeysState not initialized");
  init_shortcuts(app_);
  log::Capture cap;
  auto bad = change_binding(app_, "transcribe", "ctrl+foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid shortcut for VeltoKeys: Unknown key: foo");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "change_binding validation error: Invalid shortcut for VeltoKeys: Unknown key: foo"));
  // After the refused text the manager still has 'alt_right' for this binding, so a typing mistake
  // does not cost the user the dictation key.
  EXPECT_EQ(keys_->registered().at("transcribe"), "alt_right") << "the previous key is registered again";

  // 'alt+space' is held by the post-processing binding. The text is valid, so the refusal comes
  // from the manager and arrives as a response with success=false.
  auto taken = change_binding(app_, "transcribe", "alt+space");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (BindingResponse{false, std::nullopt,
                                     "Failed to register shortcut: Failed to register hotkey: Hotkey already "
                                     "registered: alt+space"}));
  // Two modifiers without a main key are a valid chord for the hook manager; the shell service
  // refuses the same text.
  auto ok = change_binding(app_, "transcribe", "ctrl_left+super_left");
  ASSERT_TRUE(ok && ok->success);
  EXPECT_EQ(keys_->registered().at("transcribe"), "ctrl_left+super_left");
  EXPECT_EQ(stored_binding("transcribe"), "ctrl_left+super_left");
}

// ---- The implementation switch --------------------------------------------------------------------

// Choosing the implementation in force keeps its registered keys, resets
// what it cannot use, and tells the pages as any switch does.
TEST_F(ShortcutTest, SwitchToTheActiveImplementationChecksItsBindingsAndTellsThePages) {
  init_shortcuts(app_);
  // A copy of the call list. Comparing the lists, and not just the held keys, also catches a
  // release followed by a new registration, which would leave the same keys behind.
  const auto calls_before = service_->calls();
  log::Capture cap;
  auto r = change_keyboard_implementation_setting(app_, "shell_shortcuts");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ipc::to_json(*r), R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(service_->calls(), calls_before) << "the registered keys stay as they are";
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"shell_shortcuts","reset_bindings":[]})"));
  // The 'Switching ... from ... to' line belongs to a real change of implementation. The closing
  // 'switched to' line is written in both cases.
  EXPECT_FALSE(cap.contains("Switching keyboard implementation"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Keyboard implementation switched to shell_shortcuts"));
}

// A binding the implementation in force cannot use (a file edited by hand,
// so the key never registered at start) is reset to its default and
// registered when that implementation is chosen again.
TEST_F(ShortcutTest, SwitchToTheActiveImplementationResetsWhatItCannotUse) {
  set_binding("transcribe", "ctrl_left+super_left");
  init_shortcuts(app_);
  // The modifier-only text has no main key, so start-up leaves 'transcribe' without a key and
  // carries on with the other binding.
  ASSERT_THAT(service_->registered(), ElementsAre("alt+space"));
  auto r = change_keyboard_implementation_setting(app_, "shell_shortcuts");
  ASSERT_TRUE(r) << r.error();
  // The reset binding is reported to the caller and, below, in the event to the pages. Its default
  // 'alt_right' must also be registered, as nothing held a key for it before.
  EXPECT_THAT(r->reset_bindings, ElementsAre("transcribe"));
  EXPECT_EQ(stored_binding("transcribe"), "alt_right");
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"shell_shortcuts","reset_bindings":["transcribe"]})"));
}

// A choice that cannot be saved is answered with the store's reason and
// leaves the keys, the settings file and the pages as they were.
TEST_F(ShortcutTest, ASwitchThatCannotBeSavedChangesNothing) {
  init_shortcuts(app_);
  const std::string file = store_text();
  const auto calls_before = service_->calls();
  // One name for each path: a switch to the hook package, a switch to no keys, and the
  // implementation already in force. The last one fails too, so choosing the active implementation
  // again also saves.
  for (const char* name : {"velto_keys", "none", "shell_shortcuts"}) {
    SCOPED_TRACE(name);
    test::UnwritableFolder full(dir_);
    auto r = change_keyboard_implementation_setting(app_, name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The settings cannot be saved: ")) << r.error();
  }
  EXPECT_EQ(store_text(), file);
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::ShellShortcuts);
  // No call reached the service, neither a release nor a new registration. The choice must
  // therefore be saved before any key is touched; the other order would leave the user without
  // keys on a full disk.
  EXPECT_EQ(service_->calls(), calls_before);
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
  EXPECT_TRUE(keys_->calls().empty()) << "the hook was not started";
  EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutTest, SwitchResetsWhatTheNewImplementationCannotExpress) {
  use_implementation(KeyboardImplementation::VeltoKeys);
  init_shortcuts(app_);
  // Written to the store after start-up, so the manager still holds the old key while the store
  // names a chord the shell service cannot express. The switch has to judge the stored text.
  set_binding("transcribe", "ctrl_left+super_left");
  log::Capture cap;
  auto r = change_keyboard_implementation_setting(app_, "shell_shortcuts");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->reset_bindings, ElementsAre("transcribe"));
  EXPECT_EQ(stored_binding("transcribe"), "alt_right");
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::ShellShortcuts);
  // The old implementation has to let go of its keys, or one key press would be reported by both.
  EXPECT_TRUE(keys_->registered().empty());
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"shell_shortcuts","reset_bindings":["transcribe"]})"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Switching keyboard implementation from velto_keys to shell_shortcuts"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Shortcut 'transcribe' (ctrl_left+super_left) is invalid for shell_shortcuts: "));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Keyboard implementation switched to shell_shortcuts"));
}

TEST_F(ShortcutTest, UnknownImplementationNameMeansTheShellService) {
  // Starts from no implementation, so that ending on the shell service is a real change and not
  // the state the fixture began with.
  use_implementation(KeyboardImplementation::None);
  log::Capture cap;
  auto r = change_keyboard_implementation_setting(app_, "tauri");
  ASSERT_TRUE(r);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Invalid keyboard implementation 'tauri', defaulting to shell_shortcuts"));
  EXPECT_EQ(get_keyboard_implementation(app_), "shell_shortcuts");
  // The event names the implementation that was put in force, not the unknown name that was asked
  // for.
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"shell_shortcuts","reset_bindings":[]})"));
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
}

TEST_F(ShortcutTest, FirstSwitchToTheHookPackageChecksTheBindingsAndTellsThePages) {
  init_shortcuts(app_);
  auto r = change_keyboard_implementation_setting(app_, "velto_keys");
  ASSERT_TRUE(r) << r.error();
  // A switch releases the shell service's keys; the hook manager then takes over both bindings
  // with their texts unchanged.
  EXPECT_TRUE(service_->registered().empty());
  EXPECT_EQ(keys_->registered(), (std::map<std::string, std::string>{{"transcribe", "alt_right"},
                                                                    {"transcribe_with_post_process", "alt+space"}}));
  // Initialisation must come before the registrations, since the manager refuses keys until it has
  // been set up.
  EXPECT_EQ(keys_->calls().front(), "init");
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"velto_keys","reset_bindings":[]})"));

  // Away and back: the running manager takes the registrations again.
  ASSERT_TRUE(change_keyboard_implementation_setting(app_, "none"));
  EXPECT_TRUE(keys_->registered().empty());
  ASSERT_TRUE(change_keyboard_implementation_setting(app_, "velto_keys"));
  EXPECT_EQ(keys_->registered().size(), 2u);
  const auto calls = keys_->calls();
  // Two switches to the hook package but a single init: leaving it releases its keys and keeps the
  // manager, which is then used again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), 1);
}

TEST_F(ShortcutTest, FirstSwitchToTheHookPackageResetsTextsItCannotRead) {
  set_binding("transcribe", "ctrl+pgup");  // the shell service's alias, unknown to the hook grammar
  init_shortcuts(app_);
  log::Capture cap;
  auto r = change_keyboard_implementation_setting(app_, "velto_keys");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->reset_bindings, ElementsAre("transcribe"));
  EXPECT_EQ(stored_binding("transcribe"), "alt_right");
  // The manager receives the default and not the unreadable text, so the reset has to happen
  // before the bindings are registered.
  EXPECT_EQ(keys_->registered().at("transcribe"), "alt_right");
  EXPECT_TRUE(cap.contains(log::Level::Info,
                           "Shortcut 'transcribe' (ctrl+pgup) is invalid for velto_keys: Invalid shortcut for "
                           "VeltoKeys: Unknown key: pgup. Resetting to default."));
  EXPECT_THAT(events(), ElementsAre(R"(settings-changed {"setting":"keyboard_implementation","value":"velto_keys","reset_bindings":["transcribe"]})"));
}

TEST_F(ShortcutTest, KeyTextCheckPerImplementation) {
  // The implementation is passed as an argument, so the result does not depend on the one in the
  // settings. 'ctrl+super' shows the difference: valid for the hook manager, refused by the shell
  // service.
  struct Case {
    KeyboardImplementation impl;
    std::string text, error;
  } cases[] = {
      {KeyboardImplementation::VeltoKeys, " ", "Shortcut cannot be empty"},
      {KeyboardImplementation::VeltoKeys, "ctrl+super", ""},
      {KeyboardImplementation::VeltoKeys, "a+b", "Invalid shortcut for VeltoKeys: Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {KeyboardImplementation::VeltoKeys, "ctrl+Foo", "Invalid shortcut for VeltoKeys: Unknown key: Foo"},
      {KeyboardImplementation::ShellShortcuts, "ctrl+super", "Desktop global shortcuts must include a main key"},
      {KeyboardImplementation::None, "anything+at+all", ""},
  };
  for (const auto& c : cases) {
    auto r = check_binding_text(c.text, c.impl);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("<ok>") : r.error().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST_F(ShortcutTest, HookPackageThatCannotStartOnASwitchRestoresTheShellService) {
  init_shortcuts(app_);
  // Scripted after start-up: the shell service is already in use, and the switch has to give its
  // keys back after the failure.
  keys_->fail_init("Platform error: no display");
  auto r = change_keyboard_implementation_setting(app_, "velto_keys");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to initialize VeltoKeys: Platform error: no display. The desktop's global shortcuts were restored.");
  // The switch had already stored velto_keys when the start failed, so the old choice must be
  // written back along with the restored keys.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::ShellShortcuts);
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
}

// The disk fills up while the hook package fails to start: the switch
// stored velto_keys, the fallback cannot be stored, and the answer says so
// with the store's reason. The keys work through the desktop's service.
TEST_F(ShortcutTest, AFallbackOnASwitchThatCannotBeSavedIsAnswered) {
  init_shortcuts(app_);
  // Empty at first, because the switch must be able to save its choice before the folder becomes
  // unwritable.
  std::optional<test::UnwritableFolder> full;
  // The callback runs during the failing initialisation and blocks the folder at that moment:
  // after velto_keys was stored and before the fallback is saved. Blocking it earlier would test
  // the refused switch instead.
  keys_->fail_init("Platform error: no display", [&] { full.emplace(dir_); });
  auto r = change_keyboard_implementation_setting(app_, "velto_keys");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to initialize VeltoKeys: Platform error: no display. The desktop's global "
                                    "shortcuts are used for now, but the choice was not kept. The settings cannot be "
                                    "saved: "))
      << r.error();
  EXPECT_NE(r.error().find(path_.string()), std::string::npos) << r.error();
  full.reset();
  // The first save worked and the second did not, so the file keeps velto_keys while the shell
  // service holds the keys. That is the mismatch the answer has to tell the user about.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::VeltoKeys);
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
  // No event is sent for a switch that ends in an error; the caller learns of it from the answer
  // alone.
  EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutTest, SwitchDuringARecordingMovesTheCancelKey) {
  init_shortcuts(app_);
  // The cancel key is registered through a task, so the tasks must run before the switch for the
  // shell service to hold all three keys.
  set_cancel_shortcut_wanted(app_, true);
  run_tasks();
  ASSERT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right", "escape"));

  ASSERT_TRUE(change_keyboard_implementation_setting(app_, "velto_keys"));
  EXPECT_TRUE(service_->registered().empty()) << "the old implementation keeps no key";
  // The manager files keys by binding id, hence the lookup under 'cancel'. No tasks are run after
  // the switch, so the switch moves the key itself.
  EXPECT_EQ(keys_->registered().at("cancel"), "escape");
  EXPECT_TRUE(cancel_shortcut_registered());

  // The recording ends after the switch. The release must go to the implementation now in force;
  // sent to the shell service, it would leave 'escape' held by the hook manager.
  set_cancel_shortcut_wanted(app_, false);
  run_tasks();
  EXPECT_FALSE(keys_->registered().contains("cancel"));
}

}  // namespace
}  // namespace velto::shortcut::testing
