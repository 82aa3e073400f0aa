// Runs a worker executable as a coprocess with pipes on its three standard
// streams, for tests that speak the frame protocol with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/protocol/protocol.hpp"

// The constructor starts the child and keeps the parent's end of each pipe; send writes frames to
// one, and next, next_json and rest_of_stdout take bytes from another through a single
// FrameReader. A background thread drains standard error into err_text_, which err_mu_ guards
// because the test's thread reads it too. A usual run sends, reads replies, calls close_stdin so
// the child sees end of input, then wait and stderr_text. The exit status is stored once in
// status_, and the destructor relies on it to tell whether a child is still to be killed.
extern char** environ;

namespace velto::testing {

class Coprocess {
 public:
  Coprocess(const std::string& exe, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of
    // in[1], closing stdin here would never give it end of input. The dup2 actions clear the flag
    // on descriptors 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete, since a later growth would move the strings
    // and leave them dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Entries in env replace inherited ones of the same name: A=1 in environ with {"A","2"} gives
    // the child only A=2.
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn " + exe);
    // The child ends are closed next, because a write end still open here would keep reads of the
    // child's output from ever reaching their end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    reader_.emplace(stdout_);
    // Draining standard error all the time keeps the child from blocking on a full pipe while the
    // test waits for a frame.
    err_thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(stderr_, buf, sizeof buf);
        if (n <= 0) break;
        // The lock is taken after the read, so stderr_text never waits for the child to write.
        std::lock_guard<std::mutex> g(err_mu_);
        err_text_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  ~Coprocess() {
    close_stdin();
    // No time is given to exit after stdin closes: a child not yet waited for is killed at once,
    // then reaped by wait.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    // The thread must end before stderr_ is closed, as it is still reading that descriptor.
    if (err_thread_.joinable()) err_thread_.join();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }

  void send(std::span<const uint8_t> bytes) {
    auto r = protocol::write_all(stdin_, bytes);
    if (!r) throw std::runtime_error("write to worker: " + r.error());
  }
  void send(const protocol::Request& req, std::span<const float> samples = {}) {
    auto f = protocol::write_request_checked(req, samples);
    if (!f) throw std::runtime_error(f.error());
    send(*f);
  }

  // The raw JSON section of the next response frame (nullopt at end).
  std::optional<std::string> next_json() {
    auto f = protocol::read_frame(*reader_, false);
    if (!f) throw std::runtime_error("read from worker: " + f.error());
    if (!*f) return std::nullopt;
    return (*f)->json;
  }
  std::optional<protocol::Response> next() {
    auto j = next_json();
    if (!j) return std::nullopt;
    auto r = protocol::response_from_json(*j);
    if (!r) throw std::runtime_error("bad response: " + r.error().to_string());
    return *r;
  }
  // Every byte left on standard output until it closes.
  std::string rest_of_stdout() {
    std::string out;
    uint8_t b;
    // Reading one byte at a time means a fill is either that byte or the end; a read error also
    // just ends the text.
    for (;;) {
      auto fill = reader_->read_exact(&b, 1);
      if (!fill || *fill != protocol::FrameReader::Fill::Full) break;
      out += static_cast<char>(b);
    }
    return out;
  }

  void close_stdout() {
    // The reader uses this descriptor, so it goes first. No read method may be called afterwards.
    reader_.reset();
    if (stdout_ >= 0) {
      ::close(stdout_);
      stdout_ = -1;
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  // Exit code (or 128 + signal). Waits at most 30 s, then kills.
  int wait() {
    // A reaped child can't be waited for again, so later calls return the stored status.
    if (status_) return *status_;
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child killed at the deadline gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  std::string stderr_text() {
    // Once the child has been waited for, joining makes the text complete; before that, the result
    // is whatever has arrived so far.
    if (status_ && err_thread_.joinable()) err_thread_.join();
    std::lock_guard<std::mutex> g(err_mu_);
    return err_text_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<protocol::FrameReader> reader_;
  std::thread err_thread_;
  std::mutex err_mu_;
  std::string err_text_;
  std::optional<int> status_;
};

inline std::string worker_exe() { return std::string(VELTO_BINARY_DIR) + "/velto-worker-test"; }

}  // namespace velto::testing
