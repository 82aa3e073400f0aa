#pragma once
// Errors of the application side of the speech engine: EngineError (how a
// worker request went wrong) and EngineFailure (what a caller is told).

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "engine_supervisor/protocol/protocol.hpp"

namespace velto::engine_supervisor {

inline constexpr const char* kLogTarget = "velto_app_lib::engine_supervisor::supervisor";

using Duration = std::chrono::nanoseconds;

// A duration in its compact debug form: whole seconds as "60s", fractions as
// "12.5s", below a second "250ms", below a millisecond "µs"/"ns".
std::string debug_duration(Duration d);

struct EngineError {
  enum class Kind { Spawn, Worker, Crashed, TimedOut, Backend, Cancelled };
  Kind kind = Kind::Worker;
  std::string text;     // Spawn: the system error's text; Worker/Crashed/Backend: the text
  Duration limit{};     // TimedOut

  static EngineError spawn(const std::error_code& ec);
  static EngineError spawn_text(std::string text) { return {Kind::Spawn, std::move(text), {}}; }
  static EngineError worker(std::string text) { return {Kind::Worker, std::move(text), {}}; }
  static EngineError crashed(std::string text) { return {Kind::Crashed, std::move(text), {}}; }
  static EngineError timed_out(Duration limit) { return {Kind::TimedOut, {}, limit}; }
  static EngineError backend(std::string text) { return {Kind::Backend, std::move(text), {}}; }
  static EngineError cancelled() { return {Kind::Cancelled, {}, {}}; }

  // "failed to start transcription worker: {}", the text, "transcription
  // worker crashed ({})", "transcription worker did not respond within {}",
  // "transcription backend failed ({})" or "cancelled".
  std::string display() const;
  // Crashed, TimedOut and Backend: the worker is broken afterwards.
  bool is_worker_failure() const {
    return kind == Kind::Crashed || kind == Kind::TimedOut || kind == Kind::Backend;
  }
};

struct EngineFailure {
  bool cancelled = false;
  std::string text;  // empty when cancelled

  static EngineFailure failed(std::string text) { return {false, std::move(text)}; }
  static EngineFailure cancel() { return {true, {}}; }
  static EngineFailure from(const EngineError& e) {
    return e.kind == EngineError::Kind::Cancelled ? cancel() : failed(e.display());
  }
  friend bool operator==(const EngineFailure&, const EngineFailure&) = default;
};

inline constexpr std::string_view kEngineStopped = "the transcription engine has stopped";
inline constexpr std::string_view kNoModel = "no transcription model is loaded";

// The operation name of a request kind: "hello", "model load",
// "transcription", "stream begin", "stream feed", "stream finalize",
// "stream reset".
const char* operation_name(const protocol::Request& r);

// A response in a short debug form for error texts; variants that carry
// dictated text show only their name ("Transcript { .. }").
std::string debug_response(const protocol::Response& r);

}  // namespace velto::engine_supervisor
