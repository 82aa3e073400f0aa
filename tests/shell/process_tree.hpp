#pragma once
// A process's children and descendants as /proc shows them, and its CPU
// time, memory and name, for tests and benchmarks that check what a program
// leaves running or what it costs.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velto::test {

// One line of /proc/<pid>/stat after the command: state and parent.
inline bool read_proc_stat(pid_t pid, char* state, pid_t* ppid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  return static_cast<bool>(rest >> *state >> *ppid);
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t ppid;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (read_proc_stat(pid, &state, &ppid) && ppid == parent) out.push_back(pid);
  }
  return out;
}

inline std::vector<pid_t> descendants_of(pid_t parent) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{parent};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (pid_t c : children_of(p)) {
      out.push_back(c);
      frontier.push_back(c);
    }
  }
  return out;
}

// Ended: no longer listed, or a zombie waiting for its parent.
inline bool process_gone(pid_t pid) {
  char state;
  pid_t ppid;
  return !read_proc_stat(pid, &state, &ppid) || state == 'Z';
}

// User and system CPU time so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The descendants of `parent` whose command line holds `arg`.
inline std::vector<pid_t> descendants_with_arg(pid_t parent, const std::string& arg) {
  std::vector<pid_t> out;
  for (pid_t p : descendants_of(parent)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(arg) != std::string::npos) out.push_back(p);
  }
  return out;
}

inline std::string comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace velto::test
