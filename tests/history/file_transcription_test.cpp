// File transcription end to end: audio and video files made at test time
// with flite and ffmpeg are imported through FFmpeg decoding, stored as
// recordings and entries, and transcribed on the job thread by the real
// transcription manager with the bundled English model in a worker process.
#include <regex>

#include "commands/history/history.hpp"
#include "history/jobs_support.hpp"
#include "logging/log.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"

namespace velto::test {
namespace {

namespace es = engine_supervisor;

// Returns the raw std::system status, so 0 means the command ran and succeeded. All its output is
// discarded, which leaves the status as the sole sign of failure.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Each part ends in a space, so repeated copies join without running words together.
const char* kSentence =
    "the quick brown fox jumps over the lazy dog. "
    "she sells sea shells by the sea shore. "
    "a journey of a thousand miles begins with a single step. ";

// Fixtures shared by the suite: a 3-minute MP3 of speech, and short WAV,
// M4A and MP4 (with a video track) files of one sentence.
struct Media {
  TempDir dir{"velto-media"};
  fs::path long_mp3, wav, m4a, mp4, text, header_only, silence;
  // Stays false unless every command in the && chain below succeeds. Tests assert it first, so a
  // machine without the tools fails there and not later with a confusing import error.
  bool ok = false;

  Media() {
    const auto d = dir.path();
    const auto speech = d / "speech.wav";
    std::string many;
    for (int i = 0; i < 30; ++i) many += kSentence;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes
    // long.txt before flite reads it.
    std::ofstream(d / "long.txt") << many;
    // The chain stops at the first failure, because later commands read files made by earlier
    // ones. Thirty copies of the 28-word text give 840 words, and -t 180 then cuts the speech to
    // three minutes. The clip is turned into 44.1 kHz stereo so that importing it has to both
    // resample and mix down.
    ok = sh("flite -voice slt -f " + (d / "long.txt").string() + " -o " + (d / "long.wav").string()) == 0 &&
         sh("ffmpeg -y -i " + (d / "long.wav").string() + " -t 180 -ar 22050 -ac 1 -b:a 64k " +
            (d / "meeting.mp3").string()) == 0 &&
         sh("flite -voice slt -t 'the quick brown fox jumps over the lazy dog' -o " + speech.string()) == 0 &&
         sh("sox " + speech.string() + " -r 44100 -c 2 " + (d / "clip.wav").string()) == 0 &&
         sh("ffmpeg -y -i " + speech.string() + " -c:a aac " + (d / "clip.m4a").string()) == 0 &&
         sh("ffmpeg -y -f lavfi -i color=c=blue:s=64x64:d=3 -i " + speech.string() +
            " -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac " + (d / "clip.mp4").string()) == 0;
    long_mp3 = d / "meeting.mp3";
    wav = d / "clip.wav";
    m4a = d / "clip.m4a";
    mp4 = d / "clip.mp4";
    text = d / "notes.txt";
    std::ofstream(text) << "this is not audio at all\n";
    silence = d / "silence.wav";
    // Two seconds at 16 kHz, so 32000 samples: the import succeeds and the failure comes only from
    // the job.
    sh("sox -n -r 16000 -c 1 -b 16 " + silence.string() + " trim 0 2");
    header_only = d / "empty.wav";
    // A trim length of 0 writes a valid WAV header with no samples after it, which differs from
    // silence: this file is refused at import.
    sh("sox -n -r 16000 -c 1 -b 16 " + header_only.string() + " trim 0 0");
  }
};

Media& media() {
  // Built on the first call and then shared by all tests in the process, since making the files is
  // slow. Tests must treat the files as read-only.
  static Media m;
  return m;
}

// The real transcription manager over a worker process with the bundled model.
struct RealJobs : JobFixture {
  // Shared because the job callbacks in start_real() hold their own copies of this pointer.
  std::shared_ptr<transcription::TranscriptionManager> tm;

  RealJobs() {
    // The store is reached through static calls, so its state outlives a single test. It is reset
    // before the path moves to this test's folder, and again in the destructor.
    shell::Store::forget_all();
    settings::set_store_path(dir.path() / "settings_store.json");
    settings::update([](settings::AppSettings& s) {
      // The same id has to appear here, in load_model() below and in the copied file's name. The
      // model manager reads it back through get_selected_model.
      s.selected_model = "velto-en-us";
      s.model_unload_timeout = ModelUnloadTimeout::Never;
      s.recording_retention_period = RecordingRetentionPeriod::Never;
    });
    // copy_file does not create folders and throws if the target exists, so the folder comes first
    // and each fixture needs its own data().
    fs::create_directories(data() / "models");
    fs::copy_file(fs::path(VELTO_BINARY_DIR) / "resources" / "models" / "velto-en-us.gguf",
                  data() / "models" / "velto-en-us.gguf");
    model::ModelManagerConfig mc{.host = {.get_selected_model = [] { return settings::get_settings().selected_model; },
                 .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .onboarding_completed = [] { return true; },
                 .emit = [](std::string_view, const std::string&) {}}};
    mc.app_data_dir = data();
    // Both cache locations point into the temporary folder, so the lookup does not depend on
    // models in the home folder of whoever runs the tests.
    mc.hub_cache.hf_home = dir.path() / "hf";
    mc.hub_cache.home = dir.path() / "home";
    auto models = model::ModelManager::create(std::move(mc));
    EXPECT_TRUE(models) << models.error();
    es::SupervisorConfig cfg;
    cfg.worker.executable = VELTO_EXE;
    tm = transcription::TranscriptionManager::create({
        .engine = transcription::supervisor_engine(es::EngineSupervisor::spawn_engine_thread(cfg)),
        .models = *models,
        .emit = [](std::string_view, const std::string&) {},
        .recording_active = [] { return false; },
        .raise_load_notice = [](const std::string&) {},
        .dismiss_model_notices = [] {},
        .is_arm64_host = [] { return false; },
    });
    // Loading here means a broken model or worker shows up before a job is queued. It is an EXPECT
    // because gtest's ASSERT macros contain a return that a constructor cannot use.
    EXPECT_TRUE(tm->load_model("velto-en-us"));
  }
  ~RealJobs() {
    // Runs before tm and the base fixture are destroyed, while everything the job callbacks use
    // still exists. The reset below leaves jobs null, so ~JobFixture skips its own shutdown and
    // its shorter 30-second limit.
    if (jobs) {
      EXPECT_TRUE(jobs->shutdown(std::chrono::seconds(120)));
    }
    jobs.reset();
    shell::Store::forget_all();
  }
  tj::TranscriptionJobManager& start_real() {
    m();
    // Starts from the scripted dependencies and replaces three of them; events, notices, clock and
    // dictation still come from the fixture. As a result file_job_active and unloads do not change
    // in these tests, and the activity flag is read from tm instead.
    tj::JobDeps deps = job_deps();
    deps.transcribe = tj::transcribe_with(tm);
    deps.set_file_job_active = [tm = tm](bool on) { tm->set_file_jobs_active(on); };
    deps.maybe_unload_immediately = [tm = tm](std::string_view reason) { tm->maybe_unload_immediately(reason); };
    jobs = tj::TranscriptionJobManager::start(std::move(deps));
    return *jobs;
  }
  std::vector<std::string> recordings_listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, so listings are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

int words_found(const std::string& text, std::initializer_list<const char*> words) {
  int n = 0;
  // Adds 1 for each listed word present, however often it occurs. It matches substrings, so "quick
  // brown dogs" scores 3 against quick, brown, fox, lazy and dog.
  for (const char* w : words) n += text.find(w) != std::string::npos;
  return n;
}

TEST(FileTranscription, AThreeMinuteMp3IsImportedAndTranscribedWithProgress) {
  ASSERT_TRUE(media().ok) << "flite, sox and ffmpeg make the fixtures";
  RealJobs f;
  auto& jobs = f.start_real();
  // Drops anything emitted during start-up, so that index 0 and 1 below are the entry's own first
  // two events.
  f.events.clear();
  auto entry = commands::history::transcribe_file(jobs, media().long_mp3.string());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->source_name, "meeting.mp3");
  EXPECT_EQ(entry->transcription_text, "");
  // The 13 digits are the import time in milliseconds since the epoch, the number given to
  // import_file_name().
  EXPECT_TRUE(std::regex_match(entry->file_name, std::regex(R"(velto-file-\d{13}\.wav)"))) << entry->file_name;
  // The entry is announced before its job.
  ASSERT_GE(f.events.list.size(), 2u);
  EXPECT_EQ(f.events.list[0].first, "history-update-payload");
  EXPECT_EQ(f.events.list[0].second, R"({"action":"added","entry":)" + history::to_json(*entry) + "}");
  EXPECT_EQ(f.events.list[1].second, queued(entry->id));

  // 180 s at 16 kHz, privately stored, no partial file left.
  auto reader = audio_toolkit::wav::open_reader((f.recordings() / entry->file_name).string());
  ASSERT_TRUE(reader);
  // 180 s is 2,880,000 samples; the tolerance of 16000 allows one second either way for encoding
  // and cutting.
  EXPECT_NEAR(static_cast<double>(reader->len()), 180.0 * 16000, 16000);
  EXPECT_EQ(fs::status(f.recordings() / entry->file_name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(f.recordings_listing(), std::vector<std::string>{entry->file_name});

  ASSERT_TRUE(f.wait_for_job_event(finished(entry->id), std::chrono::seconds(600)))
      << testing::PrintToString(f.job_events());
  // Collects the percentages in the order they were emitted. Repeats are allowed but steps back
  // are not: 0, 40, 40, 100 passes and 0, 40, 30, 100 fails.
  std::vector<int> percents;
  for (const auto& p : f.job_events()) {
    std::smatch m;
    if (std::regex_search(p, m, std::regex(R"("percent":(\d+))"))) percents.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  auto stored = f.m().get_entry_by_id(entry->id).value();
  ASSERT_TRUE(stored);
  // Speech recognition may miss a word, so seven of the ten are enough. The text itself is not
  // compared.
  EXPECT_GE(words_found(stored->transcription_text,
                        {"quick", "brown", "fox", "lazy", "dog", "sea", "journey", "thousand", "miles", "single"}),
            7)
      << stored->transcription_text.substr(0, 300);
  EXPECT_EQ(stored->language, "en");
  // Read without a further wait, so the flag has to be cleared before the finished event goes out.
  EXPECT_FALSE(f.tm->file_jobs_active());
}

TEST(FileTranscription, AudioAndVideoContainersImportAndNonAudioIsRefused) {
  ASSERT_TRUE(media().ok);
  RealJobs f;
  auto& jobs = f.start_real();
  struct Case {
    fs::path path;
    std::string source;
  };
  const std::vector<Case> good{{media().wav, "clip.wav"}, {media().m4a, "clip.m4a"}, {media().mp4, "clip.mp4"}};
  std::vector<std::int64_t> ids;
  for (const auto& c : good) {
    SCOPED_TRACE(c.source);
    auto e = commands::history::transcribe_file(jobs, c.path.string());
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->source_name, c.source);
    auto reader = audio_toolkit::wav::open_reader((f.recordings() / e->file_name).string());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->spec().sample_rate, 16000u);
    EXPECT_EQ(reader->spec().channels, 1u);
    // More than one second of audio, which catches an import that keeps only a fragment.
    EXPECT_GT(reader->len(), 16000u);
    ids.push_back(e->id);
  }
  // Jobs run in the order they were queued, each one to its end.
  ASSERT_TRUE(f.wait_for_job_event(finished(ids.back()), std::chrono::seconds(120)));
  // Keeps just the start and end of each job. The colon directly before the 0 keeps 10 or 100 from
  // matching. A job that failed would lack its finished event and break the comparison.
  std::vector<std::string> order;
  for (const auto& p : f.job_events())
    if (p.find("\"finished\"") != std::string::npos || p.find("\"percent\":0}") != std::string::npos) order.push_back(p);
  EXPECT_EQ(order, (std::vector<std::string>{running(ids[0], 0), finished(ids[0]), running(ids[1], 0),
                                             finished(ids[1]), running(ids[2], 0), finished(ids[2])}));
  for (auto id : ids) {
    auto e = f.m().get_entry_by_id(id).value();
    EXPECT_GE(words_found(e->transcription_text, {"quick", "brown", "fox", "lazy", "dog"}), 3)
        << e->source_name.value_or("") << ": " << e->transcription_text;
  }

  // Taken after all three jobs have ended, so any difference later comes from the refused files.
  const auto before = f.recordings_listing();
  f.events.clear();
  struct Bad {
    std::string path;
    std::string error;  // prefix
  };
  // Four ways to fail: a file that opens but is not media, media without samples, a path that does
  // not exist, and a folder.
  const std::vector<Bad> bad{{media().text.string(), "Not a supported audio or video file: "},
                             {media().header_only.string(), "The file has no audio"},
                             {(media().dir.path() / "missing.mp3").string(), "Failed to open "},
                             {media().dir.path().string(), "Failed to open "}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    auto r = commands::history::transcribe_file(jobs, b.path);
    ASSERT_FALSE(r);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the rest
    // of the message is free to vary.
    EXPECT_EQ(r.error().rfind(b.error, 0), 0u) << r.error();
  }
  EXPECT_EQ(f.recordings_listing(), before);
  EXPECT_EQ(f.events.size(), 0u);
  EXPECT_EQ(f.m().get_history_entries(std::nullopt, std::nullopt)->entries.size(), 3u);
}

TEST(FileTranscription, ARealJobPausesForADictationAndCanBeCancelled) {
  ASSERT_TRUE(media().ok);
  RealJobs f;
  auto vclock = std::make_shared<utils::VirtualClock>();
  // Clock and dictation are both set before start_real(): job_deps() copies the clock pointer, and
  // the job must find a dictation running at its first check.
  f.job_clock = vclock;
  f.dictation = true;
  auto& jobs = f.start_real();
  auto entry = jobs.queue_file(media().long_mp3.string());
  ASSERT_TRUE(entry) << entry.error();
  // The job waits before its first chunk while the dictation runs.
  ASSERT_TRUE(vclock->wait_for_waiters(1, std::chrono::seconds(60)));
  vclock->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(vclock->wait_for_waiters(1, std::chrono::seconds(60)));
  // Without a closing brace the pattern matches 3 and also 30 to 39, while the initial 0 is
  // allowed.
  for (const auto& p : f.job_events()) EXPECT_EQ(p.find("\"percent\":3"), std::string::npos) << p;
  EXPECT_TRUE(f.tm->file_jobs_active());
  jobs.cancel(entry->id);
  // The parked job wakes only when virtual time moves, so the cancel needs this step to be
  // noticed. A cancelled job ends as finished, not failed, and its text stays empty.
  vclock->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(f.wait_for_job_event(finished(entry->id)));
  EXPECT_EQ(f.job_events().back(), finished(entry->id));
  EXPECT_EQ(f.m().get_entry_by_id(entry->id).value()->transcription_text, "");
  EXPECT_FALSE(f.tm->file_jobs_active());
}

TEST(FileTranscription, SilenceFailsWithNoSpeechAndANotice) {
  ASSERT_TRUE(media().ok);
  RealJobs f;
  auto& jobs = f.start_real();
  auto entry = commands::history::transcribe_file(jobs, media().silence.string());
  ASSERT_TRUE(entry) << entry.error();
  const auto expected = failed(entry->id, "Recording contains no speech");
  ASSERT_TRUE(f.wait_for_job_event(expected, std::chrono::seconds(120))) << testing::PrintToString(f.job_events());
  EXPECT_EQ(f.notice_list(), std::vector<std::string>{"FileTranscriptionFailed|error|Recording contains no speech"});
  EXPECT_EQ(f.m().get_entry_by_id(entry->id).value()->transcription_text, "");
}

// Two imports in the same millisecond keep separate recordings.
TEST(FileTranscription, ImportsInTheSameMillisecondNeverShareARecording) {
  ASSERT_TRUE(media().ok);
  JobFixture f;
  auto vclock = std::make_shared<utils::VirtualClock>();
  f.job_clock = vclock;
  auto& jobs = f.start();
  // The virtual clock stands still, so both imports below see this same millisecond.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(vclock->system_now().time_since_epoch()).count();
  // Takes the first name in advance. With ms at 1000, the first import finds 1000 taken and uses
  // 1001, and the second moves on to 1002.
  std::ofstream(f.recordings() / tj::import_file_name(ms)) << "someone else's";
  auto a = jobs.queue_file(media().wav.string());
  auto b = jobs.queue_file(media().wav.string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->file_name, tj::import_file_name(ms + 1));
  EXPECT_EQ(b->file_name, tj::import_file_name(ms + 2));
  std::ifstream in(f.recordings() / tj::import_file_name(ms));
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "someone else's");
  for (const auto& e : fs::directory_iterator(f.recordings()))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos);
}

// A database that cannot store the entry leaves no recording behind.
TEST(FileTranscription, AFailedSaveRemovesTheRecording) {
  ASSERT_TRUE(media().ok);
  JobFixture f;
  auto& jobs = f.start();
  // Dropped through a separate connection once the manager is running, so the import gets as far
  // as saving the entry and fails there.
  RawDb(f.db_path()).exec("DROP TABLE transcription_history");
  auto r = jobs.queue_file(media().wav.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_empty(f.recordings()));
  EXPECT_TRUE(f.job_events().empty());
}

}  // namespace
}  // namespace velto::test
