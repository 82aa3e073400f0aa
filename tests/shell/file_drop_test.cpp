// Files dragged from another program onto a window of the windowed shell,
// with the pointer on a private desktop: the window's page hears
// "drag-drop-event" with the files' real paths when the drag enters and
// when it is dropped, and "leave" when it goes away without a drop; the
// web view itself never takes the files (the page stays the program's).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/file_drag.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_shell.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// The events the page heard, without the "over" ones: "type:path|path".
std::vector<std::string> heard(const json::Value& events) {
  std::vector<std::string> out;
  // Anything but an array gives an empty list, which matches no case's expected events and so
  // fails the comparison.
  if (!events.is_array()) return out;
  // A missing or non-string value becomes "?", so a malformed event still shows up in the failure
  // text.
  auto text = [](const json::Value* v) { return v && v->is_string() ? *v->as_string() : std::string("?"); };
  for (const auto& e : *events.as_array()) {
    const std::string type = text(e.find("type"));
    // How many "over" events arrive depends on how often the pointer is nudged, so they can't be
    // part of an exact comparison.
    if (type == "over") continue;
    std::string line = type;
    if (const auto* paths = e.find("paths"); paths && paths->is_array()) {
      line += ":";
      // The line ends in ':' only before the first path, so paths /a and /b of an enter give
      // "enter:/a|/b". An event without a paths array stays a bare type, such as "leave".
      for (const auto& p : *paths->as_array()) line += (line.back() == ':' ? "" : "|") + text(&p);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(FileDrop, FilesDraggedOntoAWindowReachItsPageWithTheirPaths) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir dir("file-drop");
  test::use_private_home(dir.path());
  // The drag source offers URIs, where the space travels as %20 and the accented letters as
  // escaped UTF-8 bytes; the page must get the decoded path back.
  const fs::path spaced = dir.path() / "two words ünï.wav";
  const fs::path second = dir.path() / "second.mp3";
  for (const auto& f : {spaced, second}) std::ofstream(f) << "audio";

  struct Case {
    const char* name;
    std::vector<fs::path> files;
    bool drop;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two files dropped, in their order, a name with a space and accents",
       {spaced, second},
       true,
       {"enter:" + spaced.string() + "|" + second.string(), "drop:" + spaced.string() + "|" + second.string()}},
      {"dragged over and away without a drop", {second}, false, {"enter:" + second.string(), "leave"}},
  };

  auto made = test::make_page_shell(dir.path());
  ASSERT_TRUE(made) << made.error();
  auto shell = made->shell;
  // Needs no lock: the start callback writes it before the driver thread exists, then only the
  // driver does, and it is read after the join.
  std::vector<std::string> failures;
  std::thread driver;
  const int status = shell->run([&] {
    platform::shell::WindowSpec w;
    w.label = "main";
    w.url = "/";
    w.title = "drop-target";
    w.width = 600;
    w.height = 400;
    if (auto r = shell->create_window(w); !r) failures.push_back(r.error());
    // run() holds the test's thread until an exit is requested, so the waiting and the pointer
    // moves happen on a thread of their own.
    driver = std::thread([&] {
      // Answers are JSON text, hence comparisons with "true" and with a quoted "\"velto:\"". A
      // failed call gives "error: ...", which equals neither, so a polling loop just tries again.
      auto page = [&](const std::string& body) {
        auto r = test::run_in_page(*shell, "main", body, 10s);
        return r ? *r : "error: " + r.error();
      };
      std::string id;
      const bool shown = test::eventually(
          [&] {
            id = (*desktop)->output({"xdotool", "search", "--name", "^drop-target$"});
            return !id.empty() && test::geometry(**desktop, id).viewable &&
                   page("return !!document.querySelector('[data-route]');") == "true";
          },
          60s);
      if (!shown) {
        failures.push_back("the window's page did not load");
        // Each way out of the driver has to request the exit, or run() would not return.
        shell->request_exit(0);
        return;
      }
      const test::Geometry g = test::geometry(**desktop, id);
      // Awaited so that the listener is registered before the first drag. It looks up
      // window.__drags at each event, so a case can replace the array without listening again.
      page("window.__drags = []; await window.__VELTO__.listen('drag-drop-event',"
           " (e) => window.__drags.push(e.payload)); return true;");
      for (const auto& c : cases) {
        const std::string name = c.name;
        page("window.__drags = []; return true;");
        // Lives for one case: its destructor also runs on continue, letting go of a button still
        // held and stopping the source window before the next case.
        test::FileDragSource source(**desktop, c.files);
        if (!source.ready()) {
          failures.push_back(name + ": the drag source did not show");
          continue;
        }
        const int x = g.x + g.width / 2, y = g.y + g.height / 2;
        // The button stays down until the page has heard the enter, so the release can't come
        // before the target has taken the drag.
        if (!source.drag_to(x, y, [&] { return page("return __drags.some((e) => e.type === 'enter');") == "true"; })) {
          failures.push_back(name + ": the page heard no enter: " + page("return __drags;"));
          continue;
        }
        if (c.drop ? !source.release() : !source.release_elsewhere()) failures.push_back(name + ": xdotool failed");
        const std::string last = c.drop ? "drop" : "leave";
        // xdotool returns before the page has necessarily heard the outcome, so the last event is
        // polled for.
        if (!test::eventually([&] { return page("return __drags.some((e) => e.type === '" + last + "');") == "true"; },
                              15s)) {
          failures.push_back(name + ": no " + last + ": " + page("return __drags;"));
          continue;
        }
        const auto events = json::Value::parse(page("return __drags;"));
        const auto got = events ? heard(*events) : std::vector<std::string>{};
        // The whole sequence must match, so a repeated enter fails, as does a "leave" ahead of the
        // drop, where GTK 3 itself signals drag-leave before drag-drop.
        if (got != c.expected) {
          std::string text;
          for (const auto& e : got) text += "[" + e + "] ";
          failures.push_back(name + ": heard " + text);
        }
        // Positions are the pointer's, inside the view.
        const std::string inside = page(
            "return __drags.filter((e) => e.position).every((e) => e.position.x >= 0 && e.position.x < " +
            std::to_string(g.width) + " && e.position.y >= 0 && e.position.y < " + std::to_string(g.height) + ");");
        // Events without a position are filtered out. In a view 600 wide, x may be 0 to 599.
        if (inside != "true") failures.push_back(name + ": positions " + page("return __drags;"));
        // The web view did not open the dropped file.
        if (page("return location.protocol;") != "\"velto:\"")
          failures.push_back(name + ": the window shows " + page("return location.href;"));
      }
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
