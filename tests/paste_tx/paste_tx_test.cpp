// The reliable paste transaction on the in-memory clipboard and a virtual
// clock: the settle rules, what is put back, takeovers and failures.

#include <gtest/gtest.h>

#include <atomic>

#include <future>

#include "clipboard/rig.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

struct Transaction : ::testing::Test {
  DeliveryRig rig;
  log::Capture logs;

  // The instant of the current start's first key action: its chord begins
  // then (and the transcript was published at that same instant of the
  // virtual clock). `keyed_at` is written before `keyed` is set.
  std::atomic<bool> keyed{false};
  utils::Clock::SteadyTime keyed_at{};

  void SetUp() override {
    rig.board->take({text_target("UTF8_STRING", "OLD"), image_target("PNGDATA")});
    rig.sim->on_action = [this] {
      if (!keyed.load(std::memory_order_relaxed)) {
        keyed_at = rig.clock->now();
        keyed.store(true, std::memory_order_release);
      }
    };
  }
  // Advances until `d` has passed since the last start's chord began.
  void advance_to(std::chrono::milliseconds d) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(keyed_at + d - rig.clock->now());
    advance(left);
  }

  // Starts a transaction as the main thread would, driving the clock until
  // the start returns (the chord pauses 100 ms).
  std::expected<void, std::string> start(const std::string& text, bool auto_submit = false,
                                         ClipboardHandling handling = ClipboardHandling::DontModify,
                                         PasteMethod method = PasteMethod::CtrlV) {
    auto state = rig.app.try_state<input::InputSimulatorState>();
    keyed.store(false);
    auto fut = std::async(std::launch::async, [&, state] {
      auto locked = state->lock();
      return paste_tx::reliable_paste(rig.app, text, method, *locked, auto_submit, AutoSubmitKey::Enter, handling);
    });
    // Time moves while the start waits for its predecessor to finish (which
    // ticks on the clock), then only while it sleeps in the chord's pause,
    // which begins at its first key (the transaction marks the chord just
    // before it), and only while the other threads wait too: the start
    // returns exactly one pause after the chord began, however late its
    // threads are scheduled.
    const auto may_step = [&] {
      if (rig.clock->waiter_count() < 2) return false;
      if (!keyed.load(std::memory_order_acquire)) return paste_tx::live_transactions() >= 2;
      const auto pause_end = keyed_at + input::kChordPause;
      return rig.clock->now() < pause_end && rig.clock->wait_for_deadline(pause_end, 0ms);
    };
    while (fut.wait_for(20us) != std::future_status::ready)
      if (may_step()) rig.clock->advance(1ms);
    return fut.get();
  }
  // Moves the clock forward in 1 ms steps, letting the transaction tick.
  void advance(std::chrono::milliseconds d) {
    for (auto i = 0ms; i < d; i += 1ms) {
      rig.clock->advance(1ms);
      std::this_thread::sleep_for(20us);
    }
  }
  bool logged(std::string_view text) {
    return eventually([&] { return logs.contains(text); }, 2000ms);
  }
  std::vector<std::string> tx_lines() {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message.starts_with("[reliable-paste]")) out.push_back(r.message);
    return out;
  }
};

TEST_F(Transaction, TargetReadSettlesWhenReadsGoQuietThenRestores) {
  ASSERT_TRUE(start("hello", true));
  EXPECT_TRUE(rig.board->hidden());
  advance_to(130ms);
  EXPECT_EQ(rig.board->read("UTF8_STRING"), "hello");
  // The transaction's thread notes the read when it handles it; the clock
  // stands still until it has.
  ASSERT_TRUE(logged("[reliable-paste] clipboard read"));
  advance(150ms);
  EXPECT_FALSE(logs.contains("[reliable-paste] settling"));
  advance(100ms);
  ASSERT_TRUE(logged("[reliable-paste] restored previous clipboard"));
  auto lines = tx_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[reliable-paste] published transcript (delayed render)");
  EXPECT_EQ(lines[1], "[reliable-paste] paste chord sent (CtrlV)");
  EXPECT_EQ(lines[2], "[reliable-paste] clipboard read 130ms after chord");
  EXPECT_EQ(lines[3], "[reliable-paste] settling: reads went quiet");
  EXPECT_EQ(lines[4], "[reliable-paste] restored previous clipboard");
  // Auto-submit was pressed after the read, before the restore.
  EXPECT_EQ(rig.sim->key_log(), "+0x11 *0x56 -0x11 +0x0D -0x0D");
  auto after = rig.board->content();
  ASSERT_NE(after.find("image/png"), nullptr);
  EXPECT_EQ(after.find("image/png")->bytes, "PNGDATA");
  EXPECT_EQ(after.find("UTF8_STRING")->bytes, "OLD");
  EXPECT_FALSE(rig.board->hidden());
}

TEST_F(Transaction, WithoutAReaderRestoresAfterTheTimeout) {
  const auto published = rig.clock->now();
  ASSERT_TRUE(start("hello", true));
  advance_to(7950ms);
  EXPECT_FALSE(logs.contains("[reliable-paste] settling"));
  advance(100ms);
  ASSERT_TRUE(logged("[reliable-paste] restored previous clipboard"));
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: no read within timeout, restoring anyway"));
  EXPECT_GE(rig.clock->now() - published, 8s);
  EXPECT_EQ(rig.sim->key_log(), "+0x11 *0x56 -0x11");  // no auto-submit without a read
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Transaction, ReadBeforeTheChordDoesNotCount) {
  // A clipboard monitor reads as soon as the transcript is published.
  rig.board->on_owned = [&] {
    if (rig.board->hidden()) rig.board->read("UTF8_STRING");
  };
  ASSERT_TRUE(start("hello", true));
  advance(8100ms);
  ASSERT_TRUE(logged("[reliable-paste] restored previous clipboard"));
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: no read within timeout, restoring anyway"));
  EXPECT_FALSE(logs.contains("[reliable-paste] clipboard read"));
  EXPECT_EQ(rig.sim->key_log(), "+0x11 *0x56 -0x11");
}

TEST_F(Transaction, FailedChordRestoresQuickly) {
  rig.sim->fail_at = 1;
  rig.sim->failure = "refused";
  ASSERT_TRUE(start("hello"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "[reliable-paste] failed to send paste chord: Failed to click V key: refused"));
  advance(600ms);
  ASSERT_TRUE(logged("[reliable-paste] restored previous clipboard"));
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: chord injection failed, restoring quickly"));
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Transaction, ThirdPartyTakeoverIsRespected) {
  ASSERT_TRUE(start("hello", true));
  advance(10ms);
  rig.board->read("UTF8_STRING");
  rig.board->take({text_target("UTF8_STRING", "NEW")});
  advance(30ms);
  ASSERT_TRUE(logged("[reliable-paste] clipboard changed externally; leaving it untouched"));
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: clipboard ownership lost"));
  EXPECT_FALSE(logs.contains("[reliable-paste] restored previous clipboard"));
  EXPECT_EQ(rig.clipboard_text(), "NEW");
  EXPECT_EQ(rig.sim->key_log(), "+0x11 *0x56 -0x11 +0x0D -0x0D");  // the target had read
}

TEST_F(Transaction, CopyToClipboardLeavesPlainText) {
  ASSERT_TRUE(start("hello", false, ClipboardHandling::CopyToClipboard));
  advance(5ms);
  rig.board->read("UTF8_STRING");
  advance(250ms);
  ASSERT_TRUE(logged("[reliable-paste] left transcript on clipboard as plain text"));
  EXPECT_EQ(rig.clipboard_text(), "hello");
  EXPECT_FALSE(rig.board->hidden());
}

TEST_F(Transaction, NewTransactionFinishesItsPredecessorFirst) {
  ASSERT_TRUE(start("first", true));
  advance(5ms);
  rig.board->read("UTF8_STRING");  // read, but not yet quiet
  ASSERT_TRUE(start("second"));
  // The first one's auto-submit was due, but the starting call holds the
  // simulator: it is skipped rather than waited for.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[reliable-paste] skipping auto-submit: input state busy"));
  EXPECT_TRUE(logs.contains("[reliable-paste] restored previous clipboard"));
  EXPECT_EQ(rig.board->read("UTF8_STRING"), "second");
  advance(250ms);
  ASSERT_TRUE(eventually([&] { return rig.clipboard_text() == "OLD"; }));
  auto after = rig.board->content();
  ASSERT_NE(after.find("image/png"), nullptr);
  EXPECT_EQ(after.find("image/png")->bytes, "PNGDATA");
}

TEST_F(Transaction, PublicationFailuresLeaveTheClipboardAlone) {
  struct Case {
    std::function<void(pc::FakeBoard&)> script;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](pc::FakeBoard& b) { b.fail_connect = "no display"; }, "Failed to connect to the clipboard: no display"},
      {[](pc::FakeBoard& b) { b.fail_save = "owner hung"; }, "Failed to save the clipboard: owner hung"},
      {[](pc::FakeBoard& b) { b.fail_own = "refused"; }, "Failed to publish the transcript: refused"},
  };
  for (const auto& c : cases) {
    rig.board->fail_connect.reset();
    rig.board->fail_save.reset();
    rig.board->fail_own.reset();
    c.script(*rig.board);
    auto r = start("hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(rig.clipboard_text(), "OLD");
    EXPECT_TRUE(rig.sim->actions().empty());
  }
}

TEST_F(Transaction, TargetsAboveTheSizeLimitAreNotPutBack) {
  rig.board->take({text_target("UTF8_STRING", "OLD"),
                   pc::TargetData{"application/x-huge", "application/x-huge", 8,
                                  std::string(pc::kMaxTargetBytes + 1, 'x')}});
  ASSERT_TRUE(start("hello"));
  advance(8400ms);
  ASSERT_TRUE(logged("[reliable-paste] restored previous clipboard"));
  auto after = rig.board->content();
  EXPECT_EQ(after.find("application/x-huge"), nullptr);
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Transaction, InvalidMethodIsAFailedChord) {
  ASSERT_TRUE(start("hello", false, ClipboardHandling::DontModify, PasteMethod::Direct));
  EXPECT_TRUE(logs.contains("[reliable-paste] failed to send paste chord: Invalid paste method for clipboard paste: Direct"));
}

}  // namespace
}  // namespace velto::test
