// Runs a shell command and returns what it writes to its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace velto::test {

// `status` receives the exit status as pclose reports it (-1 when the
// command could not be started).
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    if (status != nullptr) *status = -1;
    return text;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int rc = ::pclose(out);
  if (status != nullptr) *status = rc;
  return text;
}

}  // namespace velto::test
