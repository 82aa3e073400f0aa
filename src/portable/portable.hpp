#pragma once
// Portable mode and the program's data locations.
//
// Portable mode is on when a file "portable" beside the executable begins
// (after trimming white space) with "Velto Portable Mode". Then every file
// the program writes lives in "Data" beside the executable, HF_HOME points at
// "Data/huggingface" and logs go to "Data/logs". An older marker of any
// content, or a folder named "portable", counts too when "Data" exists: it
// is rewritten with the magic text.
//
// Decided once per process, at the start of app::run, before other threads
// exist; read without locks afterwards.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace velto::portable {

inline constexpr std::string_view kMagic = "Velto Portable Mode";
inline constexpr std::string_view kMarkerName = "portable";
inline constexpr std::string_view kDataName = "Data";

// Remembers HF_HOME (ORIGINAL_HF_HOME) and resolves portable mode.
void prepare_environment();

// The portable data directory (PORTABLE_DIR), deciding it on first use.
const std::optional<std::filesystem::path>& init();
inline bool is_portable() { return init().has_value(); }

// HF_HOME as found at start (raw bytes), or nullopt when it was unset.
// Filled by prepare_environment(); nullopt before that.
std::optional<std::string> original_hf_home();

// The largest marker file read; a larger one is not a valid marker.
inline constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// A regular file of at most kMaxMarkerBytes whose whole text is valid UTF-8
// and, trimmed, begins with the magic text.
bool is_valid_marker(const std::filesystem::path& path);

// The decision for an executable in `exe_dir` (steps after locating the
// executable): may rewrite an old marker, create "Data", set HF_HOME, and
// writes the two start-up lines to `err`. Exposed for tests; init() calls it
// once with the running executable's folder.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& exe_dir, std::ostream& err);

// Data folders of the program.
std::expected<std::filesystem::path, std::string> app_data_dir(const platform::shell::AppHandle& app);
std::expected<std::filesystem::path, std::string> app_data_path(const platform::shell::AppHandle& app,
                                                                std::string_view name);
std::expected<std::filesystem::path, std::string> app_log_dir(const platform::shell::AppHandle& app);
// The path handed to the key-value store for `name`: the plain name normally,
// the portable data directory joined with it in portable mode.
std::filesystem::path store_path(std::string_view name);

}  // namespace velto::portable
