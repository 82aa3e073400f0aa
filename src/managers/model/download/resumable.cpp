/*
 * Fetches one address into a partial file, continuing from the bytes already on disk, and verifies
 * the result. The calling thread sends the request and follows redirects; its callbacks check the
 * response head on the first body piece and then write each piece. A ticker thread watches the
 * time limits and the user's cancellation, and stops the request through a cancel token. Both
 * sides leave the reason for a stop in a shared Transfer, which is turned into the result once the
 * ticker has been joined.
 */
#include "managers/model/download/resumable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "managers/model/verify.hpp"
#include "utils/fd_io.hpp"
#include "utils/strings.hpp"

namespace velto::download {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// A missing or unreadable file counts as empty, which leads to a fresh download.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The whole text must be a number: " 500 " gives 500, while "500x", "-1", an empty text or a value
// beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = utils::trim(s, " ");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The start of "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> v) {
  if (!v || !v->starts_with("bytes")) return std::nullopt;
  std::string_view rest = v->substr(5);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(rest.substr(0, dash));
}

// An address as the log and the error texts show it (no credentials or query).
std::string shown(std::string_view url) { return http::log_form(url).value_or(std::string(url)); }

std::string debug_optional(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Shared between the transfer (curl's callbacks on the calling thread) and
// the one-second ticker.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Selects which limit the ticker applies: the head limit while false, the no-data deadline once
  // true.
  bool head_seen = false;
  utils::Clock::SteadyTime started{};
  utils::Clock::SteadyTime deadline{};  // no-data deadline once the head arrived
  utils::Clock::SteadyTime last_event{};
  bool head_timeout = false;
  bool stalled = false;
  bool user_cancelled = false;
  std::optional<std::string> error;  // a failure decided inside the callbacks
  int fd = -1;
  // Bytes kept from an earlier run; set back to 0 when the server sends the whole file instead of
  // the rest.
  std::uint64_t existing = 0;
  // The position in the whole file, so it includes the existing bytes.
  std::uint64_t written = 0;
  // Size of the whole file, not of this response; empty when neither the request nor the server
  // gives it.
  std::optional<std::uint64_t> total;
  SpeedWindow window;
};

}  // namespace

DownloadEnv default_env(Emit emit) {
  DownloadEnv env;
  env.emit = std::move(emit);
  env.make_client = [](std::chrono::milliseconds connect)
      -> std::expected<std::shared_ptr<http::Client>, std::string> {
    http::ClientOptions o;
    o.connect_timeout = connect;
    auto c = http::make_client(o);
    if (!c) return std::unexpected(c.error().description);
    return *c;
  };
  return env;
}

// Runs the check on the calling thread and returns when it is over. A failed check sends no
// completed event, so listeners must learn of it from the returned error.
std::expected<void, std::string> verify_file_async(const DownloadEnv& env,
                                                   const std::optional<std::string>& expected_sha256,
                                                   const fs::path& path, const std::string& model_id) {
  emit_verification_started(env.emit, model_id);
  if (auto r = verify_file(path, expected_sha256, model_id); !r) return r;
  emit_verification_completed(env.emit, model_id);
  return {};
}

// Cancellation, time limits and connection errors leave the partial file in place, so a later call
// can resume it. It is removed when its size or the server's answer shows that it cannot be
// continued.
std::expected<TransferOutcome, std::string> download_resumable(const DownloadEnv& env, const ResumableRequest& req,
                                                               const model::CancelToken& cancel) {
  const std::string& id = req.progress.model_id;
  utils::Clock& clock = *env.clock;
  auto verify = [&]() -> std::expected<TransferOutcome, std::string> {
    if (auto r = verify_file_async(env, req.expected_sha256, req.partial_path, id); !r) {
      return std::unexpected(r.error());
    }
    return TransferOutcome::Completed;
  };

  std::uint64_t existing = file_size_or_zero(req.partial_path);
  if (req.expected_size) {
    // A file longer than expected cannot be the beginning of the wanted one, so it is dropped and
    // the download starts at 0.
    if (existing > *req.expected_size) {
      remove_quietly(req.partial_path);
      existing = 0;
    } else if (existing == *req.expected_size && existing > 0) {
      // Nothing is left to request, so only the content check remains. The test for more than 0
      // bytes keeps a missing file from being verified when the expected size is 0.
      log::info(kLogTarget, "Partial download of {} is already full-size; verifying", id);
      return verify();
    }
  }
  if (existing > 0) {
    log::info(kLogTarget, "Resuming download of {} from byte {}", id, existing);
  } else {
    log::info(kLogTarget, "Starting fresh download of {} from {}", id, req.url);
  }

  auto client = env.make_client(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
  if (!client) return std::unexpected(client.error());

  auto t = std::make_shared<Transfer>();
  t->existing = existing;
  t->written = existing;
  t->started = clock.now();
  auto request_cancel = http::make_cancel_token();

  http::Request r;
  r.method = http::Method::Get;
  r.url = req.url;
  // With 500 bytes on disk this sends "bytes=500-", which asks for everything from offset 500 to
  // the end.
  if (existing > 0) r.headers.push_back({"Range", "bytes=" + std::to_string(existing) + "-"});
  r.cancel = request_cancel;
  int status = 0;
  http::Headers head;
  bool validated = false;

  // Checks the head once the first body piece (or the end) arrives; opens
  // the partial file. Returns false with t->error set to stop.
  auto begin = [&]() -> bool {
    // Set first, so the checks run once even if they fail.
    validated = true;
    if (t->existing > 0) {
      if (status == 416) return false;  // decided after the exchange
      // A 200 answer ignores the range and starts at byte 0; appending it would put a second
      // beginning behind the old bytes.
      if (status == 200) {
        remove_quietly(req.partial_path);
        t->existing = 0;
        t->written = 0;
      }
    }
    if (status < 200 || status > 299) {
      t->error = "server returned HTTP " + std::to_string(status);
      return false;
    }
    if (t->existing > 0 && status == 206) {
      auto start = content_range_start(http::find_header(head, "Content-Range"));
      // The rest must start exactly where the file ends. With 500 bytes on disk, a range starting
      // at 400 would repeat 100 bytes and one starting at 600 would leave a gap.
      if (!start || *start != t->existing) {
        remove_quietly(req.partial_path);
        t->error = "server returned Content-Range starting at " + debug_optional(start) + ", expected " +
                   std::to_string(t->existing);
        return false;
      }
    }
    std::optional<std::uint64_t> length;
    if (auto cl = http::find_header(head, "Content-Length")) length = parse_u64(*cl);
    // For a resumed file Content-Length covers only the rest: 500 on disk plus 500 announced
    // matches an expected size of 1000.
    if (req.expected_size && length && t->existing + *length != *req.expected_size) {
      t->error = "server advertises " + std::to_string(t->existing + *length) + " bytes, expected " +
                 std::to_string(*req.expected_size);
      return false;
    }
    t->total = req.expected_size ? req.expected_size : (length ? std::optional(t->existing + *length) : std::nullopt);
    // A resumed file is appended to, any other is emptied first. Mode 0600 gives a newly created
    // file to its owner alone.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (t->existing > 0 ? O_APPEND : O_TRUNC);
    t->fd = ::open(req.partial_path.c_str(), flags, 0600);
    if (t->fd < 0) {
      t->error = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    std::lock_guard<std::mutex> lock(t->mu);
    t->window = SpeedWindow{{}, t->existing};
    const auto now = clock.now();
    t->deadline = now + kStallLimit;
    t->last_event = now;
    emit_progress(env.emit, req.progress, t->written, t->total.value_or(t->written), std::nullopt);
    return true;
  };

  r.on_head = [&](int s, const http::Headers& h) {
    // Stored for redirects too, because the redirect loop reads the status and the Location header
    // from here.
    status = s;
    head = h;
    // A redirect's head is not the file's: the next address's head is
    // waited for anew.
    if (http::is_followed_redirect(s)) return;
    std::lock_guard<std::mutex> lock(t->mu);
    t->head_seen = true;
    t->deadline = clock.now() + kStallLimit;
  };
  r.on_body = [&](std::string_view piece) -> bool {
    // Checked on each piece, so a cancellation during a busy transfer does not wait for the
    // ticker's next second.
    if (cancel.is_cancelled()) {
      std::lock_guard<std::mutex> lock(t->mu);
      t->user_cancelled = true;
      return false;
    }
    // The body of a 416 (or of a redirect) describes the refusal, not the
    // file: it is not read (the answer is decided once the exchange has
    // ended).
    if (t->existing > 0 && status == 416) return false;
    if (http::is_followed_redirect(status)) return false;
    if (!validated && !begin()) return false;
    // Stops pieces that still arrive after a failed begin, when no file is open.
    if (t->fd < 0) return false;
    // Tested before writing: at 990 of 1000 bytes a piece of 20 is refused and the partial file is
    // removed.
    if (t->total && t->written + piece.size() > *t->total) {
      ::close(t->fd);
      t->fd = -1;
      remove_quietly(req.partial_path);
      t->error = "server sent more than the expected " + std::to_string(*t->total) + " bytes";
      return false;
    }
    if (auto w = utils::write_all(t->fd, piece); !w) {
      t->error = std::error_code(w.error(), std::generic_category()).message();
      return false;
    }
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> event;
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->written += piece.size();
      const auto now = clock.now();
      t->deadline = now + kStallLimit;
      if (now - t->last_event >= std::chrono::milliseconds(100)) {
        t->last_event = now;
        event.emplace(t->written, t->total.value_or(t->written), update_speed_estimate(t->window, t->written, now));
      }
    }
    if (event) emit_progress(env.emit, req.progress, std::get<0>(*event), std::get<1>(*event), std::get<2>(*event));
    return true;
  };

  // The ticker: head time limit, no-data deadline, user cancellation while
  // nothing arrives, and a progress event every second.
  std::thread ticker([&, t] {
    std::unique_lock<std::mutex> lock(t->mu);
    while (!t->done) {
      // The wait releases the mutex, so the callbacks can go on; a true result means the transfer
      // has ended.
      if (clock.wait_for(lock, t->cv, std::chrono::seconds(1), [&] { return t->done; })) break;
      const auto now = clock.now();
      if (cancel.is_cancelled()) {
        // The reason is recorded before the request is stopped, since the stopped send alone would
        // look like an ordinary failure.
        t->user_cancelled = true;
        request_cancel->store(true);
        break;
      }
      if (!t->head_seen) {
        if (now - t->started >= kHeadLimit) {
          t->head_timeout = true;
          request_cancel->store(true);
          break;
        }
        // The deadline has no real value until a head arrives, so the checks below must be
        // skipped.
        continue;
      }
      if (now >= t->deadline) {
        t->stalled = true;
        request_cancel->store(true);
        break;
      }
      if (t->fd >= 0 && now - t->last_event >= std::chrono::seconds(1)) {
        t->last_event = now;
        auto speed = update_speed_estimate(t->window, t->written, now);
        const auto written = t->written, total = t->total.value_or(t->written);
        // The values are copied and the lock released first, so a slow sink does not block the
        // body callback.
        lock.unlock();
        emit_progress(env.emit, req.progress, written, total, speed);
        lock.lock();
      }
    }
  });
  // Redirects are followed here, each address checked, the request (and its
  // Range header) sent again to the next one.
  std::string url = req.url;
  std::optional<std::string> redirect_error;
  // The hop count starts at 0, so with a limit of N the hops 0 to N-1 are followed and hop N is
  // refused.
  auto follow = [&](int hop) -> std::expected<std::string, std::string> {
    auto location = http::find_header(head, "Location");
    if (!location) return std::unexpected("server returned HTTP " + std::to_string(status) + " without a Location");
    // Resolved against the address just requested, which after the first hop is no longer req.url.
    auto next = http::resolve_url(url, *location);
    if (!next) return std::unexpected("server redirected to an unreadable address from " + shown(url));
    if (auto refused = http::download_redirect_refusal(url, *next)) return std::unexpected(*refused);
    if (hop >= kMaxRedirects)
      return std::unexpected("too many redirects: more than " + std::to_string(kMaxRedirects) + " from " +
                             shown(req.url));
    return *next;
  };
  std::expected<http::Response, http::Error> sent;
  for (int hop = 0;; ++hop) {
    r.url = url;
    // Cleared for each hop, or a send that fails before any head would be taken for the previous
    // redirect.
    status = 0;
    head.clear();
    sent = (*client)->send(r);
    {
      std::lock_guard<std::mutex> lock(t->mu);
      // The send result is not looked at for a redirect, because on_body refuses a redirect's body
      // and that can end the send with an error.
      if (!http::is_followed_redirect(status) || t->user_cancelled || t->head_timeout || t->error) break;
    }
    if (cancel.is_cancelled()) break;
    auto next = follow(hop);
    if (!next) {
      redirect_error = next.error();
      break;
    }
    log::info(kLogTarget, "Download of {} redirected to {}", id, shown(*next));
    url = std::move(*next);
    std::lock_guard<std::mutex> lock(t->mu);
    // Each hop gets the full head limit; head_seen is still false, as redirect heads do not set
    // it.
    t->started = clock.now();
  }
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->done = true;
  }
  t->cv.notify_all();
  // After the join no other thread uses the Transfer, so the results below can be read without the
  // lock.
  ticker.join();
  auto close_file = [&] {
    if (t->fd >= 0) {
      ::close(t->fd);
      t->fd = -1;
    }
  };

  // The causes come before the send error, because stopping the request can also make the send
  // fail and would hide the real reason.
  if (t->user_cancelled || cancel.is_cancelled()) {
    close_file();
    return TransferOutcome::Cancelled;
  }
  if (t->head_timeout) {
    close_file();
    return std::unexpected("no response within " + std::to_string(kHeadLimit.count()) + "s from " + req.url);
  }
  if (t->stalled) {
    close_file();
    return std::unexpected("transfer stalled: no data for " + std::to_string(kStallLimit.count()) + "s");
  }
  if (t->existing > 0 && status == 416) {
    // Decided by the head alone, whether or not a body came with it.
    close_file();
    // With 1000 bytes on disk and no known size, a 416 to "bytes=1000-" may mean the file is
    // already whole, so the hash decides. In the other cases the partial file is removed.
    if (!req.expected_size && req.expected_sha256) return verify();
    remove_quietly(req.partial_path);
    return std::unexpected(std::string("server object ends before the expected size (HTTP 416)"));
  }
  if (t->error) {
    close_file();
    return std::unexpected(*t->error);
  }
  if (redirect_error) {
    close_file();
    return std::unexpected(*redirect_error);
  }
  if (!sent) {
    close_file();
    std::string text = sent.error().description;
    // Joins the causes behind the description, as in "a: b: c".
    for (const auto& c : sent.error().causes) text += ": " + c;
    return std::unexpected(text);
  }
  if (sent->body_error) {
    close_file();
    return std::unexpected(sent->body_error->description);
  }
  // With no body piece on_body never ran, so the status and size checks happen here and the empty
  // file is created.
  if (!validated && !begin()) {  // an empty body
    close_file();
    return std::unexpected(t->error.value_or("server returned HTTP " + std::to_string(status)));
  }
  close_file();
  {
    std::lock_guard<std::mutex> lock(t->mu);
    auto speed = update_speed_estimate(t->window, t->written, clock.now());
    emit_progress(env.emit, req.progress, t->written, t->total.value_or(t->written), speed);
  }
  if (t->total) {
    // Measured on disk after closing, not taken from the counters; a short file is removed, so the
    // next call starts at 0.
    const std::uint64_t on_disk = file_size_or_zero(req.partial_path);
    if (on_disk != *t->total) {
      remove_quietly(req.partial_path);
      return std::unexpected("download incomplete: expected " + std::to_string(*t->total) + " bytes, got " +
                             std::to_string(on_disk));
    }
  }
  // Without a known total the size check above is skipped and this check alone decides.
  return verify();
}

}  // namespace velto::download
