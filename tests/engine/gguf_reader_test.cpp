// The engine's view of a model file, read with the program's one GGUF reader:
// which outcome each kind of file gets, and the keys it hands the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gguf_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace {

using transcribe_engine::GgufError;
using transcribe_engine::GgufFile;

// Writes one file for each way a read can end, checks the outcome the reader gives it, and then
// looks up keys in the one file that reads whole. le64() supplies the little-endian 64-bit counts
// and lengths for the headers put together by hand.
std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  // Lowest byte first: le64(1) is 01 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(EngineGgufReader, EachKindOfFileGetsItsOutcome) {
  velto::test::TempDir dir;
  const std::string scripted =
      velto::make_model::scripted_model("s", R"({"runs":[{"text":"x"}]})", {"en", "de"}, false).bytes();
  // The zero is the tensor count. The key count comes next, and each case appends its own.
  const std::string header = std::string("GGUF\x03\0\0\0", 8) + le64(0);
  // One pair whose value is an array of arrays.
  const std::string nested = header + le64(1) + le64(1) + "k" + std::string("\x09\0\0\0", 4) +
                             std::string("\x09\0\0\0", 4) + le64(0);
  // Opening a FIFO that has no writer would normally block, so a reader that opened it like a
  // plain file would hang the test here.
  ASSERT_EQ(::mkfifo(dir.file("fifo.gguf").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.gguf");
  struct Case {
    const char* name;
    std::string path;
    GgufError outcome;
  } cases[] = {
      {"nothing there", dir.file("absent.gguf"), GgufError::NotFound},
      {"below a file", dir.write("file", "x") + "/m.gguf", GgufError::NotFound},
      {"a folder", dir.file("folder.gguf"), GgufError::NotGguf},
      {"a FIFO (never blocks)", dir.file("fifo.gguf"), GgufError::NotGguf},
      {"text", dir.write("t.gguf", "just some text"), GgufError::NotGguf},
      {"another version", dir.write("v.gguf", std::string("GGUF\x09\0\0\0", 8) + std::string(16, '\0')),
       GgufError::NotGguf},
      {"empty", dir.write("e.gguf", ""), GgufError::Truncated},
      {"cut in a string", dir.write("c.gguf", scripted.substr(0, scripted.size() - 5)), GgufError::Truncated},
      {"a huge key count", dir.write("h.gguf", header + le64(0x7fffffffffffffffull)), GgufError::Truncated},
      {"a nested array", dir.write("n.gguf", nested), GgufError::Truncated},
      {"whole", dir.write("s.gguf", scripted), GgufError::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each file, so that keys from one read cannot show up in the next.
    GgufFile f;
    EXPECT_EQ(transcribe_engine::read_gguf(c.path.c_str(), f), c.outcome);
    if (c.outcome != GgufError::None) {
      // A failed read hands over nothing, not even the pairs that came before the cut, so a caller
      // cannot go on with half a file.
      EXPECT_TRUE(f.metadata.empty());
    }
  }
  GgufFile f;
  ASSERT_EQ(transcribe_engine::read_gguf(dir.file("s.gguf").c_str(), f), GgufError::None);
  ASSERT_NE(f.string("velto.engine"), nullptr);
  EXPECT_EQ(*f.string("velto.engine"), "scripted");
  EXPECT_EQ(f.strings("velto.languages"), (std::vector<std::string>{"en", "de"}));
  // The fallback is true, so false can only have come from the file.
  EXPECT_FALSE(f.boolean("velto.streaming", true));
  EXPECT_EQ(f.string("general.name"), nullptr) << "only the engine's keys are kept";
}

}  // namespace
