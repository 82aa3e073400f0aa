// The asset scope serves only regular files directly inside an allowed
// folder, whatever the request's encoding, and opens only what it serves;
// a request's byte range is answered as HTTP says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/shell/asset_scope.hpp"
#include "platform/shell/byte_ranges.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velto::platform::shell::answer_range;
using velto::platform::shell::AssetScope;
using velto::platform::shell::percent_encode_path;

namespace {

// The folder the tests ask about: rec holds two plain files that may be served and, beside them,
// entries that must be refused. The refused entries really exist on the disk, so a refusal cannot
// be mistaken for a missing file. dir is declared first because the constructor derives the paths
// from it.
struct Tree {
  velto::test::TempDir dir{"scope"};
  fs::path rec, sub, outside;
  Tree() {
    // The scope matches by real path, so the root is resolved first. If the temporary folder were
    // reached through a symbolic link, requests built from the unresolved path would be refused
    // for that alone and hide what the cases test.
    const fs::path root = fs::canonical(dir.path());
    rec = root / "recordings";
    sub = rec / "sub";
    outside = root / "secret.txt";
    fs::create_directories(sub);
    std::ofstream(rec / "take 1.wav") << "RIFF";
    // This name tells one decoding from two: it is requested as "%2541.wav", which decodes once to
    // "%41.wav", a file that exists, and twice to "A.wav", which does not.
    std::ofstream(rec / "%41.wav") << "RIFF";
    std::ofstream(sub / "deep.wav") << "RIFF";
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, rec / "link.wav");
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "x.wav") << "RIFF";
    fs::create_directory_symlink(root / "real", rec / "linked");
    ::mkfifo((rec / "fifo.wav").c_str(), 0600);
  }
};

// Whether descriptor `fd` of this process is open on `path` (a number that
// was closed may have been given to something else since).
bool holds(int fd, const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux this entry is a symbolic link to whatever the descriptor is open on. For a closed
  // number there is no entry, so the read sets ec and the answer is false instead of an exception.
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // ec is tested before canonical() reuses it. If path does not exist, canonical() gives an empty
  // path, which cannot equal the target just read.
  return !ec && target == std::filesystem::canonical(path, ec);
}

}  // namespace

TEST(AssetScope, ServesOnlyRegularFilesDirectlyInsideAnAllowedFolder) {
  Tree t;
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(t.rec));
  const std::string r = t.rec.string();
  struct Case {
    std::string request;
    bool served;
  };
  // The requests for secret.txt, deep.wav and x.wav name regular files that can be read, so what
  // refuses them is the rule about place and spelling. "/take%001.wav" decodes to a name with a
  // NUL byte in it, and "/take%2" ends in the middle of an escape.
  const Case cases[] = {
      {percent_encode_path(r + "/take 1.wav"), true},
      {r + "/take%201.wav", true},
      {percent_encode_path(r + "/%41.wav"), true},   // "%41" as a name, encoded once
      {r + "/%41.wav", false},                       // decodes to "A.wav", absent
      {r + "/../secret.txt", false},
      {r + "/%2e%2e/secret.txt", false},
      {r + "/%2E%2E%2Fsecret.txt", false},
      {r + "/./take%201.wav", false},
      {r + "//take%201.wav", false},
      {r + "/sub/deep.wav", false},                  // not recursive
      {r + "/link.wav", false},                      // symbolic link
      {r + "/linked/x.wav", false},                  // through a symlinked folder
      {r + "/fifo.wav", false},
      {r + "/sub", false},
      {r + "/take%001.wav", false},
      {r + "/take%2", false},
      {t.outside.string(), false},
      {"relative/take%201.wav", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.resolve(c.request).has_value(), c.served) << c.request;
    // What is opened is what is served (a FIFO is refused, not waited on).
    const auto opened = scope.open(c.request);
    EXPECT_EQ(opened.has_value(), c.served) << c.request;
    if (opened) {
      // Four bytes is "RIFF". The file behind link.wav holds "secret", six bytes, so opening the
      // wrong file would show here too.
      EXPECT_EQ(opened->size(), 4u) << c.request;
    }
  }
}

TEST(AssetScope, AnOpenedFileIsReadFromItsStartAndClosedWithItsRecord) {
  Tree t;
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(t.rec));
  auto opened = scope.open(percent_encode_path(t.rec.string() + "/take 1.wav"));
  ASSERT_TRUE(opened);
  const int fd = opened->fd();
  // Without this check the last expectation could pass for a descriptor that had not been open on
  // the file at all.
  ASSERT_TRUE(holds(fd, t.rec / "take 1.wav"));
  char head[4] = {};
  ASSERT_EQ(::pread(fd, head, sizeof head, 0), 4);
  EXPECT_EQ(std::string(head, 4), "RIFF");
  { auto gone = std::move(*opened); }
  EXPECT_FALSE(holds(fd, t.rec / "take 1.wav"));  // closed with the record
}

TEST(AssetRanges, OneRangeOfBytesIsServedAnythingElseIsTheWholeFile) {
  struct Case {
    const char* header;  // nullptr: no Range header
    std::uint64_t size;
    int status;
    std::uint64_t offset, length;
    const char* content_range;
  };
  // A served length is last - first + 1 after the last byte is cut to the end: 900-5000 of 1000
  // becomes 900-999, so 100 bytes from offset 900. A suffix longer than the file starts at 0 and
  // is still a 206. 18446744073709551615 is the largest 64-bit value and is cut like any other
  // end; one more does not fit, so that header counts as malformed and gives the whole file, not a
  // 416.
  const Case cases[] = {
      {nullptr, 1000, 200, 0, 1000, ""},
      {"bytes=0-0", 1000, 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=0-99", 1000, 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=500-599", 1000, 206, 500, 100, "bytes 500-599/1000"},
      {"bytes=900-999", 1000, 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=999-999", 1000, 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=900-5000", 1000, 206, 900, 100, "bytes 900-999/1000"},   // last byte past the end: the end
      {"bytes=0-18446744073709551615", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=100-", 1000, 206, 100, 900, "bytes 100-999/1000"},      // open-ended
      {"bytes=999-", 1000, 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=-100", 1000, 206, 900, 100, "bytes 900-999/1000"},      // the last 100 bytes
      {"bytes=-1000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=-5000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"Bytes=0-9", 1000, 206, 0, 10, "bytes 0-9/1000"},              // the unit in any case
      {" bytes=0-9 ", 1000, 206, 0, 10, "bytes 0-9/1000"},
      {"bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},               // starts past the end
      {"bytes=1000-1999", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=5000-", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=0-", 0, 416, 0, 0, "bytes */0"},                        // nothing in an empty file
      {"bytes=-1", 0, 416, 0, 0, "bytes */0"},
      {nullptr, 0, 200, 0, 0, ""},
      // Not one well-formed range of bytes: ignored.
      {"bytes=0-9,20-29", 1000, 200, 0, 1000, ""},
      {"bytes=9-0", 1000, 200, 0, 1000, ""},
      {"items=0-9", 1000, 200, 0, 1000, ""},
      {"bytes 0-9", 1000, 200, 0, 1000, ""},
      {"bytes=", 1000, 200, 0, 1000, ""},
      {"bytes=-", 1000, 200, 0, 1000, ""},
      {"bytes=a-9", 1000, 200, 0, 1000, ""},
      {"bytes=+1-9", 1000, 200, 0, 1000, ""},
      {"bytes=0x10-", 1000, 200, 0, 1000, ""},
      {"bytes=18446744073709551616-", 1000, 200, 0, 1000, ""},
      {"", 1000, 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    // A missing header and an empty one are different inputs, and building a string_view from a
    // null pointer is undefined, so nullptr becomes nullopt first.
    const auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
    const auto a = answer_range(header, c.size);
    const std::string what = std::string(c.header ? c.header : "(none)") + " of " + std::to_string(c.size);
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.offset, c.offset) << what;
    EXPECT_EQ(a.length, c.length) << what;
    EXPECT_EQ(a.content_range, c.content_range) << what;
  }
}

TEST(AssetScope, RefusesEverythingUntilAFolderIsAllowedAndRejectsMissingFolders) {
  Tree t;
  AssetScope scope;
  EXPECT_FALSE(scope.resolve(percent_encode_path(t.rec.string() + "/take 1.wav")));
  EXPECT_FALSE(scope.allow_directory(t.rec / "missing"));
  // A path that exists but is a regular file is no folder to allow.
  EXPECT_FALSE(scope.allow_directory(t.outside));
}

TEST(AssetScope, AFolderAllowedThroughALinkIsMatchedByItsRealPath) {
  Tree t;
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(t.rec / "linked"));
  const std::string real = fs::canonical(t.rec / "linked").string();
  EXPECT_TRUE(scope.resolve(real + "/x.wav"));
  // This is the same file as in the line above, spelled through the link. Allowing the link opened
  // its target's real path, and the link's own path did not become a second way in.
  EXPECT_FALSE(scope.resolve(t.rec.string() + "/linked/x.wav"));
}
