// The engine binding: the only code that calls libtranscribe. It turns the
// library's flat interface (opaque handles, parameter structures filled by
// their `*_init` functions, 32-bit statuses, NUL-terminated texts) into owned
// objects, converts the option records into engine parameters, gathers the
// engine's results into records, and turns every non-zero status into a
// BindingError naming the operation and quoting the engine's status text.
//
// Written against engine version "0.4.2": model loads are refused when the
// library's base version differs.
//
// Concurrency: each EngineModel has a model lock held for exactly one engine
// call of a run, stream or VAD/language-identification step (together with
// the stream-active mark); loading, session creation, queries and result
// gathering run without it. Texts from the engine are copied (lossy UTF-8).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_supervisor/binding/engine_api.hpp"
#include "engine_supervisor/records/engine_records.hpp"
#include "utils/utf8.hpp"

namespace velto::engine {

inline constexpr const char* kBindingVersion = "0.4.2";
inline constexpr const char* kBindingLogTarget = "velto_app_lib::engine_supervisor::binding";

struct BindingError {
  enum class Kind {
    InvalidArgument, NotImplemented, ModelFileNotFound, ModelLoad, OutOfMemory, Backend, Unsupported,
    BadStructSize, InputTooLong, Aborted, OutputTruncated, OutputRepetition, UnsupportedRole, InputTooShort,
    VersionMismatch, Nul, Busy, Other
  };
  Kind kind = Kind::Other;
  std::string message;
  // Only for Aborted, OutputTruncated and OutputRepetition from a run.
  std::optional<Transcript> partial;

  // The display text: the kind's prefix ("backend error: ", ...) and the message.
  std::string display() const;
};

template <class T>
using BindingResult = std::expected<T, BindingError>;

// ---- process-wide operations ------------------------------------------------

// The engine's log callback: levels 1 info, 2 warn, 3 error, 4 debug, 5 info;
// other levels and null texts are dropped; trailing line feeds removed.
void log_bridge(int32_t level, const char* text, void* user_data);
// Installs log_bridge with the engine (user data null).
BindingResult<void> install_log_bridge();

BindingResult<void> init_backends_default();
// CPU only.
BindingResult<void> init_backends_with();
// The engine's mask of back ends this build may use (0 when unavailable).
uint32_t allowed_backends();

// The engine's text for a status; "status {}" when it has none.
std::string status_text(int32_t code);
// Success for 0, otherwise the error of the code's kind with the message
// "{context}: {text} (status {code})" (or "{text} (status {code})").
BindingResult<void> check_status(int32_t code, std::string_view context);

// The longest prefix of digits and dots, trailing dots removed.
std::string base_version(std::string_view version);
// Runs once per process (at the first model load); the outcome is remembered.
BindingResult<void> check_version();
// Forgets the remembered outcome (tests that install engine tables).
void reset_version_check_for_testing();

struct EngineDevice {
  std::optional<uint64_t> index;
  std::string name, description, kind;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0;
  DeviceType device_type = DeviceType::Unknown;
  const transcribe_device* handle = nullptr;
};

// Every device the engine can describe, in the engine's order.
std::vector<EngineDevice> list_devices();

// DeviceInfo of a device, with its identity key.
DeviceInfo to_device_info(const EngineDevice& d);

// ---- models and sessions ----------------------------------------------------------

struct LoadParams {
  Backend backend = Backend::Auto;
  std::optional<EngineDevice> device;
  bool skip_warmup = false;
};

// The engine's number of a back end (Auto 0, Cpu 1, Metal 2, Vulkan 3,
// CpuAccel 4, Cuda 5, Rocm 6).
int32_t backend_number(Backend b);

class EngineModel {
 public:
  static BindingResult<EngineModel> load(const std::filesystem::path& path, const LoadParams& params);

  BindingResult<EngineDevice> device() const;
  BindingResult<Capabilities> capabilities() const;
  std::string backend_name() const;
  std::string arch() const;
  std::string variant() const;
  bool supports(int32_t feature) const;
  // The library functions the model was loaded with.
  const Api* api() const;

  struct Inner;
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// A move-only owner of one engine resource: moving passes it on and leaves
// the source empty (a value-initialised `Held`); a resource still held is let
// go (`Held::release`) when the owner is assigned over or destroyed.
template <class Held>
class Owner {
 public:
  Owner() = default;
  explicit Owner(Held held) noexcept : held_(std::move(held)) {}
  Owner(Owner&& o) noexcept : held_(std::exchange(o.held_, Held{})) {}
  Owner& operator=(Owner&& o) noexcept {
    if (this != &o) {
      let_go();
      held_ = std::exchange(o.held_, Held{});
    }
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { let_go(); }

  Held* operator->() { return &held_; }
  const Held* operator->() const { return &held_; }

 private:
  void let_go() noexcept {
    if (held_.held()) held_.release();
  }
  Held held_{};
};

// An engine object that belongs to a model, held with the model so that the
// model (and the library) outlives it. `Free` is the library function that
// frees the object (&Api::session_free, ...): the object goes first, then
// this holder of the model.
template <class Handle, auto Free>
struct ModelObject {
  EngineModel model;
  Handle* handle = nullptr;
  bool held() const { return handle != nullptr; }
  void release() noexcept { (model.api()->*Free)(handle); }
};

class EngineStream;

class EngineSession {
 public:
  static BindingResult<EngineSession> create(const EngineModel& model);
  EngineSession(EngineSession&&) noexcept = default;
  EngineSession& operator=(EngineSession&&) noexcept = default;

  BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options);
  BindingResult<EngineStream> stream_begin(const RunOptions& run, const StreamOptions& stream);
  Transcript transcript() const;
  StreamText stream_text() const;

  const EngineModel& model() const { return object_->model; }
  transcribe_session* handle() const { return object_->handle; }

 private:
  EngineSession() = default;
  Owner<ModelObject<transcribe_session, &Api::session_free>> object_;
};

// The open stream of one session; the session must outlive it. Dropping it
// resets the stream.
class EngineStream {
 public:
  EngineStream(EngineStream&&) noexcept = default;
  EngineStream& operator=(EngineStream&&) noexcept = default;

  BindingResult<StreamUpdate> feed(std::span<const float> samples);
  BindingResult<StreamUpdate> finalize();
  void reset();
  bool active() const { return stream_->active; }

 private:
  friend class EngineSession;
  struct Open {
    EngineSession* session = nullptr;
    bool active = false;
    bool held() const { return session != nullptr; }
    void release() noexcept;  // resets the stream
  };
  explicit EngineStream(EngineSession* s) : stream_(Open{s, true}) {}
  Owner<Open> stream_;
};

// ---- VAD and language identification -------------------------------------------

struct VadResult {
  std::vector<float> probabilities;
  std::vector<std::pair<int64_t, int64_t>> segments;
  int64_t samples_seen = 0;
};

class VadSession {
 public:
  // Fails with a plain text (see the implementation for the wordings).
  static std::expected<VadSession, std::string> create(const std::filesystem::path& path, float threshold);
  VadSession(VadSession&&) noexcept = default;
  VadSession& operator=(VadSession&&) noexcept = default;

  BindingResult<VadResult> stream_feed(std::span<const float> samples);
  void stream_reset();
  int32_t frame_size() const { return frame_size_; }
  float threshold() const { return threshold_; }

 private:
  VadSession() = default;
  Owner<ModelObject<transcribe_vad_session, &Api::vad_session_free>> object_;
  int32_t frame_size_ = 0;
  float threshold_ = 0.5f;
};

struct LangIdCandidate {
  std::string label, name;
  int32_t index = 0;
  float probability = 0, score = 0;
};
struct LangIdResult {
  std::vector<LangIdCandidate> candidates;
  float audio_ms = 0;
};

class LangIdSession {
 public:
  static BindingResult<LangIdSession> create(const std::filesystem::path& path);
  LangIdSession(LangIdSession&&) noexcept = default;
  LangIdSession& operator=(LangIdSession&&) noexcept = default;

  BindingResult<LangIdResult> run(std::span<const float> samples,
                                  const std::optional<std::vector<std::string>>& allowed);

 private:
  LangIdSession() = default;
  Owner<ModelObject<transcribe_langid_session, &Api::langid_session_free>> object_;
};

// Engine texts: read up to NUL, invalid UTF-8 replaced with U+FFFD, null as "".
std::string engine_text(const char* text);
inline std::string lossy_utf8(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

}  // namespace velto::engine

namespace velto::transcription {
// Once per process: installs the engine log bridge and initialises the
// engine's back ends CPU only; a failure text is remembered and returned to
// every caller.
std::expected<void, std::string> init_backends_once();
}  // namespace velto::transcription
