// The asset scope serves only regular files directly inside an allowed
// folder, whatever the request's encoding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/shell/asset_scope.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velto::platform::shell::AssetScope;
using velto::platform::shell::percent_encode_path;

namespace {

struct Tree {
  velto::test::TempDir dir{"scope"};
  fs::path rec, sub, outside;
  Tree() {
    const fs::path root = fs::canonical(dir.path());
    rec = root / "recordings";
    sub = rec / "sub";
    outside = root / "secret.txt";
    fs::create_directories(sub);
    std::ofstream(rec / "take 1.wav") << "RIFF";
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
  for (const auto& c : cases) EXPECT_EQ(scope.resolve(c.request).has_value(), c.served) << c.request;
}

TEST(AssetScope, RefusesEverythingUntilAFolderIsAllowedAndRejectsMissingFolders) {
  Tree t;
  AssetScope scope;
  EXPECT_FALSE(scope.resolve(percent_encode_path(t.rec.string() + "/take 1.wav")));
  EXPECT_FALSE(scope.allow_directory(t.rec / "missing"));
  EXPECT_FALSE(scope.allow_directory(t.outside));
}

TEST(AssetScope, AFolderAllowedThroughALinkIsMatchedByItsRealPath) {
  Tree t;
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(t.rec / "linked"));
  const std::string real = fs::canonical(t.rec / "linked").string();
  EXPECT_TRUE(scope.resolve(real + "/x.wav"));
  EXPECT_FALSE(scope.resolve(t.rec.string() + "/linked/x.wav"));
}
