#pragma once
// Model downloads: the driver behind `download_model`, the hub download with
// retries, the stall watchdog and the mirror fallback, and the language
// detector's download.
//
// Hub files arrive in the shared hub cache (4 attempts with 4, 1, 1, 1
// parallel streams, back-off of 2, 4 and 8 s, an attempt with no progress for
// 60 s is stopped); when the hub gives up, the catalog's mirrors are tried
// with the resumable download, which checks size and SHA-256. Files with a
// plain URL go through the resumable download into the models folder.
//
// One download per model id at a time: a second request for a model that is
// downloading is refused with "Model is currently downloading: {id}".
// Every wait is on the environment's clock and ends early on cancellation.
// Calls block the calling thread (a command's task) until the download ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/listing.hpp"
#include "managers/model/download/progress.hpp"
#include "managers/model/download/resumable.hpp"
#include "managers/model/model_manager.hpp"

namespace velto::download {

inline constexpr unsigned kHubAttempts = 4;
inline constexpr unsigned kStreamsSchedule[kHubAttempts] = {4, 1, 1, 1};

struct HubDownloadRequest {
  ProgressContext progress;
  std::vector<catalog::MirrorCandidate> mirrors;
  std::string label;
  std::string repo_id;
  std::string revision;
  std::string filename;
};

struct DownloadConfig {
  DownloadEnv env;
  // The hub endpoint ($HF_ENDPOINT, else the built-in hub address).
  std::string hub_endpoint;
  // Mirror base addresses; none: the catalog's own (tests point them at a
  // local server).
  std::optional<std::vector<std::string>> mirror_bases;
};
DownloadConfig default_config(Emit emit);

class ModelDownloads {
 public:
  ModelDownloads(std::shared_ptr<model::ModelManager> manager, DownloadConfig config);

  // The body of the `download_model` command: success also when cancelled.
  std::expected<void, std::string> download_model(const std::string& model_id);
  // The command half: logs and emits "model-download-failed" on failure.
  std::expected<void, std::string> download_model_command(const std::string& model_id);

  // true: the file is in place; false: cancelled.
  std::expected<bool, std::string> download_with_retries(const HubDownloadRequest& request,
                                                         const model::CancelToken& cancel);
  std::expected<bool, std::string> download_language_detector(const ProgressContext& progress,
                                                              const model::CancelToken& cancel);
  // The body of the `download_language_detector` command.
  std::expected<void, std::string> download_language_detector_command();

  bool is_downloading(const std::string& model_id) const;

 private:
  std::vector<catalog::MirrorCandidate> mirrors_for(const std::string& model_id) const;
  std::vector<catalog::MirrorCandidate> detector_mirrors() const;
  void emit(std::string_view event, const std::string& payload) const;

  std::shared_ptr<model::ModelManager> manager_;
  DownloadConfig config_;
  mutable std::mutex active_mu_;
  std::vector<std::string> active_;  // model ids with a download running
  // One detector download at a time.
  std::mutex detector_mu_;
  std::condition_variable detector_cv_;
  bool detector_busy_ = false;
};

}  // namespace velto::download
