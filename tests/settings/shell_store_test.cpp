// The key-value store files.

#include "platform/shell/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  const fs::path last_name = dir_ / "s.json.18446744073709551615.bak";  // the copy cannot be named
  std::ofstream(last_name) << "a copy";
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  auto refused = (*s)->set("a", json::Value(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot keep a copy of " + path_.string() + ": no number is left for its name");
  EXPECT_EQ(read(path_), damaged);
  EXPECT_EQ((*s)->get("a")->to_string(), "1");
  fs::remove(last_name);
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
  // Writes refused after the link was kept aside (too large here; a full
  // disk in life) keep it aside once, however often they are tried.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE((*s)->set("big", json::Value(std::string(Store::kMaxFileBytes / 6 + 1, '\x01'))));
  EXPECT_TRUE(fs::is_symlink(path_));
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  EXPECT_EQ((*s)->asides().count, 1u);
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
  std::ofstream(dir_ / "s.json.18446744073709551615.bak") << "a copy";
  auto w = (*s)->set("k", json::Value(2));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "cannot keep a copy of " + path_.string() + ": no number is left for its name");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(elsewhere), "{}");
  ASSERT_TRUE((*s)->get("k"));
  EXPECT_EQ((*s)->get("k")->to_string(), "1");
}

// The name of each copy kept aside: the first keeps the plain name, the next
// one is numbered past the highest present (gaps and all), names of no copy
// are not counted, and past the bound the oldest copies go.
TEST(StoreAsideNames, NextNameAndTheCopiesRemovedPastTheBound) {
  auto numbered = [](int from, int to) {
    std::vector<std::string> names;
    for (int n = from; n <= to; ++n) names.push_back("s.json." + std::to_string(n) + ".bak");
    return names;
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::optional<std::string> name;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"none present", {"s.json", "other.json.bak", "s.json.tmp-a1b2c3"}, "s.json.bak", {}},
      {"the plain copy present", {"s.json", "s.json.bak"}, "s.json.2.bak", {}},
      {"gaps", {"s.json.bak", "s.json.3.bak", "s.json.7.bak"}, "s.json.8.bak", {}},
      {"the older copies removed by the user", {"s.json.4.bak"}, "s.json.5.bak", {}},
      {"names of no copy",
       {"s.json.01.bak", "s.json.x.bak", "s.json.2.bak.tmp-a1b2c3", "s.json.-1.bak", "xs.json.5.bak", "s.json..bak",
        "s.json.0.bak", "s.json.99999999999999999999.bak", "s.json.bak2", "t.json.bak"},
       "s.json.bak",
       {}},
      {"below the bound", with({"s.json.bak"}, numbered(2, 9)), "s.json.10.bak", {}},
      {"the bound reached", with({"s.json.bak"}, numbered(2, 10)), "s.json.11.bak", {"s.json.bak"}},
      {"past the bound",
       with({"s.json.bak"}, numbered(1, 11)),
       "s.json.12.bak",
       {"s.json.bak", "s.json.1.bak", "s.json.2.bak"}},
      {"no number left", {"s.json.bak", "s.json.18446744073709551615.bak"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = shell::plan_aside("s.json", c.present);
    EXPECT_EQ(plan.name, c.name);
    EXPECT_EQ(plan.removed, c.removed);
  }
  EXPECT_EQ(shell::kKeptAsides, 10u);
}

// Every file kept aside keeps its own name: a damaged file, then another
// one at the next start, then a link, are all there with what each held,
// and the store says which copy it made. Past the bound the oldest copies
// go, files and links only.
TEST_F(ShellStoreTest, EveryCopyKeptAsideKeepsItsOwnName) {
  const std::string first = R"({"a": 1, "b": [)";
  const std::string second = "not even an object";
  put(first);
  {
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->asides().count, 0u);
    ASSERT_TRUE((*s)->set("a", json::Value(2)));
    ASSERT_TRUE((*s)->set("a", json::Value(3)));  // copied once per store
    EXPECT_EQ((*s)->asides().count, 1u);
    ASSERT_TRUE((*s)->asides().last);
    EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.bak");
    EXPECT_TRUE((*s)->asides().last->removed.empty());
  }
  Store::forget_all();  // as at the next start
  put(second);
  {
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->backup_original());
    EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.2.bak");
    ASSERT_TRUE((*s)->set("a", json::Value(4)));
    EXPECT_EQ((*s)->asides().count, 1u);
  }
  const fs::path elsewhere = tmp_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "someone else's file";
  fs::remove(path_);
  fs::create_symlink(elsewhere, path_);
  {
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->set("a", json::Value(5)));
    EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.3.bak");
  }
  EXPECT_EQ(read(dir_ / "s.json.bak"), first);
  EXPECT_EQ(read(dir_ / "s.json.2.bak"), second);
  ASSERT_TRUE(fs::is_symlink(dir_ / "s.json.3.bak"));
  EXPECT_EQ(fs::read_symlink(dir_ / "s.json.3.bak"), elsewhere);
  EXPECT_EQ(read(elsewhere), "someone else's file");
  EXPECT_EQ(read(path_), "{\n  \"a\": 5\n}");
  for (const char* name : {"s.json.bak", "s.json.2.bak"})
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ / name).permissions()) & 0777, 0600u) << name;

  // Past the bound: a folder that has a copy's name stays.
  fs::create_directories(dir_ / "s.json.1.bak" / "inside");
  for (int n = 5; n <= 12; ++n) std::ofstream(dir_ / ("s.json." + std::to_string(n) + ".bak")) << n;
  Store::forget_all();
  put(first);
  {
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->set("a", json::Value(6)));
    ASSERT_TRUE((*s)->asides().last);
    EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.13.bak");
    EXPECT_EQ((*s)->asides().last->removed, (std::vector<fs::path>{dir_ / "s.json.bak", dir_ / "s.json.2.bak"}));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.json", "s.json.1.bak", "s.json.10.bak", "s.json.11.bak",
                                             "s.json.12.bak", "s.json.13.bak", "s.json.3.bak", "s.json.5.bak",
                                             "s.json.6.bak", "s.json.7.bak", "s.json.8.bak", "s.json.9.bak"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "s.json.1.bak" / "inside"));
  EXPECT_EQ(read(dir_ / "s.json.13.bak"), first);
}

// Processes that keep copies of the same file at the same moment never
// write over one another's: each copy gets a name of its own.
TEST_F(ShellStoreTest, CopiesKeptAsideAtOnceByManyProcessesAllKeepTheirNames) {
  const std::string damaged = R"({"a": 1, "b": [)";
  put(damaged);
  constexpr int kProcesses = 8;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto s = Store::open(path_);
      if (!s || (*s)->load_state() != StoreLoad::Repaired) ::_exit(2);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      if (::read(go[0], &c, 1) != 0) ::_exit(4);  // all at once, when the test closes the pipe
      ::_exit((*s)->backup_original() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < kProcesses; ++i) {
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a process did not open the store";
  }
  ::close(go[1]);  // every reader wakes
  ::close(ready[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path() != path_) {
      copies.push_back(e.path().filename());
      EXPECT_EQ(read(e.path()), damaged) << e.path();
    }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"s.json.2.bak", "s.json.3.bak", "s.json.4.bak", "s.json.5.bak",
                                              "s.json.6.bak", "s.json.7.bak", "s.json.8.bak", "s.json.bak"}));
}
