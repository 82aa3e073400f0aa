// A cloud service of our own on the loopback interface, for tests and
// benchmarks of the program's cloud client.
//
// It speaks plain HTTP/1.1 (keep-alive, Content-Length or chunked request
// bodies) on 127.0.0.1 and answers every endpoint the client uses with the
// behaviour of a small but complete service: device registration, status,
// browser sign-in (a sign-in page that signs in a chosen account and sends
// the browser back to the program's loopback listener), the account and its
// sessions, nickname, logout, tidy, consent, custom words, statistics,
// improvement samples and application rules. Device-bound endpoints want a
// registered device token ("Authorization: Bearer ..."), account-bound ones
// also a live session ("x-session-token"); otherwise 401
// {"error":"unauthorized"}.
//
// Scripting: script(method, path, reply) queues a reply that the next request
// of that method and path (query ignored) receives instead of the service's
// own answer; replies may answer normally, hold the head, send a head and
// part of the body and then hold, or close the connection without a reply.
// Held replies end when release() is called or the service stops.
//
// Recording: every request is kept in arrival order with its exact bytes
// (request line, headers as sent, body), its headers in order and the
// connection it came on, before it is answered.
//
// Threads: one accepting thread and one thread per connection; every public
// call may come from any thread. stop() closes the listener and every
// connection and joins the threads; restart() listens again on the same port
// (records and state are kept).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace velto::test {

struct Exchange {
  std::uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  std::string raw;               // the request's bytes as received (head and body)
  std::string method;
  std::string target;            // path and query as sent
  std::string path;              // the target without its query
  std::string query;             // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;              // decoded body (chunks joined)

  // The first value of `name` (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Header names in order, lower-cased.
  std::vector<std::string> header_names() const;
  // The body parsed as JSON (null when it is not JSON).
  json::Value json() const;
};

struct Reply {
  enum class Mode { Normal, HoldHead, HoldBody, Close, Broken };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added after Content-Type
  Mode mode = Mode::Normal;
  std::size_t body_sent_before_hold = 0;  // HoldBody: bytes of `body` sent first
  bool hold_first = false;                // Normal: wait until released, then answer

  static Reply json(int status, std::string body);
  static Reply of(int status, const json::Value& body);
  // {"error": kind} with `status`.
  static Reply error(int status, std::string_view kind);
  static Reply text(int status, std::string body, std::string type = "text/plain");
  // No reply head until released.
  static Reply hold_head();
  // The head (promising `body`) and its first `sent` bytes, then nothing
  // until released.
  static Reply hold_body(int status, std::string body, std::size_t sent);
  // This reply, once the held replies are released.
  Reply after_release() const {
    Reply r = *this;
    r.hold_first = true;
    return r;
  }
  // The connection is closed without a reply. (An HTTP client may send the
  // request again on a new connection when this happens to a connection it
  // reused.)
  static Reply close();
  // A status line and part of a header, then the connection is closed: a reply
  // that cannot be read, which no client sends again.
  static Reply broken();
};

class CloudService {
 public:
  struct Session {
    std::string id;  // what the account's session list shows
    std::string token;
    std::string email;
    std::string device_token;
    double created_at = 0;
    double last_used_at = 0;
    std::optional<std::string> client;       // the User-Agent of the sign-in
    std::optional<std::string> device_name;  // the x-device-name of the sign-in
  };
  struct Account {
    std::string email;
    std::optional<std::string> nickname;
    double created_at = 0;
    std::vector<std::string> words;
    double words_updated_at = 0;
    std::map<std::string, json::Value> stats_days;  // by day
  };
  struct Attempt {
    std::string code;
    std::string poll_token;
    std::string device_token;
    std::optional<std::string> grant;  // set once the sign-in page confirmed it
    bool redeemed = false;
  };
  struct Consent {
    std::string device_token;
    json::Value body;
  };
  // Everything the default answers use and change.
  struct State {
    bool ai_enabled = true;
    bool login_available = true;
    std::uint64_t login_expires_in = 300;
    std::optional<std::string> sign_in_email = "user@example.com";  // who the sign-in page signs in
    std::map<std::string, std::string> devices;                     // device token -> machine id
    std::vector<Session> sessions;
    std::map<std::string, Account> accounts;  // by e-mail
    std::vector<Attempt> attempts;
    std::vector<Consent> consents;
    std::vector<json::Value> samples;
    json::Value app_rules;
    std::uint64_t next = 1;  // counter for tokens and identifiers
  };

  // Starts listening on 127.0.0.1 (`port` 0: the system picks one).
  static std::unique_ptr<CloudService> start(std::uint16_t port = 0);
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Closes the listener and every connection; waits for the threads.
  void stop();
  // Listens again on the same port; false when it cannot.
  bool restart();
  bool running() const { return running_; }

  // ---- Scripting ----------------------------------------------------------------
  void script(std::string method, std::string path, Reply reply, int times = 1);
  // Forgets replies not yet used.
  void clear_script();
  // Ends every held reply (and lets later ones pass at once).
  void release();
  // Waits (at most `bound`) until `n` replies are being held.
  bool wait_held(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The text the service tidies to (default: see tidy_default).
  void set_tidy(std::function<std::string(const std::string& text)> tidy);
  static std::string tidy_default(const std::string& text);

  // ---- Records ------------------------------------------------------------------
  std::vector<Exchange> exchanges() const;
  // Those of one method and path.
  std::vector<Exchange> exchanges(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // "METHOD path" of every request, in order.
  std::vector<std::string> sequence() const;
  void clear_exchanges();
  // Waits (at most `bound`) until `done` holds for the exchanges so far.
  bool wait_for(const std::function<bool(const std::vector<Exchange>&)>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_request(std::string_view method, std::string_view path, std::size_t n = 1,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // ---- State --------------------------------------------------------------------
  // Runs `fn` on the state under the service's lock.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(state_);
  }
  // A device the service knows; a fresh token when none is given.
  std::string add_device(std::string token = {});
  // An account (kept when it exists) and a session of it for `device_token`.
  std::string add_session(const std::string& email, const std::string& device_token,
                          std::optional<std::string> nickname = std::nullopt);
  bool has_session(const std::string& token) const;

 private:
  CloudService() = default;
  bool listen_on(std::uint16_t port);
  void accept_loop();
  void serve(int fd, std::uint64_t id);
  // The answer to one request (script first, then the service's own).
  Reply answer(const Exchange& ex);
  Reply default_answer(const Exchange& ex);
  void send_reply(int fd, const Reply& r, bool& keep_open);
  void hold();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_;
  std::map<std::string, std::vector<std::pair<Reply, int>>> script_;  // "METHOD path" -> replies
  std::function<std::string(const std::string&)> tidy_;
  std::vector<Exchange> exchanges_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool stopping_ = false;

  std::uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  int listener_ = -1;
  std::thread acceptor_;
  std::map<std::uint64_t, std::thread> connections_;
  std::vector<std::uint64_t> finished_;  // connection threads that have ended
  std::set<int> open_fds_;
  std::uint64_t next_connection_ = 1;
};

}  // namespace velto::test
