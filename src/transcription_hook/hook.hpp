#pragma once
// The user's transcription hook: an executable file "transcription" in the
// "hooks" folder of the application data folder. When it exists, every
// dictated text (after post-processing, before delivery) is written to its
// standard input and its standard output becomes the text delivered.
//
// The hook is started directly from its path with no arguments (never
// through a shell), with the inherited environment and working folder and
// all three standard streams as pipes, in a process group of its own. The
// whole exchange has 30 s of the injected clock; when that passes, or the
// caller abandons the run, the whole process group is killed and reaped.
// Writing the input and reading both outputs proceed together, so a hook
// that answers before reading everything cannot block on a full pipe. Every
// signal starts with its default disposition in the hook.
//
// Each output stream is kept up to 1 MiB (kOutputCap); the hook may write
// more, which is read and dropped, so it never blocks. A standard output
// longer than the cap is never delivered cut short: the run fails with
// "output longer than 1048576 bytes" and the original text is kept. A longer
// standard error only shortens the error text logged for a failing hook.
//
// Whatever goes wrong, the text is kept: failures are logged as
// "Transcription hook failed, using original text: {}" and the input is
// returned. Log target: "velto_app_lib::transcription_hook".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "utils/clock.hpp"

namespace velto::transcription_hook {

inline constexpr const char* kLogTarget = "velto_app_lib::transcription_hook";
inline constexpr std::chrono::seconds kTimeLimit{30};
inline constexpr std::chrono::milliseconds kSlice{25};
inline constexpr std::size_t kOutputCap = std::size_t{1} << 20;

// <data_dir>/hooks/transcription
std::filesystem::path hook_path(const std::filesystem::path& data_dir);

// The text to deliver. `keep_going` is checked at least every 25 ms; when it
// turns false the run is abandoned (process group killed) and none is
// returned. Without a data folder, with an empty text, or when the hook path
// is not a regular file, the text is returned unchanged without a log line.
std::optional<std::string> run_hook(const std::optional<std::filesystem::path>& data_dir, const std::string& text,
                                    utils::Clock& clock, const std::function<bool()>& keep_going);

}  // namespace velto::transcription_hook
