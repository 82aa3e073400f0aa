// The HTTP client on libcurl. Connections live in easy handles: a request
// takes an idle handle from the client's pool (its open connections come
// with it) and gives it back afterwards, so sequential requests reuse one
// connection while concurrent requests never share a handle. libcurl does not
// support one connection cache used by several threads at once, so only DNS
// answers and TLS sessions go through the share handle. Time limits and cancellation are checked in the transfer
// progress callback (called at least about once a second, also while a peer
// is silent), against the request's own clock.
//
// libcurl is not linked: init_library (called by the windowed program on its
// main thread before other threads use the network), or else the first client
// or URL that needs it, opens it (utils/shared_library.hpp) and initialises
// it, once for the process. When it cannot be opened, making a client fails
// with the loader's reason (also logged once) and the URL helpers find
// nothing; the program goes on without the network.
// libcurl's type-checking macros would call the linked functions by name.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "platform/http/http.hpp"
#include "utils/shared_library.hpp"
#include "utils/strings.hpp"

namespace velto::platform::http {

namespace {

Error builder_error(std::string description, std::optional<std::string> url = std::nullopt) {
  Error e;
  e.kind = ErrorKind::Builder;
  e.url = std::move(url);
  e.description = std::move(description);
  return e;
}

// Every libcurl function this file calls.
#define VELTO_CURL_FUNCTIONS(X)                                                                          \
  X(0, curl_easy_cleanup) X(0, curl_easy_getinfo) X(0, curl_easy_init) X(0, curl_easy_perform)         \
  X(0, curl_easy_reset) X(0, curl_easy_setopt) X(0, curl_easy_strerror) X(0, curl_free)                \
  X(0, curl_global_init) X(0, curl_share_cleanup) X(0, curl_share_init) X(0, curl_share_setopt)        \
  X(0, curl_slist_append) X(0, curl_slist_free_all) X(0, curl_url) X(0, curl_url_cleanup)              \
  X(0, curl_url_get) X(0, curl_url_set)

struct Curl {
  VELTO_CURL_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

// libcurl, opened and initialised on the first call from any thread; the
// outcome stays for the process.
const std::expected<Curl, Error>& load_curl() {
  static const std::expected<Curl, Error> loaded = []() -> std::expected<Curl, Error> {
    auto lib = utils::open_libraries<Curl>({VELTO_LIBCURL_SONAME},
                                           [](auto& bind, Curl& t) { VELTO_CURL_FUNCTIONS(VELTO_LIBRARY_BIND) });
    if (!lib) {
      log::warn("velto_platform::http", "{}", lib.error().full());
      Error e = builder_error(lib.error().message);
      e.causes = {lib.error().message, lib.error().cause};
      return std::unexpected(std::move(e));
    }
    if (const CURLcode rc = lib->curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      Error e = builder_error(lib->curl_easy_strerror(rc));
      e.causes.push_back(e.description);
      return std::unexpected(std::move(e));
    }
    return *lib;
  }();
  return loaded;
}

// libcurl's functions, once load_curl() has succeeded.
const Curl& curl() { return *load_curl(); }

// The failure of a request to a host that cannot exist (is_reserved_host),
// worded as libcurl words a name that does not resolve: the callers' path for
// an unreachable service takes it, and nothing was looked up or sent.
Error unreachable_error(const std::string& host, const std::string& url) {
  Error e;
  e.kind = ErrorKind::Request;
  e.connect = true;
  e.url = url;
  e.description = curl().curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST);
  e.causes = {e.description, "Could not resolve host: " + host};
  return e;
}

// The share handle and the locks it asks for.
class Share {
 public:
  Share() : handle_(curl().curl_share_init()) {
    if (!handle_) return;
    curl().curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl().curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl().curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl().curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_) curl().curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mutex_for(data).unlock(); }
  std::mutex& mutex_for(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return locks_[i < kLocks ? i : 0];
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::mutex locks_[kLocks];
};

// What one transfer collects through its callbacks.
struct Transfer {
  const Request* request = nullptr;
  utils::Clock* clock = nullptr;
  std::optional<utils::Clock::SteadyTime> deadline;
  bool timed_out = false;
  bool cancelled = false;
  bool head_done = false;
  int status = 0;
  Headers headers;
  std::string body;
  std::uint64_t received = 0;       // body bytes so far, kept or streamed
  bool too_large = false;           // the body passed max_body_bytes
  bool too_slow = false;            // the body fell below the low speed
  std::optional<utils::Clock::SteadyTime> window_start;
  std::uint64_t window_bytes = 0;   // `received` when the window started
};

std::string trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new head (an interim 1xx reply comes before the final one).
    t->headers.clear();
    t->head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t->status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->head_done = true;
      if (t->request->on_head) t->request->on_head(t->status, t->headers);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(Header{trim_crlf(line.substr(0, colon)), trim_crlf(line.substr(colon + 1))});
  }
  return size * n;
}

// The Content-Length of the head, when it is a plain number.
std::optional<std::uint64_t> announced_length(const Headers& headers) {
  auto v = find_header(headers, "Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  t->received += piece.size();
  if (t->request->on_body) {
    if (!t->request->on_body(piece)) {
      t->cancelled = true;
      return 0;
    }
  } else {
    const std::size_t limit = t->request->max_body_bytes;
    const auto announced = announced_length(t->headers);
    if (t->body.size() + piece.size() > limit || (announced && *announced > limit)) {
      t->too_large = true;
      std::string().swap(t->body);
      return 0;
    }
    t->body.append(piece);
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;
  }
  const auto now = t->clock->now();
  if (t->deadline && now >= *t->deadline) {
    t->timed_out = true;
    return 1;
  }
  if (const auto& low = t->request->low_speed; low && t->head_done) {
    if (!t->window_start) {
      t->window_start = now;
      t->window_bytes = t->received;
    } else if (now - *t->window_start >= low->window) {
      if (t->received - t->window_bytes < low->min_bytes) {
        t->too_slow = true;
        return 1;
      }
      t->window_start = now;
      t->window_bytes = t->received;
    }
  }
  return 0;
}

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/0.9";
  }
}

bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR;
}

// The error of a transfer that ended with `code`.
Error transfer_error(CURL* easy, CURLcode code, const Transfer& t, const char* errbuf, const std::string& url) {
  Error e;
  e.url = url;
  const bool timeout = t.timed_out || t.too_slow || code == CURLE_OPERATION_TIMEDOUT;
  e.timeout = timeout;
  if (t.cancelled) {
    e.kind = ErrorKind::Cancelled;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    e.kind = ErrorKind::Builder;
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    e.kind = ErrorKind::Redirect;
  } else if (t.head_done) {
    e.kind = ErrorKind::Body;
  } else {
    e.kind = ErrorKind::Request;
    long connect_code = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    double connect_time = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect_time);
    e.connect = is_connect_failure(code) || (timeout && connect_time == 0.0);
  }
  if (t.timed_out) {
    e.description = "operation timed out";
    e.causes.push_back("operation timed out");
  } else if (t.too_slow) {
    const auto& low = *t.request->low_speed;
    e.description = "reply body too slow: fewer than " + std::to_string(low.min_bytes) + " bytes in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(low.window).count()) + " s";
    e.causes.push_back(e.description);
  } else if (t.too_large) {
    e.description = "reply body larger than " + std::to_string(t.request->max_body_bytes) + " bytes";
    e.causes.push_back(e.description);
  } else {
    e.description = curl().curl_easy_strerror(code);
    e.causes.push_back(e.description);
    if (errbuf[0] != '\0' && e.description != errbuf) e.causes.emplace_back(errbuf);
    long os_errno = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0)
      e.causes.push_back(std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " +
                         std::to_string(os_errno) + ")");
  }
  return e;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// `url` parsed as an absolute URL of any scheme, or null.
UrlHandle parse_url(std::string_view url) {
  if (!load_curl()) return nullptr;
  UrlHandle u(curl().curl_url());
  const std::string text(url);
  if (!u || curl().curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> url_part(const UrlHandle& u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl().curl_url_get(u.get(), part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl().curl_free(out);
  return s;
}

// The lower-cased scheme of a parsed URL.
std::string scheme_of(const UrlHandle& u) {
  return utils::to_lower_ascii(url_part(u, CURLUPART_SCHEME).value_or(""));
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const ClientOptions& o) : options_(o) {}
  ~CurlClient() override {
    for (CURL* e : idle_) curl().curl_easy_cleanup(e);
  }
  bool ready() const { return share_.get() != nullptr; }

  std::expected<Response, Error> send(const Request& req) override {
    for (const auto& h : req.headers) {
      if (invalid_header_value(h.value) || h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos)
        return std::unexpected(builder_error("invalid header " + h.name, req.url));
    }
    // The URL as libcurl will use it, read without guessing a scheme: only
    // http and https are ever fetched, and an address without a scheme is
    // refused rather than taken as http.
    UrlHandle url = parse_url(req.url);
    if (!url) return std::unexpected(builder_error("invalid URL", req.url));
    if (const std::string scheme = scheme_of(url); scheme != "http" && scheme != "https")
      return std::unexpected(builder_error("URL scheme is not allowed: " + scheme, req.url));
    // A reserved name leads nowhere: no lookup, no proxy, no connection.
    if (const auto host = url_part(url, CURLUPART_HOST); host && is_reserved_host(*host))
      return std::unexpected(unreachable_error(*host, req.url));
    CURL* easy = acquire();
    if (!easy) return std::unexpected(builder_error("failed to create a transfer", req.url));
    struct EasyGuard {
      CurlClient* self;
      CURL* e;
      curl_slist* list = nullptr;
      ~EasyGuard() {
        curl().curl_slist_free_all(list);
        self->release(e);
      }
    } guard{this, easy};

    Transfer t;
    t.request = &req;
    t.clock = req.clock ? req.clock.get() : &utils::real_clock();
    if (req.timeout) t.deadline = t.clock->now() + *req.timeout;
    char errbuf[CURL_ERROR_SIZE] = {0};

    for (const auto& h : req.headers) {
      // "Name;" sends a header with an empty value ("Name:" would remove it).
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      guard.list = curl().curl_slist_append(guard.list, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    guard.list = curl().curl_slist_append(guard.list, "Expect:");
    // A body without a type of the caller's is sent without one (libcurl
    // would otherwise call it a form).
    if (req.method != Method::Get && !find_header(req.headers, "Content-Type"))
      guard.list = curl().curl_slist_append(guard.list, "Content-Type:");

    curl().curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
    curl().curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl().curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl().curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
    const long keepalive =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.tcp_keepalive).count());
    curl().curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl().curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepalive);
    if (req.timeout) curl().curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
    curl().curl_easy_setopt(easy, CURLOPT_HTTPHEADER, guard.list);
    curl().curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl().curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl().curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl().curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl().curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl().curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl().curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (req.method == Method::Post || req.method == Method::Put) {
      curl().curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (req.method == Method::Put) curl().curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      curl().curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      curl().curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl().curl_easy_perform(easy);
    if (code != CURLE_OK && !(t.head_done && !t.cancelled))
      return std::unexpected(transfer_error(easy, code, t, errbuf, req.url));

    Response r;
    r.status = t.status;
    long version = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    r.http_version = version_text(version);
    const char* effective = nullptr;
    curl().curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    r.effective_url = effective ? effective : req.url;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    if (code != CURLE_OK) r.body_error = transfer_error(easy, code, t, errbuf, req.url);
    return r;
  }

 private:
  // An idle handle (with its open connections), or a new one.
  CURL* acquire() {
    {
      std::lock_guard<std::mutex> g(pool_mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl().curl_easy_init();
  }
  void release(CURL* e) {
    // No option may keep pointing into the finished request's frame; the
    // handle's live connections stay.
    curl().curl_easy_reset(e);
    {
      std::lock_guard<std::mutex> g(pool_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(e);
        return;
      }
    }
    curl().curl_easy_cleanup(e);
  }

  static constexpr std::size_t kMaxIdleHandles = 8;
  ClientOptions options_;
  Share share_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::expected<void, std::string> init_library() {
  // Called before the log is set up: the loader's reason goes into the text.
  if (const auto& lib = load_curl(); !lib) {
    const Error& e = lib.error();
    return std::unexpected(e.causes.size() > 1 ? e.description + ": " + e.causes.back() : e.description);
  }
  return {};
}

std::expected<std::shared_ptr<Client>, Error> make_client(const ClientOptions& options) {
  if (const auto& lib = load_curl(); !lib) return std::unexpected(lib.error());
  auto c = std::make_shared<CurlClient>(options);
  if (!c->ready()) return std::unexpected(builder_error("failed to create the connection pool"));
  return c;
}


std::optional<std::string> log_form(std::string_view url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl().curl_url_set(u.get(), p, nullptr, 0);
  return url_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

bool redirect_allowed(std::string_view from, std::string_view to) {
  auto a = scheme_host(from);
  auto b = scheme_host(to);
  if (!a || !b) return false;
  if (b->scheme != "https" && b->scheme != "http") return false;
  return a->scheme != "https" || b->scheme == "https";
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u = parse_url(base);
  if (!u) return std::nullopt;
  const std::string ref(reference);
  if (curl().curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url_part(u, CURLUPART_URL);
}

std::optional<SchemeHost> scheme_host(std::string_view url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto lower = [](std::optional<std::string> s) { return utils::to_lower_ascii(s.value_or("")); };
  SchemeHost sh{lower(url_part(u, CURLUPART_SCHEME)), lower(url_part(u, CURLUPART_HOST))};
  if (sh.host.size() >= 2 && sh.host.front() == '[' && sh.host.back() == ']') sh.host = sh.host.substr(1, sh.host.size() - 2);
  return sh;
}

}  // namespace velto::platform::http
