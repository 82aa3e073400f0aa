/*
 * Finds model files in the on-disk hub cache and offers the helpers for clearing them out.
 * hub_cache_dirs gives the cache roots in order of preference, scan_hub_snapshots ranks the
 * snapshot folders of one repository across those roots, and hub_cache_lookup takes the first
 * snapshot that holds the wanted file. For cleanup, remove_dir_recursive tells whether a link in a
 * tree still leads to a given file and remove_path unlinks one path. No state is kept between
 * calls, so each call reads the disk afresh.
 */
#include "platform/hub/hub_cache.hpp"
#include "utils/strings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace velto::hub {
namespace fs = std::filesystem;

namespace {


// Follows symlinks, so a link to a directory counts; a missing path or a failed stat gives false
// rather than an exception.
bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_plain_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// One snapshot folder found by the scan; folder_index is the position of its root in cache_dirs,
// and lower values of both numbers rank first.
struct ScanEntry {
  std::uint64_t folder_index;
  std::uint32_t priority;
  fs::path path;
};

}  // namespace

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    // The number is added only for errno-style categories, e.g. ENOENT ends in "(os error 2)"; in
    // other categories the value is no OS error number.
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

bool is_valid_utf8(std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t need;
    // lo and hi bound the first continuation byte only. The narrowed ranges reject overlong forms
    // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4): ED A0 80
    // fails because A0 > 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    else return false;
    for (std::size_t k = 1; k <= need; ++k) {
      // A sequence cut off by the end of the input is invalid.
      if (i + k >= n) return false;
      const unsigned char c = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += need + 1;
  }
  return true;
}

// The order matters, as the scan prefers earlier roots among equal matches. An empty path counts
// as unset, and with neither hf_home nor home the result can be empty.
std::vector<fs::path> hub_cache_dirs(const CacheConfig& config) {
  std::vector<fs::path> out;
  auto profile_default = [&]() -> std::optional<fs::path> {
    if (!config.home || config.home->empty()) return std::nullopt;
    return *config.home / ".cache" / "huggingface" / "hub";
  };
  std::optional<fs::path> first;
  if (config.hf_home && !config.hf_home->empty()) {
    first = *config.hf_home / "hub";
  } else {
    first = profile_default();
  }
  if (first) out.push_back(*first);
  if (config.portable) {
    std::optional<fs::path> before;
    if (config.original_hf_home && !config.original_hf_home->empty()) {
      before = *config.original_hf_home / "hub";
    } else {
      before = profile_default();
    }
    // In portable mode the root from the original settings is searched too, unless it is the same
    // folder, which would list every snapshot twice.
    if (before && !(first && paths_equal(*first, *before))) out.push_back(*before);
  }
  return out;
}

// Each slash becomes two dashes: "org/name" gives "models--org--name".
std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// compare works component by component, so "a//b" equals "a/b"; "..", links and letter case are
// not resolved here.
bool paths_equal(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a.compare(b) == 0;
}

std::optional<std::string> read_ref_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path p = folder / name;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;  // also avoids blocking on a FIFO
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // A ref holds a commit id; anything much larger is not a ref file.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case; only badbit
  // means a read error, and gcount gives the real length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(utils::trim(text));
}

std::vector<fs::path> scan_hub_snapshots(const std::vector<fs::path>& cache_dirs,
                                         std::string_view repo_id, std::string_view revision,
                                         const ListWarning& warn) {
  std::vector<ScanEntry> entries;
  const std::string repo_name = repo_folder_name(repo_id);
  const std::string rev(revision);
  for (std::size_t index = 0; index < cache_dirs.size(); ++index) {
    const fs::path repo = cache_dirs[index] / repo_name;
    const fs::path snapshots = repo / "snapshots";
    const fs::path refs = repo / "refs";
    // Without a readable ref the revision itself is taken as the folder name, which covers a
    // caller passing a commit id.
    const std::string resolved = read_ref_file(refs, rev).value_or(rev);
    const std::optional<std::string> main_commit = read_ref_file(refs, "main");

    // A ref's content and the requested revision name a folder directly
    // inside "snapshots"; anything else ("../x", "a/b") could point outside
    // the cache and is ignored.
    std::vector<fs::path> candidates;
    // The named folders are added before the listing, so they are still tried when "snapshots"
    // cannot be listed. The listing usually finds them again; the duplicates are dropped after
    // sorting.
    if (is_plain_component(resolved)) candidates.push_back(snapshots / resolved);
    if (is_plain_component(rev)) candidates.push_back(snapshots / rev);
    if (main_commit && is_plain_component(*main_commit)) candidates.push_back(snapshots / *main_commit);

    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    if (ec) {
      // A root that lacks this repository is normal and stays silent; other failures are reported,
      // and the scan goes on with the next root.
      if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory && warn) {
        warn(snapshots, ec);
      }
    } else {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        candidates.push_back(it->path());
      }
    }

    for (const auto& cand : candidates) {
      if (!is_dir_following(cand)) continue;
      const fs::path name = cand.filename();
      const std::string& raw = name.native();
      if (raw.empty() || raw == "." || raw == ".." || !is_valid_utf8(raw)) continue;
      std::uint32_t priority = 2;
      if (raw == resolved || raw == rev) {
        priority = 0;
      } else if (main_commit && raw == *main_commit) {
        priority = 1;
      }
      entries.push_back({index, priority, cand});
    }
  }
  // Priority outranks the root: the requested revision in the second root comes before "main" in
  // the first. Priority 2, any other snapshot, is ordered by root and then path, not by age.
  std::stable_sort(entries.begin(), entries.end(), [](const ScanEntry& a, const ScanEntry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.folder_index != b.folder_index) return a.folder_index < b.folder_index;
    return a.path.compare(b.path) < 0;
  });
  std::vector<fs::path> out;
  const ScanEntry* prev = nullptr;
  for (const auto& e : entries) {
    // Sorting has put equal entries side by side, so comparing with the last one kept is enough; a
    // duplicate has the same name and root and thus the same priority.
    if (prev && prev->priority == e.priority && prev->folder_index == e.folder_index &&
        prev->path.compare(e.path) == 0) {
      continue;
    }
    out.push_back(e.path);
    prev = &e;
  }
  return out;
}

// A file missing from the requested revision may be returned from "main" or any other snapshot, so
// a hit does not prove the revision. Links are followed for the check, so a dangling one is passed
// over, but the returned path is the unresolved one.
std::optional<fs::path> hub_cache_lookup(const std::vector<fs::path>& cache_dirs,
                                         std::string_view repo_id, std::string_view revision,
                                         std::string_view filename, const ListWarning& warn) {
  if (filename.empty()) return std::nullopt;
  for (const auto& snap : scan_hub_snapshots(cache_dirs, repo_id, revision, warn)) {
    const fs::path p = snap / fs::path(std::string(filename));
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// Deletes nothing: returns true as soon as a symlink below folder leads to target, and false after
// a search without a match.
std::expected<bool, IoError> remove_dir_recursive(const fs::path& folder, const fs::path& target,
                                                  const std::set<fs::path>& ignore) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError{ec, folder.string() + ": " + os_error_text(ec)});
  const fs::path target_norm = target.lexically_normal();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError{ec, folder.string() + ": " + os_error_text(ec)});
    const fs::path entry = it->path();
    // Matches the path as the iterator spells it, folder prefix included; an ignored directory is
    // not entered.
    if (ignore.contains(entry)) continue;
    std::error_code sec;
    // Links are handled before the directory test, which would follow them; a linked directory is
    // compared with target but never descended into, so link cycles cannot trap the walk.
    const bool is_link = it->is_symlink(sec);
    if (sec) {
      // The entry vanished during the walk, so it can no longer refer to target.
      if (sec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(IoError{sec, entry.string() + ": " + os_error_text(sec)});
    }
    if (is_link) {
      std::error_code rec;
      const fs::path dest = fs::read_symlink(entry, rec);
      if (rec) {
        if (rec == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(IoError{rec, entry.string() + ": " + os_error_text(rec)});
      }
      if (paths_equal(dest, target)) return true;
      // A relative link starts from its own directory: "../../blobs/x" in /c/snapshots/r becomes
      // /c/blobs/x once normalised.
      const fs::path absolute = dest.is_absolute() ? dest : entry.parent_path() / dest;
      if (paths_equal(absolute.lexically_normal(), target_norm)) return true;
      std::error_code cec;
      // Catches links that reach target through another symlinked directory. Only the link's side
      // is resolved, so target must itself be free of symlinks to match here.
      const fs::path canon = fs::weakly_canonical(absolute, cec);
      if (!cec && paths_equal(canon, target_norm)) return true;
      continue;
    }
    std::error_code dec;
    if (it->is_directory(dec)) {
      auto below = remove_dir_recursive(entry, target, ignore);
      // An error is passed up instead of counting as false, because the subtree was not searched
      // to its end.
      if (!below) return below;
      if (*below) return true;
    }
  }
  return false;
}

// True means this call removed the path, false that it was already gone. A symlink is removed
// itself and not what it points to.
std::expected<bool, IoError> remove_path(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  if (err == ENOENT) return false;
  const std::error_code ec(err, std::generic_category());
  return std::unexpected(IoError{ec, "couldn't remove " + path.string() + ": " + os_error_text(ec)});
}

}  // namespace velto::hub
