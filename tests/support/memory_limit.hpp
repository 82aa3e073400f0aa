// Runs a piece of code in a forked child whose address space may grow by at
// most `headroom` bytes beyond what it has at the fork: an allocation sized
// from an untrusted length field then fails (the child reports it) instead
// of quietly reserving gigabytes that are never touched.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace velto::test {

// The child's exit status: what `body` returns, 99 when an allocation
// failed, -1 when the child could not be run.
inline int run_with_memory_headroom(std::uint64_t headroom, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const std::uint64_t now = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const rlimit lim{now + headroom, now + headroom};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(98);
    int status = 0;
    try {
      status = body();
    } catch (const std::bad_alloc&) {
      status = 99;
    } catch (const std::length_error&) {
      status = 99;
    }
    std::_Exit(status);
  }
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return -1;
  return WEXITSTATUS(ws);
}

}  // namespace velto::test
