/*
 * Answers HTTP/1.1 requests on the loopback interface, so that a client under test can talk to a
 * scriptable cloud. An acceptor thread gives each accepted connection a thread of its own, which
 * reads a request, records it, picks a reply and sends it, then goes on to the next one. A
 * scripted reply for the method and path comes first; without one the answer comes from an
 * in-memory model of devices, accounts, sessions and sign-ins. While serving, the records, script
 * and model are shared under mu_, and cv_ wakes both tests that wait for requests and replies that
 * are being held. The model, records and script outlive a stop, so a restart carries on with them.
 */
#include "cloud_service/cloud_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto::test {

namespace {

// Folds ASCII letters only, whatever the locale; bytes outside A to Z pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A code without a case still gets a phrase, so the status line stays complete: 418 is sent as
// "418 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 299: return "Unknown";
    case 300: return "Multiple Choices";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the data, so what was taken is cut from the front and the rest is
// tried again: if 3 bytes of "hello" go out, the next round sends "lo". False means the peer can
// no longer be written to, with some data perhaps already sent.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of one query parameter.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  // The first match wins and the value is returned as it stands, without percent-decoding. In
  // "attempt=7&port=5000" the name "port" gives "5000". A piece without "=" is passed over, so
  // "done" alone does not count as present while "done=" gives an empty value.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    // The last piece has no "&" after it. Without this break npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_string() : nullptr;
}

// Millisecond times that go forward by a second per event.
double stamp(std::uint64_t n) { return 1767225600000.0 + static_cast<double>(n) * 1000.0; }

}  // namespace

// ---- Exchange ---------------------------------------------------------------------

std::optional<std::string> Exchange::header(std::string_view name) const {
  // Header names compare without regard to case; if a header was sent twice, the first one is
  // returned.
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Keeps the order of arrival and any duplicates; only the case is folded.
std::vector<std::string> Exchange::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(lower(k));
  return out;
}

// A body that does not parse becomes a default value instead of an error, so the handlers treat it
// like a body that lacks the members they look for.
json::Value Exchange::json() const {
  auto v = json::Value::parse(body);
  return v ? std::move(*v) : json::Value();
}

// ---- Reply --------------------------------------------------------------------------

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
Reply Reply::of(int status, const json::Value& body) { return json(status, body.to_string()); }
Reply Reply::error(int status, std::string_view kind) {
  json::Value v;
  v.set("error", std::string(kind));
  return of(status, v);
}
Reply Reply::text(int status, std::string body, std::string type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}
Reply Reply::hold_head() {
  Reply r;
  r.mode = Mode::HoldHead;
  return r;
}
// The head still announces the length of the whole body, so the client goes on waiting for the
// part held back. The count is capped at the body's size: 50 asked of a 10-byte body means 10.
Reply Reply::hold_body(int status, std::string body, std::size_t sent) {
  Reply r = json(status, std::move(body));
  r.mode = Mode::HoldBody;
  r.body_sent_before_hold = std::min(sent, r.body.size());
  return r;
}
Reply Reply::close() {
  Reply r;
  r.mode = Mode::Close;
  return r;
}
Reply Reply::broken() {
  Reply r;
  r.mode = Mode::Broken;
  return r;
}

// ---- Lifetime --------------------------------------------------------------------------

std::unique_ptr<CloudService> CloudService::start(std::uint16_t port) {
  std::unique_ptr<CloudService> s(new CloudService());
  // Set before listen_on, because that starts the acceptor thread and requests may read the model
  // from then on.
  s->state_.app_rules = json::Value::parse(R"({"version":1,"apps":{},"browsers":[],"titles":[]})").value();
  if (!s->listen_on(port)) return nullptr;
  return s;
}

CloudService::~CloudService() { stop(); }

std::string CloudService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool CloudService::listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets restart() bind the same port again while connections of the previous run still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  // With port 0 the kernel picks a free port, so the real number is read back. base_url() and the
  // login URL need it, and restart() binds it again.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  port_ = ntohs(local.sin_port);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both flags are left over from an earlier run: stopping_ would end the new acceptor at once,
    // and released_ would let held replies straight through.
    stopping_ = false;
    released_ = false;
  }
  listener_ = fd;
  running_ = true;
  // Started last, since the loop reads listener_ and the flags straight away.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void CloudService::stop() {
  // The exchange lets one caller through; a second stop, such as the destructor's after an
  // explicit one, returns at once.
  if (!running_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a thread in hold() cannot test the flag, miss the change and then
    // sleep through the notification.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Shutting the sockets down makes a blocked recv return, so the connection threads can end and
    // be joined below.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // The acceptor goes first: after this join no connection is added, and its loop no longer uses
  // the listener that is closed next.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  // The threads are moved out and joined without the lock. A connection thread takes mu_ to record
  // a request and to sign off, so joining it with mu_ held would deadlock.
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(connections_);
    finished_.clear();
  }
  for (auto& [id, t] : threads)
    if (t.joinable()) t.join();
}

// Clients keep their base URL, as the port of the previous run is bound again. False means that
// the port could not be taken back.
bool CloudService::restart() {
  if (running_) return true;
  return listen_on(port_);
}

void CloudService::accept_loop() {
  while (true) {
    pollfd p{listener_, POLLIN, 0};
    // The time-out brings the loop round at least about every 200 ms, so that it notices a stop
    // and joins ended threads even when no client connects.
    const int ready = ::poll(&p, 1, 200);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      // Join connection threads that have ended.
      for (auto id : finished_) {
        auto it = connections_.find(id);
        if (it != connections_.end()) {
          // Joining with mu_ held works here because a thread lists its id as its last act under
          // that lock; once the id can be seen, the thread needs mu_ no more.
          if (it->second.joinable()) it->second.join();
          connections_.erase(it);
        }
      }
      finished_.clear();
    }
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // A stop may have come between the check above and the accept. It could not shut this socket
    // down, which was not in open_fds_ yet, so the socket is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const std::uint64_t id = next_connection_++;
    open_fds_.insert(fd);
    // The thread starts while mu_ is held, so it cannot report its id as finished before its entry
    // is in connections_.
    connections_.emplace(id, std::thread([this, fd, id] { serve(fd, id); }));
  }
}

// ---- One connection ----------------------------------------------------------------------

void CloudService::serve(int fd, std::uint64_t id) {
  // Outlives the single request: bytes read beyond the end of one request are the start of the
  // next on the same connection.
  std::string buffer;
  char chunk[16384];
  auto fill = [&]() -> bool {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  bool keep_open = true;
  while (keep_open) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // A head that has not ended after more than 64 KiB closes the connection, as does a peer
      // that hangs up between requests or within a head.
      if (buffer.size() > (1u << 16) || !fill()) {
        keep_open = false;
        break;
      }
    }
    if (!keep_open) break;
    Exchange ex;
    ex.connection = id;
    const std::string head = buffer.substr(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    {
      // "GET /login?attempt=3 HTTP/1.1" gives the method "GET", the target "/login?attempt=3", the
      // path "/login" and the query "attempt=3". Scripts and counts go by the path alone.
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.find(' ', sp1 + 1);
      ex.method = request_line.substr(0, sp1);
      ex.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto q = ex.target.find('?');
      ex.path = ex.target.substr(0, q);
      ex.query = q == std::string::npos ? std::string() : ex.target.substr(q + 1);
    }
    std::size_t at = line_end + 2;
    // The head still contains its closing blank line, so the search for a line's end finds one for
    // the last header too. That end lies at `end`, which moves `at` to end + 2 and stops the loop.
    while (at < end) {
      const std::size_t next = head.find("\r\n", at);
      const std::string line = head.substr(at, next - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
        ex.headers.emplace_back(line.substr(0, colon), value);
      }
      at = next + 2;
    }
    std::size_t consumed = end + 4;
    // Chunked encoding takes precedence over a Content-Length. The body receives the decoded
    // bytes, while raw keeps the chunk framing as it was sent.
    if (auto te = ex.header("Transfer-Encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      // Chunks until the last (empty) one and its trailer.
      std::size_t pos = consumed;
      while (true) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n", pos)) == std::string::npos)
          if (!fill()) return;
        // The size is hexadecimal, and parsing stops at the first other character, so "1a;x" means
        // 26 bytes. For "5", "hello", "0" and an empty line, the first round appends the 5 bytes
        // and skips 5 + 2 to pass the line end after them; the second round reads 0 and ends the
        // body.
        const std::size_t size = std::stoul(buffer.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
          while (buffer.find("\r\n", pos) == std::string::npos)
            if (!fill()) return;
          pos = buffer.find("\r\n", pos) + 2;
          break;
        }
        while (buffer.size() < pos + size + 2)
          if (!fill()) return;
        ex.body.append(buffer, pos, size);
        pos += size + 2;
      }
      consumed = pos;
    } else if (auto cl = ex.header("Content-Length")) {
      const std::size_t length = std::stoul(*cl);
      while (buffer.size() < consumed + length)
        if (!fill()) return;
      ex.body = buffer.substr(consumed, length);
      consumed += length;
    }
    ex.raw = buffer.substr(0, consumed);
    // Only this request is removed; a pipelined one behind it stays for the next round, which may
    // then need no read.
    buffer.erase(0, consumed);
    if (auto c = ex.header("Connection"); c && lower(*c) == "close") keep_open = false;
    {
      // Recorded before it is answered, so a test can wait for a request whose reply is held,
      // broken or never sent.
      std::lock_guard<std::mutex> lock(mu_);
      exchanges_.push_back(ex);
    }
    cv_.notify_all();
    const Reply reply = answer(ex);
    send_reply(fd, reply, keep_open);
  }
  // The descriptor leaves open_fds_ and is closed under one lock. Otherwise stop() could shut down
  // a number that the system had already given to another socket.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
  finished_.push_back(id);
}

// A release lasts: once released_ is set, later holds do not wait, until listen_on() clears it.
// Such a hold raises and lowers held_ without letting go of the lock, so wait_held() does not see
// it.
void CloudService::hold() {
  std::unique_lock<std::mutex> lock(mu_);
  ++held_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_ || stopping_; });
  --held_;
}

// Clears keep_open whenever the reply leaves the connection unusable for another request; serve()
// then ends its loop and closes the socket.
void CloudService::send_reply(int fd, const Reply& r, bool& keep_open) {
  if (r.mode == Reply::Mode::Close) {
    keep_open = false;
    return;
  }
  if (r.mode == Reply::Mode::Broken) {
    // Stops in the middle of a header name, so the client has a valid status line but no complete
    // head.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Ty");
    keep_open = false;
    return;
  }
  if (r.mode == Reply::Mode::HoldHead) {
    hold();
    keep_open = false;
    return;
  }
  // Delays an otherwise normal reply. Unlike the two hold modes, it is sent in full after the
  // release and the connection can stay open.
  if (r.hold_first) hold();
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.body.empty() || r.status != 204) head += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!keep_open) head += "Connection: close\r\n";
  head += "\r\n";
  if (r.mode == Reply::Mode::HoldBody) {
    // For a 10-byte body with 4 sent before the hold, the client reads "Content-Length: 10" and 4
    // bytes; after the release the connection closes and the other 6 never come.
    send_all(fd, head + r.body.substr(0, r.body_sent_before_hold));
    hold();
    keep_open = false;
    return;
  }
  if (!send_all(fd, head + r.body)) keep_open = false;
}

// ---- Scripting and records -------------------------------------------------------------------

void CloudService::script(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replies for one method and path queue up in the order given. After reply A with 2 times and B
  // with 1, the requests get A, A, B and then the default answer.
  script_[method + " " + path].emplace_back(std::move(reply), times);
}

void CloudService::clear_script() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.clear();
}

void CloudService::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Counts the replies being held at this moment, not those held so far. False means that fewer than
// n were held when the time ran out.
bool CloudService::wait_held(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return held_ >= n; });
}

void CloudService::set_tidy(std::function<std::string(const std::string&)> tidy) {
  std::lock_guard<std::mutex> lock(mu_);
  tidy_ = std::move(tidy);
}

std::string CloudService::tidy_default(const std::string& text) {
  // Trimmed, the first letter capitalised, a full stop at the end.
  std::string t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t')) t.erase(t.begin());
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t')) t.pop_back();
  if (!t.empty() && t.front() >= 'a' && t.front() <= 'z') t.front() = static_cast<char>(t.front() - 'a' + 'A');
  // " hello there " becomes "Hello there.", while "Done!" keeps its own mark. Text of blanks alone
  // has been trimmed to nothing and stays empty.
  if (!t.empty() && t.back() != '.' && t.back() != '!' && t.back() != '?') t += '.';
  return t;
}

// A copy, so the caller can go through it without the lock while more requests arrive.
std::vector<Exchange> CloudService::exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

std::vector<Exchange> CloudService::exchanges(std::string_view method, std::string_view path) const {
  std::vector<Exchange> out;
  for (auto& e : exchanges())
    if (e.method == method && e.path == path) out.push_back(e);
  return out;
}

std::size_t CloudService::count(std::string_view method, std::string_view path) const {
  return exchanges(method, path).size();
}

std::vector<std::string> CloudService::sequence() const {
  std::vector<std::string> out;
  for (auto& e : exchanges()) out.push_back(e.method + " " + e.path);
  return out;
}

void CloudService::clear_exchanges() {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges_.clear();
}

bool CloudService::wait_for(const std::function<bool(const std::vector<Exchange>&)>& done,
                            std::chrono::milliseconds bound) const {
  // The predicate runs with mu_ held, on the live records and again after each wake-up. It must
  // not call the service's own locking methods, such as count(), or it would deadlock.
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return done(exchanges_); });
}

bool CloudService::wait_for_request(std::string_view method, std::string_view path, std::size_t n,
                                    std::chrono::milliseconds bound) const {
  // Counts the matching requests since the last clear_exchanges(), including those that came
  // before this call: to wait for one more after two, pass 3.
  return wait_for(
      [&](const std::vector<Exchange>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Exchange& e) {
                 return e.method == method && e.path == path;
               })) >= n;
      },
      bound);
}

std::string CloudService::add_device(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  // One counter feeds generated tokens, ids and times alike, so names do not repeat but their
  // numbers have gaps.
  if (token.empty()) token = "dev-" + std::to_string(state_.next++);
  state_.devices.emplace(token, std::string());
  return token;
}

std::string CloudService::add_session(const std::string& email, const std::string& device_token,
                                      std::optional<std::string> nickname) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& acc = state_.accounts[email];
  // The lookup creates a blank account for a new address, recognised by its empty email. An
  // existing account keeps its nickname, whatever is passed here.
  if (acc.email.empty()) {
    acc.email = email;
    acc.created_at = stamp(state_.next++);
    acc.nickname = std::move(nickname);
  }
  state_.devices.emplace(device_token, std::string());
  Session s;
  // If the counter stands at 5 and the account is new, the account's creation takes 5 and the
  // session becomes "sess-6" with the token "st-6".
  const std::uint64_t n = state_.next++;
  s.id = "sess-" + std::to_string(n);
  s.token = "st-" + std::to_string(n);
  s.email = email;
  s.device_token = device_token;
  s.created_at = s.last_used_at = stamp(n);
  state_.sessions.push_back(s);
  return s.token;
}

bool CloudService::has_session(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(state_.sessions.begin(), state_.sessions.end(),
                     [&](const Session& s) { return s.token == token; });
}

// ---- Answers -------------------------------------------------------------------------------------

Reply CloudService::answer(const Exchange& ex) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = script_.find(ex.method + " " + ex.path);
    // The entry stays in the map after its last reply is used up, so an empty queue has to count
    // as no script.
    if (it != script_.end() && !it->second.empty()) {
      auto& [reply, times] = it->second.front();
      Reply r = reply;
      // The reply was copied above because this may destroy the original. A count of 0 still
      // answers once, as it is tested only after the use.
      if (--times <= 0) it->second.erase(it->second.begin());
      return r;
    }
  }
  return default_answer(ex);
}

Reply CloudService::default_answer(const Exchange& ex) {
  const json::Value body = ex.json();
  // A lock that can be let go early, which the tidy endpoint needs; the other branches hold it
  // until they return.
  std::unique_lock<std::mutex> lock(mu_);
  State& st = state_;
  const std::string key = ex.method + " " + ex.path;

  // The browser's pages.
  if (key == "GET /login") {
    if (query_value(ex.query, "done")) return Reply::text(200, "Signed in. You can close this tab.", "text/html");
    if (query_value(ex.query, "failed")) return Reply::text(200, "Sign-in failed.", "text/html");
    const auto attempt = query_value(ex.query, "attempt");
    const auto port = query_value(ex.query, "port");
    const auto state = query_value(ex.query, "state");
    // The number in the login URL leads back to the attempt: "attempt=7" finds the one whose poll
    // token is "pt-7".
    auto it = std::find_if(st.attempts.begin(), st.attempts.end(),
                           [&](const Attempt& a) { return attempt && a.poll_token == "pt-" + *attempt; });
    if (it == st.attempts.end() || !port || !state || !st.sign_in_email)
      return Reply::text(404, "No such sign-in.", "text/html");
    auto& acc = st.accounts[*st.sign_in_email];
    if (acc.email.empty()) {
      acc.email = *st.sign_in_email;
      acc.created_at = stamp(st.next++);
    }
    // Ties the browser's visit to the poll: the client receives the grant through the redirect
    // below and has to send it back to get a session. A second visit replaces the grant.
    it->grant = "g-" + std::to_string(st.next++);
    Reply r = Reply::text(303, "", "text/html");
    r.headers.emplace_back("Location", "http://127.0.0.1:" + *port + "/quib-login?grant=" + *it->grant +
                                           "&state=" + *state);
    return r;
  }
  if (key == "GET /v1/app-rules") return Reply::of(200, st.app_rules);
  if (key == "POST /v1/device/register") {
    const std::string* machine = string_member(body, "machine_id");
    if (!machine) return Reply::error(400, "bad_request");
    const std::string token = "dev-" + std::to_string(st.next++);
    st.devices[token] = *machine;
    json::Value out;
    out.set("device_token", token);
    return Reply::of(200, out);
  }

  // Everything else wants a registered device.
  std::optional<std::string> device;
  if (auto auth = ex.header("Authorization"); auth && auth->starts_with("Bearer ")) {
    const std::string token = auth->substr(7);
    if (st.devices.count(token)) device = token;
  }
  // end() stands for no session. A token that is missing, ended or unknown leaves it there, and
  // each endpoint decides whether that matters.
  auto session = st.sessions.end();
  if (auto token = ex.header("x-session-token"))
    session = std::find_if(st.sessions.begin(), st.sessions.end(), [&](const Session& s) { return s.token == *token; });
  const bool known_path =
      ex.path.starts_with("/v1/") &&
      (key == "GET /v1/status" || key == "POST /v1/login/start" || key == "POST /v1/login/poll" ||
       key == "POST /v1/logout" || key == "POST /v1/tidy" || key == "POST /v1/consent" ||
       key == "POST /v1/improve/samples" || (ex.method == "PUT" && ex.path.starts_with("/v1/improve/samples/")) ||
       key == "GET /v1/account" || key == "POST /v1/account/logout" || key == "POST /v1/account/delete" ||
       key == "PUT /v1/profile" || key == "GET /v1/words" || key == "PUT /v1/words" || key == "GET /v1/stats" ||
       key == "PUT /v1/stats");
  // Checked before the device, so a mistyped path gives 404 even without a token, and 401 means
  // that the path itself was right.
  if (!known_path) return Reply::error(404, "not_found");
  if (!device) return Reply::error(401, "unauthorized");
  if (session != st.sessions.end()) session->last_used_at = stamp(st.next++);

  if (key == "GET /v1/status") {
    json::Value out;
    if (session != st.sessions.end()) {
      const Account& acc = st.accounts[session->email];
      json::Value user;
      user.set("email", acc.email);
      user.set("nickname", acc.nickname ? json::Value(*acc.nickname) : json::Value());
      out.set("user", user);
    } else {
      out.set("user", json::Value());
    }
    out.set("ai_enabled", st.ai_enabled);
    out.set("login_available", st.login_available);
    return Reply::of(200, out);
  }
  if (key == "POST /v1/login/start") {
    if (!st.login_available) return Reply::error(403, "login_unavailable");
    Attempt a;
    // One number names all parts of an attempt: 7 gives "CODE-7", "pt-7" and a URL ending in
    // "attempt=7".
    const std::uint64_t n = st.next++;
    a.code = "CODE-" + std::to_string(n);
    a.poll_token = "pt-" + std::to_string(n);
    a.device_token = *device;
    st.attempts.push_back(a);
    json::Value out;
    out.set("code", a.code);
    out.set("url", "http://127.0.0.1:" + std::to_string(port_) + "/login?attempt=" + std::to_string(n));
    out.set("poll_token", a.poll_token);
    out.set("expires_in", st.login_expires_in);
    return Reply::of(200, out);
  }
  if (key == "POST /v1/login/poll") {
    const std::string* poll = string_member(body, "poll_token");
    const std::string* grant = string_member(body, "grant");
    auto it = std::find_if(st.attempts.begin(), st.attempts.end(),
                           [&](const Attempt& a) { return poll && a.poll_token == *poll; });
    if (it == st.attempts.end() || it->redeemed) return Reply::error(410, "login_expired");
    json::Value out;
    // A missing or wrong grant is reported as pending, not as an error, so the client can poll
    // again with the right one.
    if (!it->grant || !grant || *grant != *it->grant || !st.sign_in_email) {
      out.set("status", "pending");
      return Reply::of(200, out);
    }
    // An attempt yields one session; a further poll with the same token gets 410.
    it->redeemed = true;
    Session s;
    const std::uint64_t n = st.next++;
    s.id = "sess-" + std::to_string(n);
    s.token = "st-" + std::to_string(n);
    s.email = *st.sign_in_email;
    s.device_token = *device;
    s.created_at = s.last_used_at = stamp(n);
    s.client = ex.header("User-Agent");
    s.device_name = ex.header("x-device-name");
    st.sessions.push_back(s);
    out.set("status", "done");
    out.set("session_token", s.token);
    out.set("email", s.email);
    return Reply::of(200, out);
  }
  if (key == "POST /v1/logout") {
    // Signing out without a live session also succeeds, so the call can be repeated.
    if (session != st.sessions.end()) st.sessions.erase(session);
    return Reply::json(200, "{}");
  }
  if (key == "POST /v1/tidy") {
    if (!st.ai_enabled) return Reply::error(503, "ai_disabled");
    const std::string* text = string_member(body, "text");
    if (!text) return Reply::error(400, "bad_request");
    // The function is copied and the lock dropped before it runs, so a slow one does not stall
    // other connections and it may itself use the service. The model must not be touched after the
    // unlock.
    auto tidy = tidy_;
    const std::string input = *text;
    lock.unlock();
    json::Value out;
    out.set("text", tidy ? tidy(input) : tidy_default(input));
    return Reply::of(200, out);
  }
  if (key == "POST /v1/consent") {
    st.consents.push_back({*device, body});
    return Reply::json(200, R"({"ok":true})");
  }
  if (key == "POST /v1/improve/samples") {
    st.samples.push_back(body);
    json::Value out;
    out.set("upload_audio", true);
    out.set("id", "s-" + std::to_string(st.next++));
    return Reply::of(200, out);
  }
  if (ex.method == "PUT" && ex.path.starts_with("/v1/improve/samples/")) return Reply::json(200, "{}");

  // The account's endpoints want its session.
  if (session == st.sessions.end()) return Reply::error(401, "unauthorized");
  Account& acc = st.accounts[session->email];
  // A copy, since the session iterator does not survive the removal of sessions below.
  const std::string me = session->token;
  if (key == "GET /v1/account") {
    json::Value out;
    out.set("email", acc.email);
    out.set("nickname", acc.nickname ? json::Value(*acc.nickname) : json::Value());
    out.set("created_at", acc.created_at);
    json::Array list;
    for (const auto& s : st.sessions) {
      if (s.email != acc.email) continue;
      json::Value e;
      e.set("id", s.id);
      e.set("created_at", s.created_at);
      e.set("last_used_at", s.last_used_at);
      if (s.client) e.set("client", *s.client);
      if (s.device_name) e.set("device_name", *s.device_name);
      e.set("current", s.token == me);
      list.push_back(e);
    }
    out.set("sessions", json::Value(std::move(list)));
    return Reply::of(200, out);
  }
  if (key == "POST /v1/account/logout") {
    // With "others" true, the caller's session stays and the account's remaining ones end.
    // Otherwise one session is ended by its id, which may be the caller's own but must belong to
    // the same account.
    if (const json::Value* others = body.find("others"); others && others->as_bool() && *others->as_bool()) {
      const std::string email = acc.email;
      std::erase_if(st.sessions, [&](const Session& s) { return s.email == email && s.token != me; });
      return Reply::json(200, "{}");
    }
    const std::string* id = string_member(body, "id");
    auto it = std::find_if(st.sessions.begin(), st.sessions.end(),
                           [&](const Session& s) { return id && s.id == *id && s.email == acc.email; });
    if (it == st.sessions.end()) return Reply::error(404, "not_found");
    st.sessions.erase(it);
    return Reply::json(200, "{}");
  }
  if (key == "POST /v1/account/delete") {
    const std::string* confirm = string_member(body, "confirm");
    if (!confirm || *confirm != acc.email) return Reply::error(400, "confirm_mismatch");
    // Copied because acc refers to the entry that is about to be erased, while the address is
    // needed for the sessions and as the key.
    const std::string email = acc.email;
    std::erase_if(st.sessions, [&](const Session& s) { return s.email == email; });
    st.accounts.erase(email);
    return Reply::json(200, "{}");
  }
  if (key == "PUT /v1/profile") {
    const json::Value* nick = body.find("nickname");
    if (!nick || !nick->is_string()) return Reply::error(400, "bad_request");
    // An empty nickname removes it, and it is then reported as null.
    acc.nickname = nick->as_string()->empty() ? std::nullopt : std::optional<std::string>(*nick->as_string());
    return Reply::json(200, "{}");
  }
  if (key == "GET /v1/words") {
    json::Value out;
    json::Array words;
    for (const auto& w : acc.words) words.emplace_back(w);
    out.set("words", json::Value(std::move(words)));
    out.set("updated_at", acc.words_updated_at);
    return Reply::of(200, out);
  }
  if (key == "PUT /v1/words") {
    const json::Value* words = body.find("words");
    if (!words || !words->is_array()) return Reply::error(400, "bad_request");
    // The new list replaces the old one whole; entries that are not strings are dropped without an
    // error.
    acc.words.clear();
    for (const auto& w : *words->as_array())
      if (w.is_string()) acc.words.push_back(*w.as_string());
    acc.words_updated_at = stamp(st.next++);
    json::Value out;
    out.set("updated_at", acc.words_updated_at);
    return Reply::of(200, out);
  }
  if (key == "GET /v1/stats") {
    json::Array days;
    for (const auto& [day, v] : acc.stats_days) days.push_back(v);
    json::Value out;
    out.set("days", json::Value(std::move(days)));
    return Reply::of(200, out);
  }
  if (key == "PUT /v1/stats") {
    const json::Value* days = body.find("days");
    if (!days || !days->is_array()) return Reply::error(400, "bad_request");
    // Merges by day: sending one day replaces that day's entry as a whole and leaves the others as
    // they were. An entry without a "day" string is skipped.
    for (const auto& d : *days->as_array())
      if (const std::string* day = string_member(d, "day")) acc.stats_days[*day] = d;
    return Reply::json(200, "{}");
  }
  return Reply::error(404, "not_found");
}

}  // namespace velto::test
