// Run: build/bench/transcription/velto_record_speech OUT_DIR
// Makes recordings as the program makes them of a user's dictations, for
// bench/transcription/pause_accuracy.sh to compare: the built `velto` on a
// private desktop (Xvfb, openbox, session bus) with a PulseAudio daemon of
// its own (tests/pulse/pulse_fixture.sh), whose pipe source is a live
// microphone fed flite speech at real-time pace (48 kHz stereo, as a sound
// card delivers it); each dictation is started and stopped with forwarded
// --toggle-transcription (the text goes into a window of the desktop), and the WAV its history entry points to is copied
// to OUT_DIR as rec-N.wav with the words said in rec-N.txt.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "shell/dictation_home.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

// What is said, one dictation each.
const std::vector<std::string> kDictations = {
    "could you book a table for four people at seven",
    "please remind me to call the dentist tomorrow morning",
    "the meeting has been moved to thursday afternoon",
    "send the quarterly report to the finance team by friday",
    "we should leave now if we want to catch the train",
};

int fail(const std::string& why) {
  std::fprintf(stderr, "velto_record_speech: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: velto_record_speech OUT_DIR");
  const fs::path out = argv[1];
  fs::create_directories(out);
  test::TempDir home{"record-speech"};
  test::TempDir pulse{"record-speech-pulse"};
  auto d = test::DesktopSession::start();
  if (!d) return fail(d.error());
  auto desktop = std::move(*d);
  desktop->apply_to_environment();
  const std::string fixture = std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh";
  int status = 0;
  pt::run("sh '" + fixture + "' start '" + pulse.path().string() + "'", &status);
  if (status != 0) return fail("the PulseAudio daemon did not start");
  ::setenv("PULSE_SERVER", ("unix:" + (pulse.path() / "native").string()).c_str(), 1);
  test::use_dictation_home(home.path());

  int result = 0;
  {
    pt::LiveMicrophone mic((pulse.path() / "run" / "pipe").string());
    // The application the text goes into.
    const std::string target = test::open_field_window(*desktop, home.path() / "entry.txt");
    const int velto = test::start_velto(*desktop, home.path() / "velto-output.txt");
    const std::string db = (test::program_data_dir(home.path()) / "history.db").string();
    auto rows = [&] {
      std::istringstream in(pt::run("sqlite3 '" + db +
                                    "' 'SELECT file_name FROM transcription_history ORDER BY id' 2>/dev/null"));
      std::vector<std::string> names;
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
      return names;
    };
    auto forward = [&] {
      return desktop->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code == 0;
    };
    if (target.empty()) result = fail("the target window did not show");
    if (result == 0 && (velto <= 0 || !test::wait_until_ready(home.path()))) result = fail("velto did not get ready");
    if (result == 0 && !test::activate(*desktop, target)) result = fail("the target window did not take the focus");
    for (std::size_t i = 0; result == 0 && i < kDictations.size(); ++i) {
      const std::string& said = kDictations[i];
      // A moment of quiet, the sentence, a second of quiet before the stop.
      const auto speech = pt::in_silence(pt::make_speech(home.path().string(), said, 16000).pipe_48k_stereo, 0.3, 1.0);
      const std::size_t ready = test::log_count(home.path(), test::kRecordingReady);
      if (!forward() || !test::eventually([&] { return test::log_count(home.path(), test::kRecordingReady) > ready; }, 30s)) {
        result = fail("the recording did not start");
        break;
      }
      mic.say(speech);
      if (!mic.wait_said(60s) || !forward()) {
        result = fail("the dictation did not end");
        break;
      }
      std::vector<std::string> names;
      if (!test::eventually([&] { return (names = rows()).size() > i; }, 120s)) {
        const std::string log = test::program_log(home.path());
        result = fail("the dictation left no history entry; the program's log ends:\n" +
                      log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
        break;
      }
      const fs::path wav = test::program_data_dir(home.path()) / "recordings" / names[i];
      const std::string base = "rec-" + std::to_string(i + 1);
      fs::copy_file(wav, out / (base + ".wav"), fs::copy_options::overwrite_existing);
      std::ofstream(out / (base + ".txt")) << said << "\n";
      std::printf("%s: %s\n", base.c_str(), said.c_str());
    }
    if (velto > 0) desktop->stop(velto, 10s);
  }
  desktop.reset();
  pt::run("sh '" + fixture + "' stop '" + pulse.path().string() + "'");
  return result;
}
