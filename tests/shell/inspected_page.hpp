// A page of the built program reached from outside through WebKit's remote
// inspector, as a developer's tools reach it: the program is started with
// WebKit's inspector server on a loopback port of the test's own
// (`wrapper()` goes in front of its command), and a script runs in the page
// as the page's own code does, calling the commands the page may call. Each
// call runs tests/shell/inspect_page.py on the desktop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "support/eventually.hpp"

namespace velto::test {

// A loopback port free at the moment of asking.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class InspectedPage {
 public:
  // The page showing `url` in the program started with `wrapper()` on
  // `desktop`.
  explicit InspectedPage(const DesktopSession& desktop, std::string url = "velto://localhost/")
      : desktop_(&desktop), url_(std::move(url)), port_(free_loopback_port()) {}

  // Put in front of the program's command line: turns WebKit's inspector
  // server on for this page's port.
  std::vector<std::string> wrapper() const {
    return {"env", "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port_)};
  }
  int port() const { return port_; }

  // Runs `body` as an async function in the page; its result as JSON text,
  // "error: ..." when it threw, "unreached: ..." when the page could not be
  // reached or gave no result within `limit`.
  std::string call(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    static const std::filesystem::path script =
        std::filesystem::path(VELTO_SOURCE_DIR) / "tests" / "shell" / "inspect_page.py";
    const auto r = desktop_->run({"/usr/bin/python3", "-W", "ignore", script.string(), std::to_string(port_), url_,
                                  body, std::to_string(limit.count())},
                                 limit + std::chrono::seconds(30));
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (r.exit_code == 0) return out;
    return "unreached: " + (r.err.empty() ? "status " + std::to_string(r.exit_code) : r.err);
  }

  // Whether the page has loaded and drawn its first view (its route) within
  // `limit`.
  bool wait_until_shown(std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
          return call("return !!window.__VELTO__ && !!document.querySelector('[data-route]');",
                      std::chrono::seconds(20)) == "true";
        },
        limit, std::chrono::milliseconds(500));
  }

 private:
  const DesktopSession* desktop_;
  std::string url_;
  int port_;
};

}  // namespace velto::test
