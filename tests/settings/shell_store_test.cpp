// The key-value store files.

#include "platform/shell/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

using namespace velto;
using velto::shell::Store;
using velto::shell::StoreLoad;
namespace fs = std::filesystem;

namespace {

class ShellStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "t";
    fs::create_directories(dir_);
    path_ = dir_ / "s.json";
    Store::forget_all();
  }
  void TearDown() override {
    Store::forget_all();
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(std::string_view bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  velto::test::TempDir tmp_;
  fs::path dir_, path_;
};

}  // namespace

TEST_F(ShellStoreTest, MissingFileIsEmptyAndSetWritesPrettyJson) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->load_state(), StoreLoad::Missing);
  EXPECT_FALSE((*s)->get("k"));
  json::Object o;
  o.emplace("b", json::Value(1));
  o.emplace("a", json::Value(json::Array{json::Value(true)}));
  ASSERT_TRUE((*s)->set("k", json::Value(o)));
  EXPECT_EQ(read(path_), "{\n  \"k\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_)) (void)e, ++files;
  EXPECT_EQ(files, 1);
  // The same path gives the same store.
  auto again = Store::open(dir_ / "." / "s.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  EXPECT_EQ((*again)->get("k")->find("b")->to_string(), "1");
  ASSERT_TRUE((*s)->remove("k"));
  EXPECT_EQ(read(path_), "{}");
}

TEST_F(ShellStoreTest, DirectoryOrUnreadableFileFailsTheOpen) {
  fs::create_directories(path_);
  auto s = Store::open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error_number, EISDIR);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(ShellStoreTest, DamagedFileIsRecoveredAndBackedUpOnce) {
  const std::string damaged = R"({"a": {"x": 1, "y": [1, 2, "z": 3}, "b": true, "c": {"d": "tru)";
  put(damaged);
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->load_state(), StoreLoad::Repaired);
  EXPECT_EQ((*s)->get("a")->to_string(), R"({"x":1})");
  EXPECT_EQ((*s)->get("b")->to_string(), "true");
  EXPECT_EQ((*s)->get("c")->to_string(), "{}");
  ASSERT_TRUE((*s)->set("b", json::Value(false)));
  EXPECT_EQ(read(dir_ / "s.json.bak"), damaged);
  ASSERT_TRUE((*s)->set("b", json::Value(true)));
  EXPECT_EQ(read(dir_ / "s.json.bak"), damaged);  // copied once
}

// The guards around a replacing write: no damaged original is replaced
// without its copy, and a write that fails leaves the file and the value in
// memory as they were.
TEST_F(ShellStoreTest, NoCopyNoReplaceAndAFailedWriteRollsBack) {
  const std::string damaged = R"({"a": 1, "b": [)";
  put(damaged);
  fs::create_directories(dir_ / "s.json.bak");  // the copy cannot be made
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->set("a", json::Value(2)));
  EXPECT_EQ(read(path_), damaged);
  EXPECT_EQ((*s)->get("a")->to_string(), "1");
  fs::remove(dir_ / "s.json.bak");
  ASSERT_TRUE((*s)->set("a", json::Value(2)));
  EXPECT_EQ(read(dir_ / "s.json.bak"), damaged);

  // The file's place is taken by a folder: the rename over it fails.
  const std::string before = read(path_);
  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_FALSE((*s)->set("a", json::Value(3)));
  EXPECT_EQ((*s)->get("a")->to_string(), "2");
  EXPECT_FALSE((*s)->remove("a"));
  EXPECT_EQ((*s)->get("a")->to_string(), "2");
  fs::remove(path_);
  ASSERT_TRUE((*s)->set("c", json::Value(true)));
  EXPECT_NE(read(path_).find("\"a\": 2"), std::string::npos) << read(path_);
  EXPECT_NE(before.find("\"a\": 2"), std::string::npos);
  // The store and its copy hold API keys: private to the user.
  for (const auto& f : {path_, dir_ / "s.json.bak"})
    EXPECT_EQ(static_cast<unsigned>(fs::status(f).permissions()) & 0777, 0600u) << f;
}

TEST_F(ShellStoreTest, TextThatIsNoObjectIsUnreadable) {
  for (std::string_view text : {"[1, 2]", "", "garbage", "\"str\""}) {
    Store::forget_all();
    put(text);
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->load_state(), StoreLoad::Unreadable) << text;
    ASSERT_TRUE((*s)->set("k", json::Value(1)));
    EXPECT_EQ(read(dir_ / "s.json.bak"), text);
    fs::remove(dir_ / "s.json.bak");
  }
}

TEST_F(ShellStoreTest, RecoverObjectMembers) {
  struct Case {
    std::string_view text;
    std::optional<std::string> recovered;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": )", R"({"a":1})"},
      {R"({"a": "x\"}", "b": [1,)", R"({"a":"x\"}"})"},
      {R"({"a": 1, 7: 2, "c": 3})", R"({"a":1,"c":3})"},
      {R"({"k": {"in": 1, "bad": tru}, "m": null})", R"({"k":{"in":1},"m":null})"},
      {R"({"k": {"deep": {"x": 1, "y": }}})", R"({"k":{}})"},
      {"[1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = shell::recover_object_members(c.text);
    if (!c.recovered) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(json::Value(*r).to_string(), *c.recovered) << c.text;
  }
}

TEST_F(ShellStoreTest, RelativePathsLiveInTheStoreDirectory) {
  shell::set_store_directory(dir_ / "data");
  EXPECT_EQ(shell::resolve_store_path("x.json"), dir_ / "data" / "x.json");
  EXPECT_EQ(shell::resolve_store_path("/abs/x.json"), fs::path("/abs/x.json"));
  auto s = Store::open("x.json");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "x.json"));
  shell::set_store_directory({});
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(shell::store_directory(), fs::path("/xdg/data/tw.ornel.quibquibquib"));
  ::unsetenv("XDG_DATA_HOME");
}

// What the store reads back bounds what it writes: a store whose text would
// be larger than the reader takes is refused with its size, the file keeps
// its last content and the store its last value. (Control characters take
// six bytes each in the file, so the value in memory is a sixth of that.)
TEST_F(ShellStoreTest, AStoreLargerThanTheReaderTakesIsNeverWritten) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("k", json::Value("small")));
  const std::string before = read(path_);
  const auto generation = (*s)->generation();
  {
    auto w = (*s)->set("big", json::Value(std::string(Store::kMaxFileBytes / 6 + 1, '\x01')));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().error_number, EFBIG);
    EXPECT_NE(w.error().message.find("cannot write " + path_.string() + ": it would take "), std::string::npos)
        << w.error().message;
    EXPECT_NE(w.error().message.find("more than the 268435456 bytes a store is read back with"), std::string::npos)
        << w.error().message;
  }
  EXPECT_EQ(read(path_), before);
  EXPECT_FALSE((*s)->get("big"));
  EXPECT_EQ((*s)->generation(), generation);
  ASSERT_TRUE((*s)->set("k", json::Value("next")));
  EXPECT_GT((*s)->generation(), generation);
}

// A store file that is a symbolic link is read through the link; its copy
// kept before a replacing write is a link to the same place, never a copy
// of what the link points to.
TEST_F(ShellStoreTest, ALinkIsKeptAsideAsALink) {
  const fs::path elsewhere = tmp_.path() / "elsewhere.txt";
  const std::string theirs = "not a store: someone else's file";
  std::ofstream(elsewhere, std::ios::binary) << theirs;
  fs::create_symlink(elsewhere, path_);
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->load_state(), StoreLoad::Unreadable);
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  const fs::path kept = dir_ / "s.json.bak";
  ASSERT_TRUE(fs::is_symlink(kept));
  EXPECT_EQ(fs::read_symlink(kept), elsewhere);
  EXPECT_EQ(read(elsewhere), theirs);
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read(path_), "{\n  \"k\": 1\n}");
  // Nothing is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.json", "s.json.bak"}));
}

// A store file that becomes a link while the store is open: later opens
// still give the same store (what it holds, not what the link points to),
// and its next write keeps the link aside and writes the store in its place.
// A link that was clean when opened is kept aside the same way, and so is
// the folder reached through a link the same store.
TEST_F(ShellStoreTest, AFileThatBecomesALinkIsStillTheSameStoreAndTheLinkIsKeptAside) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("in use", json::Value(true)));
  const fs::path elsewhere = tmp_.path() / "notes.txt";
  const std::string theirs = "someone else's notes, not a store";
  std::ofstream(elsewhere, std::ios::binary) << theirs;
  fs::remove(path_);
  fs::create_symlink(elsewhere, path_);

  auto again = Store::open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  fs::create_directory_symlink(dir_, tmp_.path() / "linked");
  auto through_folder = Store::open(tmp_.path() / "linked" / "s.json");
  ASSERT_TRUE(through_folder);
  EXPECT_EQ(through_folder->get(), s->get());

  ASSERT_TRUE((*again)->set("k", json::Value(2)));
  const fs::path kept = dir_ / "s.json.bak";
  ASSERT_TRUE(fs::is_symlink(kept));
  EXPECT_EQ(fs::read_symlink(kept), elsewhere);
  EXPECT_EQ(read(elsewhere), theirs);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
  EXPECT_EQ(read(path_), "{\n  \"in use\": true,\n  \"k\": 2\n}");

  // A link to a clean store, opened as such: read through the link, and
  // kept aside at the first write all the same.
  fs::remove(kept);
  const fs::path shared = tmp_.path() / "shared.json";
  std::ofstream(shared, std::ios::binary) << R"({"from": "shared"})";
  const fs::path other = dir_ / "o.json";
  fs::create_symlink(shared, other);
  auto o = Store::open(other);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->load_state(), StoreLoad::Clean);
  ASSERT_TRUE((*o)->get("from"));
  EXPECT_EQ((*o)->get("from")->to_string(), R"("shared")");
  ASSERT_TRUE((*o)->set("k", json::Value(3)));
  ASSERT_TRUE(fs::is_symlink(dir_ / "o.json.bak"));
  EXPECT_EQ(fs::read_symlink(dir_ / "o.json.bak"), shared);
  EXPECT_EQ(read(shared), R"({"from": "shared"})");
  EXPECT_EQ(read(other), "{\n  \"from\": \"shared\",\n  \"k\": 3\n}");
}

// When the link cannot be kept aside (a folder holds the copy's name),
// nothing is written: the link stays as it was and the store keeps its
// last value.
TEST_F(ShellStoreTest, ALinkThatCannotBeKeptAsideIsNotWrittenOver) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  const fs::path elsewhere = tmp_.path() / "elsewhere.json";
  std::ofstream(elsewhere, std::ios::binary) << "{}";
  fs::remove(path_);
  fs::create_symlink(elsewhere, path_);
  fs::create_directories(dir_ / "s.json.bak" / "taken");
  auto w = (*s)->set("k", json::Value(2));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("cannot keep the link " + path_.string()), std::string::npos) << w.error().message;
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(elsewhere), "{}");
  ASSERT_TRUE((*s)->get("k"));
  EXPECT_EQ((*s)->get("k")->to_string(), "1");
}
