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

  struct Inner;
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

class EngineStream;

class EngineSession {
 public:
  static BindingResult<EngineSession> create(const EngineModel& model);
  EngineSession(EngineSession&&) noexcept;
  EngineSession& operator=(EngineSession&&) noexcept;
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  ~EngineSession();

  BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options);
  BindingResult<EngineStream> stream_begin(const RunOptions& run, const StreamOptions& stream);
  Transcript transcript() const;
  StreamText stream_text() const;

  const EngineModel& model() const { return model_; }
  transcribe_session* handle() const { return handle_; }

 private:
  EngineSession() = default;
  EngineModel model_;
  transcribe_session* handle_ = nullptr;
};

// The open stream of one session; the session must outlive it. Dropping it
// resets the stream.
class EngineStream {
 public:
  EngineStream(EngineStream&&) noexcept;
  EngineStream& operator=(EngineStream&&) noexcept;
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;
  ~EngineStream();

  BindingResult<StreamUpdate> feed(std::span<const float> samples);
  BindingResult<StreamUpdate> finalize();
  void reset();
  bool active() const { return active_; }

 private:
  friend class EngineSession;
  explicit EngineStream(EngineSession* s) : session_(s), active_(true) {}
  EngineSession* session_ = nullptr;
  bool active_ = false;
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
  VadSession(VadSession&&) noexcept;
  VadSession& operator=(VadSession&&) noexcept;
  VadSession(const VadSession&) = delete;
  VadSession& operator=(const VadSession&) = delete;
  ~VadSession();

  BindingResult<VadResult> stream_feed(std::span<const float> samples);
  void stream_reset();
  int32_t frame_size() const { return frame_size_; }
  float threshold() const { return threshold_; }

 private:
  VadSession() = default;
  EngineModel model_;
  transcribe_vad_session* handle_ = nullptr;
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
  LangIdSession(LangIdSession&&) noexcept;
  LangIdSession& operator=(LangIdSession&&) noexcept;
  LangIdSession(const LangIdSession&) = delete;
  LangIdSession& operator=(const LangIdSession&) = delete;
  ~LangIdSession();

  BindingResult<LangIdResult> run(std::span<const float> samples,
                                  const std::optional<std::vector<std::string>>& allowed);

 private:
  LangIdSession() = default;
  EngineModel model_;
  transcribe_langid_session* handle_ = nullptr;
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
