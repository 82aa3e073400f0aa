#pragma once
// Helpers for tests against the private PulseAudio daemon of the test
// fixture: pactl, speech made with flite and sox, and a writer that feeds the
// daemon's pipe source.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/command.hpp"

namespace velto::pulse_testing {

// Runs a shell command (bounded by `timeout`), returns its standard output
// with trailing white space removed; `status` receives the exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out = test::command_output("timeout 20 " + command, status);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string pactl(const std::string& args, int* status = nullptr) { return run("pactl " + args, status); }

inline std::string server() {
  const char* s = std::getenv("PULSE_SERVER");
  return s ? s : "";
}

// The fixture's folder (its pipe source reads <dir>/run/pipe).
inline std::string fixture_dir() {
  const char* s = std::getenv("VELTO_PULSE_DIR");
  return s ? s : "";
}

inline std::vector<char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A flite sentence as raw little-endian samples: `s16` at 48 kHz stereo for
// the pipe, and the same speech as f32 mono at `rate` resampled by sox.
struct Speech {
  std::vector<std::int16_t> pipe_48k_stereo;
  std::vector<float> reference;
};

// Pipe samples (48 kHz stereo) with `before` and `after` seconds of silence
// around them, as a live microphone delivers a sentence.
inline std::vector<std::int16_t> in_silence(const std::vector<std::int16_t>& pipe_48k_stereo, double before,
                                            double after) {
  const auto frames = [](double seconds) { return static_cast<std::size_t>(seconds * 48000) * 2; };
  std::vector<std::int16_t> samples(frames(before), 0);
  samples.insert(samples.end(), pipe_48k_stereo.begin(), pipe_48k_stereo.end());
  samples.resize(samples.size() + frames(after), 0);
  return samples;
}

inline Speech make_speech(const std::string& dir, const std::string& text, std::uint32_t rate) {
  const std::string wav = dir + "/speech.wav";
  const std::string pipe_raw = dir + "/speech_48k_s16_stereo.raw";
  const std::string ref_raw = dir + "/speech_ref.raw";
  run("flite -voice slt -t '" + text + "' -o " + wav);
  run("sox " + wav + " -t raw -e signed-integer -b 16 -c 2 -r 48000 " + pipe_raw);
  run("sox " + wav + " -t raw -e floating-point -b 32 -c 1 -r " + std::to_string(rate) + " " + ref_raw);
  Speech s;
  auto a = read_file(pipe_raw);
  s.pipe_48k_stereo.resize(a.size() / 2);
  std::memcpy(s.pipe_48k_stereo.data(), a.data(), s.pipe_48k_stereo.size() * 2);
  auto b = read_file(ref_raw);
  s.reference.resize(b.size() / 4);
  std::memcpy(s.reference.data(), b.data(), s.reference.size() * 4);
  return s;
}

// Normalised cross-correlation at one lag.
inline double correlation_at(const std::vector<float>& hay, const std::vector<float>& needle, std::size_t lag) {
  double dot = 0, hh = 0, nn = 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    dot += double(hay[lag + i]) * needle[i];
    hh += double(hay[lag + i]) * hay[lag + i];
    nn += double(needle[i]) * needle[i];
  }
  return hh > 0 && nn > 0 ? dot / std::sqrt(hh * nn) : 0.0;
}

// Largest normalised cross-correlation of `needle` inside `hay`: the lag is
// found on 10 ms energy envelopes, then every lag around it is tried.
inline double best_correlation(const std::vector<float>& hay, const std::vector<float>& needle,
                               std::uint32_t rate) {
  if (needle.empty() || hay.size() < needle.size()) return 0.0;
  const std::size_t block = rate / 100;
  auto envelope = [&](const std::vector<float>& x) {
    std::vector<double> e(x.size() / block);
    for (std::size_t b = 0; b < e.size(); ++b)
      for (std::size_t i = 0; i < block; ++i) e[b] += double(x[b * block + i]) * x[b * block + i];
    return e;
  };
  const auto eh = envelope(hay);
  const auto en = envelope(needle);
  std::size_t best_block = 0;
  double best = -1;
  for (std::size_t lag = 0; lag + en.size() <= eh.size(); ++lag) {
    double dot = 0, hh = 0;
    for (std::size_t i = 0; i < en.size(); ++i) {
      dot += eh[lag + i] * en[i];
      hh += eh[lag + i] * eh[lag + i];
    }
    const double c = hh > 0 ? dot / std::sqrt(hh) : 0;
    if (c > best) {
      best = c;
      best_block = lag;
    }
  }
  const std::size_t span = hay.size() - needle.size();
  const std::size_t centre = best_block * block;
  const std::size_t lo = centre > 2 * block ? centre - 2 * block : 0;
  const std::size_t hi = std::min(span, centre + 2 * block);
  best = -1;
  for (std::size_t lag = lo; lag <= hi; ++lag) best = std::max(best, correlation_at(hay, needle, lag));
  return best;
}

// Opens a pipe source's FIFO for writing without blocking, trying until the
// source has it open for reading, `stop` is set or `bound` has passed; -1
// when that did not happen.
inline int open_fifo_for_writing(const std::string& fifo, const std::atomic<bool>& stop,
                                 std::chrono::steady_clock::duration bound) {
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + bound;
       fd < 0 && !stop.load() && std::chrono::steady_clock::now() < until;) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// Writes 48 kHz stereo s16 samples into a pipe source's FIFO on its own
// thread, `speed` times faster than real time, in 10 ms pieces.
class PipeFeeder {
 public:
  PipeFeeder(std::string fifo, double speed) : fifo_(std::move(fifo)), speed_(speed) {}
  ~PipeFeeder() { join(); }
  void feed(std::vector<std::int16_t> samples) {
    join();
    thread_ = std::thread([this, s = std::move(samples)] {
      // Never blocks for ever: the FIFO is opened and written without
      // blocking, waiting in short polls that watch the stop flag, and the
      // feeder gives up when the source stops reading for kStallBound.
      using Clock = std::chrono::steady_clock;
      constexpr auto kStallBound = std::chrono::seconds(20);
      const int fd = open_fifo_for_writing(fifo_, stop_, kStallBound);
      if (fd < 0) return;
      const std::size_t piece = 480 * 2;  // 10 ms of stereo frames
      auto next = Clock::now();
      const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.010 / speed_));
      bool stalled = false;
      for (std::size_t at = 0; at < s.size() && !stop_.load() && !stalled; at += piece) {
        const std::size_t n = std::min(piece, s.size() - at);
        const char* p = reinterpret_cast<const char*>(s.data() + at);
        std::size_t left = n * 2;
        const auto until = Clock::now() + kStallBound;
        while (left > 0 && !stop_.load()) {
          const auto w = ::write(fd, p, left);
          if (w > 0) {
            p += w;
            left -= static_cast<std::size_t>(w);
            continue;
          }
          if (w < 0 && errno != EAGAIN && errno != EINTR) break;
          if (Clock::now() >= until) {
            stalled = true;
            break;
          }
          pollfd pfd{fd, POLLOUT, 0};
          (void)::poll(&pfd, 1, 50);
        }
        written_.fetch_add(n / 2);
        next += step;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void stop() {
    stop_.store(true);
    join();
  }
  std::uint64_t frames_written() const { return written_.load(); }

 private:
  std::string fifo_;
  double speed_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> written_{0};
};

// A microphone that is always on, as a real one is: from construction to
// destruction a thread writes 10 ms pieces into the pipe source's FIFO at
// real-time pace, silence unless something was said. Speech handed to say()
// goes out next, piece by piece, after what was said before. A piece of
// silence the source does not take at once (nobody records, the FIFO is
// full) is dropped, as a real microphone's samples are; a piece of speech
// waits for the source (at most 20 s, then the rest is dropped).
class LiveMicrophone {
 public:
  explicit LiveMicrophone(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LiveMicrophone() {
    stop_.store(true);
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  LiveMicrophone(const LiveMicrophone&) = delete;
  LiveMicrophone& operator=(const LiveMicrophone&) = delete;

  // Queues 48 kHz stereo s16 samples.
  void say(const std::vector<std::int16_t>& samples) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    queued_ += samples.size() / 2;
  }
  // Waits until everything said so far has been written; false when `bound`
  // passed first.
  bool wait_said(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, bound, [&] { return spoken_ >= queued_ || stop_.load(); }) && spoken_ >= queued_;
  }
  // Frames of speech written so far.
  std::uint64_t spoken_frames() const {
    std::lock_guard<std::mutex> g(mu_);
    return spoken_;
  }

 private:
  static constexpr std::size_t kPiece = 480 * 2;  // 10 ms of stereo frames

  void run() {
    using Clock = std::chrono::steady_clock;
    const int fd = open_fifo_for_writing(fifo_, stop_, std::chrono::seconds(20));
    if (fd < 0) return;
    const std::vector<std::int16_t> silence(kPiece, 0);
    std::vector<std::int16_t> piece;
    auto next = Clock::now();
    while (!stop_.load()) {
      bool speech = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        const std::size_t n = std::min(kPiece, queue_.size());
        speech = n > 0;
        piece.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (!speech) piece = silence;
      // A piece is smaller than PIPE_BUF: it is written whole or not at all.
      const auto until = Clock::now() + std::chrono::seconds(20);
      for (;;) {
        if (::write(fd, piece.data(), piece.size() * 2) > 0 || !speech || stop_.load()) break;
        if (errno != EAGAIN && errno != EINTR) break;
        if (Clock::now() >= until) {
          std::lock_guard<std::mutex> g(mu_);
          queue_.clear();
          break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 50);
      }
      if (speech) {
        {
          std::lock_guard<std::mutex> g(mu_);
          spoken_ += piece.size() / 2;
          if (queue_.empty()) spoken_ = queued_;
        }
        cv_.notify_all();
      }
      // Real-time pace; after a wait for the source it goes on from now
      // rather than catching up in a burst.
      next = std::max(next + std::chrono::milliseconds(10), Clock::now() - std::chrono::milliseconds(50));
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  std::string fifo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::int16_t> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t spoken_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velto::pulse_testing
