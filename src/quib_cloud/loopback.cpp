/*
 * Receives the browser's hand-back on a local port and later answers it. Bytes are gathered per
 * connection without blocking until the head is over or its time is up; then the request line is
 * parsed and its state compared with the listener's. A match leaves with its connection still
 * open, so that the answer can wait for the sign-in's result, while other connections get a 404.
 * The wait ends early when the shared generation counter changes, which is how another thread
 * stops it.
 */
#include "quib_cloud/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "quib_cloud/identity.hpp"
#include "quib_cloud/runtime.hpp"
#include "text/text_util.hpp"
#include "utils/fd_io.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_cloud {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The request line's target when the line is "GET <target> ...".
std::optional<std::string> get_target(std::string_view head_bytes) {
  // `line` is a view into this converted copy, which must stay alive until the tokens are copied
  // out.
  const std::string text = utils::to_valid_utf8(head_bytes);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // Tokens at runs of Unicode white space.
  std::vector<std::string> tokens;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const char32_t c = utils::decode_utf8_at(line, pos);
    // Forces a step forward when the decoder consumed nothing, so the loop cannot hang.
    if (pos == start) ++pos;
    if (text_util::is_white_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(start, pos - start));
    }
    if (tokens.size() >= 2) break;
  }
  // A line that ends right after the target has no white space to close the token: "GET /x" gets
  // its second token here.
  if (!current.empty() && tokens.size() < 2) tokens.push_back(std::move(current));
  if (tokens.size() < 2 || tokens[0] != "GET") return std::nullopt;
  return tokens[1];
}

// The grant of a valid hand-back request.
std::optional<std::string> grant_of(std::string_view head_bytes, std::string_view state) {
  auto target = get_target(head_bytes);
  if (!target) return std::nullopt;
  const auto q = target->find('?');
  if (q == std::string::npos || std::string_view(*target).substr(0, q) != "/quib-login") return std::nullopt;
  std::string_view query = std::string_view(*target).substr(q + 1);
  // Views into `target`, which is local; the result is therefore copied on return.
  std::optional<std::string_view> grant, got_state;
  while (true) {
    const auto amp = query.find('&');
    // Without a further "&", `amp` is npos and the piece is the whole rest. A piece without "=" is
    // skipped, and a value starts after the first "=", so "grant=a=b" gives "a=b".
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "grant") grant = value;
      if (name == "state") got_state = value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!grant || grant->empty() || grant->size() > 128 || text_util::has_non_token_char(*grant)) return std::nullopt;
  if (!got_state || *got_state != state) return std::nullopt;
  return std::string(*grant);
}

}  // namespace

// A function-local static gives commands and sign-in tasks the same counter, with thread-safe
// initialisation.
std::atomic<std::uint64_t>& login_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

std::expected<LoopbackListener, std::string> open_loopback_listener() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 16) != 0)
    return std::unexpected(errno_text(errno));
  // wait_for_grant accepts until nothing is pending; on a blocking socket that last accept would
  // stall its generation and deadline checks.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Port 0 was bound, so the number the system picked has to be read back.
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return std::unexpected(errno_text(errno));
  std::array<std::uint8_t, 16> random{};
  if (!fill_random(random)) return std::unexpected(errno_text(errno));
  LoopbackListener l;
  l.state = format_byte_sequence(random);
  l.listener = std::move(s);
  l.port = ntohs(local.sin_port);
  return l;
}

void write_loopback_response(int fd, std::string_view status, std::optional<std::string_view> location) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (location) {
    head += "Location: ";
    head += *location;
    head += "\r\n";
  }
  head += "\r\n";
  (void)utils::write_all(fd, head, {.socket = true});
}

namespace {

// Takes what the peer has sent so far without waiting; true once its head is
// over: the blank line came, the size bound is reached, or the peer closed
// its side (or failed).
bool read_available(int fd, std::string& head) {
  char buf[kLoopbackHeadBytes];
  // Asking for just the remaining room keeps the head within the bound across calls: with 4000
  // bytes held, at most 96 more are taken.
  while (head.size() < kLoopbackHeadBytes) {
    const ssize_t n = ::recv(fd, buf, kLoopbackHeadBytes - head.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    head.append(buf, static_cast<std::size_t>(n));
    // The whole head is searched, not just the new bytes, because the blank line may be split
    // between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) return true;
  }
  return true;
}

}  // namespace

std::optional<LoopbackGrant> serve_loopback(Socket connection, std::string_view state,
                                            const std::function<bool()>& keep_serving) {
  const int fd = connection.get();
  auto clk = clock_ptr();
  const auto read_deadline = clk->now() + kLoopbackReceive;
  std::string head;
  head.reserve(kLoopbackHeadBytes);
  bool stopped = false;
  while (!read_available(fd, head)) {
    if (clk->now() >= read_deadline) break;
    if (keep_serving && !keep_serving()) {
      stopped = true;
      break;
    }
    // Short slices, so the checks above run while a peer is slow.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
  }
  // A stop discards even a complete request, whereas a timeout still judges whatever has arrived.
  if (!stopped) {
    if (auto grant = grant_of(head, state)) return LoopbackGrant{std::move(*grant), std::move(connection)};
  }
  // `fd` is still open here: the connection is moved away only together with a grant, and
  // otherwise closes on return.
  write_loopback_response(fd, "404 Not Found", std::nullopt);
  return std::nullopt;
}

std::optional<LoopbackGrant> wait_for_grant(LoopbackListener listener, std::uint64_t generation,
                                            utils::Clock::SteadyTime deadline) {
  auto clk = clock_ptr();
  // Every connection is read at the same time, each for at most its own
  // bound: a peer that sends nothing, or drips its bytes, never delays the
  // browser's hand-back on another connection.
  struct Reading {
    Socket connection;
    std::string head;
    utils::Clock::SteadyTime until;
  };
  std::vector<Reading> reading;
  auto refuse = [&](std::size_t i) {
    write_loopback_response(reading[i].connection.get(), "404 Not Found", std::nullopt);
    reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
  };
  auto refuse_all = [&] {
    while (!reading.empty()) refuse(reading.size() - 1);
  };
  while (true) {
    if (login_generation().load() != generation || clk->now() >= deadline) {
      refuse_all();
      return std::nullopt;
    }
    bool progress = false;
    for (;;) {
      Socket conn(::accept4(listener.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) break;
      progress = true;
      // New connections are appended and erasing keeps their order, so index 0 is the oldest. With
      // 64 held, dropping it first keeps the count at 64.
      if (reading.size() >= kLoopbackConnections) refuse(0);  // the one waiting longest
      reading.push_back(Reading{std::move(conn), {}, clk->now() + kLoopbackReceive});
    }
    // Runs backwards because refuse(i) erases an entry: only those already visited shift, so none
    // is skipped. If several valid hand-backs are ready in one pass, the latest accepted wins.
    for (std::size_t i = reading.size(); i-- > 0;) {
      Reading& r = reading[i];
      // An unfinished head is kept until its time is up, then judged as it stands.
      if (!read_available(r.connection.get(), r.head) && clk->now() < r.until) continue;
      progress = true;
      if (auto grant = grant_of(r.head, listener.state)) {
        // The socket is moved out before the erase, which ends the life of what `r` refers to, and
        // before refuse_all, which would answer it with a 404.
        LoopbackGrant out{std::move(*grant), std::move(r.connection)};
        reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
        refuse_all();
        return out;
      }
      refuse(i);
    }
    // Sleeps after an idle pass only; a connection just accepted is looked at again at once, since
    // its request may follow immediately.
    if (!progress) clk->sleep_for(kLoopbackPoll);
  }
}

void redirect_browser(LoopbackGrant grant, std::string_view location) {
  write_loopback_response(grant.connection.get(), "303 See Other", location);
  grant.connection.reset();
}

}  // namespace velto::quib_cloud
