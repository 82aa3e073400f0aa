#pragma once
// Allocator settings for a process that moves large sample blocks.

namespace velto::utils {

// Keeps sample blocks of up to 16 MiB (over eight minutes of 16 kHz audio) on
// the heap instead of giving each its own mapping, and keeps up to 32 MiB of
// freed heap for reuse: every worker request and reply carries a fresh block,
// and mapping and faulting in new pages for each cost far more than copying
// the samples. Called once at process start, before any thread exists.
void tune_allocator_for_sample_blocks();

}  // namespace velto::utils
