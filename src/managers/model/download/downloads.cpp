/*
 * Fetches speech models and the language detector, either from a Hugging Face repository with
 * retries and then mirrors, or from a plain URL. download_model claims the id in active_,
 * registers a cancel token, puts a DownloadGuard over both, and fetches a needed detector before
 * the model itself. Inside, a transfer ends in one of three ways: true for a file in place, false
 * for a cancellation, an error text for a failure. The command functions wrap this, turn failures
 * into events and report a cancellation as success without an event.
 */
#include "managers/model/download/downloads.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "managers/model/download/download_guard.hpp"
#include "managers/model/verify.hpp"
#include "platform/hub/hub_download.hpp"
#include "utils/files.hpp"
#include "utils/private_dir.hpp"
#include "utils/quote.hpp"

namespace velto::download {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kManagerTarget = "velto_app_lib::managers::model";
constexpr std::string_view kCommandTarget = "velto_app_lib::commands::models";
constexpr const char* kDetectorId = "language-detector";

// Built through the JSON writer rather than by joining strings, because the error text may hold
// quotes or line breaks from a library or a server.
std::string failed_payload(const std::string& error, const std::string& model_id) {
  return json::to_compact([&](json::Writer& w) {
    w.begin_object();
    json::field_string(w, "error", error);
    json::field_string(w, "model_id", model_id);
    w.end_object();
  });
}

}  // namespace

DownloadConfig default_config(Emit emit) {
  DownloadConfig c;
  c.env = default_env(std::move(emit));
  c.hub_endpoint = hub::hub_endpoint(VELTO_MODEL_HUB_URL);
  return c;
}

// An emitter given in the configuration wins; otherwise events go through the manager. The lambda
// holds a plain pointer, which stays valid while this object owns its share of manager_, so a copy
// of the emitter must not be used after both are gone.
ModelDownloads::ModelDownloads(std::shared_ptr<model::ModelManager> manager, DownloadConfig config)
    : manager_(std::move(manager)), config_(std::move(config)) {
  if (!config_.env.emit) {
    config_.env.emit = [m = manager_.get()](std::string_view e, const std::string& p) { m->emit(e, p); };
  }
}

void ModelDownloads::emit(std::string_view event, const std::string& payload) const { config_.env.emit(event, payload); }

// Configured mirror bases replace the catalog's own; detector_mirrors() makes the same choice for
// the detector.
std::vector<catalog::MirrorCandidate> ModelDownloads::mirrors_for(const std::string& model_id) const {
  if (config_.mirror_bases) return manager_->catalog().mirror_file_url(model_id, *config_.mirror_bases);
  return manager_->catalog().mirror_file_url(model_id);
}

std::vector<catalog::MirrorCandidate> ModelDownloads::detector_mirrors() const {
  if (config_.mirror_bases) return manager_->catalog().mirror_detector_url(*config_.mirror_bases);
  return manager_->catalog().mirror_detector_url();
}

// True from the moment download_model claims the id until its Active object is destroyed. A
// detector fetched through its own command is not listed here.
bool ModelDownloads::is_downloading(const std::string& model_id) const {
  std::lock_guard<std::mutex> lock(active_mu_);
  return std::find(active_.begin(), active_.end(), model_id) != active_.end();
}

// Tries the hub up to kHubAttempts times, then each mirror in turn. Returns true once the file is
// in place and false when the user cancelled. The error text carries the last hub failure, since
// mirror failures are only logged.
std::expected<bool, std::string> ModelDownloads::download_with_retries(const HubDownloadRequest& req,
                                                                       const model::CancelToken& cancel) {
  utils::Clock& clock = *config_.env.clock;
  log::info(kManagerTarget, "Downloading {} from {}@{} ({})", req.label, req.repo_id, req.revision, req.filename);
  std::string last_error;
  unsigned n = 1;
  const auto dirs = manager_->hub_cache_dirs();
  for (;; ++n) {
    // n counts from 1, so n - 1 is this attempt's entry in the schedule, and kStreamsSchedule[n]
    // in the retry messages below is the next one's.
    const unsigned s = kStreamsSchedule[n - 1];
    log::info(kManagerTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, kHubAttempts,
              req.label, s);
    // A missing cache folder or a client that cannot be made ends the whole download here, without
    // a retry and without trying the mirrors.
    if (dirs.empty()) return std::unexpected(model::hub_init_error("no cache folder (HF_HOME or a home folder)"));
    auto client = config_.env.make_client(std::chrono::milliseconds(10000));
    if (!client) return std::unexpected(model::hub_init_error(client.error()));

    // A fresh token for each attempt, separate from the user's: a stall has to stop this attempt
    // without cancelling the download, and a token already set would end the next attempt at once.
    auto attempt = platform::http::make_cancel_token();
    auto reporter = std::make_shared<ProgressReporter>(req.progress, config_.env.emit, config_.env.clock);
    hub::HubProgressSink sink{[reporter](std::uint64_t size) { reporter->init(size); },
                              [reporter, &cancel, attempt](std::uint64_t bytes) {
                                // The transfer watches only the attempt token, so the user's
                                // cancellation is passed on to it with each progress report. The
                                // watchdog is given the same check for the time when no bytes
                                // arrive.
                                if (cancel.is_cancelled()) attempt->store(true);
                                reporter->update(bytes);
                              },
                              [reporter] { reporter->finish(); }};
    hub::HubFileRequest hub_req{config_.hub_endpoint, dirs.front(), req.repo_id, req.revision, req.filename, s};
    std::expected<fs::path, hub::HubError> result;
    {
      // The watchdog lives exactly as long as the transfer. It shares the reporter and the attempt
      // token with the sink, and its lambda refers to cancel, so it must not outlive this call.
      StallWatchdog watchdog(reporter, attempt, [&cancel] { return cancel.is_cancelled(); }, config_.env.clock);
      result = hub::download_file(**client, hub_req, sink, attempt);
    }
    if (result) return true;
    if (result.error().cancelled) {
      // Both a stall and the user stop the transfer through the attempt token, so the error alone
      // cannot tell them apart; the user's token decides.
      if (cancel.is_cancelled()) {
        log::info(kManagerTarget, "HF download cancelled for: {}", req.label);
        return false;
      }
      last_error = "transfer stalled: no progress for " + std::to_string(kStallLimit.count()) + "s";
      // A stall with a single stream ends the hub attempts early, as there are no fewer streams to
      // fall back to. Other failures use up all attempts.
      if (s == 1 || n == kHubAttempts) break;
      log::warn(kManagerTarget,
                "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} stream(s) in {}s",
                n, kHubAttempts, req.label, s, kStreamsSchedule[n], 1u << n);
    } else {
      last_error = result.error().text;
      if (n == kHubAttempts) break;
      log::warn(kManagerTarget,
                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} stream(s) in {}s",
                n, kHubAttempts, req.label, s, last_error, kStreamsSchedule[n], 1u << n);
    }
    // The pause doubles with each attempt: 2 s after the first (1 << 1), 4 s after the second (1
    // << 2). It ends early when the user cancels.
    if (cancel.wait_for(clock, std::chrono::seconds(1u << n))) {
      log::info(kManagerTarget, "HF download cancelled for: {}", req.label);
      return false;
    }
  }
  // Reached only by a break, which skips the increment, so n is the number of attempts really
  // made.
  log::error(kManagerTarget, "HF download failed for {} after {} attempt(s): {}", req.label, n, last_error);
  if (req.mirrors.empty()) {
    return std::unexpected("Hugging Face download failed after " + std::to_string(n) + " attempt(s): " + last_error);
  }
  for (const auto& mirror : req.mirrors) {
    log::info(kManagerTarget, "Falling back to mirror for {}: {}", req.label, mirror.url);
    std::error_code ec = utils::create_private_dirs(manager_->models_dir());
    if (ec) {
      log::warn(kManagerTarget, "Mirror download failed for {} from {}: {}", req.label, mirror.url, ec.message());
      continue;
    }
    // A mirror's file goes into the models folder, not the hub cache; download_model therefore
    // looks in both places.
    const fs::path final_path = manager_->models_dir() / req.filename;
    const fs::path partial = manager_->models_dir() / (req.filename + ".partial");
    // A file already under the final name counts as done, and its checksum is not compared here.
    // All mirrors share one partial path.
    if (fs::exists(final_path, ec)) return true;
    ResumableRequest rr{mirror.size, req.progress, mirror.url, partial, mirror.sha256};
    auto got = download_resumable(config_.env, rr, cancel);
    if (got && *got == TransferOutcome::Completed) {
      // The file gets its final name only after a completed transfer, so an interrupted one is not
      // taken for a finished file. When the move fails, the next mirror is tried.
      if (auto placed = utils::move_into_place(partial, final_path); !placed) {
        log::warn(kManagerTarget, "Mirror download failed for {} from {}: {}", req.label, mirror.url,
                  placed.error().message);
        continue;
      }
      log::info(kManagerTarget, "Mirror download of {} completed and verified ({})", req.filename, final_path.string());
      return true;
    }
    // A result other than Completed is a cancellation, which also ends the search through the
    // mirrors.
    if (got) {
      log::info(kManagerTarget, "Mirror download cancelled for: {}", req.label);
      return false;
    }
    log::warn(kManagerTarget, "Mirror download failed for {} from {}: {}", req.label, mirror.url, got.error());
  }
  return std::unexpected("Download failed from Hugging Face (" + last_error + ") and " +
                         std::to_string(req.mirrors.size()) + " mirror(s)");
}

// Lets one caller at a time fetch the detector, since several model downloads and the detector's
// own command may want it together. Same results as download_with_retries.
std::expected<bool, std::string> ModelDownloads::download_language_detector(const ProgressContext& progress,
                                                                            const model::CancelToken& cancel) {
  const auto& entry = manager_->catalog().language_detector();
  if (!entry) return std::unexpected(std::string("The catalog names no language detector"));
  {
    std::unique_lock<std::mutex> lock(detector_mu_);
    while (detector_busy_) {
      if (cancel.is_cancelled()) return false;
      // The wait is cut into 100 ms steps so that a waiting caller notices its own cancellation
      // even when the current holder does not finish.
      detector_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    detector_busy_ = true;
  }
  // Frees the detector on every return below. It is declared after the locked block because its
  // destructor takes detector_mu_ itself; inside that block it would deadlock.
  struct Release {
    ModelDownloads* self;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(self->detector_mu_);
        self->detector_busy_ = false;
      }
      self->detector_cv_.notify_all();
    }
  } release{this};
  // Checked only once the turn is ours: the caller we waited for may just have fetched the file.
  if (manager_->find_language_detector_file()) return true;
  HubDownloadRequest req{progress, detector_mirrors(), "the language detector", entry->repository, entry->revision,
                         entry->filename};
  return download_with_retries(req, cancel);
}

// Fetches the detector on its own, with the token and the progress under the detector's id instead
// of a model's.
std::expected<void, std::string> ModelDownloads::download_language_detector_command() {
  model::CancelToken token;
  manager_->insert_download_token(kDetectorId, token);
  auto r = download_language_detector(ProgressContext{std::nullopt, kDetectorId, 0}, token);
  manager_->remove_download_token(kDetectorId);
  // False means cancelled: no completion event is sent, yet the command still succeeds.
  if (r && *r) emit("model-download-complete", json::escape_string(kDetectorId));
  if (r) return {};
  log::error(kCommandTarget, "Language detector download failed: {}", r.error());
  emit("model-download-failed", failed_payload(r.error(), kDetectorId));
  return std::unexpected(r.error());
}

// Succeeds also when the user cancels; only the completion event tells a finished download from a
// cancelled one.
std::expected<void, std::string> ModelDownloads::download_model(const std::string& model_id) {
  auto info = manager_->get_model_info(model_id);
  if (!info) return std::unexpected(model::not_found_error(model_id));
  if (std::holds_alternative<model::LocalSource>(info->source)) {
    return std::unexpected(std::string("No download source for model"));
  }
  // One download per model id.
  {
    // The search and the insertion share one lock, so two simultaneous calls for the same id
    // cannot both pass.
    std::lock_guard<std::mutex> lock(active_mu_);
    if (std::find(active_.begin(), active_.end(), model_id) != active_.end()) {
      return std::unexpected("Model is currently downloading: " + model_id);
    }
    active_.push_back(model_id);
  }
  // Declared before the DownloadGuard, hence destroyed after it: the flag and the token are
  // cleared before the id is free again, so a following download of the same model does not lose
  // its new token.
  struct Active {
    ModelDownloads* self;
    std::string id;
    ~Active() {
      std::lock_guard<std::mutex> lock(self->active_mu_);
      std::erase(self->active_, id);
    }
  } active{this, model_id};

  auto start = [&](model::CancelToken& token) {
    manager_->update_model(model_id, [](model::ModelInfo& i) { i.is_downloading = true; });
    manager_->insert_download_token(model_id, token);
  };

  if (const auto* hf = std::get_if<model::HuggingFaceSource>(&info->source)) {
    const bool present = hub::hub_cache_lookup(manager_->hub_cache_dirs(), hf->repo_id, hf->revision, info->filename)
                             .has_value() ||
                         fs::exists(manager_->models_dir() / info->filename);
    auto detector = manager_->language_detector_to_download(*info);
    // A model on the disk may still lack its detector; then the code goes on and fetches only
    // that.
    if (!detector && present) {
      manager_->update_download_status();
      emit("model-download-complete", json::escape_string(model_id));
      return {};
    }
    model::CancelToken token;
    start(token);
    model::DownloadGuard guard(model_id, manager_);
    std::uint64_t base = 0;
    if (detector) {
      std::uint64_t model_bytes = 0;
      if (!present) {
        auto found = manager_->catalog().find_by_file(info->filename, hf->repo_id);
        // The catalog's exact size is preferred; otherwise the megabytes are converted, so 500
        // becomes 524288000 bytes.
        model_bytes = found && found->file ? found->file->size : info->size_mb * 1048576ull;
      }
      // The total covers both files, so that progress runs once over detector and model together.
      // It counts only the detector when the model is already present.
      auto d = download_language_detector(ProgressContext{model_bytes + detector->size, model_id, 0}, token);
      if (!d) {
        // A failed detector does not stop the model, and base stays 0 because none of its bytes
        // count. A cancelled one ends the whole download.
        log::warn(kManagerTarget, "Language detector download failed; continuing with {}: {}", model_id, d.error());
      } else if (!*d) {
        log::info(kManagerTarget, "HF download cancelled for: {}", model_id);
        return {};
      } else {
        base = detector->size;
      }
    }
    if (!present) {
      HubDownloadRequest req{ProgressContext{std::nullopt, model_id, base}, mirrors_for(model_id), model_id,
                             hf->repo_id, hf->revision, info->filename};
      auto r = download_with_retries(req, token);
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
    }
    // Disarmed only after the last step that can return early; each earlier return leaves the
    // clean-up to the guard.
    guard.disarm();
    manager_->update_download_status();
    manager_->remove_download_token(model_id);
    emit("model-download-complete", json::escape_string(model_id));
    log::info(kManagerTarget, "HF model {} downloaded", model_id);
    return {};
  }

  // Local and hub sources have returned above, so a URL source is what remains; a further kind of
  // source would make std::get throw here.
  const auto& url = std::get<model::UrlSource>(info->source);
  const fs::path final_path = manager_->models_dir() / info->filename;
  const fs::path partial = manager_->models_dir() / (info->filename + ".partial");
  std::error_code ec;
  if (fs::exists(final_path, ec)) {
    // A finished file makes a leftover partial one useless.
    fs::remove(partial, ec);
    manager_->update_download_status();
    return {};
  }
  model::CancelToken token;
  start(token);
  model::DownloadGuard guard(model_id, manager_);
  auto r = download_resumable(config_.env, ResumableRequest{std::nullopt, ProgressContext{std::nullopt, model_id, 0},
                                                             url.url, partial, url.sha256},
                              token);
  // On an error or a cancellation the guard resets the registration, and the partial file is not
  // removed here.
  if (!r) return std::unexpected(r.error());
  if (*r == TransferOutcome::Cancelled) {
    log::info(kManagerTarget, "Download cancelled for: {}", model_id);
    return {};
  }
  if (auto placed = utils::move_into_place(partial, final_path); !placed) return std::unexpected(placed.error().message);
  guard.disarm();
  // Replaces the guard's clean-up after success. partial_size goes to 0 because the partial file
  // has just been moved to its final name.
  manager_->update_model(model_id, [](model::ModelInfo& i) {
    i.is_downloaded = true;
    i.is_downloading = false;
    i.partial_size = 0;
  });
  manager_->remove_download_token(model_id);
  emit("model-download-complete", json::escape_string(model_id));
  log::info(kManagerTarget, "Successfully downloaded model {} to {}", model_id, final_path.string());
  return {};
}

std::expected<void, std::string> ModelDownloads::download_model_command(const std::string& model_id) {
  auto r = download_model(model_id);
  if (r) return {};
  // The id is whatever the caller passed, so the log quotes it with a bound, while the event
  // carries it unchanged for the receiver to match.
  log::error(kCommandTarget, "Model download failed for {}: {}", utils::quote_bounded(model_id), r.error());
  emit("model-download-failed", failed_payload(r.error(), model_id));
  return std::unexpected(r.error());
}

}  // namespace velto::download
