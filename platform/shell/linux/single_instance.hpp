#pragma once
// Single-instance service over a Unix stream socket.
//
// The first process takes an exclusive lock on "<dir>/tw.ornel.quibquibquib.lock",
// removes a socket left behind by an instance that ended without cleaning up,
// binds "<dir>/tw.ornel.quibquibquib.sock" (mode 0600) and accepts forwarded launches
// on a listener thread. A later process finds the lock taken, connects, sends
// its working folder and arguments and waits for the acknowledgement. A
// launch is delivered at most once and only when the sender knows it was: the
// receiver acknowledges the frame, the sender confirms, and only then is the
// launch handed on. A sender that sees no acknowledgement in time withdraws
// (closes the connection) and reports Refused; the running instance, if it
// wakes later, finds no confirmation and drops the launch with a warning.
//
// Both ends check the other's credentials (SO_PEERCRED): by default only a
// peer with this process's effective uid is accepted. A refused peer is
// reported through Options::warn and its connection closed.
//
// Wire form (little-endian): "VLT1", u32 item count, then per item u32 length
// and bytes; item 0 is the working folder, the rest are the arguments. The
// receiver answers one byte 'K'; the sender confirms with one byte 'G'. At
// most 1 MiB and 4096 items.
//
// Bounds: a connection is read for at most 2 s (and the confirmation awaited
// for another 2 s); the sender waits at most 3 s for a listening socket and
// 5 s for the acknowledgement. The listener serves every connection at once,
// so an idle or slow peer delays nobody but itself; at most 32 connections
// wait at a time (the one waiting longest makes room for a new one).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/shell/shell.hpp"

namespace velto::platform::shell {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class SingleInstance {
 public:
  struct Options {
    std::filesystem::path dir;  // folder of the socket and lock files
    // Accepts or refuses a peer; default: same effective uid as this process.
    std::function<bool(const PeerCredentials&)> accept_peer;
    // Receives warnings (refused peers, broken connections).
    std::function<void(const std::string&)> warn;
    // Bounds (tests may lower them; production uses the defaults).
    std::chrono::milliseconds read_bound{2000};
    std::chrono::milliseconds connect_bound{3000};
    std::chrono::milliseconds ack_bound{5000};
  };

  // Becomes the running instance (role Primary, listener started; forwarded
  // launches go to `on_forward` on the listener thread) or forwards `self` to
  // the running one (role Forwarded). When the lock is held by a running
  // instance that does not take the launch, the role is Refused; when the
  // service cannot be set up at all, Unavailable. The error says why.
  static std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> acquire(
      Options options, const ForwardedLaunch& self,
      std::function<void(ForwardedLaunch)> on_forward);

  // Stops the listener (bounded by the read bound), removes the socket and
  // releases the lock.
  ~SingleInstance();

  const std::filesystem::path& socket_path() const { return socket_path_; }

  static std::string encode(const ForwardedLaunch& launch);
  // nullopt for a malformed or oversized frame.
  static std::optional<ForwardedLaunch> decode(std::string_view frame);

  static constexpr std::size_t kMaxFrameBytes = 1 << 20;
  static constexpr std::size_t kMaxItems = 4096;

 private:
  SingleInstance() = default;
  void listen_loop();

  Options options_;
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::function<void(ForwardedLaunch)> on_forward_;
  std::thread thread_;
};

}  // namespace velto::platform::shell
