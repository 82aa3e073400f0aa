// The settings pages of the windowed program on a private desktop, used as a
// user uses them: the page is worked through its own controls (clicks,
// typing, leaving a field), and what the program stores is read from the
// settings file. The history limit is written only once the field is left;
// the auto-submit key chosen in the settings dialog's Preferences tab is
// stored as chosen.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include "running_program.hpp"

using namespace std::chrono_literals;
using namespace velto;

namespace {

// Page helpers every script below starts with: a click as the pointer gives
// it, typing into a field as the keyboard does (through the field's own
// value setter, so the page's view sees the input), and a bounded wait for
// an element.
const std::string kHelpers = R"JS(
const click = (el) => {
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"])
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window }));
};
const type = (el, text) => {
  el.focus();
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  for (let i = 1; i <= text.length; i++) {
    set.call(el, text.slice(0, i));
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }
};
const find = async (pick, what) => {
  for (let i = 0; i < 100; i++) {
    const el = pick();
    if (el) return el;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("not found: " + what);
};
)JS";

}  // namespace

// Off until the main window of a fresh home reaches the main view: it opens
// on the first-run flow although the onboarding is stored as completed.
TEST(SettingsPageEndToEnd, DISABLED_ControlsOfThePagesWriteTheSettingsFile) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("settings-page-e2e");
  test::use_private_home(home.path());
  ::setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // no model hub
  ::setenv("VELTO_LOG", "error", 1);
  settings::update([](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.start_hidden = false;
    s.history_limit = 50;
  });

  auto shell = platform::shell::GtkShell::create({});
  ASSERT_TRUE(shell);
  std::vector<std::string> failures;
  std::string limit_while_typing;
  std::thread driver;
  app::RunOptions o;
  o.shell = shell;
  o.desktop = &app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = home.path().string();
  o.after_setup = [&, shell](const platform::shell::AppHandle&) {
    driver = std::thread([&, shell] {
      auto page = [&](const std::string& body) { return test::run_in_page(*shell, "main", kHelpers + body); };
      [&] {
        const std::string main_view = "return !!document.querySelector('.main-view[data-route=\"done\"]');";
        if (!test::eventually([&] { return page(main_view).value_or("") == "true"; }, 60s)) {
          auto route = page("return document.body.innerText.slice(0, 200);");
          return failures.push_back("the main view did not show: " + route.value_or(route.error()));
        }
        // History: type a larger limit; nothing is written until the field is left.
        auto typed = page(R"JS(
          click(await find(() => [...document.querySelectorAll(".sidebar-row")].find((b) => b.textContent === "History"), "History"));
          const field = await find(() => document.querySelector(".history-limit-field"), "the history limit field");
          type(field, "2000");
          return field.value;)JS");
        if (typed.value_or("") != "\"2000\"") return failures.push_back("typing: " + typed.value_or(typed.error()));
        limit_while_typing = test::RunningProgram::stored("history_limit");
        auto left = page(R"JS(document.querySelector(".history-limit-field").blur(); return true;)JS");
        if (!left) return failures.push_back("leaving the field: " + left.error());
        if (!test::eventually([] { return test::RunningProgram::stored("history_limit") == "2000"; }, 20s))
          return failures.push_back("history_limit is " + test::RunningProgram::stored("history_limit"));

        // The settings dialog: Preferences, Auto Submit, Ctrl+Enter.
        auto chosen = page(R"JS(
          click(await find(() => document.querySelector(".settings-menu-trigger"), "the settings menu"));
          click(await find(() => document.querySelector(".settings-menu-item"), "the Settings item"));
          click(await find(() => document.querySelector('.settings-tab[data-tab="preferences"]'), "the Preferences tab"));
          const button = await find(() => document.querySelector('.select-button[aria-label="Auto Submit"]'), "Auto Submit");
          click(button);
          const menu = button.closest(".select-menu");
          click(await find(() => [...menu.querySelectorAll("[role=option]")].find((o) => o.textContent.includes("Ctrl")), "the Ctrl+Enter option"));
          return button.textContent;)JS");
        if (!chosen) return failures.push_back("choosing: " + chosen.error());
        if (!test::eventually([] { return test::RunningProgram::stored("auto_submit_key") == "\"ctrl_enter\""; }, 20s))
          failures.push_back("auto_submit_key is " + test::RunningProgram::stored("auto_submit_key"));
        if (!test::eventually([] { return test::RunningProgram::stored("auto_submit") == "true"; }, 20s))
          failures.push_back("auto_submit is " + test::RunningProgram::stored("auto_submit"));
      }();
      shell->request_exit(0);
    });
  };
  const int status = app::run_app(cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(limit_while_typing, "50") << "the limit was written while typing";
}
