/*
 * Checks how a marker file named "portable" beside a "Data" folder decides whether the program
 * keeps its files there. Most cases build a small folder tree through the fixture, call resolve on
 * it, and then compare the returned path, the messages, the marker's content and HF_HOME. A marker
 * with the right text is enough by itself, while another entry of that name counts only when
 * "Data" already exists. The last test works on the process-wide functions instead of a folder of
 * its own.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "portable/portable.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velto::portable::is_valid_marker;
using velto::portable::resolve;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test an empty folder and a known HF_HOME. Since resolve may change HF_HOME for the
// whole process, the variable is set again before each test and removed after it.
class Portable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "t";
    fs::create_directories(dir_);
    ::setenv("HF_HOME", "/home/user/hub", 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("HF_HOME");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. An existing marker is replaced, not appended to.
  void marker(const std::string& text) { std::ofstream(dir_ / "portable", std::ios::binary) << text; }
  void data() { fs::create_directories(dir_ / "Data"); }
  std::optional<fs::path> run() {
    // Drops the messages of an earlier run, so a test that calls this twice compares only the
    // latest output.
    err_.str("");
    return resolve(dir_, err_);
  }
  // The exact output of a successful run, in order; an upgrade prints its own line before these.
  std::string on_lines() const {
    const auto d = dir_ / "Data";
    return "[portable] data dir: " + d.string() + "\n[portable] Hugging Face home: " +
           (d / "huggingface").string() + "\n";
  }

  velto::test::TempDir tmp_;
  fs::path dir_;
  std::ostringstream err_;
};

}  // namespace

TEST_F(Portable, ValidMarkerTurnsPortableModeOn) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"Velto Portable Mode", true},        {"Velto Portable Mode\n", true},
      {"  \n Velto Portable Mode \r\n", true}, {"Velto Portable Mode and more", true},
      {"velto portable mode", false},       {"", false},
      {"Velto Portable", false},            {"x Velto Portable Mode", false},
      {"Velto Portable Mode\xff", false},
  };
  // White space before the text is skipped and other text may follow it, but case matters. The
  // last row begins correctly and still fails, because its final byte is not valid UTF-8.
  for (const auto& c : cases) {
    marker(c.text);
    EXPECT_EQ(is_valid_marker(dir_ / "portable"), c.valid) << c.text;
  }
  EXPECT_FALSE(is_valid_marker(dir_ / "missing"));
  // The marker is read up to 64 KiB; a larger file is no marker.
  marker("Velto Portable Mode" + std::string(velto::portable::kMaxMarkerBytes - 19, ' '));
  // The magic text has 19 characters, so 19 + (max - 19) fills the limit exactly and is accepted.
  EXPECT_TRUE(is_valid_marker(dir_ / "portable"));
  // One byte more: 19 + (max - 18) = max + 1.
  marker("Velto Portable Mode" + std::string(velto::portable::kMaxMarkerBytes - 18, ' '));
  EXPECT_FALSE(is_valid_marker(dir_ / "portable"));

  marker("Velto Portable Mode\n");
  auto on = run();
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(*on, dir_ / "Data");
  EXPECT_TRUE(fs::is_directory(dir_ / "Data"));  // created when missing
  EXPECT_EQ(err_.str(), on_lines());
  EXPECT_STREQ(std::getenv("HF_HOME"), (dir_ / "Data" / "huggingface").c_str());
  EXPECT_EQ(read_file(dir_ / "portable"), "Velto Portable Mode\n");  // left as it was
}

TEST_F(Portable, OldMarkerWithDataIsUpgraded) {
  // "Data" stays in place after the first pass, but each pass writes a fresh old marker, so the
  // upgrade has to happen every time.
  for (const char* old : {"", "something else", "velto portable mode"}) {
    marker(old);
    data();
    auto on = run();
    ASSERT_TRUE(on.has_value()) << old;
    EXPECT_EQ(err_.str(), "[portable] upgrading legacy empty marker to magic string\n" + on_lines());
    // The upgrade replaces the whole content and adds no newline.
    EXPECT_EQ(read_file(dir_ / "portable"), "Velto Portable Mode");
  }
}

TEST_F(Portable, OffCases) {
  // No marker at all.
  EXPECT_FALSE(run().has_value());
  EXPECT_EQ(err_.str(), "");
  // Old marker without "Data": nothing created, marker untouched.
  marker("");
  EXPECT_FALSE(run().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "Data"));
  EXPECT_EQ(read_file(dir_ / "portable"), "");
  // With the mode off, HF_HOME keeps the value from SetUp.
  EXPECT_STREQ(std::getenv("HF_HOME"), "/home/user/hub");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(Portable, DataThatCannotBeCreatedLeavesModeOff) {
  marker("Velto Portable Mode");
  // A dangling link where the folder should go: creation fails.
  fs::create_symlink(dir_ / "nowhere" / "deeper", dir_ / "Data");
  EXPECT_FALSE(run().has_value());
  EXPECT_STREQ(std::getenv("HF_HOME"), "/home/user/hub");
  // "Data" that is a plain file cannot hold the program's files either.
  fs::remove(dir_ / "Data");
  std::ofstream(dir_ / "Data") << "file";
  EXPECT_FALSE(run().has_value());
}

TEST_F(Portable, MarkerThatIsAFolder) {
  fs::create_directories(dir_ / "portable");
  EXPECT_FALSE(is_valid_marker(dir_ / "portable"));
  EXPECT_FALSE(run().has_value());  // no "Data": off
  data();
  auto on = run();  // an entry named "portable" beside "Data" counts
  ASSERT_TRUE(on.has_value());
  // There is no file to upgrade here, and the folder must not be replaced by one.
  EXPECT_TRUE(fs::is_directory(dir_ / "portable"));
}

TEST_F(Portable, MarkerThatIsALinkIsReadButNeverWrittenThrough) {
  const auto target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "Velto Portable Mode";
  fs::create_symlink(target, dir_ / "portable");
  EXPECT_TRUE(is_valid_marker(dir_ / "portable"));

  // The target no longer holds the magic text, so with "Data" present this is the upgrade case.
  // Writing through the link would overwrite a file that merely happens to be linked.
  std::ofstream(target, std::ios::trunc) << "precious content";
  data();
  auto on = run();
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(read_file(target), "precious content");
}

// Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so code
// that simply opened the marker would hang at start-up.
TEST_F(Portable, MarkerThatIsAFifoIsNotRead) {
  ASSERT_EQ(::mkfifo((dir_ / "portable").c_str(), 0600), 0);
  EXPECT_FALSE(is_valid_marker(dir_ / "portable"));
  EXPECT_FALSE(run().has_value());
}

TEST(PortableLocations, StorePathWhenOff) {
  // The test executable has no marker beside it.
  ::setenv("HF_HOME", "/u/hub", 1);
  velto::portable::prepare_environment();
  ::setenv("HF_HOME", "/changed", 1);
  velto::portable::prepare_environment();
  // The first call recorded "/u/hub"; the second one saw "/changed" and did not replace it.
  EXPECT_EQ(velto::portable::original_hf_home(), "/u/hub");
  ::unsetenv("HF_HOME");
  EXPECT_FALSE(velto::portable::is_portable());
  // With the mode off the name comes back unchanged, still relative.
  EXPECT_EQ(velto::portable::store_path("settings_store.json"), fs::path("settings_store.json"));
}
