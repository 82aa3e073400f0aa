// Opening outside files for reading without surprises: only regular files are
// accepted, and the type is checked before and after opening, so a FIFO, a
// device or a directory is refused at once instead of blocking or reading
// something that never ends.
#pragma once

#include <expected>
#include <string>

namespace velto::audio_toolkit {

// Returns an open, close-on-exec, blocking file descriptor for a regular
// file, or the error text: the system's text for a failed stat or open,
// "Is a directory" for a directory, "not a regular file" for anything else.
std::expected<int, std::string> open_regular_file(const std::string& path);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace velto::audio_toolkit
