// Runs one test of this test program again in a child process under strace
// and answers questions about the file-system calls it made, in the order it
// made them: whether a file's data reached the disk before a name pointed at
// it, and whether the folder holding a new name was flushed afterwards.
//
// The child is this same program with `--gtest_filter=<test>`, so any test
// that writes files can be watched from outside without a hook in the code.
// Descriptors appear as the paths they name (strace -y).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

struct TracedCall {
  int pid = 0;                     // the thread that made the call
  std::string name;                // "fsync", "rename", "openat", ...
  std::vector<std::string> paths;  // quoted path arguments, then descriptor paths
  std::string line;                // the whole line, for messages
};

class SyscallTrace {
 public:
  // Runs `<this program> --gtest_filter=<test>` under strace; `ok()` tells
  // whether the child test passed. Each call carries the thread that made it.
  static SyscallTrace of_test(const std::string& test) {
    SyscallTrace t;
    TempDir dir("velto-strace");
    const std::string log = dir.file("trace");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "strace -f -y -qq -s 4096 -o '" + log +
                                "' -e trace=open,openat,creat,fsync,fdatasync,rename,renameat,renameat2,link,linkat,"
                                "symlink,symlinkat,unlink,unlinkat '" +
                                self + "' --gtest_filter='" + test + "' 2>&1";
    t.output_ = command_output(command, &t.status_);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) t.add(line);
    return t;
  }

  bool ok() const { return status_ == 0 && !calls_.empty(); }
  // The process's main thread: the one that made the first call (the
  // dynamic loader opening the program's libraries).
  int main_thread() const { return calls_.empty() ? 0 : calls_.front().pid; }
  const std::string& output() const { return output_; }
  const std::vector<TracedCall>& calls() const { return calls_; }

  // Index of the first call named one of `names` whose path arguments include
  // `path` (at position `arg` when given), from `from` on; none when absent.
  std::optional<std::size_t> find(std::initializer_list<const char*> names, const std::string& path,
                                  std::size_t from = 0, std::optional<std::size_t> arg = std::nullopt) const {
    for (std::size_t i = from; i < calls_.size(); ++i) {
      bool named = false;
      for (const char* n : names) named = named || calls_[i].name == n;
      if (!named) continue;
      const auto& p = calls_[i].paths;
      if (arg) {
        if (*arg < p.size() && p[*arg] == path) return i;
      } else {
        for (const auto& q : p)
          if (q == path) return i;
      }
    }
    return std::nullopt;
  }
  std::optional<std::size_t> last(std::initializer_list<const char*> names, const std::string& path,
                                  std::size_t before) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < before && i < calls_.size(); ++i)
      if (find(names, path, i, std::nullopt) == i) found = i;
    return found;
  }

  // The renames (rename, renameat, renameat2, linkat) whose new name lies
  // under `root`, as (index, old name, new name).
  struct Move {
    std::size_t index;
    std::string from, to;
  };
  std::vector<Move> moves_under(const std::filesystem::path& root) const {
    std::vector<Move> out;
    const std::string prefix = root.string() + "/";
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      const auto& c = calls_[i];
      const bool move = c.name == "rename" || c.name == "renameat" || c.name == "renameat2" || c.name == "link" ||
                        c.name == "linkat";
      if (!move || c.paths.size() < 2) continue;
      if (c.paths[1].rfind(prefix, 0) != 0) continue;
      out.push_back({i, c.paths[0], c.paths[1]});
    }
    return out;
  }

  // A failure text when the file that took the name `m.to` was not flushed
  // before the move (a symbolic link needs no flush of its own), or the new
  // name's folder not flushed after it.
  std::string durability_fault(const Move& m) const {
    // A symbolic link has no data of its own: its folder holds it.
    const bool link = last({"symlink", "symlinkat"}, m.from, m.index).has_value();
    if (!link && !last({"fsync", "fdatasync"}, m.from, m.index))
      return "not flushed before it was renamed: " + calls_[m.index].line;
    const auto folder = std::filesystem::path(m.to).parent_path().string();
    if (!find({"fsync", "fdatasync"}, folder, m.index + 1))
      return "folder not flushed after the rename: " + calls_[m.index].line;
    return {};
  }

  // A failure text when `path` was not flushed after it was last opened for
  // writing, or its folder not flushed after that.
  std::string written_file_fault(const std::string& path) const {
    std::optional<std::size_t> opened;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if ((calls_[i].name == "openat" || calls_[i].name == "open" || calls_[i].name == "creat") &&
          !calls_[i].paths.empty() && calls_[i].paths[0] == path &&
          (calls_[i].line.find("O_WRONLY") != std::string::npos || calls_[i].line.find("O_RDWR") != std::string::npos))
        opened = i;
    }
    if (!opened) return "never opened for writing: " + path;
    const auto flushed = find({"fsync", "fdatasync"}, path, *opened + 1);
    if (!flushed) return "not flushed after it was written: " + path;
    const auto folder = std::filesystem::path(path).parent_path().string();
    if (!find({"fsync", "fdatasync"}, folder, *flushed + 1)) return "its folder was not flushed: " + path;
    return {};
  }

 private:
  void add(const std::string& raw) {
    static const std::regex call(R"(^(?:(\d+)\s+)?(\w+)\((.*)$)");
    std::smatch m;
    if (!std::regex_search(raw, m, call)) return;  // "<... resumed>" and exits
    TracedCall c;
    c.pid = m[1].matched ? std::stoi(m[1]) : 0;
    c.name = m[2];
    c.line = raw;
    const std::string args = m[3];
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it)
      c.paths.push_back((*it)[1]);
    // Descriptors shown with their paths: "3</tmp/x>"; AT_FDCWD's is skipped.
    static const std::regex fd(R"((^|[^A-Z_])\d+<([^>]*)>)");
    for (auto it = std::sregex_iterator(args.begin(), args.end(), fd); it != std::sregex_iterator(); ++it)
      c.paths.push_back((*it)[2]);
    calls_.push_back(std::move(c));
  }

  std::vector<TracedCall> calls_;
  std::string output_;
  int status_ = -1;
};

}  // namespace velto::test
