#include "transcription_hook/hook.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "platform/process/process.hpp"
#include "utils/utf8.hpp"
#include "utils/strings.hpp"

extern char** environ;

namespace velto::transcription_hook {

namespace {

using platform::process::ExitStatus;
using platform::process::UniqueFd;


// One run of the hook process and its three pump threads.
class Run {
 public:
  ~Run() { abandon(); }

  // Empty on success; the failure's text otherwise.
  std::string start(const std::filesystem::path& path, const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::strerror(errno);
    UniqueFd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::strerror(errno);
    UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::strerror(errno);
    UniqueFd err_r(err[0]), err_w(err[1]);
    platform::process::ignore_sigpipe();

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    std::string prog = path.string();
    char* argv[] = {prog.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::strerror(rc);
    pid_ = pid;
    in_r.reset();
    out_w.reset();
    err_w.reset();
    state_ = std::make_shared<State>();
    // Wakes both pumps when the run is abandoned, even if something outside
    // the process group still holds the hook's pipes open.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      return std::strerror(errno);
    }
    wake_r_ = std::make_shared<UniqueFd>(wake[0]);
    wake_w_.reset(wake[1]);
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

    writer_ = std::thread([fd = std::move(in_w), input, wake = wake_r_]() mutable {
      std::size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(fd.get(), input.data() + off, input.size() - off);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
          if (fds[1].revents != 0) break;  // abandoned
          continue;
        }
        break;  // the hook closed its input early: ignored
      }
    });
    reader_ = std::thread([st = state_, o = std::move(out_r), e = std::move(err_r), pid, wake = wake_r_]() mutable {
      std::string out_text, err_text;
      std::string io_error;
      pollfd fds[3] = {{o.get(), POLLIN, 0}, {e.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      int open_count = 2;
      char buf[65536];
      while (open_count > 0) {
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          io_error = std::strerror(errno);
          break;
        }
        if (fds[2].revents != 0) break;  // abandoned: the group has been killed
        for (int k = 0; k < 2; ++k) {
          if (fds[k].fd < 0 || fds[k].revents == 0) continue;
          ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            fds[k].fd = -1;
            --open_count;
            continue;
          }
          (k == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
        }
      }
      int status = 0;
      pid_t w;
      do {
        w = ::waitpid(pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      {
        std::lock_guard<std::mutex> g(st->mu);
        st->out = std::move(out_text);
        st->err = std::move(err_text);
        st->io_error = w < 0 ? std::string(std::strerror(errno)) : io_error;
        if (w == pid) {
          ExitStatus es;
          if (WIFSIGNALED(status)) {
            es.signaled = true;
            es.signal = WTERMSIG(status);
            es.core_dumped = WCOREDUMP(status);
          } else {
            es.code = WEXITSTATUS(status);
          }
          st->status = es;
        }
        st->done = true;
      }
      st->cv.notify_all();
    });
    return {};
  }

  enum class Wait { Done, TimedOut, Abandoned };
  Wait wait(utils::Clock& clock, utils::Clock::SteadyTime deadline, const std::function<bool()>& keep_going) {
    std::unique_lock<std::mutex> g(state_->mu);
    for (;;) {
      if (state_->done) return Wait::Done;
      if (!keep_going()) return Wait::Abandoned;
      if (clock.now() >= deadline) return Wait::TimedOut;
      auto slice_end = std::min(deadline, clock.now() + kSlice);
      clock.wait_until(g, state_->cv, slice_end, [&] { return state_->done || !keep_going(); });
    }
  }

  // Kills the process group (while the leader is not reaped its id cannot
  // be reused) and joins the pumps.
  void abandon() {
    if (pid_ > 0 && state_) {
      bool done;
      {
        std::lock_guard<std::mutex> g(state_->mu);
        done = state_->done;
      }
      if (!done) ::kill(-pid_, SIGKILL);
      if (wake_w_) {
        char c = 1;
        (void)!::write(wake_w_.get(), &c, 1);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    pid_ = -1;
  }

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string out, err, io_error;
    std::optional<ExitStatus> status;
  };
  std::shared_ptr<State> state() const { return state_; }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<State> state_;
  std::shared_ptr<UniqueFd> wake_r_;
  UniqueFd wake_w_;
  std::thread writer_, reader_;
};

}  // namespace

std::filesystem::path hook_path(const std::filesystem::path& data_dir) { return data_dir / "hooks" / "transcription"; }

std::optional<std::string> run_hook(const std::optional<std::filesystem::path>& data_dir, const std::string& text,
                                    utils::Clock& clock, const std::function<bool()>& keep_going) {
  if (!data_dir) return text;
  if (text.empty()) return text;
  const auto path = hook_path(*data_dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;

  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    log::error(kLogTarget, "Transcription hook failed, using original text: {}", why);
    return text;
  };
  const auto deadline = clock.now() + kTimeLimit;
  Run run;
  if (auto e = run.start(path, text); !e.empty()) return fail(e);
  switch (run.wait(clock, deadline, keep_going)) {
    case Run::Wait::Abandoned:
      run.abandon();
      return std::nullopt;
    case Run::Wait::TimedOut:
      run.abandon();
      return fail("timed out");
    case Run::Wait::Done:
      break;
  }
  run.abandon();  // joins the pumps; the process has ended
  auto st2 = run.state();
  if (!st2->io_error.empty() || !st2->status) return fail(st2->io_error.empty() ? "the hook could not be waited for" : st2->io_error);
  if (!st2->status->success())
    return fail("exited with " + st2->status->describe() + ": " + std::string(utils::trim(utils::to_valid_utf8(st2->err))));
  std::string result = utils::to_valid_utf8(st2->out);
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

}  // namespace velto::transcription_hook
