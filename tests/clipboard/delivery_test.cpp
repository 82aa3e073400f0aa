// Delivery by paste method against the recording simulator and the
// in-memory clipboard, on a virtual clock.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "clipboard/clipboard.hpp"
#include "clipboard/rig.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {
namespace {

using platform::input::FakeInputSimulator;

// Fixture with the fake clipboard, the recording simulator and the virtual clock in one rig, plus
// a log capture. Tests change rig.settings or the failure switches first and then call paste.
struct Delivery : ::testing::Test {
  DeliveryRig rig;
  log::Capture logs;

  void SetUp() override {
    // Text and an image together, so that a test can tell a full restore from one that brings back
    // the text alone.
    rig.board->take({text_target("UTF8_STRING", "OLD"), image_target("PNGDATA")});
  }
  clipboard::PasteOutcome paste(const std::string& text) {
    // The pump works on the rig's clock for the length of this call and is gone once the result is
    // back.
    ClockPump pump(rig.clock);
    return clipboard::paste(text, rig.app);
  }
  std::string keys() const { return rig.sim->key_log(); }
};

// Runs the three chords over one clipboard. In the key log + is a press, - a release and * a
// click, so Ctrl+V reads +0x11 *0x56 -0x11, with the modifiers released in reverse order.
TEST_F(Delivery, LegacyPasteRestoresEveryTargetOfThePreviousClipboard) {
  for (auto [method, chord] : {std::pair{PasteMethod::CtrlV, "+0x11 *0x56 -0x11"},
                               std::pair{PasteMethod::ShiftInsert, "+0x10 *0x2D -0x10"},
                               std::pair{PasteMethod::CtrlShiftV, "+0x11 +0x10 *0x56 -0x10 -0x11"}}) {
    rig.settings.paste_method = method;
    // The simulator keeps its log from round to round, so each chord is checked as what was added,
    // with a space in front unless it was the first.
    const auto before = rig.sim->key_log();
    auto r = paste("hello");
    ASSERT_TRUE(r) << r.error();
    // False is the plain success; true marks a paste into an elevated window that failed, as
    // tested further down.
    EXPECT_FALSE(*r);
    EXPECT_EQ(rig.sim->key_log(), before + (before.empty() ? "" : " ") + chord);
    auto after = rig.board->content();
    ASSERT_NE(after.find("UTF8_STRING"), nullptr);
    EXPECT_EQ(after.find("UTF8_STRING")->bytes, "OLD");
    ASSERT_NE(after.find("image/png"), nullptr);
    EXPECT_EQ(after.find("image/png")->bytes, "PNGDATA");
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, "Using paste method: CtrlV, delay before: 60ms, delay after: 60ms"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Using paste method: ShiftInsert, delay before: 60ms, delay after: 60ms"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Using paste method: CtrlShiftV, delay before: 60ms, delay after: 60ms"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Restoring image to clipboard"));
}

TEST_F(Delivery, LegacyPasteOffersTheTranscriptWhileTheChordIsPressed) {
  rig.settings.append_trailing_space = true;
  std::optional<std::string> at_chord;
  // Samples the clipboard from inside the key simulation, the moment when the target application
  // would read it. Just the first step is kept, as the old content is put back later.
  rig.sim->on_action = [&] {
    if (!at_chord) at_chord = rig.clipboard_text();
  };
  auto r = paste("hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(at_chord, "hello ");
  EXPECT_FALSE(rig.board->hidden());  // the legacy write is plain text
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Delivery, CopyToClipboardLeavesTheTranscript) {
  rig.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  for (auto method : {PasteMethod::CtrlV, PasteMethod::Direct, PasteMethod::None}) {
    // The previous round left the transcript behind, so the old content is set again to give each
    // method the same start.
    rig.board->take({text_target("UTF8_STRING", "OLD")});
    rig.settings.paste_method = method;
    ASSERT_TRUE(paste("transcript"));
    EXPECT_EQ(rig.clipboard_text(), "transcript");
    EXPECT_FALSE(rig.board->hidden());
  }
}

TEST_F(Delivery, NoneSynthesisesNothingEvenWithAutoSubmit) {
  rig.settings.paste_method = PasteMethod::None;
  rig.settings.auto_submit = true;
  auto r = paste("hello");
  ASSERT_TRUE(r);
  EXPECT_TRUE(rig.sim->actions().empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "PasteMethod::None selected - skipping paste action"));
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Delivery, DirectTypesThenSubmitsThenCopies) {
  rig.settings.paste_method = PasteMethod::Direct;
  rig.settings.auto_submit = true;
  rig.settings.auto_submit_key = AutoSubmitKey::CtrlEnter;
  rig.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  rig.settings.append_trailing_space = true;
  auto r = paste("a\tb");
  ASSERT_TRUE(r);
  // One batch of text comes first, then the submit chord as single presses and releases. The copy
  // to the clipboard sends no keys.
  EXPECT_EQ(keys(), "text +0x11 +0x0D -0x0D -0x11");
  EXPECT_EQ(rig.sim->actions()[0].batch.size(), 4u);  // a, Tab, b, space
  // The copy includes the appended space, so it equals what was typed.
  EXPECT_EQ(rig.clipboard_text(), "a\tb ");
}

TEST_F(Delivery, FailingChordStillRestoresAndSkipsAutoSubmit) {
  rig.settings.auto_submit = true;
  // Steps count from 0: Ctrl down is 0 and the V click is 1, so the failure hits while Ctrl is
  // held.
  rig.sim->fail_at = 1;
  rig.sim->failure = "refused";
  auto r = paste("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to click V key: refused");
  // Ctrl is released despite the failure, or it would stay down for the user. The failed click is
  // not in the log, and no Return follows.
  EXPECT_EQ(keys(), "+0x11 -0x11");
  EXPECT_EQ(rig.clipboard_text(), "OLD");
}

TEST_F(Delivery, ElevatedWindowTurnsErrorsIntoAWarning) {
  rig.elevated = true;
  rig.sim->fail_at = 0;
  rig.sim->failure = "refused";
  auto r = paste("hello");
  ASSERT_TRUE(r);
  // The failure is reported as a success carrying true, and its text goes to the log.
  EXPECT_TRUE(*r);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Paste into an elevated window failed: Failed to press modifier key: refused"));
}

TEST_F(Delivery, UnreadableClipboardIsNeverEmptied) {
  rig.board->fail_save = "owner hung";
  auto r = paste("hello");
  ASSERT_TRUE(r);
  // Nothing could be saved: the transcript stays rather than an empty clipboard.
  EXPECT_EQ(rig.clipboard_text(), "hello");
}

TEST_F(Delivery, EmptyClipboardIsEmptyAgainAfterwards) {
  {
    // The inner scope closes this connection before the paste begins. Clearing leaves a clipboard
    // without an owner, which is not the same as one holding empty text.
    auto conn = rig.board->factory()();
    ASSERT_TRUE((*conn)->clear());
  }
  ASSERT_TRUE(paste("hello"));
  EXPECT_FALSE(rig.board->content().had_owner);
}

TEST_F(Delivery, WriteFailureIsReportedWithoutChord) {
  rig.board->fail_own = "display gone";
  auto r = paste("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write to clipboard: display gone");
  // Pressing the chord now would paste whatever the clipboard held before, so the delivery has to
  // stop first.
  EXPECT_TRUE(rig.sim->actions().empty());
}

TEST_F(Delivery, AutoSubmitFailureKeepsTheDeliverySuccessful) {
  rig.settings.auto_submit = true;
  rig.sim->fail_at = 3;  // ctrl down, v, ctrl up, then Return down fails
  rig.sim->failure = "refused";
  auto r = paste("hello");
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Paste succeeded, but auto-submit failed: Failed to press Return key: refused"));
}

TEST_F(Delivery, ReliablePasteDoesItsOwnSubmitAndClipboardHandling) {
  rig.settings.reliable_paste = true;
  rig.settings.auto_submit = true;
  auto r = paste("hello");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys(), "+0x11 *0x56 -0x11");  // no auto-submit from the delivery itself
  // The legacy path leaves its offer unhidden, so this also shows which path ran.
  EXPECT_TRUE(rig.board->hidden());        // the transaction's hidden offer
  EXPECT_TRUE(logs.contains("[reliable-paste] paste chord sent (CtrlV)"));
}

TEST_F(Delivery, ReliablePasteFallsBackToLegacyWhenItCannotPublish) {
  rig.settings.reliable_paste = true;
  rig.board->fail_save = "owner hung";
  auto r = paste("hello");
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Reliable paste unavailable (Failed to save the clipboard: owner hung); falling back to "
                            "legacy paste"));
  // A single chord: the reliable path gave up before pressing a key, so the text is not pasted
  // twice.
  EXPECT_EQ(keys(), "+0x11 *0x56 -0x11");
}

TEST_F(Delivery, EveryMethodFailsBeforeInitialisation) {
  // This rig is made without its input being initialised. The fixture's paste helper is tied to
  // the other rig, so the loop calls clipboard::paste itself with its own pump.
  DeliveryRig bare(false);
  bare.board->take({text_target("UTF8_STRING", "OLD")});
  const std::string not_init(input::kNotInitialized);
  struct Case {
    PasteMethod method;
    bool reliable;
  };
  for (auto c : {Case{PasteMethod::Direct, false}, Case{PasteMethod::CtrlV, false}, Case{PasteMethod::ShiftInsert, true},
                 Case{PasteMethod::CtrlShiftV, false}}) {
    bare.settings.paste_method = c.method;
    bare.settings.reliable_paste = c.reliable;
    ClockPump pump(bare.clock);
    auto r = clipboard::paste("hi", bare.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_init);
    // A refused delivery must leave the user's clipboard as it was, with reliable paste as well.
    EXPECT_EQ(bare.clipboard_text(), "OLD");
  }
}

TEST_F(Delivery, MainThreadThatNeverAnswersIsAbandonedAtItsBound) {
  rig.stop_main();
  // The loop has ended: a request nobody runs is abandoned at its bound.
  rig.settings.paste_method = PasteMethod::Direct;
  auto r = paste("hello");
  ASSERT_FALSE(r);
  // Matches the beginning only, which leaves the length of the bound open.
  EXPECT_TRUE(r.error().starts_with("Main thread did not answer the input request within"));
}

// ---- External script -------------------------------------------------------------

struct Script : Delivery {
  TempDir dir{"velto-script"};
  std::string write(const std::string& name, const std::string& body) {
    auto p = dir.path() / name;
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
};

TEST_F(Script, ReceivesTheTextOnItsInputNeverOnItsCommandLine) {
  const auto out = (dir.path() / "args").string();
  rig.settings.paste_method = PasteMethod::ExternalScript;
  rig.settings.append_trailing_space = true;
  // The script records its argument count, its input and where its output and error lead, then
  // appends its command line with the NUL separators turned into spaces. Inside $(...), $$ is
  // still the script's own process id, so the links read are the script's and not those of the
  // substitution.
  rig.settings.external_script_path =
      write("ok.sh", "printf '%s|' \"$#\" \"$(cat)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > " + out +
                         "; tr '\\0' ' ' < /proc/$$/cmdline >> " + out);
  rig.elevated = true;  // never consulted for scripts
  auto r = paste("it's $(rm -rf x); `x`");
  ASSERT_TRUE(r);
  // Stays false although the window counts as elevated.
  EXPECT_FALSE(*r);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // No argument, the text as is on standard input (no shell), output and
  // error on /dev/null; the command line, which other users can read,
  // holds only the script.
  const std::string streams = "0|it's $(rm -rf x); `x` |/dev/null|/dev/null|";
  ASSERT_EQ(got.substr(0, streams.size()), streams) << got;
  const std::string command_line = got.substr(streams.size());
  EXPECT_NE(command_line.find(*rig.settings.external_script_path), std::string::npos) << command_line;
  // The text must not show up here, since the command line can be read through /proc.
  EXPECT_EQ(command_line.find("rm -rf"), std::string::npos) << command_line;
  EXPECT_TRUE(logs.contains("Pasting via external script: " + *rig.settings.external_script_path));
}

TEST_F(Script, LongTextsArriveWholeAndAScriptThatDoesNotReadIsNotHeldUp) {
  const auto out = (dir.path() / "count").string();
  rig.settings.paste_method = PasteMethod::ExternalScript;
  const std::string text(300000, 'a');  // several pipe buffers
  rig.settings.external_script_path = write("count.sh", "wc -c > " + out);
  ASSERT_TRUE(paste(text));
  std::ifstream in(out);
  std::size_t n = 0;
  in >> n;
  // Fewer bytes would mean that writing stopped once the pipe was full.
  EXPECT_EQ(n, text.size());

  rig.settings.external_script_path = write("ignore.sh", "exit 0");
  const auto start = rig.clock->now();
  // 1 MiB is more than a pipe holds by default, so the write cannot finish when the script exits
  // without reading. The exit code 0 still makes this a success.
  auto r = paste(std::string(1 << 20, 'b'));
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(rig.clock->now() - start, clipboard::kScriptLimit);
}

TEST_F(Script, FailuresCarryTheirTexts) {
  rig.settings.paste_method = PasteMethod::ExternalScript;
  const auto exit3 = write("exit3.sh", "exit 3");
  const auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "x";
  struct Case {
    std::optional<std::string> path;
    std::string error;
  };
  // A path that is not set and an empty one give the same text. The others are checked before
  // starting: a relative name, a path with a trailing space, which is not trimmed, a file without
  // the executable bit, and a directory.
  const std::vector<Case> cases{
      {std::nullopt, "External script path is not configured"},
      {"", "External script path is not configured"},
      {exit3, "External script '" + exit3 + "' failed with exit code Some(3)"},
      {"exit3.sh", "External script 'exit3.sh' is not an absolute path to an executable file"},
      {exit3 + " ", "External script '" + exit3 + " ' is not an absolute path to an executable file"},
      {plain.string(), "External script '" + plain.string() + "' is not an absolute path to an executable file"},
      {dir.path().string(), "External script '" + dir.path().string() + "' is not an absolute path to an executable file"},
  };
  for (const auto& c : cases) {
    rig.settings.external_script_path = c.path;
    // Shows that script errors are returned as errors even here, unlike failed key chords, which
    // an elevated window turns into a warning.
    rig.elevated = true;
    auto r = paste("hello");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Script, UnstartableScriptReportsTheSystemError) {
  const auto bad = write("bad.sh", "");
  // Rewriting the file keeps its executable bits, so it passes the path check and fails when
  // started. The system answers "No such file" because the interpreter is missing, although the
  // script itself exists.
  std::ofstream(bad) << "#!/nonexistent/interpreter\n";
  rig.settings.paste_method = PasteMethod::ExternalScript;
  rig.settings.external_script_path = bad;
  auto r = paste("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute external script '" + bad + "': No such file or directory (os error 2)");
}

TEST_F(Script, HangingScriptIsStoppedAtItsLimit) {
  const auto marker = (dir.path() / "child-alive").string();
  rig.settings.paste_method = PasteMethod::ExternalScript;
  // The background sleep would outlast the limit by 10 s, and the shell waits for it. The recorded
  // process id lets the test look for the child afterwards.
  rig.settings.external_script_path = write("hang.sh", "sleep 40 & echo $! > " + marker + "; wait");
  const auto start = rig.clock->now();
  auto r = paste("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "External script '" + *rig.settings.external_script_path +
                           "' did not finish within 30 s and was stopped");
  EXPECT_GE(rig.clock->now() - start, std::chrono::seconds(30));
  // The script's own child went with it.
  std::ifstream in(marker);
  pid_t pid = 0;
  in >> pid;
  // Stops here if the script never got as far as writing the id.
  ASSERT_GT(pid, 0);
  // Polls, because a killed process does not vanish at once.
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    // The child is gone when its stat entry can no longer be read, or dead but not yet reaped when
    // the third field is Z. Splitting on spaces works because the name field, (sleep), contains
    // none.
    return !(stat >> pid_field >> comm >> state) || state == "Z";
  }));
}

}  // namespace
}  // namespace velto::test
