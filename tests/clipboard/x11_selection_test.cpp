// The X11 clipboard connection against other clients of a private display:
// owners that send oversized data, drip an INCR transfer or answer slowly;
// reads and saves stay within their limits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clipboard/x11_peers.hpp"
#include "desktop/desktop_session.hpp"
#include "platform/clipboard/clipboard.hpp"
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

}  // namespace
}  // namespace velto::test
