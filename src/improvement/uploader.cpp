/*
 * Sends queued samples to the service from one background thread. The thread waits, runs run_pass,
 * and uses the delay it returns as the next wait. A pass sweeps the queue, then hands ready
 * samples one by one to upload_one, which posts the body, sends the audio if the reply asks for
 * it, and deletes the sample or ends the pass. Membership is read again before the requests, and
 * the queue lock is held only for deletions here, not while a request runs.
 */
#include "improvement/uploader.hpp"

#include <pthread.h>

#include <filesystem>

#include "improvement/queue.hpp"
#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/tidy.hpp"

namespace velto::improve {

namespace fs = std::filesystem;
namespace http = platform::http;
using quib_cloud::CloudError;

namespace {

// Looks at the entry itself without following a link, and the error code keeps a failing lookup
// from throwing.
bool folder_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir, ec));
}

// How one sample ended.
enum class Outcome { Next, EndPass };
// The default value means "go on with the next sample"; the delay counts only together with
// EndPass.
struct SampleResult {
  Outcome outcome = Outcome::Next;
  seconds delay{0};
};

// The user left the programme during the pass.
SampleResult left_programme() {
  drop_queue();
  return {Outcome::EndPass, kOffDelay};
}

// For callers that do not hold the queue lock. The mutex is not recursive, so the branch of
// upload_one that already holds it calls remove_sample directly.
void remove_locked(const fs::path& dir, const std::string& id) {
  std::lock_guard lock(queue_lock());
  remove_sample(dir, id);
}

// The PUT, with one new registration after a 401.
std::expected<void, CloudError> send_audio(const std::string& id, const std::string& flac) {
  // Uses the present registration first and forces a new one only after a 401. A second 401 is
  // returned like any other error, so there is no retry loop.
  auto token = quib_cloud::ensure_device(false);
  if (!token) return std::unexpected(token.error());
  auto put = upload_audio(id, flac, *token);
  if (put || put.error().status != 401) return put;
  auto renewed = quib_cloud::ensure_device(true);
  if (!renewed) return std::unexpected(renewed.error());
  // "left" with status 0 is a local marker, not a reply of the service; upload_one recognises it
  // and drops the queue.
  if (!in_programme()) return std::unexpected(CloudError{"left", 0});
  return upload_audio(id, flac, *renewed);
}

SampleResult upload_one(const fs::path& dir, const std::string& id) {
  auto record = ImproveSample::load(dir, id);
  if (!record) {
    // Checked again under the lock: a record is replaced whole, never torn,
    // so one that still does not read is gone or broken.
    std::lock_guard lock(queue_lock());
    if (!ImproveSample::load(dir, id)) remove_sample(dir, id);
    return {};
  }
  // Starts as success, so a reply that does not ask for the audio leaves it untouched and the
  // sample is deleted as done.
  std::expected<void, CloudError> outcome;
  auto audio = read_regular_file(dir / (id + ".flac"), kMaxSampleFileBytes);
  if (!audio) {
    // This error matches none of the special cases below, so it is logged and ends the pass with
    // the sample files left in place.
    outcome = std::unexpected(CloudError{"missing", 0});
  } else {
    json::Value body = record->body.is_object() ? record->body : json::Value(json::Object{});
    body.set("audio_bytes", static_cast<std::uint64_t>(audio->size()));
    // Edits are kept apart from the body on disk, so corrections attached after the dictation join
    // it only here.
    if (!record->edits.empty()) body.set("edits", quib_cloud::pair_list(record->edits));
    if (!in_programme()) return left_programme();
    auto reply = quib_cloud::call<quib_cloud::SampleReply>(quib_cloud::Method::Post, "/v1/improve/samples",
                                                           std::move(body));
    if (!reply) {
      outcome = std::unexpected(reply.error());
    } else if (reply->upload_audio) {
      if (!in_programme()) return left_programme();
      outcome = send_audio(id, *audio);
      if (!outcome && outcome.error().error == "left" && outcome.error().status == 0) return left_programme();
    }
  }
  if (outcome) {
    remove_locked(dir, id);
    return {};
  }
  const CloudError& e = outcome.error();
  // The same body would be refused again on every pass, so the sample is given up and the pass
  // goes on. The failures below keep the sample and end the pass; only the delay before the next
  // try differs.
  if (e.status == 400) {
    log::warn(kLogTarget, "Improvement program: sample refused ({}), removed", quib_cloud::error_text(e));
    remove_locked(dir, id);
    return {};
  }
  if (e.status == 404) return {Outcome::EndPass, kNotFoundDelay};
  if (e.status == 503) {
    log::debug(kLogTarget, "Improvement program: collection paused ({})", quib_cloud::error_text(e));
    return {Outcome::EndPass, kPausedDelay};
  }
  if (e.error == "network" && e.status == 0) return {Outcome::EndPass, kNetworkDelay};
  log::warn(kLogTarget, "Improvement program: upload failed ({})", quib_cloud::error_text(e));
  return {Outcome::EndPass, kOffDelay};
}

}  // namespace

std::expected<void, CloudError> upload_audio(const std::string& id, const std::string& flac,
                                             const std::string& device_token) {
  auto client = quib_cloud::http_client();
  if (!client) return std::unexpected(quib_cloud::network_error());
  // A token that cannot be put in a header is reported as a 401 without sending anything, which
  // makes send_audio register anew.
  if (http::invalid_header_value(device_token)) return std::unexpected(CloudError{"unauthorized", 401});
  http::Request req;
  req.method = http::Method::Put;
  req.url = quib_cloud::base_url() + "/v1/improve/samples/" + id + "/audio";
  req.headers.push_back({"Authorization", "Bearer " + device_token});
  req.headers.push_back({"Content-Type", "audio/flac"});
  req.body = flac;
  req.timeout = kAudioTimeout;
  req.clock = quib_cloud::clock_ptr();
  // Caps the reply at 1 MiB (1,048,576 bytes); only its error kind is read.
  req.max_body_bytes = 1u << 20;
  auto sent = (*client)->send(req);
  if (!sent) {
    log::warn(kLogTarget, "Improvement program: audio upload failed: {}", sent.error().description);
    return std::unexpected(quib_cloud::network_error());
  }
  const auto status = static_cast<std::uint16_t>(sent->status);
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(
      CloudError{sent->body_error ? std::string("unknown") : quib_cloud::reply_error_kind(sent->body), status});
}

// Returns how long to wait before the next pass.
seconds run_pass(const platform::shell::AppHandle& app) {
  const auto dir = queue_dir(app);
  if (!dir) return kOffDelay;
  if (!in_programme()) {
    // Covers a user who left while samples were still queued.
    if (folder_exists(*dir)) drop_queue();
    return kOffDelay;
  }
  if (!folder_exists(*dir)) return kPassDelay;
  // The sweep runs before the idle test, so old and broken files are cleared even while the user
  // is busy.
  const auto ids = list_ready_samples(*dir, now_ms(), kIdleMs);
  if (ids.empty() || !user_is_idle(app)) return kPassDelay;
  std::size_t taken = 0;
  for (const auto& id : ids) {
    if (taken == kSamplesPerPass) break;
    // Counted before the upload, so refused and unreadable samples use up the pass's allowance
    // too.
    ++taken;
    const SampleResult r = upload_one(*dir, id);
    if (r.outcome == Outcome::EndPass) return r.delay;
  }
  return kPassDelay;
}

// The thread gets a plain pointer and does not keep the object alive; the destructor joins it
// through stop() before the members go away.
std::shared_ptr<Uploader> Uploader::start(const platform::shell::AppHandle& app) {
  std::shared_ptr<Uploader> u(new Uploader(app));
  u->thread_ = std::thread([raw = u.get()] {
    ::pthread_setname_np(::pthread_self(), "improve-up");
    raw->run();
  });
  return u;
}

Uploader::~Uploader() { stop(); }

void Uploader::stop() {
  {
    // The flag is set under the mutex run() waits with, so the wake-up cannot fall between its
    // test of the flag and its sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the id test. The join waits for a pass under way, as the
  // flag is only looked at between passes.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Uploader::run() {
  seconds delay = kFirstPassDelay;
  while (true) {
    {
      std::unique_lock lock(mu_);
      // True means a stop was asked for; false means the delay has run out and a pass is due.
      if (quib_cloud::clock().wait_for(lock, cv_, delay, [this] { return stopping_; })) return;
    }
    // The shell is held only for the length of a pass, so this thread does not keep it alive while
    // waiting; once it is gone the loop ends.
    auto shell = shell_.lock();
    if (!shell) return;
    delay = run_pass(platform::shell::AppHandle(std::move(shell)));
  }
}

namespace {
std::mutex g_uploader_mu;
// Never destroyed: at exit the thread ends with the process instead of
// being joined in the middle of a request.
std::shared_ptr<Uploader>& uploader_slot() {
  static auto* slot = new std::shared_ptr<Uploader>();
  return *slot;
}
}  // namespace

void start_uploader(const platform::shell::AppHandle& app) {
  std::lock_guard lock(g_uploader_mu);
  // While an uploader is in the slot, a further start does nothing.
  if (uploader_slot()) return;
  uploader_slot() = Uploader::start(app);
}

void stop_uploader() {
  std::shared_ptr<Uploader> u;
  {
    std::lock_guard lock(g_uploader_mu);
    // Moving it out empties the slot, so a later start works again. The stop below happens outside
    // the lock, because joining may take as long as a pass.
    u = std::move(uploader_slot());
  }
  if (u) u->stop();
}

}  // namespace velto::improve
