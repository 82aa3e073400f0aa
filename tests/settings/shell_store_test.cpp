// The key-value store files.

#include "platform/shell/store/store.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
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
  // Puts `bytes` in the store file's place as an editor saves: a new file
  // renamed over it.
  void put_by_rename(std::string_view bytes) {
    const fs::path saved = dir_ / ".editor-save";
    std::ofstream(saved, std::ios::binary) << bytes;
    fs::rename(saved, path_);
  }
  // The names in the store's folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  velto::test::TempDir tmp_;
  fs::path dir_, path_;
};

// A system call made to fail: always when `arg` is -1, otherwise only when
// its argument `arg` has one of the bits of `bits` (with `unless`: none).
struct FailingCall {
  long number;
  int arg = -1;
  __u32 bits = 0;
  bool unless = false;
};

// Runs `body` in a child process in which the system calls `calls` fail
// with `error`, whoever the test runs as (a seccomp filter: as a full disk
// fails them), and returns what `body` returned; -1 when the child did not
// end by itself, 100 when the filter could not be set.
int in_child_where_calls_fail(std::initializer_list<FailingCall> calls, int error,
                              const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const sock_filter load_number = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    const sock_filter fail =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA));
    std::vector<sock_filter> filter{load_number};
    for (const FailingCall& c : calls) {
      const auto number = static_cast<__u32>(c.number);
      if (c.arg < 0) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
        filter.push_back(fail);
        continue;
      }
      // The argument's low 32 bits (little-endian), then the number again.
      const auto low = static_cast<__u32>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(c.arg));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low));
      // A bit there: on to the failure, or with `unless` over it; none: the other way.
      const __u8 when_set = c.unless ? 1 : 0;
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, c.bits, when_set, static_cast<__u8>(1 - when_set)));
      filter.push_back(fail);
      filter.push_back(load_number);
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The calls that give a copy kept aside its name (a rename that replaces
// nothing, or a hard link where that is missing), those that make a link,
// and those that rename over a file (the store's own write).
const std::initializer_list<FailingCall> kCopyNamingCalls = {{SYS_renameat2, 4, RENAME_NOREPLACE},
                                                             {SYS_linkat},
#ifdef SYS_link
                                                             {SYS_link},
#endif
};
const std::initializer_list<FailingCall> kLinkMakingCalls = {{SYS_symlinkat},
#ifdef SYS_symlink
                                                             {SYS_symlink},
#endif
};
const std::initializer_list<FailingCall> kReplacingCalls = {
#ifdef SYS_rename
    {SYS_rename},
#endif
#ifdef SYS_renameat
    {SYS_renameat},
#endif
    {SYS_renameat2, 4, RENAME_NOREPLACE, true},
};

// Runs `body(i)` in `processes` child processes at once (each starts when
// all are ready) and returns their exit statuses.
std::vector<int> at_once(int processes, const std::function<int(int)>& body) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(120);
      if (::read(go[0], &c, 1) != 0) ::_exit(121);  // all at once, when the parent closes the pipe
      ::_exit(body(i));
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (std::size_t i = 0; i < children.size(); ++i) {
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) break;
  }
  ::close(go[1]);  // every child wakes
  ::close(ready[0]);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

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
// without its copy (here the copy cannot get its name, as on a full disk,
// while the store itself could be written), and a write that fails leaves
// the file and the value in memory as they were.
TEST_F(ShellStoreTest, NoCopyNoReplaceAndAFailedWriteRollsBack) {
  const std::string damaged = R"({"a": 1, "b": [)";
  put(damaged);
  const int child = in_child_where_calls_fail(kCopyNamingCalls, ENOSPC, [&] {
    auto s = Store::open(path_);
    if (!s) return 1;
    auto refused = (*s)->set("a", json::Value(2));
    if (refused || refused.error().error_number != ENOSPC) return 2;
    if (read(path_) != damaged || (*s)->get("a")->to_string() != "1") return 3;
    // A store with nothing to keep aside is written all the same.
    auto clean = Store::open(dir_ / "clean.json");
    if (!clean || !(*clean)->set("a", json::Value(2))) return 4;
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(read(path_), damaged);
  EXPECT_EQ(names(), (std::vector<std::string>{"clean.json", "s.json"}));
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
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

// When the link cannot be kept aside (no link can be made, as on a full
// disk, while the store itself could be written), nothing is written: the
// link stays as it was and the store keeps its last value.
TEST_F(ShellStoreTest, ALinkThatCannotBeKeptAsideIsNotWrittenOver) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  const fs::path elsewhere = tmp_.path() / "elsewhere.json";
  std::ofstream(elsewhere, std::ios::binary) << "{}";
  fs::remove(path_);
  fs::create_symlink(elsewhere, path_);
  const int child = in_child_where_calls_fail(kLinkMakingCalls, ENOSPC, [&] {
    auto w = (*s)->set("k", json::Value(2));
    if (w || w.error().error_number != ENOSPC) return 1;
    if (w.error().message.find("cannot keep the link " + path_.string()) == std::string::npos) return 2;
    if (!fs::is_symlink(path_) || read(elsewhere) != "{}") return 3;
    if (!(*s)->get("k") || (*s)->get("k")->to_string() != "1") return 4;
    auto clean = Store::open(dir_ / "clean.json");
    if (!clean || !(*clean)->set("a", json::Value(2))) return 5;
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(elsewhere), "{}");
  // Where a link can be made, it is kept aside and the store written.
  ASSERT_TRUE((*s)->set("k", json::Value(2)));
  EXPECT_EQ(fs::read_symlink(dir_ / "s.json.bak"), elsewhere);
  EXPECT_EQ(read(path_), "{\n  \"k\": 2\n}");
}

// The name of each copy kept aside: the first keeps the plain name, the next
// one is numbered past the highest present (gaps and all), names of no copy
// are not counted, and past the bound the oldest copies go. Numbers that run
// up to the largest there is (stray names) are passed over: the next name
// follows the highest number below them, and they are neither counted nor
// removed.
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
      {"the largest number", {"s.json.bak", "s.json.18446744073709551615.bak"}, "s.json.2.bak", {}},
      {"only the largest number", {"s.json.18446744073709551615.bak"}, "s.json.bak", {}},
      {"numbers up to the largest",
       {"s.json.bak", "s.json.3.bak", "s.json.18446744073709551613.bak", "s.json.18446744073709551614.bak",
        "s.json.18446744073709551615.bak"},
       "s.json.4.bak",
       {}},
      {"below the largest, with a gap", {"s.json.5.bak", "s.json.18446744073709551614.bak"},
       "s.json.18446744073709551615.bak", {}},
      {"the bound reached, and the largest number",
       with(with({"s.json.bak"}, numbered(2, 10)), {"s.json.18446744073709551615.bak"}),
       "s.json.11.bak",
       {"s.json.bak"}},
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
  // Each opens the store before the others start keeping copies.
  std::vector<std::shared_ptr<Store>> opened;
  for (int i = 0; i < kProcesses; ++i) {
    Store::forget_all();
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    ASSERT_EQ((*s)->load_state(), StoreLoad::Repaired);
    opened.push_back(*s);
  }
  const auto statuses = at_once(kProcesses, [&](int i) { return opened[i]->backup_original() ? 0 : 1; });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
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

// Before each write the store looks at what is at the file's place. A file
// that is no longer the one it last read or wrote is read: a damaged one is
// kept aside as read (once, under a name of its own), a valid one is written
// over without a copy; what is no file is replaced, and an unchanged file
// needs no copy.
TEST_F(ShellStoreTest, AFileChangedSinceTheStoreLastSawItIsKeptAsideOnlyWhenDamaged) {
  const std::string typo = "{\n  \"k\": ture\n}";
  const std::string not_utf8 = "{\"k\": \"caf\xe9\"}";
  const std::string theirs = R"({"theirs": true})";
  auto in_place = [&](const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* what;
    bool opened_missing;
    std::function<void()> change;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"unchanged", false, [] {}, std::nullopt},
      {"a damaged file renamed over it", false, [&] { put_by_rename(typo); }, typo},
      {"damaged in place", false, [&] { in_place(typo); }, typo},
      {"text that is not UTF-8", false, [&] { put_by_rename(not_utf8); }, not_utf8},
      {"cut short", false, [&] { put_by_rename(R"({"k": 1, "theirs": [1,)"); }, R"({"k": 1, "theirs": [1,)"},
      {"a valid file renamed over it", false, [&] { put_by_rename(theirs); }, std::nullopt},
      {"valid in place", false, [&] { in_place(theirs); }, std::nullopt},
      {"a damaged file where there was none", true, [&] { put_by_rename(typo); }, typo},
      {"a valid file where there was none", true, [&] { put_by_rename(theirs); }, std::nullopt},
      {"removed", false, [&] { fs::remove(path_); }, std::nullopt},
      {"a named pipe", false,
       [&] {
         fs::remove(path_);
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store::forget_all();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    if (!c.opened_missing) {
      ASSERT_TRUE((*s)->set("k", json::Value(1)));
    }
    c.change();
    ASSERT_TRUE((*s)->set("k", json::Value(2)));
    ASSERT_TRUE((*s)->set("k", json::Value(3)));
    EXPECT_EQ(read(path_), "{\n  \"k\": 3\n}");
    if (!c.kept) {
      EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
      EXPECT_EQ((*s)->asides().count, 0u);
      continue;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"s.json", "s.json.bak"}));
    EXPECT_EQ(read(dir_ / "s.json.bak"), *c.kept);
    EXPECT_EQ((*s)->asides().count, 1u);
    ASSERT_TRUE((*s)->asides().last);
    EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.bak");
  }
}

// A damaged file that took the store's place is kept aside once, even when
// the write after the copy fails and is tried again (here the rename over
// the file fails, as on a full disk).
TEST_F(ShellStoreTest, AChangedDamagedFileIsKeptAsideOnceAcrossFailedWrites) {
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("k", json::Value(1)));
  const std::string typo = "{\"k\": ture}";
  put_by_rename(typo);
  const int child = in_child_where_calls_fail(kReplacingCalls, ENOSPC, [&] {
    for (int i = 0; i < 3; ++i)
      if ((*s)->set("k", json::Value(2))) return 1;
    if ((*s)->asides().count != 1 || read(path_) != typo) return 2;
    if (names() != std::vector<std::string>{"s.json", "s.json.bak"}) return 3;
    return 0;
  });
  EXPECT_EQ(child, 0);
}

// Two runs of the program that both read the same damaged file: the first
// keeps it aside and writes; the second then finds a valid file in its
// place and writes over it, neither calling it damaged nor copying it (its
// copy of the original, asked for or not, would be the first one's again).
TEST_F(ShellStoreTest, AValidFileARacingWriterPutInPlaceIsNotKeptAside) {
  const std::string damaged = R"({"a": 1, "b": [)";
  put(damaged);
  auto first = Store::open(path_);
  ASSERT_TRUE(first);
  Store::forget_all();
  auto second = Store::open(path_);
  ASSERT_TRUE(second);
  ASSERT_NE(first->get(), second->get());
  EXPECT_EQ((*second)->load_state(), StoreLoad::Repaired);
  ASSERT_TRUE((*first)->set("a", json::Value(2)));
  ASSERT_TRUE((*second)->backup_original());
  ASSERT_TRUE((*second)->set("a", json::Value(3)));
  EXPECT_EQ((*first)->asides().count, 1u);
  EXPECT_EQ((*second)->asides().count, 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"s.json", "s.json.bak"}));
  EXPECT_EQ(read(dir_ / "s.json.bak"), damaged);
  EXPECT_EQ(read(path_), "{\n  \"a\": 3\n}");
}

// Processes that all read the same damaged file and then write at once:
// however their writes interleave, every copy kept aside holds the damaged
// bytes, never another process's valid file, and the store file is valid.
TEST_F(ShellStoreTest, ProcessesWritingAtOnceKeepOnlyTheDamagedFileAside) {
  const std::string damaged = R"({"a": 1, "b": [)";
  constexpr int kProcesses = 8;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Store::forget_all();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(damaged);
    std::vector<std::shared_ptr<Store>> opened;
    for (int i = 0; i < kProcesses; ++i) {
      Store::forget_all();
      auto s = Store::open(path_);
      ASSERT_TRUE(s);
      opened.push_back(*s);
    }
    const auto statuses = at_once(kProcesses, [&](int i) { return opened[i]->set("p", json::Value(i)) ? 0 : 1; });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
    std::size_t copies = 0;
    for (const auto& name : names()) {
      if (name == "s.json") continue;
      ++copies;
      EXPECT_EQ(read(dir_ / name), damaged) << name;
    }
    EXPECT_GE(copies, 1u);
    auto written = json::Value::parse(read(path_));
    ASSERT_TRUE(written && written->is_object()) << read(path_);
  }
}

// A name beside the store never stops a save: with a stray copy name that
// has the largest number there is, a damaged file is kept aside under the
// next free name, and so is the next one; the stray name stays.
TEST_F(ShellStoreTest, AStrayNameBesideTheStoreNeverStopsASave) {
  const std::string damaged = R"({"a": 1, "b": [)";
  put(damaged);
  const fs::path stray = dir_ / "s.json.18446744073709551615.bak";
  std::ofstream{stray};
  auto s = Store::open(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("a", json::Value(2)));
  EXPECT_EQ(read(dir_ / "s.json.bak"), damaged);
  put_by_rename("{\"a\": ");
  ASSERT_TRUE((*s)->set("a", json::Value(3)));
  EXPECT_EQ(read(dir_ / "s.json.2.bak"), "{\"a\": ");
  EXPECT_EQ((*s)->asides().last->path, dir_ / "s.json.2.bak");
  EXPECT_EQ(read(stray), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"s.json", "s.json.18446744073709551615.bak", "s.json.2.bak",
                                               "s.json.bak"}));
}
