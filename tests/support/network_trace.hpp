// Watches a program and every process it starts, from outside, for any
// attempt to reach the network: it runs under strace, which writes each
// connect and each send that names an address to a file as it happens. An
// attempt is such a call towards an internet address (AF_INET or AF_INET6:
// a TCP connection, or a name server asked over UDP) or towards the local
// name resolver's socket (systemd-resolved); local sockets (X11, D-Bus,
// PulseAudio, the program's own) and the kernel's netlink are not.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::test {

// The command that runs a program under the watch, writing to `trace`:
// put in front of the program's own argument list.
inline std::vector<std::string> network_watch(const std::filesystem::path& trace) {
  return {"strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=connect,sendto,sendmsg,sendmmsg",
          "-e", "signal=none", "-o", trace.string()};
}

// The lines of `trace` that are attempts to reach the network.
inline std::vector<std::string> network_attempts(const std::filesystem::path& trace) {
  std::vector<std::string> out;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const bool inet = line.find("sa_family=AF_INET") != std::string::npos;  // also AF_INET6
    const bool resolver = line.find("sun_path=\"/run/systemd/resolve/") != std::string::npos ||
                          line.find("sun_path=\"/var/run/systemd/resolve/") != std::string::npos;
    if (inet || resolver) out.push_back(line);
  }
  return out;
}

// The number of lines of `trace` (every call it saw).
inline std::size_t traced_calls(const std::filesystem::path& trace) {
  std::ifstream in(trace);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace velto::test
