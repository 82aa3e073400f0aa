#pragma once
// Folders and files that hold the user's words (logs, recordings, history
// audio) are private to the user: folders 0700, files 0600.

#include <filesystem>
#include <system_error>

namespace velto::utils {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and every missing parent with mode 0700, and narrows `dir`
// itself to 0700 when it already exists with wider access (parents that
// already exist are left as they are). Fails when `dir` cannot be made a
// folder.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace velto::utils
