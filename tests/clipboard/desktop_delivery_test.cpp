// Delivery into a real GTK text view on a private X desktop: every paste
// method, the clipboard put back with every target, the reliable paste's
// record of reads, and a third party taking the clipboard meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "clipboard/clipboard.hpp"
#include "clipboard/probe.hpp"
#include "clipboard/rig.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// ASCII, accented, CJK and an emoji outside the BMP.
const std::string kMixed = "Hello caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80!";

class DesktopDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    dir_ = std::make_unique<TempDir>("velto-desktop-delivery");
    std::mt19937 rng(7);
    image_.resize(3000000);  // above one property write: read and served with INCR
    for (auto& c : image_) c = static_cast<char>(rng());
    image_path_ = (dir_->path() / "image.png").string();
    std::ofstream(image_path_, std::ios::binary) << image_;
    auto v = Probe::start(*desktop_, {"view"}, "READY", 15s);
    ASSERT_TRUE(v) << v.error();
    view_ = std::move(*v);
  }
  static void TearDownTestSuite() {
    view_.reset();
    desktop_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(view_);
    rig_ = std::make_unique<ShellRig>(platform::clipboard::x11_connections(), utils::real_clock_ptr());
    ASSERT_TRUE(input::shared_simulator(rig_->app));
    view_->clear();
  }
  void TearDown() override {
    paste_tx::shutdown();
    rig_->service->shutdown();
    rig_.reset();
    owner_.reset();
  }

  // A second client owns the clipboard: "OLD" and the image.
  void own_old() {
    owner_.reset();
    auto o = Probe::start(*desktop_, {"own", "OLD", image_path_}, "OWNED", 10s);
    ASSERT_TRUE(o) << o.error();
    owner_ = std::move(*o);
  }
  std::string clip(const std::string& target = "UTF8_STRING") {
    return desktop_->run({"xclip", "-o", "-selection", "clipboard", "-t", target}, 5s).out;
  }
  bool view_shows(const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < end) {
      got = view_->text();
      if (got == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "view holds \"" << got.value_or("<nothing>") << "\", want \"" << want << "\"";
    return false;
  }
  // The clipboard holds "OLD" with its image again.
  void expect_old_restored() {
    EXPECT_TRUE(eventually([&] { return clip() == "OLD"; }, 5000ms));
    EXPECT_TRUE(clip("image/png") == image_) << "image target lost or changed";
    EXPECT_NE(clip("TARGETS").find("image/png"), std::string::npos);
  }
  clipboard::PasteOutcome paste(const std::string& text) { return clipboard::paste(text, rig_->app); }

  static inline std::unique_ptr<DesktopSession> desktop_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Probe> view_;
  static inline std::string image_, image_path_;
  std::unique_ptr<ShellRig> rig_;
  std::unique_ptr<Probe> owner_;
  log::Capture logs_;
};

TEST_F(DesktopDelivery, EveryClipboardMethodPastesExactlyAndRestoresTheClipboard) {
  for (auto method : {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    for (bool reliable : {false, true}) {
      SCOPED_TRACE(std::string(clipboard::method_log_name(method)) + (reliable ? " reliable" : " legacy"));
      view_->clear();
      own_old();
      logs_.clear();
      rig_->settings.paste_method = method;
      rig_->settings.reliable_paste = reliable;
      auto r = paste(kMixed);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
      EXPECT_TRUE(view_shows(kMixed));
      if (reliable) {
        ASSERT_TRUE(eventually([&] { return logs_.contains("[reliable-paste] restored previous clipboard"); }));
        EXPECT_FALSE(logs_.contains("falling back to legacy paste"));
      }
      expect_old_restored();
    }
  }
  EXPECT_TRUE(logs_.contains(log::Level::Info,
                             "Using paste method: CtrlShiftV, delay before: 60ms, delay after: 60ms"));
}

TEST_F(DesktopDelivery, ReliablePasteRecordsTheTargetsReadAndSettles) {
  own_old();
  rig_->settings.reliable_paste = true;
  ASSERT_TRUE(paste("reliable"));
  EXPECT_TRUE(view_shows("reliable"));
  ASSERT_TRUE(eventually([&] { return logs_.contains("[reliable-paste] restored previous clipboard"); }));
  std::vector<std::string> lines;
  for (const auto& rec : logs_.records())
    if (rec.message.starts_with("[reliable-paste]")) lines.push_back(rec.message);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[reliable-paste] published transcript (delayed render)");
  // The view reads while the chord's keys are still down, so the read may
  // be logged before the chord's own line.
  std::sort(lines.begin() + 1, lines.begin() + 3);
  EXPECT_TRUE(lines[1].starts_with("[reliable-paste] clipboard read ")) << lines[1];
  EXPECT_EQ(lines[2], "[reliable-paste] paste chord sent (CtrlV)");
  EXPECT_EQ(lines[3], "[reliable-paste] settling: reads went quiet");
  EXPECT_EQ(lines[4], "[reliable-paste] restored previous clipboard");
  expect_old_restored();
}

TEST_F(DesktopDelivery, ThirdPartyTakingTheClipboardKeepsIt) {
  own_old();
  rig_->settings.reliable_paste = true;
  // Another client (a connection of its own) copies while the paste settles.
  platform::clipboard::ClipboardService other(platform::clipboard::x11_connections());
  ASSERT_TRUE(paste("mine"));
  ASSERT_TRUE(other.write_text("NEW"));
  ASSERT_TRUE(eventually([&] { return logs_.contains("[reliable-paste] clipboard changed externally; leaving it untouched"); }));
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: clipboard ownership lost"));
  EXPECT_FALSE(logs_.contains("[reliable-paste] restored previous clipboard"));
  EXPECT_EQ(clip(), "NEW");
}

TEST_F(DesktopDelivery, CopyToClipboardLeavesTheTranscript) {
  rig_->settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  for (bool reliable : {false, true}) {
    view_->clear();
    own_old();
    logs_.clear();
    rig_->settings.reliable_paste = reliable;
    ASSERT_TRUE(paste(kMixed));
    EXPECT_TRUE(view_shows(kMixed));
    if (reliable) {
      ASSERT_TRUE(eventually([&] { return logs_.contains("[reliable-paste] left transcript on clipboard as plain text"); }));
    }
    EXPECT_TRUE(eventually([&] { return clip() == kMixed; }, 5000ms)) << clip();
  }
}

TEST_F(DesktopDelivery, DirectTypingEntersTextTabsAndNewlines) {
  own_old();
  rig_->settings.paste_method = PasteMethod::Direct;
  rig_->settings.append_trailing_space = true;
  const std::string text = "a\tb\nc " + kMixed;
  ASSERT_TRUE(paste(text));
  EXPECT_TRUE(view_shows(text + " "));
  EXPECT_EQ(clip(), "OLD");  // typing leaves the clipboard alone
}

TEST_F(DesktopDelivery, TextWithNulIsRefusedBeforeTyping) {
  rig_->settings.paste_method = PasteMethod::Direct;
  rig_->settings.append_trailing_space = false;
  auto r = paste(std::string("ab\0c", 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to send text directly: the text contained a null byte");
  // Typed input arrives in order: once a later text is all the view holds,
  // nothing of the refused one was typed before it.
  ASSERT_TRUE(paste("z"));
  EXPECT_TRUE(view_shows("z"));
}

}  // namespace
}  // namespace velto::test

namespace velto::test {
namespace {

// What the program itself put on the clipboard is served by its owner
// thread to every reader, the program's own connections included.
TEST_F(DesktopDelivery, ProgramOwnedClipboardIsSavedWholeAndPromptly) {
  ASSERT_TRUE(rig_->service->write_text("OLD"));
  const auto t0 = std::chrono::steady_clock::now();
  auto saved = rig_->service->save();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_NE(saved->find("UTF8_STRING"), nullptr);
  EXPECT_EQ(saved->find("UTF8_STRING")->bytes, "OLD");
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(clip(), "OLD");
}

}  // namespace
}  // namespace velto::test
