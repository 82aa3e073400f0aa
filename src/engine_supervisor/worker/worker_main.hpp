#pragma once
// Entry of the speech worker process: `velto --transcribe-worker [--cpu-only]`.
// Returns the process exit code: 0 when the input ended cleanly, 1 when a
// frame could not be read or written, 2 when start-up failed.
//
// The worker claims standard output for frames before anything can print
// (descriptor 1 then points at standard error), writes its log records to
// standard error as structured lines, reads request frames on the thread
// "transcribe-worker-in" (OS name "tx-worker-in"), and answers each request
// with exactly one response, in order, from the calling thread.

#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace velto::worker {

inline constexpr const char* kLogTarget = "velto_app_lib::engine_supervisor::worker";
inline constexpr const char* kLogVariable = "VELTO_TRANSCRIBE_WORKER_LOG";

// Serves the parent until it closes the requests, then ends the process with
// the loop's status (start-up failures return it instead). The model is not
// freed piece by piece first: its memory goes back with the process, and the
// parent, which waits for the worker to end, does not wait for the freeing.
int run_worker(int argc, char** argv);

// The worker's maximum log level from the variable's value: "off", "error",
// "warn", "info", "debug" or "trace" in any ASCII case; anything else
// (absent, not UTF-8, unknown) gives info. nullopt means off.
std::optional<log::Level> worker_log_level(const std::optional<std::string>& raw);

}  // namespace velto::worker
