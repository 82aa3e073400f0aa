// The sign-in listener over real TCP on 127.0.0.1: exact 404 and 303 heads,
// every refusal, the accepted hand-backs, and how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "cloud_env.hpp"
#include "quib_cloud/loopback.hpp"
#include "quib_cloud/runtime.hpp"

using namespace velto;
using namespace std::chrono_literals;
using quib_cloud::LoopbackGrant;

namespace {

// The one reply given to every refusal, compared byte for byte. It has no body and announces the
// close, so ask and read_all can collect it by reading until the peer closes.
constexpr std::string_view k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Gives a connected socket that the caller must close, or -1 when the connection is refused. Tests
// use the -1 to show that the port is no longer listening.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (at most `bound`).
std::string read_all(int fd, std::chrono::milliseconds bound = 10s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + bound;
  char buf[1024];
  // Polling in 50 ms slices lets the bound be checked even while the peer is silent. An error from
  // recv ends the loop just as a close does, and running out of time returns whatever came so far,
  // so callers compare the whole text.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether anything (or the close) arrives within `bound`.
bool quiet_for(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  // Only a poll that times out returns 0. Data, a hang-up or a poll error gives another value, so
  // a peer that closes without sending does not count as quiet.
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 0;
}

// Sends a request and returns what came back before the close.
std::string ask(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  // A visible marker instead of an empty string, so a failed comparison tells a refused connection
  // from a peer that closed without a reply.
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

struct Waiting {
  quib_cloud::LoopbackListener listener;
  std::uint64_t generation;
  std::future<std::optional<LoopbackGrant>> result;
  std::uint16_t port;
  std::string state;
};

// Runs the wait on its own thread while the test plays the browser. The deadline is counted on the
// client's clock, so a test with a virtual clock must install it before calling this.
Waiting start_waiting(std::chrono::seconds within = 60s) {
  auto l = quib_cloud::open_loopback_listener();
  EXPECT_TRUE(l);
  Waiting w;
  // Port and state are copied out here because the listener itself is moved into the waiting
  // thread below.
  w.port = l->port;
  w.state = l->state;
  // fetch_add returns the old value, so the added 1 gives this wait its own number: a counter at 4
  // becomes 5 and the wait holds 5. The next fetch_add moves the counter to 6, and the mismatch is
  // what the cancellation tests rely on.
  w.generation = quib_cloud::login_generation().fetch_add(1) + 1;
  const auto deadline = quib_cloud::clock().now() + within;
  // The future from std::async blocks in its destructor until the wait returns, so a test that
  // stops early still waits for the listener to finish.
  w.result = std::async(std::launch::async, [l = std::move(*l), g = w.generation, deadline]() mutable {
    return quib_cloud::wait_for_grant(std::move(l), g, deadline);
  });
  return w;
}

// The query goes in as it is, without escaping, so tests can pass malformed bytes through it.
std::string hand_back(const std::string& query) { return "GET /quib-login?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

}  // namespace

TEST(LoopbackListener, StateIs32LowerHexAndThePortIsOnLoopback) {
  auto a = quib_cloud::open_loopback_listener();
  auto b = quib_cloud::open_loopback_listener();
  // Both listeners are open at once here, which is why their ports must differ.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->state, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
}

TEST(LoopbackListener, RefusalsGetTheExact404AndTheWaitGoesOn) {
  Waiting w = start_waiting();
  const std::string grant129(129, 'g');
  // A state made of digits only has no letter to raise and would stay correct. In that case the
  // first character becomes X, so the value is wrong either way.
  const std::string upper_state = [&] {
    std::string s = w.state;
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s == w.state ? "X" + s.substr(1) : s;
  }();
  // Method, path and state are matched with their case. The grant is checked undecoded: g%31 would
  // decode to the acceptable g1 and is still refused.
  const std::vector<std::string> refused = {
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "get /quib-login?grant=g1&state=" + w.state + " HTTP/1.1\r\n\r\n",
      "POST /quib-login?grant=g1&state=" + w.state + " HTTP/1.1\r\n\r\n",
      "GET /quib-login/?grant=g1&state=" + w.state + " HTTP/1.1\r\n\r\n",
      "GET /QUIB-LOGIN?grant=g1&state=" + w.state + " HTTP/1.1\r\n\r\n",
      "GET /quib-login HTTP/1.1\r\n\r\n",
      hand_back("grant=" + grant129 + "&state=" + w.state),
      hand_back("grant=&state=" + w.state),
      hand_back("grant=g%31&state=" + w.state),
      hand_back("grant=g+1&state=" + w.state),
      hand_back("grant=g.1&state=" + w.state),
      hand_back("grant=g\xC3\xA9&state=" + w.state),
      hand_back("grant=g1&state=" + upper_state),
      hand_back("grant=g1&state=" + w.state.substr(1)),
      hand_back("grant=g1"),
      hand_back("state=" + w.state),
      "garbage\r\n\r\n",
  };
  for (const auto& r : refused) EXPECT_EQ(ask(w.port, r), k404) << r;
  // A zero wait only asks for the status: after all those refusals the wait must still be running.
  EXPECT_EQ(w.result.wait_for(0s), std::future_status::timeout);
  // Then a valid hand-back (a wrong state first, the right one last; extra
  // parameters; grant after state) is held unanswered.
  const int fd = connect_to(w.port);
  // The grant mixes both letter cases, a digit, a hyphen and an underscore, and the last parameter
  // has no equals sign.
  const std::string ok = hand_back("x=1&state=" + std::string(32, '0') + "&state=" + w.state + "&grant=Ab-9_z&y");
  ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  ASSERT_EQ(w.result.wait_for(10s), std::future_status::ready);
  auto grant = w.result.get();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->grant, "Ab-9_z");
  // Must come before the redirect: it shows that accepting the grant neither answers nor closes
  // the browser's connection.
  EXPECT_TRUE(quiet_for(fd, 300ms));
  quib_cloud::redirect_browser(std::move(*grant), "https://x.test/a/login?done=1");
  EXPECT_EQ(read_all(fd),
            "HTTP/1.1 303 See Other\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Location: https://x.test/a/login?done=1\r\n\r\n");
  ::close(fd);
  // The listener is gone with the wait.
  EXPECT_EQ(connect_to(w.port), -1);
}

TEST(LoopbackListener, AcceptedForms) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> request;
    bool close_after;  // the client closes its side instead of ending the head
  };
  const std::vector<Case> cases = {
      {"a long head is read from its first 4096 bytes",
       [](const std::string& s) { return hand_back("grant=g1&state=" + s) + std::string(6000, 'h'); }, false},
      {"no end of head, the client closes", [](const std::string& s) {
         return "GET /quib-login?grant=g1&state=" + s + " HTTP/1.1\r\nHost: x";
       }, true},
      {"leading white space and a bare LF", [](const std::string& s) {
         return "  GET\t/quib-login?state=" + s + "&grant=g1 HTTP/1.1\nHost: x\r\n\r\n";
       }, false},
  };
  for (const auto& c : cases) {
    Waiting w = start_waiting();
    const int fd = connect_to(w.port);
    const std::string r = c.request(w.state);
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    // Closes only the sending side: the server sees the end of input while the socket itself stays
    // open.
    if (c.close_after) ::shutdown(fd, SHUT_WR);
    ASSERT_EQ(w.result.wait_for(10s), std::future_status::ready) << c.name;
    auto g = w.result.get();
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->grant, "g1") << c.name;
    ::close(fd);
  }
}

TEST(LoopbackListener, ASiteIconRequestFirstThenTheHandBackOnANewConnection) {
  Waiting w = start_waiting();
  EXPECT_EQ(ask(w.port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), k404);
  const int fd = connect_to(w.port);
  const std::string ok = hand_back("grant=g2&state=" + w.state);
  ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  // No separate bound here: a hand-back that is missed ends at the 60 s deadline of start_waiting
  // with an empty result.
  auto g = w.result.get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grant, "g2");
  ::close(fd);
}

// Peers that connect and send nothing, or drip a request a byte now and
// then, are read alongside the browser: its hand-back is taken as soon as it
// is in, and each of them then gets its 404.
TEST(LoopbackListener, IdleAndDrippingPeersDelayNoHandBack) {
  Waiting w = start_waiting();
  std::vector<int> peers;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_to(w.port);
    ASSERT_GE(fd, 0);
    // Odd peers send the start of a request line and even ones stay silent, so both kinds are open
    // when the browser connects.
    if (i % 2) ::send(fd, "GET /quib", 9, MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      // Each byte only lengthens the path, so GET /quib grows to GET /quibxx and so on, and the
      // head never ends.
      for (std::size_t i = 1; i < peers.size(); i += 2) ::send(peers[i], "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  const int fd = connect_to(w.port);
  const std::string ok = hand_back("grant=g3&state=" + w.state);
  ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  const auto status = w.result.wait_for(10s);
  // The thread is stopped and joined before the assertion, because a failed ASSERT returns from
  // the test and destroying a joinable std::thread terminates the process.
  dripping = false;
  drip.join();
  ASSERT_EQ(status, std::future_status::ready) << "the hand-back waited behind the other peers";
  auto g = w.result.get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grant, "g3");
  for (int p : peers) {
    EXPECT_EQ(read_all(p), k404);
    ::close(p);
  }
  ::close(fd);
}

TEST(LoopbackListener, ACancellationEndsTheWaitAndThePortRefuses) {
  Waiting w = start_waiting();
  // Moves the counter past the number this wait was started with, which is the whole of a
  // cancellation.
  quib_cloud::login_generation().fetch_add(1);
  ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  EXPECT_EQ(connect_to(w.port), -1);
}

TEST(LoopbackListener, ACancellationIsNoticedWhileASlowPeerIsServed) {
  Waiting w = start_waiting();
  const int fd = connect_to(w.port);
  ::send(fd, "GET /quib", 9, MSG_NOSIGNAL);
  // The peer never finishes its head; the wait ends anyway.
  EXPECT_EQ(w.result.wait_for(500ms), std::future_status::timeout);
  quib_cloud::login_generation().fetch_add(1);
  ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  // The unfinished peer gets a full reply when the wait ends, not just a dropped connection.
  EXPECT_EQ(read_all(fd), k404);
  ::close(fd);
}

TEST(LoopbackListener, TheDeadlineEndsTheWait) {
  auto clock = std::make_shared<utils::VirtualClock>();
  quib_cloud::set_clock(clock);
  Waiting w = start_waiting(30s);
  // Time is moved only once something waits on the virtual clock, so the advance meets a wait that
  // has begun.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(29s);
  EXPECT_EQ(w.result.wait_for(300ms), std::future_status::timeout);
  // 29 s plus 1 s reaches the 30 s deadline exactly, and reaching it is enough to end the wait.
  clock->advance(1s);
  ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  EXPECT_EQ(connect_to(w.port), -1);
  // The clock is shared by the whole process, so it is put back for the tests that follow.
  quib_cloud::set_clock(nullptr);
}

TEST(LoopbackListener, OneConnectionIsReadForAtMostThreeSecondsInAll) {
  // A peer that drips a byte now and then never holds the listener longer
  // than the read bound, measured on the client's clock.
  auto clock = std::make_shared<utils::VirtualClock>();
  quib_cloud::set_clock(clock);
  // A socket pair stands in for an accepted connection, so serve_loopback can be called without a
  // listener. The served end belongs to the Socket, and the test keeps its number only to query
  // it.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto served = std::async(std::launch::async, [fd = pair[0]] {
    return quib_cloud::serve_loopback(quib_cloud::Socket(fd), std::string(32, 'a'));
  });
  ::send(pair[1], "GET /quib-login?grant=g1", 24, MSG_NOSIGNAL);
  // Once the server has taken those bytes its read has begun.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Starts above zero so that only a successful query reporting no unread bytes ends the loop
  // early.
  int waiting = 1;
  while ((::ioctl(pair[0], FIONREAD, &waiting) != 0 || waiting > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(waiting, 0);
  clock->advance(2900ms);
  ::send(pair[1], "&", 1, MSG_NOSIGNAL);
  EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
  // 2900 ms plus 100 ms makes 3 s from the start of the read. Had the byte sent at 2900 ms
  // restarted the bound, the read would last until 5900 ms and the next check would fail.
  clock->advance(100ms);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(served.get());
  EXPECT_EQ(read_all(pair[1]), k404);
  ::close(pair[1]);
  quib_cloud::set_clock(nullptr);
}
