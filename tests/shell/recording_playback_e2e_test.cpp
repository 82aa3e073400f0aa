// A recording of an hour in the built `velto`'s history, played from the
// history page as a user does, pressed through the accessibility bus: its
// length is known, its position moves, and the End key on the position
// slider seeks to its end, where it stops with the position at the full
// length. The page reads recordings through the program's "asset:" scheme,
// by parts: the program reads little of the file to play it.
// The program runs with the settings a user has after onboarding; the test
// only adds the recording and its entry, as a long dictation would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

// A WAV file of `seconds` of 16 kHz mono 16-bit silence, laid out as the
// program writes its recordings; the samples are not written (a sparse
// file).
bool write_silent_wav(const fs::path& path, std::uint32_t seconds) {
  const std::uint32_t data = seconds * 32000;
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string h = "RIFF";
  le(h, 36 + data, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);  // PCM
  le(h, 1, 2);  // mono
  le(h, 16000, 4);
  le(h, 32000, 4);
  le(h, 2, 2);
  le(h, 16, 2);
  h += "data";
  le(h, data, 4);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(h.size() + data)) == 0;
  ::close(fd);
  return ok;
}

// What process `pid` has read from files (and pipes) so far.
long long bytes_read(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    long long v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return -1;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

}  // namespace

TEST(RecordingPlaybackEndToEnd, AnHourLongRecordingPlaysAndSeeksToItsEnd) {
  test::TempDir home("playback-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  const fs::path data = test::program_data_dir(home.path());
  const std::string db = (data / "history.db").string();
  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());
  const fs::path recording = data / "recordings" / "velto-1760000000.wav";
  ASSERT_TRUE(write_silent_wav(recording, 3600));
  ASSERT_EQ(fs::file_size(recording), 115200044u);
  const std::string insert =
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
      "VALUES ('velto-1760000000.wav', 1760000000, 0, 'An hour', 'an hour of dictation');";
  ASSERT_TRUE(test::eventually(
      [&] { return pt::run("sqlite3 '" + db + "' \"" + insert + "\" 2>&1 && echo inserted").find("inserted") !=
                   std::string::npos; },
      60s, 250ms));

  const test::AccessibleApp app(**desktop, velto);
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms))
      << joined(app.names("push button"));
  ASSERT_TRUE(test::eventually([&] { return app.count("push button", "Play") == 1; }, 30s, 250ms))
      << joined(app.names("push button"));
  const long long read_before = bytes_read(velto);
  ASSERT_TRUE(app.press("push button", "Play"));
  // Bounded generously for a loaded machine.
  ASSERT_TRUE(test::eventually([&] { return app.count("push button", "Pause") == 1; }, 120s, 250ms))
      << "it did not start: " << joined(app.names("push button")) << test::program_log(home.path());
  std::optional<std::pair<double, double>> position;
  EXPECT_TRUE(test::eventually(
      [&] {
        position = app.value("slider", "Playback position");
        return position && position->first > 0.5;
      },
      60s, 250ms))
      << "position " << (position ? position->first : -1);
  ASSERT_TRUE(position);
  EXPECT_NEAR(position->second, 3600.0, 0.5);

  const std::string main = test::window_id(**desktop, "main");
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(test::activate(**desktop, main));
  ASSERT_TRUE(test::eventually([&] { return app.focus("slider", "Playback position"); }, 20s, 250ms));
  ASSERT_EQ((*desktop)->run({"xdotool", "key", "End"}).exit_code, 0);
  const bool ended = test::eventually(
      [&] {
        position = app.value("slider", "Playback position");
        return app.count("push button", "Play") == 1 && position && position->first >= position->second - 0.05;
      },
      60s, 250ms);
  EXPECT_TRUE(ended) << "position " << (position ? position->first : -1) << " of "
                     << (position ? position->second : -1) << "; " << joined(app.names("push button"));
  // Played by parts: the program read a small share of the file (all it
  // read meanwhile, the page's messages included, counts), not all of it.
  const long long read_while_playing = bytes_read(velto) - read_before;
  EXPECT_GE(read_before, 0);
  std::fprintf(stderr, "bytes read while it played: %lld\n", read_while_playing);
  EXPECT_LT(read_while_playing, 115200044 / 10) << "bytes read while it played";
  (*desktop)->stop(velto, 10s);
}
