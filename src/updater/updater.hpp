#pragma once
// The update check, download and install.
//
// Check: for each configured endpoint in turn ("{{current_version}}",
// "{{target}}" and "{{arch}}" in it are replaced by this build's version,
// operating system and architecture) the manifest is fetched, and so is its
// detached signature at the same address with ".sig" added to the path. The
// manifest is read only once the signature verifies against the configured
// public key (minisign.hpp): a missing signature, one made by another key,
// or one that does not match the bytes served fails the check. An answer
// 204 means no update. A verified manifest whose version orders after the
// running one (or differs from it, when downgrades are allowed) is an
// update, provided it names a package for this platform ("<os>-<arch>",
// for example "linux-x86_64") with a signature; otherwise there is none.
//
// Download: fetches the package, reporting its length and each piece, and
// hands it out only once its own signature (the manifest entry's) verifies
// against the same key. A package exists only in memory and only verified.
//
// Install: replaces the running AppImage file with the package (a sibling
// temporary file renamed over it). An installation that is not an AppImage
// cannot be replaced in place and reports so.
//
// Addresses must use https; plain http is accepted only for a loopback host.
// Redirects are not followed. Bodies are capped (manifest 1 MiB, signature
// 16 KiB, package 512 MiB) and every request has a total time limit.
//
// Threads: check() and download() block their caller for the network
// exchange (bounded by the limits above, the caller's cancel token) and may
// run on any thread, several at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/http/http.hpp"

namespace velto::updater {

// The updater's section of the program's configuration.
struct Config {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key text
};

inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxSignatureBytes = 16 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{30 * 60 * 1000};

struct CheckOptions {
  platform::http::Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // per request; kCheckTimeout when none
  std::optional<std::string> target;                 // platform key; "<os>-<arch>" when none
  bool allow_downgrades = false;
};

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string target;
  std::string url;        // the package
  std::string signature;  // the package's signature
  json::Value raw_json;   // the verified manifest
};

struct DownloadOptions {
  platform::http::Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // whole download; kDownloadTimeout when none
  platform::http::CancelToken cancel;
};

// Progress of a download: the length when the reply announced one, then
// each piece's size, then the end (before the signature check).
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// A downloaded package whose signature verified.
class Package {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit Package(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

class Updater {
 public:
  struct Environment {
    std::string current_version;
    std::string os = "linux";
    std::string arch;  // "x86_64", "aarch64", ...
    // The HTTP client, made on first use.
    std::function<std::expected<std::shared_ptr<platform::http::Client>, std::string>()> client;
  };

  Updater(Config config, Environment env);

  std::expected<std::optional<Update>, std::string> check(const CheckOptions& options) const;
  std::expected<Package, std::string> download(const Update& update, const DownloadOptions& options,
                                               const DownloadProgress& progress) const;
  // Replaces `target` (an existing regular file) with the package.
  static std::expected<void, std::string> install(const Package& package, const std::filesystem::path& target);

  // The address of a manifest's signature.
  static std::string signature_url(std::string_view manifest_url);

 private:
  std::expected<std::string, std::string> fetch(const std::string& url, std::uint64_t cap,
                                                const platform::http::Headers& headers,
                                                std::chrono::milliseconds timeout, int* status) const;
  Config config_;
  Environment env_;
};

// Whether `url` may be used for updates: https, or http to a loopback host.
std::optional<std::string> refused_url(std::string_view url);

}  // namespace velto::updater
