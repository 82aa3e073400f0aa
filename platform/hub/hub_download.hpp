#pragma once
// Model-hub client (write side): fetches one file of a repository into the
// shared hub cache, as the cache layout of hub_cache.hpp describes:
//   GET {endpoint}/{repo_id}/resolve/{revision}/{filename}
// A first request for byte 0 reads the commit ("X-Repo-Commit"), the blob id
// ("X-Linked-Etag" or "ETag") and the size ("Content-Range" total); the body
// is then fetched with `streams` parallel Range requests into
// blobs/<etag>.incomplete, renamed to blobs/<etag>, linked from
// snapshots/<commit>/<filename> by a relative link, and refs/<revision> names
// the commit. Redirects (to a content host) are followed, at most five, carry
// no credentials and never lead from https to plain http. A single-stream download resumes an .incomplete blob
// left by an earlier try.
//
// Names from the hub (repository, file, commit, blob id) must be plain: a
// repository "owner/name", file path components without "." or "..", ids of
// letters, digits and "-_.": anything else is refused before a byte is
// written, so nothing lands outside the repository's folder.
//
// Contracts: blocks the calling thread for the whole download; runs the
// streams on threads of its own; stops soon after `cancel` becomes true
// (reported as cancelled); progress callbacks may come from any stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"

namespace velto::hub {

struct HubFileRequest {
  std::string endpoint;  // "https://huggingface.co" or $HF_ENDPOINT
  std::filesystem::path cache_dir;
  std::string repo_id;
  std::string revision;
  std::string filename;
  unsigned streams = 1;
};

struct HubProgressSink {
  std::function<void(std::uint64_t size)> init;
  std::function<void(std::uint64_t bytes)> update;
  std::function<void()> finish;
};

struct HubError {
  bool cancelled = false;
  std::string text;
};

std::expected<std::filesystem::path, HubError> download_file(platform::http::Client& client,
                                                             const HubFileRequest& request,
                                                             const HubProgressSink& progress,
                                                             const std::shared_ptr<std::atomic<bool>>& cancel);

// The hub endpoint: $HF_ENDPOINT when set and not empty, else `fallback`.
std::string hub_endpoint(const std::string& fallback);

}  // namespace velto::hub
