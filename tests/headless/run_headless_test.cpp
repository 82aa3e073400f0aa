// The headless command over a scripted engine: output forms, statuses and
// the internal-fault guard.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio_toolkit/audio/wav.hpp"
#include "headless/headless.hpp"
#include "support/memory_limit.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

// What one run of the command left behind: its returned status and the full text of both streams,
// kept apart so a test can tell output from errors.
struct Run {
  int status;
  std::string out, err;
};

// Calls the command in-process on the harness's model registry and transcription manager. The
// selected model is read through a callback, so a test may change `selected` between runs. The
// harness outlives each run, so the engine's recorded loads add up over several runs of one
// fixture.
struct HeadlessFixture {
  Harness h;
  std::string selected = "test-model";
  Run run(cli::CliArgs args) {
    headless::HeadlessServices s{h.registry.models, h.tm, [this] { return selected; }};
    std::ostringstream out, err;
    const int status = headless::run_headless(s, args, out, err);
    return {status, out.str(), err.str()};
  }
  // Every call uses the same name, in.wav, so a fixture holds one input at a time.
  std::string wav(std::vector<float> samples) {
    const auto p = (h.registry.tmp.path() / "in.wav").string();
    EXPECT_TRUE(audio_toolkit::wav::write_wav(p, samples));
    return p;
  }
};

cli::CliArgs file_args(const std::string& path) {
  cli::CliArgs a;
  a.transcribe_file = path;
  return a;
}

TEST(RunHeadless, DeviceListForms) {
  HeadlessFixture f;
  engine::DeviceInfo a;
  a.name = "gpu-name";
  // An empty description makes the listing fall back to the name, "gpu-name"; the second device
  // has both, and its description is the one shown.
  a.description = "";
  a.kind = "Vulkan";
  // The listing shows whole mebibytes: 1610612736 / 1048576 = 1536. The second device sets neither
  // memory nor index and is shown with 0MB and "-".
  a.memory_total = 1610612736;
  a.index = 1;
  engine::DeviceInfo b;
  b.name = "cpu";
  b.description = "Some CPU";
  b.kind = "CPU";
  f.h.engine->devices = std::vector<engine::DeviceInfo>{a, b};
  cli::CliArgs args;
  args.list_devices = true;
  // Both listings are asked for, yet the exact comparisons below hold device text only: without a
  // file to transcribe, the device listing ends the run.
  args.list_models = true;
  auto r = f.run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Transcribe compute devices:\n  index=1 kind=Vulkan name=gpu-name vram=1536MB\n"
                   "  index=- kind=CPU name=Some CPU vram=0MB\n");
  // An empty list is a valid answer with its own message, while the missing list further down
  // stands for a listing that failed and gives status 1.
  f.h.engine->devices = std::vector<engine::DeviceInfo>{};
  EXPECT_EQ(f.run(args).out, "No Transcribe compute devices registered.\n");
  f.h.engine->devices.reset();
  auto fail = f.run(args);
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.err, "error: compute devices could not be listed (see the log for why)\n");
}

TEST(RunHeadless, TranscriptionRecordAndSampleConversion) {
  HeadlessFixture f;
  std::vector<float> received;
  f.h.engine->run = [&](std::uint64_t, const std::vector<float>& s, const engine::RunOptions&) {
    received = s;
    engine::Transcript t;
    t.text = "some words";
    return t;
  };
  // At 16 kHz, 48000 samples last 3 seconds, which is the audio=3.00s expected in the record.
  std::vector<float> samples(48000, 0.0f);
  samples[0] = -1.5f;  // written as -32768
  auto args = file_args(f.wav(samples));
  // With a file given as well, the device listing no longer ends the run; its text comes first and
  // the record follows.
  args.list_devices = true;
  auto r = f.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as a prefix that stops at "load=", because the timings after it differ from run to
  // run.
  EXPECT_EQ(r.out.rfind("No Transcribe compute devices registered.\nmodel=test-model device=settings backend=CPU "
                        "audio=3.00s load=",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\ntext: some words\n"), std::string::npos);
  ASSERT_EQ(received.size(), 48000u);
  // The sample is clamped to -32768 on writing and divided by 32767 on reading, giving about
  // -1.00003. A divisor of 32768 would give exactly -1.0 and fail here.
  EXPECT_LT(received[0], -1.0f);
  EXPECT_FLOAT_EQ(received[0], -32768.0f / 32767.0f);
}

TEST(RunHeadless, RepeatZeroRunsOnceAndTheModelIsReloadedWhenLost) {
  HeadlessFixture f;
  int runs = 0;
  f.h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&) {
    ++runs;
    f.h.engine->published.reset();  // the engine drops the model after every run
    engine::Transcript t;
    t.text = "x";
    return t;
  };
  auto args = file_args(f.wav(std::vector<float>(1600, 0.1f)));
  // A repeat count of zero is treated as one, so a file that was given is still transcribed.
  args.repeat = 0;
  args.json = true;
  auto once = f.run(args);
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(runs, 1);
  args.repeat = 3;
  auto three = f.run(args);
  ASSERT_EQ(three.status, 0) << three.err;
  // The counter was not reset between the commands: 1 run from the first and 3 from the second.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(f.h.engine->loads.size(), 2u + 2u);  // one load per command, one reload before runs 2 and 3
  EXPECT_NE(three.out.find("\"transcribe_ms\":["), std::string::npos);
}

// A 44-byte WAV whose header claims 2 GiB: the samples are not reserved
// from the claim; the read fails at the real end of the file.
TEST(RunHeadless, AHeaderClaimingGigabytesReservesNothing) {
  TempDir tmp;
  const auto wav = tmp.path() / "liar.wav";
  {
    // No samples leaves the header alone. Opening it below with both in and out keeps those bytes;
    // out alone would truncate the file.
    ASSERT_TRUE(audio_toolkit::wav::write_wav(wav.string(), {}));
    std::fstream f(wav, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 40 holds the data chunk's size, least significant byte first, so 00 00 00 80 reads as
    // 0x80000000, or 2147483648 bytes.
    f.seekp(40);
    const char claim[4] = {0, 0, 0, static_cast<char>(0x80)};
    f.write(claim, 4);
  }
  // The headroom is 512 MiB, far below the claim, so reserving memory for the claimed samples
  // would fail instead of reaching the expected message.
  const int status = run_with_memory_headroom(512u << 20, [&] {
    cli::CliArgs args;
    args.transcribe_file = wav;
    std::ostringstream out, err;
    // Empty services are enough because the file is read before the model selection or either
    // manager is needed. The lambda turns its checks into 0 or 1, which the outer test compares.
    const int s = headless::run_headless(headless::HeadlessServices{}, args, out, err);
    return s == 2 && err.str() == "error: failed to read " + wav.string() + ": unexpected end of file\n" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// Each failure is set up after the one before it is cleared, in the order the command meets them:
// no model chosen gives 2, while a failed load and a failed run give 1.
TEST(RunHeadless, StatusesOfModelAndEngineFailures) {
  HeadlessFixture f;
  const auto path = f.wav(std::vector<float>(1600, 0.1f));
  f.selected = "";
  auto none = f.run(file_args(path));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "error: no model selected (pass --model or pick one in the app)\n");
  f.selected = "test-model";
  f.h.engine->load_failure = transcription::EngineFailure::failed("bad model");
  auto load = f.run(file_args(path));
  EXPECT_EQ(load.status, 1);
  EXPECT_EQ(load.err, "error: load_model('test-model') failed: bad model\n");
  // The load has to succeed again, or the command would stop there and never reach the failing
  // run.
  f.h.engine->load_failure.reset();
  f.h.engine->run = [](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, transcription::EngineFailure> {
    return std::unexpected(transcription::EngineFailure::failed("worker said no"));
  };
  auto run = f.run(file_args(path));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: transcribe failed: Transcribe transcription failed: worker said no\n");
  EXPECT_TRUE(run.out.empty());
}

TEST(RunHeadless, InternalFaultsKeepWhatWasPrintedAndReturnOne) {
  HeadlessFixture f;
  // Throws instead of returning an error value, so this reaches the command's own guard and gives
  // the "failed internally" message rather than "transcribe failed".
  f.h.engine->run = [](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, transcription::EngineFailure> { throw std::runtime_error("boom"); };
  auto args = file_args(f.wav(std::vector<float>(1600, 0.1f)));
  args.list_devices = true;
  auto r = f.run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No Transcribe compute devices registered.\n");
  EXPECT_EQ(r.err, "error: headless transcription failed internally: boom\n");
}

}  // namespace
}  // namespace velto::test

#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings.hpp"

namespace velto::test {
namespace {

TEST(HeadlessSetup, PlacesOnlyTheTwoManagersRunsTheCommandAndEndsWithItsStatus) {
  TempDir tmp;
  // Set before setup runs, so that settings are read from and written to the temporary folder.
  settings::set_store_path(tmp.path() / "settings_store.json");
  auto shell = std::make_shared<platform::shell::FakeShell>();
  shell->set_data_dir(tmp.path() / "data");
  platform::shell::AppHandle app(shell);
  const auto wav = (tmp.path() / "in.wav").string();
  ASSERT_TRUE(audio_toolkit::wav::write_wav(wav, std::vector<float>(1600, 0.1f)));
  cli::CliArgs args;
  args.transcribe_file = wav;
  // An unknown model ends the command at the load with status 1, so no speech engine has to
  // answer.
  args.model = "nope";
  int finished_with = -1;
  const int status = shell->run([&] {
    // The host check is replaced so the result does not depend on the machine running the test.
    headless::SetupOptions o{.is_arm64_host = [] { return false; }};
    // Stands in for the normal ending: it notes the status, then asks the loop to end, which lets
    // shell->run return that same status.
    o.finish = [&](int s) {
      finished_with = s;
      shell->request_exit(s);
    };
    ASSERT_TRUE(headless::setup(app, args, o));
    EXPECT_TRUE(shell->state().contains<model::ModelManager>());
    EXPECT_TRUE(shell->state().contains<transcription::TranscriptionManager>());
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(finished_with, 1);
  std::vector<std::string> states;
  for (const auto& e : shell->events())
    if (e.name == "model-state-changed") states.push_back(e.payload);
  // The failed load, then the unload before the end.
  EXPECT_EQ(states, (std::vector<std::string>{
                        R"j({"event_type":"loading_started","model_id":"nope","model_name":null,"error":null})j",
                        R"j({"event_type":"loading_failed","model_id":"nope","model_name":null,"error":"Model not found: nope"})j",
                        R"j({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})j"}));
  // A headless run keeps the automatic selection in memory only.
  EXPECT_EQ(settings::get_settings().selected_model, "");
}

}  // namespace
}  // namespace velto::test

namespace velto::test {
namespace {

// Records, in order, when the loop was told to end and when the shell died.
struct Journal {
  // Guards `lines`, which the command's thread may add to while the test waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
};

class JournalShell : public platform::shell::FakeShell {
 public:
  explicit JournalShell(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // The body runs before the members are destroyed, so the journal is still held here. It is
  // shared because the shell may die on another thread, after the test has dropped its own
  // reference.
  ~JournalShell() override { j_->add("destroyed"); }
  void request_exit(int status) override {
    // Noted before the request is passed on, so the entry is in place before anything that follows
    // from the exit.
    j_->add("exit " + std::to_string(status));
    FakeShell::request_exit(status);
  }

 private:
  std::shared_ptr<Journal> j_;
};

// The run ended (and dropped the shell) while the command still worked: the
// command's thread keeps the shell alive until it has asked the loop to end.
TEST(HeadlessSetup, TheCommandThreadHoldsTheShellItEnds) {
  TempDir tmp;
  settings::set_store_path(tmp.path() / "settings_store.json");
  auto journal = std::make_shared<Journal>();
  {
    // The shell and its handle live only in this block and the loop is never run. After the
    // closing brace, what keeps the shell alive is the command's thread.
    auto shell = std::make_shared<JournalShell>(journal);
    shell->set_data_dir(tmp.path() / "data");
    platform::shell::AppHandle app(shell);
    // A worker that answers nothing for a second: the command is still
    // listing devices when the shell is dropped here.
    const auto worker = tmp.path() / "slow-worker";
    // The unnamed stream closes at the end of this statement, so the script is complete before it
    // is started.
    std::ofstream(worker) << "#!/bin/sh\nsleep 1\n";
    std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
    cli::CliArgs args;
    args.list_devices = true;
    headless::SetupOptions o{.is_arm64_host = [] { return false; }};
    // `finish` is left unset, so setup's own ending is the one that calls request_exit on the
    // shell.
    o.worker_executable = worker.string();
    ASSERT_TRUE(headless::setup(app, args, o));
  }
  std::unique_lock lk(journal->mu);
  // Waits for both entries, at most 30 seconds; the predicate also covers entries added before the
  // wait began.
  ASSERT_TRUE(journal->cv.wait_for(lk, std::chrono::seconds(30), [&] { return journal->lines.size() == 2; }))
      << testing::PrintToString(journal->lines);
  // The order is the point: the exit request must reach a living shell, and its destruction comes
  // after. The status is 1 because the worker ends without listing any devices.
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"exit 1", "destroyed"}));
}

}  // namespace
}  // namespace velto::test
