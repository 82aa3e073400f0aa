// Counts the threads of this process, for tests that show a burst of events
// does not pile up threads.
#pragma once

#include <cstddef>
#include <filesystem>

namespace velto::test {

inline std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace velto::test
