#pragma once
// Model-hub cache layout (read side).
//
// The hub client keeps one folder per repository below a cache folder:
//   models--<owner>--<name>/refs/<ref>          text file: the commit id of a ref
//   models--<owner>--<name>/snapshots/<commit>/ the repository's files, usually
//                                              relative links into ../../blobs
//   models--<owner>--<name>/blobs/<hash>        the file contents
// These helpers only look at that layout as it is at the moment of the call;
// they never download, write or cache anything. They keep no state, take no
// locks and may be called from any thread; every call is bounded by the size
// of the folders it lists (no waits).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velto::hub {

// Where the shared cache lives. The values are taken from the environment by
// the caller at start-up (HF_HOME now, HF_HOME as it was before portable mode
// redirected it, the user's home folder).
struct CacheConfig {
  std::optional<std::filesystem::path> hf_home;           // HF_HOME, when set
  bool portable{false};                                    // portable data folder in use
  std::optional<std::filesystem::path> original_hf_home;  // HF_HOME at process start
  std::optional<std::filesystem::path> home;              // the user's profile folder
};

// The ordered cache folders: HF_HOME/hub, else <home>/.cache/huggingface/hub;
// in portable mode also the folder that applied before the redirection, when
// it differs. Without HF_HOME and without a home folder the first entry is
// missing.
std::vector<std::filesystem::path> hub_cache_dirs(const CacheConfig& config);

// "models--" + repository id with every "/" written as "--".
std::string repo_folder_name(std::string_view repo_id);

// Component-wise path equality.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The named file of `folder` as text, white space trimmed at both ends; none
// on any failure.
std::optional<std::string> read_ref_file(const std::filesystem::path& folder,
                                         const std::string& name);

// Called for a snapshots folder that exists but cannot be listed.
using ListWarning = std::function<void(const std::filesystem::path& folder, const std::error_code& ec)>;

// Snapshot folders of a repository and revision over all cache folders:
// first the snapshot the revision names (directly or through its ref), then
// the snapshot of "main", then every other snapshot; within a priority the
// earlier cache folder first. Folders whose names are not valid UTF-8 are
// never returned.
std::vector<std::filesystem::path> scan_hub_snapshots(
    const std::vector<std::filesystem::path>& cache_dirs, std::string_view repo_id,
    std::string_view revision, const ListWarning& warn = {});

// The first snapshot copy of `filename` that is a regular file once links are
// followed (a link to a missing blob does not count); none otherwise.
std::optional<std::filesystem::path> hub_cache_lookup(
    const std::vector<std::filesystem::path>& cache_dirs, std::string_view repo_id,
    std::string_view revision, std::string_view filename, const ListWarning& warn = {});

struct IoError {
  std::error_code code;
  std::string message;
};

// Whether some symbolic link below `folder` (not counting paths in `ignore`)
// points at `target`. A link's destination is taken relative to the link's
// own folder, so the hub's relative links ("../../blobs/<hash>") are matched
// against the blob's absolute path. Links to folders are compared, never
// entered. Listing errors are returned.
std::expected<bool, IoError> remove_dir_recursive(const std::filesystem::path& folder,
                                                  const std::filesystem::path& target,
                                                  const std::set<std::filesystem::path>& ignore);

// Removes one file (or link): true when removed, false when there was none,
// else an error "couldn't remove {path}: {os error}".
std::expected<bool, IoError> remove_path(const std::filesystem::path& path);

// The operating system's error as text: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace velto::hub
