// The built `velto` started on a private home as a user starts it, three
// times, on a private desktop with a PulseAudio daemon of its own. Between
// the first start and the second, the recordings folder gets the record of
// a deletion an earlier run was ended in, whose lines name a recording whose
// row is gone and a file name of a megabyte, which no file can have. The
// second start removes that recording, finishes the record and keeps the
// log: the lines of the first start are still there, and no line is longer
// than the bound a name is quoted to. The third start does not meet the
// record again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "desktop/desktop_session.hpp"
#include "shell/dictation_home.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

constexpr const char* kReady = "Shortcuts initialized successfully";
constexpr const char* kStart = "Initializing database at";
const std::string kRecord = "deleting-1-0.journal";
const std::string kRecording = "velto-1751370000.wav";

// The history's lines, and the longest one it writes at start: a message
// with names cut to a hundred characters (at most four bytes each) and the
// folder's path.
constexpr const char* kHistoryLines = "[velto_app_lib::managers::history]";
constexpr std::size_t kLongestLine = 1000;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The longest of the history's lines in `text`, for the message when it is
// too long: its length and its first characters.
std::pair<std::size_t, std::string> longest_history_line(const std::string& text) {
  std::pair<std::size_t, std::string> out{0, ""};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(kHistoryLines) != std::string::npos && line.size() > out.first)
      out = {line.size(), line.substr(0, 300)};
  return out;
}

class HistoryStartFilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    test::use_dictation_home(home_.path());
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
  }

  fs::path recordings() const { return test::program_data_dir(home_.path()) / "recordings"; }
  std::string log() const { return test::program_log(home_.path()); }

  // One start to its shortcuts (a new line in the log, which grew from what
  // it held or was begun afresh), then the user's end.
  void run_once() {
    const std::string before = log();
    auto started = [&] {
      const std::string now = log();
      return now.starts_with(before) ? now.find(kReady, before.size()) != std::string::npos
                                     : now.find(kReady) != std::string::npos;
    };
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(test::eventually(started, 120s)) << "the program did not start:\n" << log().substr(0, 20000);
    desktop_->stop(velto_, 10s);
    velto_ = -1;
  }

  test::TempDir home_{"history-start-e2e"};
  std::unique_ptr<test::DesktopSession> desktop_;
  int velto_ = -1;
};

}  // namespace

TEST_F(HistoryStartFilesEndToEnd, ARecordNamingAMegabyteNameKeepsTheLogAndIsNotMetAgain) {
  ASSERT_NO_FATAL_FAILURE(run_once());
  ASSERT_EQ(count_of(log(), kStart), 1u);

  // A recording whose row went, and the record of that deletion as a run
  // ended in it would leave it, with a line naming a megabyte.
  ASSERT_TRUE(fs::is_directory(recordings()));
  std::ofstream(recordings() / kRecording, std::ios::binary) << "RIFF" << std::string(40, '\0') << std::string(3200, '\1');
  struct stat st {};
  ASSERT_EQ(::stat((recordings() / kRecording).c_str(), &st), 0);
  std::ostringstream record;
  record << "velto deletion 1\n"
         << st.st_ino << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << std::setw(9) << std::setfill('0')
         << st.st_mtim.tv_nsec << " " << kRecording << "\n"
         << "1 1 1.000000000 " << std::string(1 << 20, 'n') << ".wav\n"
         << "end 2\n";
  std::ofstream(recordings() / kRecord, std::ios::binary) << record.str();

  ASSERT_NO_FATAL_FAILURE(run_once());
  const std::string second = log();
  EXPECT_EQ(count_of(second, kStart), 2u) << "the log lost the first start's lines";
  const auto [length, line] = longest_history_line(second);
  EXPECT_GT(length, 0u);
  EXPECT_LE(length, kLongestLine) << line;
  // Nothing in the log quotes more of the name than its bound.
  EXPECT_EQ(second.find(std::string(101, 'n')), std::string::npos);
  EXPECT_EQ(count_of(second, kRecord + ", the record of an unfinished deletion, is damaged"), 1u);
  EXPECT_EQ(count_of(second, "Finished the deletion of history entries that the last run was ended in: 1 recordings "
                             "removed"),
            1u);
  EXPECT_FALSE(fs::exists(recordings() / kRecord));
  EXPECT_FALSE(fs::exists(recordings() / kRecording)) << "the deleted dictation came back";
  EXPECT_EQ(count_of(second, "to be transcribed again"), 0u);

  ASSERT_NO_FATAL_FAILURE(run_once());
  const std::string third = log();
  EXPECT_EQ(count_of(third, kStart), 3u);
  EXPECT_EQ(count_of(third, kRecord), count_of(second, kRecord)) << "the record was met again";
  EXPECT_EQ(third.find(std::string(101, 'n')), std::string::npos);
}
