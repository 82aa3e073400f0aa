#pragma once
// Files made without ever replacing one.

#include <expected>
#include <filesystem>
#include <string_view>

namespace velto::utils {

struct ExclusiveFileError {
  int error = 0;                // errno; EEXIST when every name was taken
  std::filesystem::path path;   // the name tried last
};

// Creates an empty file "<stem><ext>" in `folder` exclusively (never opening
// or following anything already there); when that name is taken, tries
// "<stem>-1<ext>", "<stem>-2<ext>", ... up to "<stem>-<attempts - 1><ext>".
// Returns the path created (with `mode`, 0644 unless given).
std::expected<std::filesystem::path, ExclusiveFileError> create_exclusive_file(const std::filesystem::path& folder,
                                                                             std::string_view stem,
                                                                             std::string_view ext,
                                                                             unsigned attempts,
                                                                             unsigned mode = 0644);

}  // namespace velto::utils
