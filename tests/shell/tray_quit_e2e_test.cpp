// The built `velto` on a private desktop whose tray is a StatusNotifier
// watcher of the test's own, pinned to one processor (`taskset -c 0`), as
// the program runs on a busy machine: the user chooses "Quit" in the tray's
// menu, the tray clicks it as a desktop's tray does (com.canonical.dbusmenu
// "Event", and "EventGroup" every other time, each with a reply expected),
// and the click is answered before the program ends with status 0.
// Without the answer a desktop's tray logs an error for every Quit.
//
// VELTO_TRAY_QUIT_ROUNDS sets how many times the program is started and
// quit (5 by default); bench/tray/quit_rounds.sh runs 40 and prints the
// figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"
#include "shell/private_home.hpp"
#include "shell/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

int rounds() {
  const char* v = std::getenv("VELTO_TRAY_QUIT_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

enum class Call { Event, EventGroup };

struct Outcome {
  bool answered = false;
  std::string fault;  // what became of an unanswered click
};

// Reads the item's menu and clicks "Quit" with `how`. A click refused while
// the program runs on (the menu was laid out again at start-up and the
// entry's id is stale) is sent again under the new id; a click that got no
// answer from a program that has left the bus was taken and not answered.
Outcome click_quit(test::StatusNotifierWatcher& tray, const test::StatusNotifierWatcher::Item& item, Call how) {
  Outcome out;
  const bool settled = test::iterate_until(
      [&] {
        auto menu = tray.menu_layout(item);
        if (!menu) {
          out.fault = "the menu could not be read: " + menu.error();
          return !tray.on_bus(item);
        }
        const auto* quit = test::find_menu_label(*menu, "Quit");
        if (quit == nullptr) {
          out.fault = "no Quit in the menu";
          return false;
        }
        // A busy program answers late; an answer that merely took long is
        // not the fault looked for.
        auto clicked = how == Call::Event ? tray.menu_event(item, quit->id, "clicked", 25s)
                                          : tray.menu_event_group(item, quit->id, "clicked", 25s);
        if (clicked) {
          out.answered = true;
          return true;
        }
        out.fault = clicked.error();
        return !tray.on_bus(item);
      },
      60s);
  if (!settled) out.fault = "no click was taken: " + out.fault;
  return out;
}

}  // namespace

TEST(TrayQuit, EveryQuitFromTheTrayIsAnsweredBeforeTheProgramEnds) {
  auto d = test::DesktopSession::start();
  ASSERT_TRUE(d) << d.error();
  auto desktop = std::move(*d);
  test::TempDir home("tray-quit-e2e");
  test::use_private_home(home.path());
  auto watcher = test::StatusNotifierWatcher::start(desktop->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  auto& tray = **watcher;

  const int n = rounds();
  int answered = 0;
  std::string faults;
  for (int round = 0; round < n; ++round) {
    const std::size_t before = tray.items().size();
    const int velto = desktop->spawn({"taskset", "-c", "0", kVelto.string(), "--start-hidden"});
    ASSERT_GT(velto, 0);
    ASSERT_TRUE(test::iterate_until([&] { return tray.items().size() > before; }, 60s))
        << "round " << round << ": no tray item registered";
    const Call how = round % 2 == 0 ? Call::Event : Call::EventGroup;
    const Outcome outcome = click_quit(tray, tray.items().back(), how);
    if (outcome.answered) {
      ++answered;
    } else {
      faults += "\n  round " + std::to_string(round) + (how == Call::Event ? " (Event): " : " (EventGroup): ") +
                outcome.fault;
    }
    ASSERT_TRUE(test::iterate_until([&] { return test::process_gone(velto); }, 30s)) << "round " << round << ": the program did not end";
    EXPECT_EQ(desktop->stop(velto), 0) << "round " << round << ": the program did not quit cleanly";
  }
  std::fprintf(stderr, "tray quit: %d of %d Quits answered, the program pinned to processor 0\n", answered, n);
  EXPECT_EQ(answered, n) << "Quits taken without an answer:" << faults;
}
