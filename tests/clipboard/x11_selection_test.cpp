// The X11 clipboard connection against other clients of a private display:
// owners that send oversized data, drip an INCR transfer or answer slowly
// (reads and saves stay within their limits), a reader that asks for
// several targets with MULTIPLE, and a clipboard manager that keeps the
// program's clipboard when the program exits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clipboard/x11_peers.hpp"
#include "desktop/desktop_session.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "support/eventually.hpp"
#include "support/memory_limit.hpp"

namespace velto::test {
namespace {

namespace pc = platform::clipboard;
using namespace std::chrono_literals;
using Mode = ScriptedOwner::Mode;

class X11Selection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  std::unique_ptr<pc::Connection> connect() {
    auto c = pc::x11_connections(desktop_->display())();
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  std::string clip(const std::string& target = "UTF8_STRING") const {
    return desktop_->run({"xclip", "-o", "-selection", "clipboard", "-t", target}, 5s).out;
  }

  static inline std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(X11Selection, AnOversizedTargetIsRefusedWithoutBeingTaken) {
  // One 40 MiB property, read with a 1 MiB cap by a process that may grow
  // by 16 MiB: the size is checked before the data crosses the wire.
  ScriptedOwner owner(desktop_->display(), {{"application/x-huge", Mode::Appended, "", 0ms, 40u << 20}});
  ASSERT_TRUE(owner.own());
  const std::string display = desktop_->display();
  const int status = run_with_memory_headroom(16u << 20, [&] {
    auto c = pc::x11_connections(display)();
    if (!c) return 2;
    auto r = (*c)->read("application/x-huge", pc::ReadLimits{10s, 10s, 1u << 20});
    if (r) return 3;
    if (r.error() == "the clipboard data is larger than the limit") return 0;
    std::fprintf(stderr, "read: %s\n", r.error().c_str());
    return 4;
  });
  EXPECT_EQ(status, 0) << "99: the data was taken before its size was checked; 3/4: wrong outcome";
}

TEST_F(X11Selection, ADrippingTransferEndsAtTheReadsDeadline) {
  // Each INCR chunk comes well within the per-answer time-out, but the
  // transfer never ends.
  ScriptedOwner owner(desktop_->display(), {{"text/x-drip", Mode::Drip, "", 200ms}});
  ASSERT_TRUE(owner.own());
  auto c = connect();
  ASSERT_TRUE(c);
  auto done = std::make_shared<std::promise<std::expected<pc::TargetData, std::string>>>();
  auto result = done->get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread([done, conn = std::shared_ptr<pc::Connection>(std::move(c))] {
    done->set_value(conn->read("text/x-drip", pc::ReadLimits{1s, 1500ms, 1u << 20}));
  }).detach();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the read went on past its deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the clipboard owner did not finish within 1500 ms");
}

TEST_F(X11Selection, ASaveStaysWithinItsTimeAndByteBudgets) {
  // Big targets first, then slow ones; the text comes last in the owner's
  // list but is saved first.
  std::vector<ScriptedOwner::Target> targets;
  for (int i = 0; i < 4; ++i)
    targets.push_back({"application/x-big-" + std::to_string(i), Mode::Plain, std::string(1u << 20, 'b')});
  for (int i = 0; i < 12; ++i)
    targets.push_back({"application/x-slow-" + std::to_string(i), Mode::Slow, "s", 300ms});
  targets.push_back({"UTF8_STRING", Mode::Plain, "the user's text"});
  ScriptedOwner owner(desktop_->display(), targets);
  ASSERT_TRUE(owner.own());
  auto c = connect();
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  auto snap = c->save(pc::SaveLimits{1s, 64u << 20, 1500ms, (5u << 20) / 2});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_LT(took, 2500ms);
  ASSERT_NE(snap->find("UTF8_STRING"), nullptr);
  EXPECT_EQ(snap->find("UTF8_STRING")->bytes, "the user's text");
  std::size_t bytes = 0;
  int slow = 0;
  for (const auto& t : snap->targets) {
    bytes += t.bytes.size();
    slow += t.target.starts_with("application/x-slow-");
  }
  EXPECT_LE(bytes, (5u << 20) / 2);
  EXPECT_NE(snap->find("application/x-big-1"), nullptr);
  EXPECT_EQ(snap->find("application/x-big-2"), nullptr);
  EXPECT_LT(slow, 12);
}

// Asks the clipboard owner for several targets at once; the pairs as the
// owner wrote them back, and what each property received.
struct MultipleAnswer {
  bool answered = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
};
MultipleAnswer ask_multiple(const std::string& display, const std::vector<std::string>& targets) {
  MultipleAnswer out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  const Atom list = XInternAtom(d, "TEST_MULTIPLE", False);
  std::vector<long> pairs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    pairs.push_back(static_cast<long>(XInternAtom(d, targets[i].c_str(), False)));
    pairs.push_back(static_cast<long>(XInternAtom(d, ("TEST_MULTIPLE_" + std::to_string(i)).c_str(), False)));
  }
  XChangeProperty(d, w, list, XInternAtom(d, "ATOM_PAIR", False), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "MULTIPLE", False), list, w, CurrentTime);
  XFlush(d);
  auto read = [&](Atom property) -> std::optional<std::string> {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
            Success || type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::string s(reinterpret_cast<const char*>(data), n * (format == 32 ? sizeof(long) : format == 16 ? 2 : 1));
    XFree(data);
    return s;
  };
  const auto end = std::chrono::steady_clock::now() + 5s;
  XEvent ev;
  while (std::chrono::steady_clock::now() < end) {
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      out.answered = ev.xselection.property != None;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (out.answered) {
    auto back = read(list);
    std::vector<long> written(back ? back->size() / sizeof(long) : 0);
    if (back) std::memcpy(written.data(), back->data(), written.size() * sizeof(long));
    for (std::size_t i = 0; i + 1 < written.size(); i += 2) {
      const bool refused = static_cast<Atom>(written[i + 1]) == None;
      out.pairs.emplace_back(targets[i / 2], refused ? std::nullopt : read(static_cast<Atom>(pairs[i + 1])));
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

TEST_F(X11Selection, TheProgramsClipboardAnswersMultiple) {
  pc::ClipboardService service(pc::x11_connections(desktop_->display()));
  ASSERT_TRUE(service.write_text("caf\xC3\xA9 text"));
  auto answer = ask_multiple(desktop_->display(), {"UTF8_STRING", "image/png", "text/plain;charset=utf-8"});
  ASSERT_TRUE(answer.answered);
  ASSERT_EQ(answer.pairs.size(), 3u);
  EXPECT_EQ(answer.pairs[0].second, std::optional<std::string>("caf\xC3\xA9 text"));
  EXPECT_EQ(answer.pairs[1].second, std::nullopt);  // not offered: its property is None
  EXPECT_EQ(answer.pairs[2].second, std::optional<std::string>("caf\xC3\xA9 text"));
  EXPECT_NE(clip("TARGETS").find("MULTIPLE"), std::string::npos);
  service.shutdown();
}

TEST_F(X11Selection, AtExitTheClipboardManagerKeepsTheProgramsClipboard) {
  // No manager yet: nothing keeps it, and the exit says why.
  {
    pc::ClipboardService service(pc::x11_connections(desktop_->display()));
    ASSERT_TRUE(service.write_text("lost"));
    auto r = service.shutdown_at_exit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no clipboard manager is running");
  }
  TestClipboardManager manager(desktop_->display());
  ASSERT_TRUE(manager.run());
  // Hidden content (a transcript on its way into an application) is never
  // handed over.
  {
    pc::ClipboardService service(pc::x11_connections(desktop_->display()));
    pc::Offer hidden;
    hidden.text = "secret transcript";
    hidden.hidden = true;
    ASSERT_TRUE(service.hold(std::move(hidden)));
    auto r = service.shutdown_at_exit();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(manager.save_requests(), 0);
  }
  // What the program owns goes to the manager, which serves it afterwards.
  {
    pc::ClipboardService service(pc::x11_connections(desktop_->display()));
    ASSERT_TRUE(service.write_text("the user's clipboard"));
    auto r = service.shutdown_at_exit();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(manager.save_requests(), 1);
  EXPECT_EQ(manager.saved()["UTF8_STRING"], "the user's clipboard");
  EXPECT_TRUE(eventually([&] { return manager.owns_clipboard(); }));
  EXPECT_EQ(clip(), "the user's clipboard");
}

}  // namespace
}  // namespace velto::test
