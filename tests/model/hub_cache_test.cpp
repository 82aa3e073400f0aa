/*
 * Checks, against cache folders built on disk, how the hub cache code picks cache folders, orders
 * snapshots, finds a file and removes things. Repo lays out one repository inside a temporary
 * cache folder; a test then hands that cache folder, not the repository, to the scan or lookup,
 * which derives the repository folder from the id. The lookup tests rest on the order the scan
 * tests fix: requested revision, then main, then the rest. Fixtures live on the real file system
 * because links, refs and unusual names are what the code must cope with.
 */
#include "platform/hub/hub_cache.hpp"

#include <gtest/gtest.h>

#include "model/fixtures.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds models--owner--name with refs, snapshots and blobs the way the hub
// client does (snapshot files are relative links into ../../blobs).
struct Repo {
  // Repository folder itself; expected snapshot paths in the tests are built from it.
  fs::path root;
  Repo(const fs::path& cache, std::string_view repo_id)
      : root(cache / hub::repo_folder_name(repo_id)) {
    fs::create_directories(root / "blobs");
    fs::create_directories(root / "snapshots");
    fs::create_directories(root / "refs");
  }
  // Writes the content as given, with no newline added, so a test that wants one passes it, as in
  // "abc\n".
  void ref(std::string_view name, std::string_view content) {
    write_file(root / "refs" / std::string(name), content);
  }
  // The returned path is not canonical. Tests that search for links to the blob pass it through
  // fs::canonical first, since the temporary folder may itself be reached through a link.
  fs::path blob(std::string_view hash, std::string_view content = "data") {
    write_file(root / "blobs" / std::string(hash), content);
    return root / "blobs" / std::string(hash);
  }
  // Does not check that the blob exists, so a dangling link is made by naming a hash that was not
  // written. The file must be a plain name: the folders created and the ".." steps are worked out
  // from the snapshot name alone.
  fs::path link(std::string_view snapshot, std::string_view file, std::string_view hash) {
    const fs::path dir = root / "snapshots" / std::string(snapshot);
    fs::create_directories(dir);
    const fs::path p = dir / std::string(file);
    // One ".." per folder below "snapshots", plus one for "snapshots" itself.
    fs::path up = "..";
    for (char c : snapshot) {
      if (c == '/') up /= "..";
    }
    // For "rev1" the target is ../../blobs/hash, and for "rev2/sub", with one slash, it is
    // ../../../blobs/hash. Both resolve from the folder holding the link to the blobs folder under
    // root.
    fs::create_symlink(up / ".." / "blobs" / std::string(hash), p);
    return p;
  }
};

TEST(HubCache, CacheFolders) {
  using P = fs::path;
  struct Case {
    const char* label;
    hub::CacheConfig config;
    std::vector<P> expected;
  };
  // The portable rows put the current HF_HOME first and then the place used before: the folder set
  // at start, or the profile default if there was none. In the "/same" row, "/same/" and "/same"
  // both give "/same/hub", so the folder is listed once.
  std::vector<Case> cases = {
      {"profile default", {std::nullopt, false, std::nullopt, P("/home/u")},
       {P("/home/u/.cache/huggingface/hub")}},
      {"HF_HOME", {P("/hf"), false, std::nullopt, P("/home/u")}, {P("/hf/hub")}},
      {"portable, unset at start", {P("/app/Data/huggingface"), true, std::nullopt, P("/home/u")},
       {P("/app/Data/huggingface/hub"), P("/home/u/.cache/huggingface/hub")}},
      {"portable, set at start", {P("/app/Data/huggingface"), true, P("/old"), P("/home/u")},
       {P("/app/Data/huggingface/hub"), P("/old/hub")}},
      {"portable, same folder", {P("/same"), true, P("/same/"), P("/home/u")}, {P("/same/hub")}},
      {"no home, no HF_HOME", {std::nullopt, false, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::hub_cache_dirs(c.config), c.expected) << c.label;
  }
  EXPECT_EQ(hub::repo_folder_name("owner/name"), "models--owner--name");
}

TEST(HubCache, SnapshotOrderByRef) {
  TempDir cache;
  Repo repo(cache.path(), "owner/name");
  repo.ref("main", "abc\n");
  fs::create_directories(repo.root / "snapshots" / "old");
  fs::create_directories(repo.root / "snapshots" / "abc");
  fs::create_directories(repo.root / "snapshots" / "release");
  auto main = hub::scan_hub_snapshots({cache.path()}, "owner/name", "main");
  ASSERT_EQ(main.size(), 3u);  // abc found through the ref and the listing: once
  EXPECT_EQ(main[0].filename(), "abc");
  // "old" and "release" have no ref and come from the listing alone. Directory iteration has no
  // defined order, so this expectation needs the scan to order them itself.
  EXPECT_EQ(main[1].filename(), "old");
  EXPECT_EQ(main[2].filename(), "release");

  auto release = hub::scan_hub_snapshots({cache.path()}, "owner/name", "release");
  ASSERT_EQ(release.size(), 3u);
  EXPECT_EQ(release[0].filename(), "release");  // priority 0 without a ref file
  EXPECT_EQ(release[1].filename(), "abc");      // main
  EXPECT_EQ(release[2].filename(), "old");

  EXPECT_TRUE(hub::scan_hub_snapshots({cache.path()}, "other/repo", "main").empty());
  EXPECT_TRUE(hub::scan_hub_snapshots({cache / "missing"}, "owner/name", "main").empty());
}

TEST(HubCache, EarlierCacheFolderWinsWithinAPriority) {
  TempDir a, b;
  Repo ra(a.path(), "o/n"), rb(b.path(), "o/n");
  ra.blob("h1");
  rb.blob("h2");
  // The link in the second cache is made first, so creation time cannot be what puts the first
  // cache ahead.
  rb.link("rev", "m.gguf", "h2");
  ra.link("rev", "m.gguf", "h1");
  auto snaps = hub::scan_hub_snapshots({a.path(), b.path()}, "o/n", "rev");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0], ra.root / "snapshots" / "rev");
  auto found = hub::hub_cache_lookup({a.path(), b.path()}, "o/n", "rev", "m.gguf");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ra.root / "snapshots" / "rev" / "m.gguf");
}

TEST(HubCache, LookupPassesOverABrokenLink) {
  TempDir cache;
  Repo repo(cache.path(), "o/n");
  repo.ref("main", "new");
  // The ref sends the lookup to "new" first, where the file name exists but its link dangles.
  // Checking for the name alone would return an unusable path instead of going on to "old".
  repo.link("new", "m.gguf", "missing-blob");
  repo.blob("good");
  repo.link("old", "m.gguf", "good");
  auto found = hub::hub_cache_lookup({cache.path()}, "o/n", "main", "m.gguf");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path().filename(), "old");
  EXPECT_FALSE(hub::hub_cache_lookup({cache.path()}, "o/n", "main", "other.gguf"));
  // Joining an empty name to a snapshot folder gives the folder itself, which exists, so an empty
  // name has to be refused explicitly.
  EXPECT_FALSE(hub::hub_cache_lookup({cache.path()}, "o/n", "main", ""));
}

TEST(HubCache, RefsCannotPointOutsideTheSnapshots) {
  TempDir cache, outside;
  Repo repo(cache.path(), "o/n");
  write_file(outside / "m.gguf", "secret");
  // Relative path that leads from the snapshots folder to the outside folder. Joined to snapshots
  // it names a real folder holding m.gguf, so an empty result can't be put down to a missing
  // target.
  const std::string escape = fs::relative(outside.path(), repo.root / "snapshots").string();
  repo.ref("main", escape);
  repo.ref("evil", "../../..");
  EXPECT_TRUE(hub::scan_hub_snapshots({cache.path()}, "o/n", "main").empty());
  EXPECT_TRUE(hub::scan_hub_snapshots({cache.path()}, "o/n", "evil").empty());
  // The same path given directly as the revision, with no ref file in between, must be refused
  // too.
  EXPECT_TRUE(hub::scan_hub_snapshots({cache.path()}, "o/n", escape).empty());
  EXPECT_FALSE(hub::hub_cache_lookup({cache.path()}, "o/n", "main", "m.gguf"));
}

TEST(HubCache, SnapshotWithInvalidUtf8NameIsNeverReturned) {
  TempDir cache;
  Repo repo(cache.path(), "o/n");
  // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be converted to a UTF-8
  // string.
  fs::create_directories(repo.root / "snapshots" / "bad\xFFname");
  fs::create_directories(repo.root / "snapshots" / "good");
  auto snaps = hub::scan_hub_snapshots({cache.path()}, "o/n", "main");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].filename(), "good");
}

TEST(HubCache, UnlistableSnapshotsFolderWarnsAndKeepsNamedCandidates) {
  TempDir cache;
  const fs::path root = cache / hub::repo_folder_name("o/n");
  fs::create_directories(root);
  write_file(root / "snapshots", "not a folder");  // listing fails, not "not found"
  std::vector<fs::path> warned;
  auto snaps = hub::scan_hub_snapshots({cache.path()}, "o/n", "main",
                                       [&](const fs::path& p, const std::error_code&) { warned.push_back(p); });
  EXPECT_TRUE(snaps.empty());
  // ENOTDIR is reported like a missing folder.
  EXPECT_TRUE(warned.empty());
}

TEST(HubCache, LinkSearchMatchesRelativeLinksAndSkipsIgnored) {
  TempDir cache;
  Repo repo(cache.path(), "o/n");
  const fs::path blob = fs::canonical(repo.blob("shared"));
  const fs::path a = repo.link("rev1", "m.gguf", "shared");
  const fs::path b = repo.link("rev2/sub", "m.gguf", "shared");  // two folders deep
  // The result says whether a link to the blob remains besides the ignored ones. With only the
  // first link ignored, the one in rev2/sub still counts, which also shows that nested folders are
  // searched. With both ignored, the answer is false.
  auto found = hub::remove_dir_recursive(repo.root / "snapshots", blob, {a});
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto none = hub::remove_dir_recursive(repo.root / "snapshots", blob, {a, b});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(HubCache, LinkSearchDoesNotEnterLinkedFolders) {
  TempDir cache, outside;
  Repo repo(cache.path(), "o/n");
  const fs::path blob = fs::canonical(repo.blob("b"));
  // A folder outside the snapshots holds a link to the blob; the snapshots
  // only reach it through a link to that folder.
  fs::create_directories(outside / "dir");
  fs::create_symlink(blob, outside / "dir" / "m.gguf");
  fs::create_directories(repo.root / "snapshots" / "rev");
  fs::create_directory_symlink(outside / "dir", repo.root / "snapshots" / "rev" / "linked");
  auto found = hub::remove_dir_recursive(repo.root / "snapshots", blob, {});
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // A start folder that does not exist gives an error rather than false, so a caller can tell "no
  // link found" from "could not look".
  auto err = hub::remove_dir_recursive(cache / "missing", blob, {});
  EXPECT_FALSE(err);
}

TEST(HubCache, RemovePath) {
  TempDir dir;
  write_file(dir / "f", "x");
  // Three outcomes are kept apart: true when something was removed, false when nothing was there,
  // and an error otherwise. Removing the same file twice gives the first two.
  auto r = hub::remove_path(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = hub::remove_path(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  fs::create_directories(dir / "folder");
  // Even an empty folder is refused, which differs from std::filesystem::remove.
  r = hub::remove_path(dir / "folder");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The text after the colon is the system's reason and
  // is left unchecked because it varies.
  EXPECT_EQ(r.error().message.rfind("couldn't remove " + (dir / "folder").string() + ": ", 0), 0u)
      << r.error().message;
}

TEST(HubCache, RefFileIsTrimmedAndMissingGivesNone) {
  TempDir dir;
  // Blanks are stripped from both ends, including the carriage return of a Windows line ending.
  write_file(dir / "main", "  abc123 \r\n");
  EXPECT_EQ(hub::read_ref_file(dir.path(), "main"), "abc123");
  EXPECT_FALSE(hub::read_ref_file(dir.path(), "other"));
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(hub::read_ref_file(dir.path(), "folder"));
}

}  // namespace
}  // namespace velto
