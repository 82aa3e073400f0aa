#pragma once
// The start-up warm-up: the normal-mode set-up starts it once, after the
// transcription manager has been placed in the shared state, and does not
// wait for it.
//
// On its own thread ("warm-up") it builds the process-wide HTTP client (so
// that libcurl's global set-up and the first pool are ready before the first
// rewrite or model listing), then runs the transcription manager's start-up
// GPU policy and asks it for the compute devices once, discarding the list:
// the engine's device probe (and the ARM64 answer) are then cached before the
// first dictation or settings page needs them.

#include "platform/shell/shell.hpp"

namespace velto::app {

// The thread's body. A missing transcription manager stops the process with
// a message naming it (a set-up fault).
void warm_up_thread_body(const platform::shell::AppHandle& app);

// Starts warm_up_thread_body on a detached thread; a thread that cannot be
// started is logged and the warm-up is skipped (everything it fills is also
// filled on first use).
void start_warm_up_thread(platform::shell::AppHandle app);

}  // namespace velto::app
