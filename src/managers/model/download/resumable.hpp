#pragma once
// One file over HTTP(S) into a partial file, resumed from what an earlier try
// left, guarded against stalls and servers that ignore or mis-answer range
// requests, reporting progress, then checked against its SHA-256. The caller
// renames the partial file after `Completed`. Redirects (301, 302, 303, 307,
// 308) are followed up to kMaxRedirects times with the same request, Range
// header included, to https addresses only (plain http only on this
// computer) and never from https to plain http; the final address's answer
// is checked as any other.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "managers/model/download/progress.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/http/http.hpp"
#include "utils/clock.hpp"

namespace velto::download {

enum class TransferOutcome { Completed, Cancelled };

inline constexpr std::chrono::seconds kHeadLimit{60};
inline constexpr std::chrono::seconds kConnectLimit{15};
// Redirects a download follows before it gives up.
inline constexpr int kMaxRedirects = 10;

// What downloads run with: the clock of every deadline, the event emitter and
// how HTTP clients are made.
struct DownloadEnv {
  std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr();
  Emit emit;
  std::function<std::expected<std::shared_ptr<platform::http::Client>, std::string>(std::chrono::milliseconds connect)>
      make_client;
};
// The environment with real HTTP clients.
DownloadEnv default_env(Emit emit);

struct ResumableRequest {
  std::optional<std::uint64_t> expected_size;
  ProgressContext progress;
  std::string url;
  std::filesystem::path partial_path;
  std::optional<std::string> expected_sha256;
};

std::expected<TransferOutcome, std::string> download_resumable(const DownloadEnv& env, const ResumableRequest& req,
                                                               const model::CancelToken& cancel);

// Announces the check, runs it, announces its success.
std::expected<void, std::string> verify_file_async(const DownloadEnv& env,
                                                   const std::optional<std::string>& expected_sha256,
                                                   const std::filesystem::path& path, const std::string& model_id);

}  // namespace velto::download
