#pragma once
// Entry of the speech worker process: `velto --transcribe-worker [--cpu-only]`.
// Returns the process exit code.
namespace velto::worker {
int run_worker(int argc, char** argv);
}
