// The GTK probe (gtk_probe) as a child on a test desktop: a focused text
// view whose buffer the test reads back, or a second client owning the
// clipboard with text and image targets.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "platform/process/process.hpp"

namespace velto::test {

// Owns the child process and both pipe ends, and talks to it in lines: a command goes to its
// stdin, and the answer is read from its stdout. text() and clear() need a probe started with
// "view"; one started with "own" ignores their commands, so they would wait out their five
// seconds.
class Probe {
 public:
  // Starts gtk_probe with `args` and waits (at most `limit`) for the line
  // `ready`.
  static std::expected<std::unique_ptr<Probe>, std::string> start(const DesktopSession& desktop,
                                                                  std::vector<std::string> args,
                                                                  const std::string& ready,
                                                                  std::chrono::milliseconds limit) {
    platform::process::SpawnOptions o;
    o.program = VELTO_BINARY_DIR "/tests/clipboard/gtk_probe";
    o.args = std::move(args);
    o.env = desktop.environment();
    // Keeps GTK from loading its accessibility bridge in the child.
    o.env.emplace_back("NO_AT_BRIDGE", "1");
    o.pipe_stderr = false;
    o.own_process_group = true;
    auto child = platform::process::Child::spawn(o);
    if (!child) return std::unexpected("cannot start gtk_probe: " + child.error().message());
    std::unique_ptr<Probe> p(new Probe(std::move(*child)));
    // On this return the destructor of p kills and reaps the child, so a failed start leaves no
    // process behind.
    if (!p->wait_for_line(ready, limit)) return std::unexpected("gtk_probe did not print " + ready);
    return p;
  }

  // The kill comes first because the child's stdin is still open here; without it the child would
  // keep running and the wait could block.
  ~Probe() {
    (void)child_.kill();
    (void)child_.wait();
  }

  // Waits for the line `want`; false at the limit.
  bool wait_for_line(const std::string& want, std::chrono::milliseconds limit) {
    // One deadline covers all the lines read. Lines that don't match are dropped, so a later call
    // can't find them.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto l = line(end);
      if (!l) return false;
      if (*l == want) return true;
    }
  }

  // The view's buffer.
  std::optional<std::string> text() {
    send("dump");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto l = line(end);
      if (!l) return std::nullopt;
      if (l->rfind("TEXT ", 0) != 0) continue;
      std::string out;
      // Hex keeps newlines in the text from splitting the answer. Decoding starts after "TEXT ":
      // "TEXT 4142" yields "AB", and an empty buffer yields an empty string, distinct from
      // nullopt.
      for (std::size_t i = 5; i + 1 < l->size(); i += 2) out += static_cast<char>(std::stoi(l->substr(i, 2), nullptr, 16));
      return out;
    }
  }
  void clear() {
    send("clear");
    wait_for_line("OK", std::chrono::seconds(5));
  }
  pid_t pid() const { return child_.pid(); }

 private:
  explicit Probe(platform::process::Child c) : child_(std::move(c)) {
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }
  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    (void)!::write(in_.get(), l.data(), l.size());
  }
  std::optional<std::string> line(std::chrono::steady_clock::time_point end) {
    for (;;) {
      // Lines already buffered are returned before the deadline is looked at, even when it has
      // passed.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check above ends the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  platform::process::Child child_;
  platform::process::UniqueFd in_, out_;
  // Output read past the last returned line, kept because one read may bring several lines or part
  // of one.
  std::string buf_;
};

}  // namespace velto::test
