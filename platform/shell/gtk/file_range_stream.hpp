#pragma once
// A GIO input stream of one stretch of an open file: `length` bytes from
// `offset`, read with pread(2). It does not poll, so GIO runs its
// asynchronous reads (those WebKit makes for a URI scheme's answer) on its
// worker threads, never on the main thread. A file that ends before the
// stretch does is a read error, not a shorter answer.
//
// Threads: one operation at a time (GIO's rule for every stream); created
// and dropped on any thread.

#include <gio/gio.h>

#include <cstdint>

namespace velto::platform::shell {

// Takes `fd` (closed with the stream).
GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace velto::platform::shell
