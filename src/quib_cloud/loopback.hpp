#pragma once
// The loopback end of browser sign-in: a minimal HTTP/1.1 responder on
// 127.0.0.1 that lives for one sign-in attempt.
//
// open_loopback_listener binds 127.0.0.1 on a port the system picks and makes
// the attempt's state: 16 bytes of the system's random source as 32
// lower-case hex digits. wait_for_grant polls the non-blocking listener every
// 200 ms (on the client's clock) until the sign-in generation moves on, the
// deadline comes, or one connection carries a valid hand-back:
//     GET /quib-login?grant=G&state=S HTTP/1.1
// where G is 1-128 bytes of A-Z a-z 0-9 "-" "_" and S is the state byte for
// byte (query values are used as they stand; a later parameter of the same
// name replaces an earlier one). Every other request gets exactly
//     HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\n
//     Connection: close\r\n\r\n
// and is closed; the valid connection is held unanswered until
// redirect_browser answers it with "303 See Other" and a Location line.
//
// Every connection is read at the same time, each for at most 3 s in all
// (4096 bytes of request head at most); the generation and the deadline are
// checked all the while, so no peer can hold the wait and an idle or slow
// peer never delays the browser's hand-back on another connection. At most
// 64 connections are read at a time; the one waiting longest gets its 404
// when another comes.
//
// Threads: every call blocks its caller; the sign-in task runs them one
// after the other. `login_generation` is shared with the commands.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"
#include "utils/clock.hpp"

namespace velto::quib_cloud {

inline constexpr std::chrono::milliseconds kLoopbackPoll{200};
inline constexpr std::chrono::milliseconds kLoopbackReceive{3000};
inline constexpr std::size_t kLoopbackHeadBytes = 4096;
inline constexpr std::size_t kLoopbackConnections = 64;

// The sign-in generation: one increment per sign-in attempt that opened the
// browser and per cancellation. An attempt is current while the counter
// still holds its value.
std::atomic<std::uint64_t>& login_generation();

// An owned socket.
using Socket = platform::process::UniqueFd;

struct LoopbackListener {
  std::string state;
  Socket listener;
  std::uint16_t port = 0;
};

struct LoopbackGrant {
  std::string grant;
  Socket connection;
};

// The listener, or the system error's text.
std::expected<LoopbackListener, std::string> open_loopback_listener();

// Waits for the hand-back (see above); closes the listener when it returns.
std::optional<LoopbackGrant> wait_for_grant(LoopbackListener listener, std::uint64_t generation,
                                            utils::Clock::SteadyTime deadline);

// Reads one accepted connection; a grant, or nothing after answering 404 and
// closing it. `keep_serving` is asked while the request is read.
std::optional<LoopbackGrant> serve_loopback(Socket connection, std::string_view state,
                                            const std::function<bool()>& keep_serving = {});

// One response head, written at once; a failed write is ignored.
void write_loopback_response(int fd, std::string_view status, std::optional<std::string_view> location);

// Answers the held connection with 303 and `location`, then closes it.
void redirect_browser(LoopbackGrant grant, std::string_view location);

}  // namespace velto::quib_cloud
