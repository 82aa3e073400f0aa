/*
 * Checks a downloaded file against its expected SHA-256 digest and pins what becomes of the file
 * in each case. A match keeps it, a mismatch deletes it so that corrupt bytes are not used or
 * resumed, and a read error leaves it for another try. The optional hook is told the size of each
 * block read, which lets the tests count reads or make one fail. The last test fixes the wording
 * of shared error messages.
 */
#include "managers/model/verify.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "model/fixtures.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Verify, MatchingDigestKeepsTheFile) {
  TempDir dir;
  write_file(dir / "m.bin", "abc");
  log::Capture cap;
  EXPECT_TRUE(download::verify_file(dir / "m.bin", std::string(kAbcSha), "small"));
  EXPECT_TRUE(fs::exists(dir / "m.bin"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "SHA256 verified for model small"));
  // An empty file is ordinary input: it has a digest of its own and verifies like any other.
  write_file(dir / "empty.bin", "");
  EXPECT_TRUE(download::verify_file(dir / "empty.bin", std::string(kEmptySha), "e"));
}

// The path does not exist, so an attempt to open it would fail; success shows that a missing
// digest ends the check before the file is touched.
TEST(Verify, WithoutDigestTheFileIsNotRead) {
  TempDir dir;
  std::size_t reads = 0;
  // Returning nothing lets the reading go on; returning a text makes the read fail with that text.
  auto hook = [&](std::size_t) -> std::optional<std::string> { ++reads; return std::nullopt; };
  EXPECT_TRUE(download::verify_file(dir / "missing.bin", std::nullopt, "x", hook));
  EXPECT_EQ(reads, 0u);
}

TEST(Verify, MismatchDeletesAndReports) {
  struct Case {
    const char* content;
    std::string expected;
  };
  // Capitals and surrounding spaces never match the lower-case digest.
  std::string upper(kAbcSha);
  // Digits stay as they are and a to f become capitals. The cast matters because toupper is only
  // defined for values that fit an unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first two cases have the right content and a badly written digest; the last two have a
  // good digest and content that is empty or differs in one byte.
  for (const auto& c : {Case{"abc", upper}, Case{"abc", std::string(" ") + kAbcSha},
                        Case{"", kAbcSha}, Case{"abd", kAbcSha}}) {
    // A new folder for each case, since the check removes the file.
    TempDir dir;
    write_file(dir / "m.bin", c.content);
    log::Capture cap;
    auto r = download::verify_file(dir / "m.bin", c.expected, "org/repo/m.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download verification failed for model org/repo/m.bin: file is corrupt. Please retry.");
    EXPECT_FALSE(fs::exists(dir / "m.bin"));
    // The line ends at "got " because the digest that was computed differs from case to case.
    EXPECT_TRUE(cap.contains(log::Level::Warn, "SHA256 mismatch for model org/repo/m.bin: expected " +
                                                   c.expected + ", got "));
  }
}

// A file that could not be read has not been shown to be corrupt, so these errors have their own
// wording and nothing is deleted.
TEST(Verify, ReadErrorsReportWithoutDeleting) {
  TempDir dir;
  // Missing file: the opening error is in the message.
  auto missing = download::verify_file(dir / "nope.bin", std::string(kAbcSha), "m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to verify download for model m: No such file or directory (os error 2). Please retry.");

  // A read that fails part-way leaves the file for a retry.
  write_file(dir / "big.bin", std::string(200000, 'x'));
  // 200,000 bytes take three full blocks of 65,536 and one of 3,392, so failing at the second call
  // stops the check in the middle of the file.
  int calls = 0;
  auto failing = [&](std::size_t) -> std::optional<std::string> {
    if (++calls == 2) return std::string("Input/output error (os error 5)");
    return std::nullopt;
  };
  auto r = download::verify_file(dir / "big.bin", std::string(kAbcSha), "m", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to verify download for model m: Input/output error (os error 5). Please retry.");
  EXPECT_TRUE(fs::exists(dir / "big.bin"));

  // A real read error from the system (a folder opens but cannot be read).
  fs::create_directories(dir / "folder.bin");
  // Linux lets a folder be opened for reading and refuses the read itself with error 21, so this
  // goes through the read path and not the opening one.
  auto dir_err = download::verify_file(dir / "folder.bin", std::string(kAbcSha), "m");
  ASSERT_FALSE(dir_err);
  EXPECT_EQ(dir_err.error(), "Failed to verify download for model m: Is a directory (os error 21). Please retry.");
  EXPECT_TRUE(fs::is_directory(dir / "folder.bin"));
}

TEST(Verify, StreamsInBlocksOf64KiB) {
  TempDir dir;
  // 196,618 bytes: three full blocks, a short one of 10, and then the empty read that marks the
  // end, which is reported to the hook too.
  write_file(dir / "m.bin", std::string(3 * 65536 + 10, 'a'));
  std::vector<std::size_t> blocks;
  auto hook = [&](std::size_t n) -> std::optional<std::string> { blocks.push_back(n); return std::nullopt; };
  auto digest = download::sha256_file(dir / "m.bin", hook);
  ASSERT_TRUE(digest);
  EXPECT_EQ(blocks, (std::vector<std::size_t>{65536, 65536, 65536, 10, 0}));
  EXPECT_EQ(digest->size(), 64u);
}

TEST(Verify, ErrorBuilders) {
  EXPECT_EQ(model::hub_init_error("boom"), "Failed to init Hugging Face API: boom");
  EXPECT_EQ(model::not_found_error("x"), "Model not found: x");
  EXPECT_EQ(download::verify_panicked_error("p"), "SHA256 task panicked: p");
  EXPECT_EQ(download::stall_error("https://h/f"), "no response within 60s from https://h/f");
}

}  // namespace
}  // namespace velto
