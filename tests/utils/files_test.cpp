// Reading whole files, the one atomic writer and moving finished files into
// place: what each leaves behind on success and failure, and (watched from
// outside with strace) that data reach the disk before a name points at them.
#include "utils/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/read_file.hpp"
#include "support/syscall_trace.hpp"
#include "support/temp_dir.hpp"

namespace velto::utils {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReadRegularFile, WhatCountsAsMissingAndWhatAsAnError) {
  test::TempDir dir;
  dir.write("text", "hello");
  dir.write("big", std::string(11, 'x'));
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // never opened by a writer: must not block
  fs::create_symlink(dir / "text", dir / "link");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // success: the content (nullopt inside = missing)
    bool missing;
    int error;                        // failure: errno
  } cases[] = {
      {"text", "hello", false, 0}, {"link", "hello", false, 0}, {"absent", std::nullopt, true, 0},
      {"folder", std::nullopt, false, EISDIR}, {"fifo", std::nullopt, false, EINVAL},
      {"big", std::nullopt, false, EFBIG},     {"text/below", std::nullopt, false, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_regular_file(dir / c.name, 10);
    if (c.error != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error, c.error);
      EXPECT_NE(r.error().message.find((dir / c.name).string()), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->has_value(), !c.missing);
      if (c.text) {
        EXPECT_EQ(**r, *c.text);
      }
    }
  }
}

TEST(WriteFileAtomically, ReplacesWholeOrNotAtAll) {
  test::TempDir dir;
  const fs::path target = dir / "a" / "b" / "file.json";
  // Missing folders are made; the mode is the one asked for.
  ASSERT_TRUE(write_file_atomically(target, "first", 0644));
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(test::read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(target.parent_path()), 1u) << "no temporary file is left";

  // A target that cannot be replaced (a folder with something in it): the
  // failure names it, the folder is untouched, no temporary file remains.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = write_file_atomically(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().error, 0);
  EXPECT_NE(r.error().message.find("cannot replace " + blocked.string()), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(entries_in(dir.path()), 2u) << "only a/ and blocked/";
}

TEST(MoveIntoPlace, ReplacesOrRefusesAsAsked) {
  test::TempDir dir;
  dir.write("new", "fresh");
  dir.write("old", "kept");
  // Never: an existing name is kept, the source stays where it was.
  auto refused = move_into_place(dir / "new", dir / "old", Replace::Never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, EEXIST);
  EXPECT_EQ(test::read_file(dir / "old"), "kept");
  EXPECT_EQ(test::read_file(dir / "new"), "fresh");
  // Never onto a free name, then Allow over an existing one.
  ASSERT_TRUE(move_into_place(dir / "new", dir / "placed", Replace::Never));
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(test::read_file(dir / "placed"), "fresh");
  ASSERT_TRUE(move_into_place(dir / "placed", dir / "old"));
  EXPECT_EQ(test::read_file(dir / "old"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "placed"));
  // A missing source fails before anything is renamed.
  auto missing = move_into_place(dir / "absent", dir / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(test::read_file(dir / "old"), "fresh");
}

// Run on its own it is a plain test; the test below runs it under strace in
// the folder it names.
TEST(FilesOnDisk, WriteThenMove) {
  std::optional<test::TempDir> own;
  const char* given = std::getenv("VELTO_TRACE_DIR");
  if (given == nullptr) own.emplace();
  const fs::path dir = given != nullptr ? fs::path(given) : own->path();
  ASSERT_TRUE(write_file_atomically(dir / "store.json", "{}"));
  ASSERT_TRUE(write_file_atomically(dir / "store.json", "{\"a\":1}"));
  std::ofstream(dir / "download.partial", std::ios::binary) << "model bytes";
  ASSERT_TRUE(move_into_place(dir / "download.partial", dir / "model.bin"));
  std::ofstream(dir / "import.partial", std::ios::binary) << "wav bytes";
  ASSERT_TRUE(move_into_place(dir / "import.partial", dir / "import.wav", Replace::Never));
}

TEST(FilesOnDisk, EveryNewNamePointsAtFlushedDataAndIsFlushedItself) {
  test::TempDir dir("velto-durable");
  ::setenv("VELTO_TRACE_DIR", dir.path().c_str(), 1);
  const auto trace = test::SyscallTrace::of_test("FilesOnDisk.WriteThenMove");
  ::unsetenv("VELTO_TRACE_DIR");
  ASSERT_TRUE(trace.ok()) << trace.output();
  const auto moves = trace.moves_under(dir.path());
  std::vector<std::string> targets;
  for (const auto& m : moves) targets.push_back(fs::path(m.to).filename().string());
  EXPECT_EQ(targets, (std::vector<std::string>{"store.json", "store.json", "model.bin", "import.wav"}));
  for (const auto& m : moves) EXPECT_EQ(trace.durability_fault(m), "") << m.to;
}

}  // namespace
}  // namespace velto::utils
