// Improvement programme costs.
//
//   BM_EncodeFlac30s   - 30 s of 16 kHz speech (flite, resampled with sox,
//                        repeated to 30 s) encoded to FLAC in memory.
//   BM_RawPass20       - the 20 sample POSTs and 20 audio PUTs of a pass,
//                        written by hand on one open socket: the loopback
//                        service's own time, the reference.
//   BM_UploadPass20    - one upload pass of 20 ready samples against the
//                        same service (sweep, idle test, store reads, the
//                        cloud call, the PUTs, the removals).
//
// Pass cost beyond the service = median(BM_UploadPass20) - median(BM_RawPass20).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "audio_toolkit/audio/wav.hpp"
#include "cloud_service/cloud_service.hpp"
#include "cloud_service/raw_connection.hpp"
#include "improvement/flac.hpp"
#include "improvement/queue.hpp"
#include "improvement/uploader.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/system/input_idle.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/request.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace qc = velto::quib_cloud;
namespace improve = velto::improve;

namespace {

// Shared fixture for these benchmarks. Members are destroyed in reverse order, so `home` outlives
// the shell and the service. The constructor redirects the environment to the temporary folder and
// the loopback service before its first store call.
struct World {
  velto::test::TempDir home{"improve-bench"};
  std::shared_ptr<velto::platform::shell::FakeShell> shell = std::make_shared<velto::platform::shell::FakeShell>();
  std::unique_ptr<velto::test::CloudService> service = velto::test::CloudService::start();
  std::string device;
  std::vector<std::int16_t> speech;
  World() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv(qc::kServiceOriginVariable, service->base_url().c_str(), 1);
    shell->set_data_dir(home.path() / "app");
    qc::set_app(velto::platform::shell::AppHandle(shell));
    // The token goes into the store for the upload pass and stays in `device` for the hand-written
    // Authorization header, so both passes act as the same device.
    device = service->add_device();
    qc::CloudStore::set_device_token(device);
    qc::CloudStore::record_consent(std::string(qc::kConsentVersion));
    // Both arguments name the version just recorded. Any additional exchange during a pass would
    // break the count of 40 that BM_UploadPass20 checks.
    qc::CloudStore::mark_consent_synced(qc::kConsentVersion, std::string(qc::kConsentVersion));
    // Fixed input times give the idle test the same answer in every pass, whatever happens at the
    // real keyboard.
    velto::platform::system::set_input_times_source(
        [] { return velto::platform::system::InputTimes{1000000, 0}; });
    make_speech();
  }
  // Leaves `speech` empty when the resampled file cannot be opened or read; callers test for that
  // instead of getting an error.
  void make_speech() {
    const fs::path raw = home.path() / "speech.wav";
    const fs::path wav = home.path() / "speech16k.wav";
    velto::test::command_output("flite -voice slt -t 'the quick brown fox jumps over the lazy dog while the "
                                "programme keeps every sample it was given' -o '" +
                                raw.string() + "' 2>&1");
    velto::test::command_output("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' 2>&1");
    auto reader = velto::audio_toolkit::wav::WavReader::open(wav.string());
    std::vector<std::int16_t> once;
    if (reader) {
      once.resize(reader->len_on_disk());
      auto n = reader->read_i16(once);
      // Cuts the buffer to the samples really read; a failed read empties it.
      once.resize(n ? *n : 0);
    }
    // Appending an empty clip would never lengthen `speech`, so the loop below would not end.
    if (once.empty()) return;
    while (speech.size() < 30 * 16000) speech.insert(speech.end(), once.begin(), once.end());
    // Trims the overshoot of the last repeat: a clip of 70000 samples is appended seven times to
    // 490000, then cut to 480000.
    speech.resize(30 * 16000);
  }
  // Must stay under the data folder given to the shell in the constructor, since BM_UploadPass20
  // puts its files here for the pass to find.
  fs::path queue() const { return home.path() / "app" / "improve_queue"; }
};

// Built on the first call and kept until the process exits, so the benchmarks share one service,
// store and speech clip.
World& world() {
  static World w;
  return w;
}

void BM_EncodeFlac30s(benchmark::State& state) {
  const auto& speech = world().speech;
  if (speech.empty()) {
    state.SkipWithError("no speech (flite and sox are needed)");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto flac = improve::encode_flac(speech, 1, 16000);
    if (!flac) state.SkipWithError("encoding failed");
    // A failed encoding also reaches this line, so the size is read only when there is a result.
    bytes = flac ? flac->size() : 0;
    benchmark::DoNotOptimize(flac);
  }
  state.counters["flac_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFlac30s)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A sample of a typical dictation: its body and 5 s of FLAC audio.
struct Sample {
  std::string json;
  std::string flac;
  std::string body;  // the POST body
};
// Built once, so the raw pass and the upload pass carry the same audio and their medians can be
// subtracted.
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    velto::actions::ImprovementSample in;
    in.raw_text = "so the quick brown fox jumps over the lazy dog and then we ship it on friday";
    in.delivered_text = in.raw_text;
    in.duration_ms = 5000;
    improve::BodyContext ctx;
    ctx.custom_words = {"Velto", "PocketSphinx", "Quibquibquib"};
    ctx.selected_model = "velto-en-us";
    improve::ImproveSample q;
    q.created_at = improve::now_ms() - 300000;
    q.body = improve::build_body(in, "00000000000000000000000000000000", q.created_at, ctx);
    out.json = *improve::ImproveSample::to_json(q);
    const auto& sp = world().speech;
    std::vector<std::int16_t> five(sp.begin(), sp.begin() + std::min<std::size_t>(sp.size(), 5 * 16000));
    // Without speech, 80000 zero samples stand in, so both pass benchmarks still run, though
    // silence compresses to a much smaller PUT body.
    if (five.empty()) five.assign(5 * 16000, 0);
    out.flac = *improve::encode_flac(five, 1, 16000);
    velto::json::Value body = q.body;
    // The size is known only after encoding. `json` was serialised before this step, so only the
    // hand-written POST gets the field from here.
    body.set("audio_bytes", static_cast<std::uint64_t>(out.flac.size()));
    out.body = body.to_string();
    return out;
  }();
  return s;
}

// Pads to 32 hex digits, the buffer's last byte holding the terminator: 19 gives thirty zeros and
// then 13.
std::string id_of(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

void BM_RawPass20(benchmark::State& state) {
  velto::test::RawConnection c(world().service->port());
  const Sample& s = sample();
  const std::string auth = "Authorization: Bearer " + world().device + "\r\n";
  const std::string post = "POST /v1/improve/samples HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + qc::user_agent() +
                           "\r\n" + auth + "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(s.body.size()) + "\r\n\r\n" + s.body;
  for (auto _ : state) {
    for (unsigned i = 0; i < 20; ++i) {
      // Built inside the timed loop because the path changes with each id, so copying the audio
      // into the request counts towards the reference.
      const std::string put = "PUT /v1/improve/samples/" + id_of(i) + "/audio HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                              "Content-Type: audio/flac\r\nContent-Length: " + std::to_string(s.flac.size()) +
                              "\r\n\r\n" + s.flac;
      // A failed POST short-circuits the test, so its PUT is not sent.
      if (!c.round_trip(post) || !c.round_trip(put)) state.SkipWithError("raw exchange failed");
    }
  }
}
// Real time includes waiting on the socket, which CPU time would leave out.
BENCHMARK(BM_RawPass20)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UploadPass20(benchmark::State& state) {
  World& w = world();
  const Sample& s = sample();
  const velto::platform::shell::AppHandle app(w.shell);
  for (auto _ : state) {
    // Refilling the queue is kept out of the figure; every iteration needs it because the pass
    // removes what it has uploaded.
    state.PauseTiming();
    fs::create_directories(w.queue());
    for (unsigned i = 0; i < 20; ++i) {
      // Each temporary stream closes at the end of its statement, so the files are complete before
      // the pass starts.
      std::ofstream(w.queue() / (id_of(i) + ".flac"), std::ios::binary) << s.flac;
      std::ofstream(w.queue() / (id_of(i) + ".json"), std::ios::binary) << s.json;
    }
    // Without this the second iteration would count 80 exchanges and be reported as failed.
    w.service->clear_exchanges();
    state.ResumeTiming();
    const auto delay = improve::run_pass(app);
    // 20 POSTs and 20 PUTs make 40, so a sample left out or a request repeated fails the run even
    // if the returned delay is the normal one.
    if (delay != improve::kPassDelay || w.service->exchanges().size() != 40) state.SkipWithError("the pass failed");
  }
}
BENCHMARK(BM_UploadPass20)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Fixtures are created on first use, so a run filtered to one benchmark still sets up what it
// needs.
BENCHMARK_MAIN();
