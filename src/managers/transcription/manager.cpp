/*
 * Manages the life of the transcription model: loading it, tracking which one is current,
 * unloading it and describing the compute devices. Loads run either on a detached thread or under
 * a LoadingGuard, and is_loading_ with loading_mu_ lets one of them proceed at a time while others
 * wait on loading_done_. The engine says whether a model is loaded, while current_model_id_, under
 * current_mu_, holds its id. A watcher thread compares the last activity time with the user's
 * limit and unloads an idle model. State changes are announced as events.
 */
#include "managers/transcription/manager.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "utils/quote.hpp"

namespace velto::transcription {

namespace {

// Readable form of a device choice for the load log. Quotes and backslashes in a key are escaped,
// so the key a"b appears as Key("a\"b").
std::string device_debug(const protocol::DeviceSelection& d) {
  switch (d.kind) {
    case protocol::DeviceSelection::Kind::Auto:
      return "Auto";
    case protocol::DeviceSelection::Kind::Key: {
      std::string out = "Key(\"";
      for (char c : d.key) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\")";
    }
    case protocol::DeviceSelection::Kind::Index:
      return fmt::format("Index({})", d.index);
  }
  return "Auto";
}

// Idle limit of the unload setting in seconds; none for never and immediately.
std::optional<std::uint64_t> idle_limit_secs(ModelUnloadTimeout t) {
  switch (t) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately:
      // Without a limit the idle watcher leaves the model alone. Immediately is served by
      // maybe_unload_immediately instead.
      return std::nullopt;
    case ModelUnloadTimeout::Min2: return 120;
    case ModelUnloadTimeout::Min5: return 300;
    case ModelUnloadTimeout::Min10: return 600;
    case ModelUnloadTimeout::Min15: return 900;
    case ModelUnloadTimeout::Hour1: return 3600;
    case ModelUnloadTimeout::Hour24: return 86400;
    case ModelUnloadTimeout::Sec15: return 15;
  }
  return std::nullopt;
}

}  // namespace

std::string ModelLoadStatus::to_json() const {
  json::Writer w(json::Form::Compact);
  w.begin_object();
  w.key("is_loaded");
  w.write_bool(is_loaded);
  w.key("current_model");
  // The key is written even when no model is current, with null as its value.
  if (current_model) w.write_string(*current_model);
  else w.write_null();
  w.end_object();
  return w.take();
}

// Ends the loading state however the holder leaves its scope, which wakes the threads in
// wait_while_loading. A guard without a manager does nothing.
LoadingGuard::~LoadingGuard() {
  if (manager_) manager_->end_loading();
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(TranscriptionDeps deps) {
  // Required inputs are checked before the optional ones below receive their defaults.
  utils::require_inputs("TranscriptionManager", deps.inputs());
  if (!deps.settings) deps.settings = [] { return settings::get_settings(); };
  if (!deps.clock) deps.clock = utils::real_clock_ptr();
  if (!deps.vad_env) deps.vad_env = std::optional<audio_toolkit::vad::VadEnvironment>(default_vad_environment());
  if (!deps.find_detector_file) {
    // The stored function holds only a weak reference, so it does not keep the model manager
    // alive. Once that manager is gone, the lookup finds no file.
    std::weak_ptr<model::ModelManager> weak = deps.models.value();
    deps.find_detector_file = [weak]() -> std::optional<std::filesystem::path> {
      auto m = weak.lock();
      return m ? m->find_language_detector_file() : std::nullopt;
    };
  }
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(std::move(deps)));
  // The thread starts after construction, when the object is complete. It gets a raw pointer
  // because a shared one would keep the manager alive for as long as the loop runs, and the
  // destructor that stops the loop would not be reached.
  m->watcher_ = std::thread([raw = m.get()] { raw->watcher_loop(); });
  return m;
}

// arm64_host_ is initialised from deps_, so deps_ has to stay declared ahead of it in the class.
TranscriptionManager::TranscriptionManager(TranscriptionDeps deps)
    : deps_(std::move(deps)), arm64_host_(deps_.is_arm64_host()) {
  auto langid = deps_.langid ? deps_.langid.value() : language_detection::binding_langid_engine();
  detector_ = std::make_unique<language_detection::LanguageDetector>(std::move(langid), deps_.clock);
  // Idle time counts from construction, not from the clock's epoch, which would look like an
  // enormous idle period.
  last_activity_ms_.store(now_ms());
}

TranscriptionManager::~TranscriptionManager() {
  {
    // The flag changes under the watcher's mutex so that the change cannot slip in between its
    // predicate check and its sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> g(watcher_mu_);
    watcher_shutdown_ = true;
  }
  watcher_cv_.notify_all();
  if (watcher_.joinable()) {
    // A thread cannot join itself: join would throw. If destruction happens on the watcher thread,
    // it is detached instead.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
      log::debug(kLogTarget, "Idle watcher thread joined successfully");
    }
  }
}

std::uint64_t TranscriptionManager::now_ms() const {
  const auto since = deps_.clock->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would become a huge number when
  // converted to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void TranscriptionManager::touch() { last_activity_ms_.store(now_ms()); }

void TranscriptionManager::emit_state(std::string event_type, std::optional<std::string> id,
                                      std::optional<std::string> name, std::optional<std::string> error) {
  model::ModelStateEvent e{std::move(event_type), std::move(id), std::move(name), std::move(error)};
  deps_.emit("model-state-changed", model::model_state_event_to_json(e));
}

// ---- Idle watcher --------------------------------------------------------------------

void TranscriptionManager::watcher_loop() {
  log::debug(kLogTarget, "Idle watcher thread started");
  for (;;) {
    {
      // The lock covers only the wait and the flag. The settings read and the unload below run
      // without it, so shutdown can be requested during them.
      std::unique_lock<std::mutex> g(watcher_mu_);
      if (!watcher_shutdown_) {
        deps_.clock->wait_for(g, watcher_cv_, kWatcherTick, [this] { return watcher_shutdown_; });
      }
      if (watcher_shutdown_) {
        log::debug(kLogTarget, "Idle watcher thread shutting down gracefully");
        return;
      }
    }
    const settings::AppSettings s = deps_.settings();
    if (s.model_unload_timeout == ModelUnloadTimeout::Immediately) continue;
    // Recording and file jobs count as activity: each tick moves the activity time forward, so the
    // full idle limit starts again after they end.
    if (deps_.recording_active() || file_jobs_active_.load()) {
      touch();
      continue;
    }
    const auto limit = idle_limit_secs(s.model_unload_timeout);
    if (!limit) continue;
    const std::uint64_t now = now_ms();
    const std::uint64_t last = last_activity_ms_.load();
    // If the system clock was set back, now can be smaller than last; the unsigned subtraction
    // would wrap and unload the model at once.
    const std::uint64_t idle = now > last ? now - last : 0;
    // The limit must be exceeded, not just reached. With Min2 it is 120 * 1000 = 120000 ms, so
    // 120000 ms idle keeps the model and 120001 ms lets it go, at whichever tick sees it first.
    if (idle <= *limit * 1000) continue;
    if (!deps_.engine->loaded_info()) continue;
    log::info(kLogTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
    const auto started = deps_.clock->now();
    unload_model();
    log::info(kLogTarget, "Model unloaded due to inactivity (took {}ms)",
              std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->now() - started).count());
  }
}

// ---- Loading ---------------------------------------------------------------------------

std::expected<void, std::string> TranscriptionManager::load_model(const std::string& model_id,
                                                                  std::optional<std::uint64_t> device_index) {
  const auto started = deps_.clock->now();
  log::debug(kLogTarget, "Starting to load model: {}", utils::quote_bounded(model_id));
  // Every return below follows this event with either "loading_failed" or "loading_completed", so
  // a listener can pair them. A new early return has to keep that up.
  emit_state("loading_started", model_id, std::nullopt, std::nullopt);

  // Without a model manager the load ends as "Model not found", which is why the code below may
  // use deps_.models unchecked.
  auto info = deps_.models ? deps_.models->get_model_info(model_id) : std::nullopt;
  if (!info) {
    std::string message = "Model not found: " + utils::quote_bounded(model_id);
    emit_state("loading_failed", model_id, std::nullopt, message);
    return std::unexpected(message);
  }
  if (!info->is_downloaded) {
    emit_state("loading_failed", model_id, info->name, std::string("Model not downloaded"));
    return std::unexpected(std::string("Model not downloaded"));
  }
  auto path = deps_.models->get_model_path(model_id);
  if (!path) {
    emit_state("loading_failed", model_id, info->name, path.error());
    return std::unexpected(path.error());
  }
  {
    // The id is cleared before the engine is asked, so a failed request leaves no current model.
    // The failures above return earlier and leave the previous id in place.
    std::lock_guard<std::mutex> g(current_mu_);
    current_model_id_.reset();
  }

  engine_supervisor::ModelRequest request;
  request.path = path->string();
  // An explicit index bypasses the accelerator settings and leaves the backend to the engine.
  if (device_index) {
    request.device = protocol::DeviceSelection::by_index(*device_index);
    request.backend = engine::Backend::Auto;
  } else {
    const settings::AppSettings s = deps_.settings();
    // The chosen device applies only with the Gpu setting, a stored key and a host that is not
    // ARM64. Gpu without a key keeps the request's default device and the Auto backend; an ARM64
    // host gets the Cpu backend whatever the setting says.
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && s.transcribe_gpu_device &&
        !arm64_host_) {
      request.device = protocol::DeviceSelection::by_key(*s.transcribe_gpu_device);
    }
    request.backend = (s.transcribe_accelerator == TranscribeAcceleratorSetting::Cpu || arm64_host_)
                          ? engine::Backend::Cpu
                          : engine::Backend::Auto;
  }
  // Kept for the log line after the load, which sets what was requested beside what the engine
  // actually bound.
  const std::string requested_backend(json::wire_name(request.backend));
  const std::string requested_device = device_debug(request.device);

  auto loaded = deps_.engine->request_load(request);
  if (!loaded) {
    std::string text = loaded.error().cancelled ? std::string(kCancelledText) : loaded.error().text;
    emit_state("loading_failed", model_id, info->name, text);
    return std::unexpected(text);
  }
  const auto& caps = loaded->capabilities;
  // The registry receives the capabilities the engine reported before "loading_completed" goes
  // out, so a listener that looks the model up then sees the updated record.
  deps_.models->apply_loaded_capabilities(model_id, caps.supports_streaming, caps.supports_translate,
                                          caps.supports_language_detect, caps.languages);
  log::info(kLogTarget,
            "Loaded {} model '{}' (requested {}, requested device {}, bound backend '{}', bound device '{}', "
            "supports_streaming={}, supports_translate={}, supports_language_detect={})",
            kEngineName, model_id, requested_backend, requested_device, loaded->backend, loaded->device,
            caps.supports_streaming, caps.supports_translate, caps.supports_language_detect);
  {
    std::lock_guard<std::mutex> g(current_mu_);
    current_model_id_ = model_id;
  }
  // Restarts the idle period at the end of the load, so a slow load does not use up part of the
  // limit.
  touch();
  emit_state("loading_completed", model_id, info->name, std::nullopt);
  deps_.dismiss_model_notices();
  log::debug(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id,
             std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->now() - started).count());
  return {};
}

// Returns true only if this call started a load. A running load prevents another, and so does a
// loaded model unless a reload was requested.
bool TranscriptionManager::initiate_model_load(bool notify_on_failure) {
  std::lock_guard<std::mutex> g(loading_mu_);
  if (is_loading_) return false;
  const bool reload = reload_requested_.load();
  if (!reload && deps_.engine->loaded_info()) return false;
  // Set under the lock before the thread exists, so a second caller is turned away and
  // wait_while_loading already blocks.
  is_loading_ = true;
  // The detached thread holds a shared reference, which keeps the manager alive until the load is
  // done.
  std::thread([self = shared_from_this(), reload, notify_on_failure] {
    self->background_load(reload, notify_on_failure);
  }).detach();
  return true;
}

void TranscriptionManager::background_load(bool reload, bool notify) {
  // Cleared before the load begins, so a reload requested while it runs stays pending for a later
  // initiate_model_load.
  if (reload) reload_requested_.store(false);
  const settings::AppSettings s = deps_.settings();
  const std::string id = s.selected_model;
  if (auto r = load_model(id); !r) {
    log::error(kLogTarget, "Failed to load model {}: {}", id, r.error());
    if (notify) {
      auto info = deps_.models ? deps_.models->get_model_info(id) : std::nullopt;
      // The notice reads "name: error" when the model is in the registry, otherwise just the
      // error.
      deps_.raise_load_notice(info ? info->name + ": " + r.error() : r.error());
    }
  }
  // Reached after success and failure alike; waiting threads would stay blocked without it.
  end_loading();
}

void TranscriptionManager::end_loading() {
  {
    std::lock_guard<std::mutex> g(loading_mu_);
    is_loading_ = false;
  }
  loading_done_.notify_all();
}

std::optional<LoadingGuard> TranscriptionManager::try_start_loading() {
  std::lock_guard<std::mutex> g(loading_mu_);
  if (is_loading_) return std::nullopt;
  is_loading_ = true;
  // The guard is built in place, so no temporary guard is created whose destructor would also have
  // to be considered.
  return std::optional<LoadingGuard>(std::in_place, shared_from_this());
}

void TranscriptionManager::wait_while_loading() {
  std::unique_lock<std::mutex> g(loading_mu_);
  // Returning means only that no load is running. Whether the last one succeeded has to be asked
  // separately.
  loading_done_.wait(g, [this] { return !is_loading_; });
}

std::optional<std::string> TranscriptionManager::current_model_id() const {
  std::lock_guard<std::mutex> g(current_mu_);
  return current_model_id_;
}

std::optional<engine::LoadedInfo> TranscriptionManager::loaded_model_info() const {
  return deps_.engine->loaded_info();
}

std::optional<std::string> TranscriptionManager::loaded_backend() const {
  if (auto info = deps_.engine->loaded_info()) return info->backend;
  return std::nullopt;
}

ModelLoadStatus TranscriptionManager::model_load_status() const {
  // The two values have different sources: the engine answers whether something is loaded, and
  // this class supplies the id.
  return {deps_.engine->loaded_info().has_value(), current_model_id()};
}

// ---- Unloading ---------------------------------------------------------------------------

std::optional<std::future<void>> TranscriptionManager::release_engine_model() {
  // The engine's reply is handed back without being waited for, so the id is cleared and
  // "unloaded" is sent as soon as the request is made. The language detector's model is released
  // along with it.
  auto reply = deps_.engine->request_unload();
  detector_->unload();
  {
    std::lock_guard<std::mutex> g(current_mu_);
    current_model_id_.reset();
  }
  emit_state("unloaded", std::nullopt, std::nullopt, std::nullopt);
  return reply;
}

void TranscriptionManager::unload_model() {
  const auto started = deps_.clock->now();
  log::debug(kLogTarget, "Starting to unload model");
  if (auto reply = release_engine_model()) {
    // Calling get on a future without shared state is undefined behaviour, so validity is checked
    // first. The get blocks until the engine has answered.
    if (reply->valid()) {
      try {
        reply->get();
      } catch (...) {
        // The engine thread went away; nothing is loaded any more.
      }
    }
  }
  log::debug(kLogTarget, "Model unloaded manually (took {}ms)",
             std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->now() - started).count());
}

// Drops the reply, unlike unload_model, which waits for it.
void TranscriptionManager::unload_for_tray() { (void)release_engine_model(); }

void TranscriptionManager::maybe_unload_immediately(std::string_view reason) {
  // File jobs keep the model between their steps; unloading here would force a reload for the next
  // one.
  if (file_jobs_active_.load()) return;
  const settings::AppSettings s = deps_.settings();
  if (s.model_unload_timeout == ModelUnloadTimeout::Immediately && deps_.engine->loaded_info()) {
    log::info(kLogTarget, "Immediately unloading model after {}", reason);
    (void)release_engine_model();
  }
}

void TranscriptionManager::model_lost(const std::string& model_id, const std::string& failure_text) {
  // Acts only if the engine really has nothing loaded; a failed run with the model still in place
  // changes nothing.
  if (deps_.engine->loaded_info()) return;
  {
    std::lock_guard<std::mutex> g(current_mu_);
    // The id must still be the one that failed. A newer model is left alone, and a second report
    // of the same loss finds the id cleared, so "unloaded" is not sent twice.
    if (!current_model_id_ || *current_model_id_ != model_id) return;
    current_model_id_.reset();
  }
  log::warn(kLogTarget, "Transcription model '{}' is no longer loaded: {}", model_id, failure_text);
  emit_state("unloaded", std::nullopt, std::nullopt, failure_text);
}

// ---- Devices -------------------------------------------------------------------------------

void TranscriptionManager::gpu_policy_at_start() {
  // This only logs the decision; load_model applies it when it picks the backend.
  if (arm64_host_) {
    log::warn(kLogTarget, "Windows x64 build is running under emulation on an ARM64 host; disabling {} "
              "GPU acceleration and using CPU", kEngineName);
  }
  auto devices = deps_.engine->list_devices();
  // No value means the query failed. An empty list is a valid answer and is logged as 0 devices.
  if (!devices) {
    log::warn(kLogTarget, "{} compute devices are unavailable: {}", kEngineName, kDevicesUnavailable);
    return;
  }
  std::string joined;
  for (const auto& d : *devices) {
    if (!joined.empty()) joined += ", ";
    joined += d.name + " (" + d.kind + ")";
  }
  log::info(kLogTarget, "{} initialized with {} compute device(s): [{}]", kEngineName, devices->size(), joined);
}

settings::AvailableAccelerators TranscriptionManager::available_accelerators() {
  std::optional<std::vector<settings::ComputeDevice>> list;
  if (auto devices = deps_.engine->list_devices()) {
    // Creates the list even if no device follows, so the result can tell "no devices found"
    // (empty) from "query failed" (no value).
    list.emplace();
    for (const auto& d : *devices) {
      // The values are matched to ComputeDevice by position, so their order must follow its field
      // order.
      list->push_back({d.key, d.name, d.description, d.device_type, d.memory_total});
    }
  }
  return settings::make_available_accelerators(arm64_host_, list);
}

}  // namespace velto::transcription
