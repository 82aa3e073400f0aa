/*
 * Settles by a non-blocking file lock whether this process serves or forwards, then runs one half
 * of a frame, acknowledgement, confirmation exchange. acquire() does the sender's half inline and
 * returns no object for it; on the serving side it binds the socket and starts listen_loop() on a
 * thread, which keeps one Pending per connection and calls on_forward_ from there. frame_state()
 * judges partly received bytes, and decode() then splits a whole frame. The socket file is removed
 * or replaced only while the lock is held, so the destructor joins the thread first and releases
 * the lock last.
 */
#include "platform/shell/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "utils/fd_io.hpp"

namespace velto::platform::shell {

namespace {

constexpr char kMagic[4] = {'V', 'L', 'T', '1'};
constexpr char kAck = 'K';
constexpr char kConfirm = 'G';

// Callers that close a descriptor first pass a saved copy of errno, since close() may overwrite
// it.
std::string errno_text(int e) { return std::generic_category().message(e); }

// Low byte first whatever the host's own order: 258 goes out as the bytes 2, 1, 0, 0.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does no bounds check: the caller makes sure that four bytes follow `at`. The cast to unsigned
// char keeps a byte such as 0x80 from being sign-extended into the higher bits.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

using Clock = std::chrono::steady_clock;

// A deadline already passed gives 0, because poll() takes a negative timeout as a wait without
// end.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool send_all(int fd, std::string_view data) { return utils::write_all(fd, data, {.socket = true}).has_value(); }

// The kernel records these credentials itself, so they do not depend on anything the peer sends.
// Both callers turn the peer away on nullopt.
std::optional<PeerCredentials> peer_of(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// The `>=` keeps room for the terminating zero, which the copy of size() + 1 bytes brings along. A
// path that does not fit is refused rather than cut, as a cut path would name another file.
bool fill_addr(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

// The count includes the working folder, so it is at least 1. A cwd of "/a" with the single
// argument "x" gives count 2 and 4 + 4 + (4 + 2) + (4 + 1) = 19 bytes. The limits are not checked
// here; the receiver applies them.
std::string SingleInstance::encode(const ForwardedLaunch& launch) {
  std::string out(kMagic, 4);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<ForwardedLaunch> SingleInstance::decode(std::string_view f) {
  if (f.size() > kMaxFrameBytes || f.size() < 8 || f.substr(0, 4) != std::string_view(kMagic, 4))
    return std::nullopt;
  const std::uint32_t count = get_u32(f, 4);
  if (count < 1 || count > kMaxItems) return std::nullopt;
  std::size_t at = 8;
  ForwardedLaunch out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never passes f.size(), so the subtraction cannot wrap, and a huge length fails the
    // comparison before anything is copied.
    if (f.size() - at < 4) return std::nullopt;
    const std::uint32_t len = get_u32(f, at);
    at += 4;
    if (f.size() - at < len) return std::nullopt;
    std::string item(f.substr(at, len));
    at += len;
    if (i == 0)
      out.cwd = std::move(item);
    else
      out.args.push_back(std::move(item));
  }
  // A frame holds exactly one launch, so bytes left after the last item make it malformed.
  if (at != f.size()) return std::nullopt;
  return out;
}

// Only the Primary role comes with an object, and the lock and listener live as long as it does.
// Failures of the set-up give Unavailable; once the lock is found taken, the result is Forwarded
// or Refused.
std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    Options options, const ForwardedLaunch& self, std::function<void(ForwardedLaunch)> on_forward) {
  auto unavailable = [](std::string why) {
    return std::make_pair(InstanceOutcome{InstanceRole::Unavailable, std::move(why)},
                          std::unique_ptr<SingleInstance>());
  };
  // Both defaults are filled in before the roles part, so the sender's half and the listener can
  // call them without a test.
  if (!options.accept_peer) {
    const uid_t me = ::geteuid();
    options.accept_peer = [me](const PeerCredentials& c) { return c.uid == me; };
  }
  if (!options.warn) options.warn = [](const std::string&) {};

  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return unavailable("cannot create " + options.dir.string() + ": " + ec.message());

  // Named after the application's identifier; the names are listed with the
  // data folder's, where they lie when there is no private runtime folder.
  static_assert(data_folder::kInstanceSocket.starts_with(kAppIdentifier) &&
                data_folder::kInstanceSocket.substr(kAppIdentifier.size()) == ".sock");
  static_assert(data_folder::kInstanceLock.starts_with(kAppIdentifier) &&
                data_folder::kInstanceLock.substr(kAppIdentifier.size()) == ".lock");
  const auto sock_path = options.dir / data_folder::kInstanceSocket;
  const auto lock_path = options.dir / data_folder::kInstanceLock;
  sockaddr_un addr{};
  // Checked before the lock file is opened, so a path that is too long leaves no files behind.
  if (!fill_addr(sock_path, addr)) return unavailable("socket path too long: " + sock_path.string());

  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
  // descriptor and keep the lock held after this process ends. O_NOFOLLOW makes the open fail on a
  // symbolic link.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unavailable("cannot open " + lock_path.string() + ": " + errno_text(errno));

  // The lock, not the existence of the file, marks a running instance. The kernel drops it when
  // its holder ends, even by a crash, so a leftover lock file does no harm.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lock_fd);
    // EWOULDBLOCK alone means that someone else holds the lock; other errors say nothing about a
    // running instance.
    if (e != EWOULDBLOCK) return unavailable("cannot lock " + lock_path.string() + ": " + errno_text(e));

    // Another instance holds the lock: hand this launch to it. From here on
    // this process never runs as an instance of its own.
    auto refused = [](std::string why) {
      return std::make_pair(InstanceOutcome{InstanceRole::Refused, std::move(why)},
                            std::unique_ptr<SingleInstance>());
    };
    const auto connect_deadline = Clock::now() + options.connect_bound;
    int fd = -1;
    // Tries at least once even with a bound of zero. Each try takes a new socket, since the state
    // of one whose connect() failed is unspecified.
    for (;;) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return refused("socket: " + errno_text(errno));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd);
      fd = -1;
      if (Clock::now() >= connect_deadline)
        return refused("the running instance does not accept connections");
      // The running instance may be between taking the lock and listening.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Checked before the frame is sent, so the working folder and arguments do not reach a process
    // that accept_peer turns down.
    auto peer = peer_of(fd);
    if (!peer || !options.accept_peer(*peer)) {
      ::close(fd);
      options.warn("Refused to forward to an instance socket owned by another user");
      return refused("instance socket owned by another user");
    }
    const std::string frame = encode(self);
    char ack = 0;
    const auto ack_byte = std::as_writable_bytes(std::span(&ack, 1));
    // The order of the operands is the protocol: the confirmation goes out only after the right
    // acknowledgement byte was read in time. The bound for that byte starts once the frame is
    // sent.
    const bool ok = send_all(fd, frame) && utils::read_exact(fd, ack_byte, Clock::now() + options.ack_bound) &&
                    ack == kAck && send_all(fd, std::string_view(&kConfirm, 1));
    // Closing without the confirmation withdraws the launch.
    ::close(fd);
    if (!ok) return refused("the running instance did not acknowledge the launch");
    return {InstanceOutcome{InstanceRole::Forwarded, {}}, nullptr};
  }

  // This process is the running instance. A socket file can only be left over
  // from an instance that has ended (the lock was free).
  struct stat st {};
  // lstat() looks at the entry itself, so a symbolic link counts as not a socket and is left
  // alone. A stale socket has to go because bind() fails on an existing path.
  if (::lstat(sock_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(lock_fd);
      return unavailable(sock_path.string() + " exists and is not a socket");
    }
    ::unlink(sock_path.c_str());
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    ::close(lock_fd);
    return unavailable("socket: " + errno_text(errno));
  }
  // bind() creates the file and chmod() narrows it before listen(), so no peer can connect under a
  // wider mode. A sender arriving in between is refused by the kernel and tries again in its
  // connect loop.
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
    const int e = errno;
    ::close(listen_fd);
    ::unlink(sock_path.c_str());
    ::close(lock_fd);
    return unavailable("cannot listen on " + sock_path.string() + ": " + errno_text(e));
  }
  // The constructor is private, out of reach of std::make_unique. The fields are set before the
  // thread starts, because the listener reads them without a lock.
  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  inst->options_ = std::move(options);
  inst->socket_path_ = sock_path;
  inst->lock_path_ = lock_path;
  inst->lock_fd_ = lock_fd;
  inst->listen_fd_ = listen_fd;
  inst->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inst->on_forward_ = std::move(on_forward);
  // The plain pointer stays valid for the thread because the destructor joins it before the object
  // goes.
  SingleInstance* raw = inst.get();
  inst->thread_ = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "velto-instance");
    raw->listen_loop();
  });
  return {InstanceOutcome{InstanceRole::Primary, {}}, std::move(inst)};
}

namespace {

// One connection of the listener: the frame read so far, then the wait for
// the sender's confirmation, each with its own deadline.
struct Pending {
  // Not closed by a destructor: drop() or the end of listen_loop() closes it.
  int fd = -1;
  Clock::time_point deadline;
  std::string frame;
  bool confirming = false;
  // Set only while confirming; the frame is cleared at that point.
  std::optional<ForwardedLaunch> launch;
};

enum class FrameState { Incomplete, Complete, Malformed, Oversized };

// How far `f` is a whole launch frame (checked item by item, so that no size
// is trusted before it is checked).
FrameState frame_state(std::string_view f) {
  // The magic is judged only once the count has arrived too, so fewer than 8 wrong bytes still
  // read as incomplete.
  if (f.size() < 8) return FrameState::Incomplete;
  const std::uint32_t count = get_u32(f, 4);
  if (f.substr(0, 4) != std::string_view(kMagic, 4) || count < 1 || count > SingleInstance::kMaxItems)
    return FrameState::Malformed;
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (f.size() - at < 4) return FrameState::Incomplete;
    const std::uint32_t len = get_u32(f, at);
    // Refuses a length as soon as it is announced, before its bytes are buffered. For the first
    // item `at` is 8, so 1048564 bytes just fit (8 + 4 + 1048564 = 1048576) and one more is
    // oversized.
    if (at + 4 + len > SingleInstance::kMaxFrameBytes) return FrameState::Oversized;
    at += 4;
    if (f.size() - at < len) return FrameState::Incomplete;
    at += len;
  }
  // The sender must wait for the acknowledgement before it writes more, so extra bytes here are an
  // error.
  return f.size() == at ? FrameState::Complete : FrameState::Malformed;
}

}  // namespace

// Every connection is served at once, each within its own bounds: a peer
// that sends nothing, or drips its bytes, holds only its own connection, and
// a launch that arrives meanwhile is acknowledged and handed on as soon as
// its own bytes are in. At most kMaxPending connections wait; beyond that
// the one waiting longest is dropped.
void SingleInstance::listen_loop() {
  constexpr std::size_t kMaxPending = 32;
  std::vector<Pending> pending;
  // Erasing shifts the later entries and ends references into `pending`, so callers must not touch
  // the dropped record afterwards. Without a reason the connection ends silently, as after a
  // delivered launch.
  auto drop = [&](std::size_t i, std::optional<std::string> why) {
    if (why) options_.warn(*why);
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    // Rebuilt on each pass so that pending[i] matches fds[2 + i]. New connections are accepted
    // after the walk below for the same reason.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : pending) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    // With nothing pending it sleeps until a connection or the stop signal; otherwise no longer
    // than the nearest deadline.
    const int timeout = pending.empty() ? -1 : remaining_ms(next);
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      options_.warn("Single-instance listener stopped: " + errno_text(errno));
      break;
    }
    // Stopping comes before any traffic, so a launch whose confirmation arrives in the same wake
    // is not handed on.
    if (fds[1].revents) break;

    // Connections with news, newest last; indexes shift as connections end,
    // so they are served from the back.
    for (std::size_t i = pending.size(); i-- > 0;) {
      const short ev = fds[2 + i].revents;
      Pending& c = pending[i];
      // Tested before reading, so a confirmation read too late no longer counts. Arriving bytes do
      // not move the deadline, which keeps a slow sender within its bound.
      if (Clock::now() >= c.deadline) {
        drop(i, c.confirming       ? "Second-instance launch withdrawn by its sender; dropped"
                : c.frame.empty() ? "Second-instance connection closed before a launch was received"
                                  : "Second-instance connection sent a truncated launch");
        continue;
      }
      if (!ev) continue;
      char buf[4096];
      // A hang-up or error also wakes poll() and shows here as a result of 0 or below.
      const ssize_t n = ::recv(c.fd, buf, c.confirming ? 1 : sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(i, c.confirming ? "Second-instance launch withdrawn by its sender; dropped"
                             : c.frame.size() < 8 ? "Second-instance connection closed before a launch was received"
                                                  : "Second-instance connection sent a truncated launch");
        continue;
      }
      if (c.confirming) {
        // The sender may have given up while this process could not answer
        // (it was stopped, or busy): act only on a launch the sender confirms
        // after the acknowledgement.
        if (buf[0] != kConfirm) {
          drop(i, "Second-instance launch withdrawn by its sender; dropped");
          continue;
        }
        // Moved out first because drop() destroys the record `c` refers to. The callback runs on
        // this thread, so other connections wait until it returns, and it must not destroy this
        // object, whose destructor would join its own thread.
        auto launch = std::move(c.launch);
        drop(i, std::nullopt);
        if (on_forward_ && launch) on_forward_(std::move(*launch));
        continue;
      }
      c.frame.append(buf, static_cast<std::size_t>(n));
      switch (frame_state(c.frame)) {
        case FrameState::Incomplete: break;
        case FrameState::Malformed: drop(i, "Second-instance connection sent a malformed launch"); break;
        case FrameState::Oversized: drop(i, "Second-instance connection sent an oversized launch"); break;
        case FrameState::Complete: {
          c.launch = decode(c.frame);
          if (!c.launch) {
            drop(i, "Second-instance connection sent a malformed launch");
            break;
          }
          // If the acknowledgement cannot be sent, the sender will not confirm, so the launch is
          // given up here.
          if (!send_all(c.fd, std::string_view(&kAck, 1))) {
            drop(i, "Second-instance launch withdrawn by its sender; dropped");
            break;
          }
          c.frame.clear();
          c.confirming = true;
          c.deadline = Clock::now() + options_.read_bound;
          break;
        }
      }
    }

    // One connection per wake: the listening socket blocks.
    if (fds[0].revents & POLLIN) {
      // Accepted sockets do not block, so a wake without data ends in EAGAIN above instead of
      // stalling the other connections.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      auto peer = peer_of(fd);
      if (!peer) {
        options_.warn("Refused second-instance connection: peer credentials unavailable");
        ::close(fd);
        continue;
      }
      if (!options_.accept_peer(*peer)) {
        options_.warn("Refused second-instance connection from pid " + std::to_string(peer->pid) + " with uid " +
                      std::to_string(peer->uid));
        ::close(fd);
        continue;
      }
      // New entries go to the back and erasing keeps the order, so index 0 is the oldest.
      if (pending.size() >= kMaxPending) drop(0, "Second-instance connection closed before a launch was received");
      pending.push_back(Pending{fd, Clock::now() + options_.read_bound, {}, false, std::nullopt});
    }
  }
  for (auto& c : pending) ::close(c.fd);
}

SingleInstance::~SingleInstance() {
  // Makes stop_fd_ readable, which wakes poll() even when it waits without a timeout.
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  // The thread must be gone before the descriptors it polls are closed, as their numbers could be
  // reused.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // Removed while the lock is still held: after its release a new instance could have bound the
  // same path, and this would delete its socket.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velto::platform::shell
