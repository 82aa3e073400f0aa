// The built `velto` on a private desktop with a clipboard manager of the
// test's own: the tray's "Copy Last Transcript" puts the last dictation on
// the clipboard, owned by the program; when the user quits from the tray,
// the program hands that content to the clipboard manager (SAVE_TARGETS,
// then the manager's MULTIPLE read), so the clipboard still holds it after
// the program is gone.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"
#include "managers/history/manager.hpp"
#include "platform/shell/paths.hpp"
#include "shell/private_home.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"
// After the program's headers, whose names the X11 macros would clash with.
#include "clipboard/x11_peers.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  return (stat >> pid_field >> comm >> state) && state != "Z";
}

}  // namespace

TEST(ClipboardAtExit, QuittingHandsTheProgramsClipboardToTheClipboardManager) {
  auto d = test::DesktopSession::start();
  ASSERT_TRUE(d) << d.error();
  auto desktop = std::move(*d);
  test::TempDir home("clipboard-exit-e2e");
  test::use_private_home(home.path());

  // An earlier dictation in the program's history (a real SQLite file in its
  // data folder).
  const std::string text = "the dictated sentence";
  {
    auto data = platform::shell::user_data_dir();
    ASSERT_TRUE(data) << data.error();
    auto manager = history::HistoryManager::create({.data_dir = *data, .events = ipc::callback_emitter(nullptr)});
    ASSERT_TRUE(manager) << manager.error();
    std::ofstream((*manager)->recordings_dir() / "velto-1.wav") << "RIFF";
    auto saved = (*manager)->save_dictation("velto-1.wav", text, false, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
  }

  auto watcher = test::StatusNotifierWatcher::start(desktop->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  test::TestClipboardManager clipboard_manager(desktop->display());
  ASSERT_TRUE(clipboard_manager.run());

  const int velto = desktop->spawn({kVelto.string(), "--start-hidden"});
  ASSERT_GT(velto, 0);
  ASSERT_TRUE((*watcher)->wait_for_item(60s)) << "no tray item registered";
  auto clipboard = [&] { return desktop->run({"xclip", "-o", "-selection", "clipboard"}, 5s).out; };

  ASSERT_TRUE((*watcher)->choose("Copy Last Transcript", 20s));
  ASSERT_TRUE(test::iterate_until([&] { return clipboard() == text; }, 20s)) << clipboard();
  EXPECT_EQ(clipboard_manager.save_requests(), 0);

  ASSERT_TRUE((*watcher)->quit(20s));
  ASSERT_TRUE(test::iterate_until([&] { return !process_alive(velto); }, 30s)) << "the program did not end";
  EXPECT_EQ(desktop->stop(velto), 0) << "the program did not quit cleanly";
  EXPECT_EQ(clipboard_manager.save_requests(), 1);
  EXPECT_EQ(clipboard_manager.saved()["UTF8_STRING"], text);
  EXPECT_TRUE(test::iterate_until([&] { return clipboard_manager.owns_clipboard(); }, 10s));
  EXPECT_EQ(clipboard(), text);
}
