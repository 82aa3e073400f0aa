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

#include "quib_cloud/identity.hpp"
#include "quib_cloud/runtime.hpp"
#include "text/text_util.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_cloud {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool grant_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The request line's target when the line is "GET <target> ...".
std::optional<std::string> get_target(std::string_view head_bytes) {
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
    if (pos == start) ++pos;
    if (text_util::is_white_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(start, pos - start));
    }
    if (tokens.size() >= 2) break;
  }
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
  std::optional<std::string_view> grant, got_state;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "grant") grant = value;
      if (name == "state") got_state = value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!grant || grant->empty() || grant->size() > 128) return std::nullopt;
  for (char c : *grant)
    if (!grant_char(c)) return std::nullopt;
  if (!got_state || *got_state != state) return std::nullopt;
  return std::string(*grant);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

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
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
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
  (void)write_all(fd, head);
}

std::optional<LoopbackGrant> serve_loopback(Socket connection, std::string_view state,
                                            const std::function<bool()>& keep_serving) {
  const int fd = connection.get();
  // Blocking, with each receive bounded; the whole read is bounded too.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(kLoopbackReceive.count() / 1000),
             static_cast<suseconds_t>((kLoopbackReceive.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto clk = clock_ptr();
  const auto read_deadline = clk->now() + kLoopbackReceive;
  std::string head;
  head.reserve(kLoopbackHeadBytes);
  char buf[kLoopbackHeadBytes];
  bool stopped = false;
  while (head.size() < kLoopbackHeadBytes) {
    if (clk->now() >= read_deadline) break;
    if (keep_serving && !keep_serving()) {
      stopped = true;
      break;
    }
    // Short slices, so the checks above run while a peer is slow.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buf, kLoopbackHeadBytes - head.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) break;
  }
  if (!stopped) {
    if (auto grant = grant_of(head, state)) return LoopbackGrant{std::move(*grant), std::move(connection)};
  }
  write_loopback_response(fd, "404 Not Found", std::nullopt);
  return std::nullopt;
}

std::optional<LoopbackGrant> wait_for_grant(LoopbackListener listener, std::uint64_t generation,
                                            utils::Clock::SteadyTime deadline) {
  auto clk = clock_ptr();
  auto current = [&] { return login_generation().load() == generation && clk->now() < deadline; };
  while (true) {
    if (login_generation().load() != generation) return std::nullopt;
    if (clk->now() >= deadline) return std::nullopt;
    Socket conn(::accept4(listener.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      clk->sleep_for(kLoopbackPoll);
      continue;
    }
    if (auto grant = serve_loopback(std::move(conn), listener.state, current)) return grant;
  }
}

void redirect_browser(LoopbackGrant grant, std::string_view location) {
  write_loopback_response(grant.connection.get(), "303 See Other", location);
  grant.connection.reset();
}

}  // namespace velto::quib_cloud
