// How events reach a page of the windowed shell, with WebKitGTK on a
// private desktop: in order wherever they come from (held while the page
// loads and, until its load event, until it listens, emitted together in one task, from other threads, to one window or
// to every page), each payload exactly as sent whatever its text holds, an
// unreadable payload costing only its own event, and a page call made after
// an event seeing it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace velto;
using platform::shell::GtkShell;

namespace {

// Waits until `body` returns true in the window's page.
bool page_until(GtkShell& shell, const std::string& label, const std::string& body) {
  return test::eventually([&] { return test::run_in_page(shell, label, body, 5s).value_or("") == "true"; }, 45s);
}

}  // namespace

TEST(EventDelivery, EventsReachThePageInTheirOrderWithTheirPayloadsExact) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir dir("gtk-shell-events");
  test::use_private_home(dir.path());
  auto made = test::make_page_shell(dir.path());
  ASSERT_TRUE(made) << made.error();
  auto shell = made->shell;
  // Everything the page hears of the probe events, from the page's start;
  // one event comes before the page listens to it, as when a page's module
  // script has not yet run.
  shell->add_init_script(
      "window.__heard = [];"
      "for (const n of ['probe', 'probe-all', 'probe-level']) window.__VELTO__.listen(n, (e) => __heard.push([e.event, e.payload]));"
      "window.__VELTO__.emit('probe-early', 'before its listener');"
      "document.addEventListener('DOMContentLoaded', () => "
      "  window.__VELTO__.listen('probe-early', (e) => __heard.push([e.event, e.payload])));");

  // Payload texts as the program's writer makes them, and what the page
  // must read from each.
  const std::string ls = "\xE2\x80\xA8";  // U+2028, a line end inside a script but not inside JSON
  struct Case {
    std::string payload_json;
    std::string heard_json;  // the page's JSON.stringify of the payload
  };
  const std::vector<Case> cases = {
      {R"("plain")", R"("plain")"},
      {R"("quote \" and backslash \\")", R"("quote \" and backslash \\")"},
      {R"("</script><script>window.__pwned = 1</script>")", R"("</script><script>window.__pwned = 1</script>")"},
      {"\"line" + ls + "separator\"", "\"line" + ls + "separator\""},
      {R"("\"]]);window.__pwned = 1;//")", R"("\"]]);window.__pwned = 1;//")"},
      {R"({"a":[1,2.5,null,true],"b":{"c":"\n"}})", R"({"a":[1,2.5,null,true],"b":{"c":"\n"}})"},
      {"", "null"},  // no payload
  };

  std::vector<std::string> failures;
  std::thread driver;
  const int status = shell->run([&] {
    platform::shell::WindowSpec w;
    w.label = "recording_overlay";
    w.url = "src/overlay/index.html";
    w.title = "overlay";
    w.width = 266;
    w.height = 50;
    w.transparent = true;
    w.state_events = {"probe-level"};
    auto r = shell->create_window(w);
    if (!r) failures.push_back(r.error());
    // Sent before the page has even started loading: they wait for it; of
    // the many state events among them (more than a window holds) the page
    // gets the newest, in its place.
    for (int i = 0; i < 3; ++i) {
      shell->emit_to("recording_overlay", "probe", std::to_string(i));
      for (int k = 0; i == 0 && k < 300; ++k) shell->emit_to("recording_overlay", "probe-level", std::to_string(k));
    }
    driver = std::thread([&, shell] {
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      auto heard = [&] { return test::run_in_page(*shell, "recording_overlay", "return JSON.stringify(window.__heard ?? null);"); };
      const bool loaded = page_until(*shell, "recording_overlay", "return document.readyState === 'complete' && window.__heard.length >= 5;");
      if (!loaded) {
        failures.push_back("the held events did not arrive: " + heard().value_or("?"));
        shell->request_exit(0);
        return;
      }
      check(heard().value_or("") ==
                R"("[[\"probe-early\",\"before its listener\"],[\"probe\",0],[\"probe-level\",299],[\"probe\",1],[\"probe\",2]]")",
            "held: " + heard().value_or("?"));
      test::run_in_page(*shell, "recording_overlay", "window.__heard.length = 0; return true;");

      // One task emits every case, an unreadable payload among them, and
      // then asks the page what it heard: the page has heard them all.
      std::string expected = "[";
      auto answer = std::make_shared<std::promise<std::string>>();
      shell->post([&, answer] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          shell->emit_to("recording_overlay", "probe", cases[i].payload_json);
          if (i == 2) shell->emit_to("recording_overlay", "probe", R"({"unfinished":)");
        }
        shell->call_page_function("recording_overlay", "return JSON.stringify(window.__heard);",
                                  [answer](auto v) { answer->set_value(v ? *v : v.error()); });
      });
      for (std::size_t i = 0; i < cases.size(); ++i)
        expected += std::string(i ? "," : "") + R"(["probe",)" + cases[i].heard_json + "]";
      expected += "]";
      auto got = answer->get_future();
      const bool answered = got.wait_for(10s) == std::future_status::ready;
      check(answered, "the page call after the events did not answer");
      if (answered) {
        const std::string text = got.get();
        auto parsed = json::Value::parse(text);
        check(parsed && parsed->is_string() && *parsed->as_string() == expected,
              "payloads: " + text + "\nexpected: " + expected);
      }
      check(test::run_in_page(*shell, "recording_overlay", "return window.__pwned === undefined;").value_or("") == "true",
            "a payload ran as code");
      test::run_in_page(*shell, "recording_overlay", "window.__heard.length = 0; return true;");

      // Two threads, each in its own order, one to the window and one to
      // every page: each thread's events arrive in its order.
      constexpr int kEach = 200;
      std::thread a([&] {
        for (int i = 0; i < kEach; ++i) shell->emit_to("recording_overlay", "probe", std::to_string(i));
      });
      std::thread b([&] {
        for (int i = 0; i < kEach; ++i) shell->emit("probe-all", std::to_string(i));
      });
      a.join();
      b.join();
      check(page_until(*shell, "recording_overlay", "return window.__heard.length >= " + std::to_string(2 * kEach) + ";"),
            "not every event arrived: " + heard().value_or("?").substr(0, 300));
      auto order = test::run_in_page(*shell, "recording_overlay",
                              "const seen = { probe: [], 'probe-all': [] };"
                              "for (const [n, p] of window.__heard) seen[n].push(p);"
                              "const inOrder = (l) => l.length === " + std::to_string(kEach) +
                                  " && l.every((v, i) => v === i);"
                              "return [inOrder(seen.probe), inOrder(seen['probe-all'])];");
      check(order.value_or("") == "[true,true]", "order: " + order.value_or(order.error()));
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
