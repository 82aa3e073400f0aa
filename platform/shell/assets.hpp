#pragma once
// The program's embedded web assets and how the windowed shell serves them.
//
// An asset table maps keys ("/index.html", "/assets/app.js") to one Brotli
// stream each, plus the content-security-policy hash sources of the scripts:
// global ones (every script asset) and per HTML page (its inline scripts).
// The table is generated at build time; AssetServer resolves a requested
// path the way the pages expect (exact key, then ".html", then
// "/index.html", then the main page), decompresses the bytes and, for an
// HTML page, adds the policy header with the script hashes completed.
//
// Threads: AssetServer is immutable after construction; serve() may run on
// any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform::shell {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // uncompressed
};

struct PageHashes {
  std::string_view page;  // HTML key
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> page_hashes;

  const EmbeddedAsset* find(std::string_view key) const;
};

// A content security policy: directive -> space-separated sources, in order.
// Directives named in `exempt` receive no completion.
struct ContentSecurityPolicy {
  std::vector<std::pair<std::string, std::string>> directives;
  std::vector<std::string> exempt;

  // The header value with `script_hashes` appended to "script-src".
  std::string header(const std::vector<std::string_view>& script_hashes) const;
};

// Decompresses one Brotli stream; none when it is not a complete stream or
// does not yield `expected_size` bytes (when given).
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                             std::optional<std::size_t> expected_size = std::nullopt);

// The content type of a key, from its extension.
std::string_view mime_type_of(std::string_view key);

struct AssetResponse {
  int status = 200;
  std::string key;  // the asset served
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class AssetServer {
 public:
  AssetServer(AssetTable table, ContentSecurityPolicy policy) : table_(table), policy_(std::move(policy)) {}

  // The asset key a request path resolves to (always one of the table's keys
  // when the table has "/index.html").
  std::string resolve(std::string_view request_path) const;
  AssetResponse serve(std::string_view request_path) const;

  const AssetTable& table() const { return table_; }
  const ContentSecurityPolicy& policy() const { return policy_; }

 private:
  AssetTable table_;
  ContentSecurityPolicy policy_;
};

}  // namespace velto::platform::shell
