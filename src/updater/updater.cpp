/*
 * Finds, downloads and installs program updates. check() asks the endpoints in turn and yields an
 * Update only from a manifest whose detached signature verifies with the configured key;
 * download() takes that Update, fetches the package and verifies it with the same key; install()
 * writes the resulting Package over an existing file. Both network steps share get(), which limits
 * the body size, and refused_url(), which limits the address schemes. Errors come back as text for
 * the caller to show.
 */
#include "updater/updater.hpp"

#include <sys/stat.h>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "utils/files.hpp"

namespace velto::updater {

namespace http = platform::http;

namespace {

// The search resumes after the inserted text, so a value that contains the pattern is not expanded
// again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string shown(std::string_view url) { return http::log_form(url).value_or(std::string(url)); }

std::string describe(const http::Error& e) {
  std::string out = e.description;
  for (const auto& c : e.causes) out += (out.empty() ? "" : ": ") + c;
  // The note is left out when the text already contains "time", as in "operation timed out".
  if (e.timeout && out.find("time") == std::string::npos) out += " (timed out)";
  return out;
}

struct Reply {
  int status = 0;
  std::string body;
};

// One GET whose body is kept in memory up to `cap` bytes.
std::expected<Reply, std::string> get(http::Client& client, const std::string& url, std::uint64_t cap,
                                      const http::Headers& headers, std::chrono::milliseconds timeout,
                                      http::CancelToken cancel, const DownloadProgress* progress) {
  http::Request req;
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  // The request is given a token even when the caller passes none, as check() does.
  req.cancel = cancel ? cancel : http::make_cancel_token();
  Reply reply;
  bool too_large = false;
  // Pieces are reported in steps of at least this many bytes.
  constexpr std::uint64_t kReportStep = 64 * 1024;
  std::uint64_t unreported = 0;
  // This callback and the next capture locals by reference, so they are valid only while this call
  // runs.
  req.on_head = [&](int status, const http::Headers& h) {
    reply.status = status;
    // Progress is reported for status 200 only, so the body of an error reply is not counted as
    // package data.
    if (progress && status == 200 && progress->started) {
      std::optional<std::uint64_t> length;
      if (auto v = http::find_header(h, "content-length")) {
        std::uint64_t n = 0;
        bool ok = !v->empty();
        for (char c : *v) {
          // The limit on n leaves room for n * 10 + 9 in 64 bits. An empty, malformed or oversized
          // length is passed on as unknown and does not fail the download.
          if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
          }
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) length = n;
      }
      progress->started(length);
    }
  };
  req.on_body = [&](std::string_view piece) {
    // Tested before appending, so the body never grows past the cap; a body of exactly `cap` bytes
    // is accepted.
    if (reply.body.size() + piece.size() > cap) {
      too_large = true;
      return false;
    }
    reply.body.append(piece);
    if (progress && reply.status == 200 && progress->chunk) {
      // Small pieces are added up: with pieces of 40 KiB the first is held back and the second
      // reports 80 KiB.
      unreported += piece.size();
      if (unreported >= kReportStep) {
        progress->chunk(unreported);
        unreported = 0;
      }
    }
    return true;
  };
  auto r = client.send(req);
  // Looked at before the transfer's own result, so that a stop caused by the cap is reported as
  // such and not as a failed fetch.
  if (too_large) return std::unexpected(shown(url) + " is larger than " + std::to_string(cap) + " bytes");
  if (!r) return std::unexpected("could not fetch " + shown(url) + ": " + describe(r.error()));
  // A result can hold a reply and still carry a body error; without this test a partial body would
  // be returned as complete.
  if (r->body_error) return std::unexpected("could not fetch " + shown(url) + ": " + describe(*r->body_error));
  if (progress && reply.status == 200) {
    // Reports the remainder below one step, so the chunks add up to the body size.
    if (unreported > 0 && progress->chunk) progress->chunk(unreported);
    // Means that all bytes have arrived; download() checks the signature only after this call.
    if (progress->finished) progress->finished();
  }
  reply.status = r->status;
  return reply;
}

std::expected<minisign::PublicKey, std::string> configured_key(const Config& config) {
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return std::unexpected("the configured update key cannot be used: " + key.error());
  return key;
}

}  // namespace

// Returns nothing when the address is acceptable, otherwise the reason. Plain http is accepted
// only for a loopback host, and an address that cannot be split into scheme and host is refused.
std::optional<std::string> refused_url(std::string_view url) {
  auto sh = http::scheme_host(url);
  if (sh && (sh->scheme == "https" || (sh->scheme == "http" && http::is_loopback_host(sh->host)))) return std::nullopt;
  return "update addresses must use https: " + shown(url);
}

std::string Updater::signature_url(std::string_view manifest_url) {
  // The suffix goes on the path, before any query or fragment: "latest.json?ch=beta" becomes
  // "latest.json.sig?ch=beta".
  const auto end = manifest_url.find_first_of("?#");
  std::string out(manifest_url.substr(0, end));
  out += ".sig";
  if (end != std::string_view::npos) out += manifest_url.substr(end);
  return out;
}

Updater::Updater(Config config, Environment env) : config_(std::move(config)), env_(std::move(env)) {}

// An empty optional means there is no update to offer, while an error means the check could not be
// completed. The key, running version, client and headers are tested before any request is sent.
std::expected<std::optional<Update>, std::string> Updater::check(const CheckOptions& options) const {
  auto key = configured_key(config_);
  if (!key) return std::unexpected(key.error());
  if (config_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  const auto current = parse_version(env_.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version: " + env_.current_version);
  // Starts as an error, so an environment without a client factory ends in a message and not in a
  // call to an empty function.
  std::expected<std::shared_ptr<http::Client>, std::string> client = std::unexpected(std::string("no HTTP client"));
  if (env_.client) client = env_.client();
  if (!client) return std::unexpected("cannot check for updates: " + client.error());
  for (const auto& h : options.headers)
    if (auto bad = http::invalid_header_value(h.value)) return std::unexpected("header " + h.name + ": " + *bad);
  http::Headers headers = options.headers;
  headers.push_back({"Accept", "application/json"});
  const auto timeout = options.timeout.value_or(kCheckTimeout);

  std::string last_error;
  // Up to the signature check, a failure at one endpoint is noted in last_error and the next is
  // tried.
  for (const auto& endpoint : config_.endpoints) {
    std::string url = endpoint;
    replace_all(url, "{{current_version}}", env_.current_version);
    replace_all(url, "{{target}}", env_.os);
    replace_all(url, "{{arch}}", env_.arch);
    // Tested after the placeholders are filled in, since these can change the address.
    if (auto refused = refused_url(url)) {
      last_error = *refused;
      continue;
    }
    auto manifest_reply = get(**client, url, kMaxManifestBytes, headers, timeout, nullptr, nullptr);
    if (!manifest_reply) {
      last_error = manifest_reply.error();
      continue;
    }
    // 204 says there is no update and ends the search; later endpoints are not asked.
    if (manifest_reply->status == 204) return std::optional<Update>{};
    if (manifest_reply->status != 200) {
      last_error = "the update server answered " + http::status_text(manifest_reply->status) + " for " + shown(url);
      continue;
    }
    const std::string sig_url = signature_url(url);
    auto sig_reply = get(**client, sig_url, kMaxSignatureBytes, options.headers, timeout, nullptr, nullptr);
    if (!sig_reply) {
      last_error = "the update manifest's signature could not be fetched: " + sig_reply.error();
      continue;
    }
    if (sig_reply->status != 200) {
      last_error = "the update manifest is not signed: " + shown(sig_url) + " answered " +
                   http::status_text(sig_reply->status);
      continue;
    }
    auto sig = minisign::parse_signature(sig_reply->body);
    if (!sig) {
      last_error = "the update manifest failed its signature check: " + sig.error();
      continue;
    }
    // Verifies the body bytes exactly as received, so this has to come before parsing.
    if (auto ok = minisign::verify(*key, *sig, manifest_reply->body); !ok) {
      last_error = "the update manifest failed its signature check: " + ok.error();
      continue;
    }
    // Only a verified manifest is read.
    auto manifest = parse_manifest(manifest_reply->body);
    // From here on the function returns instead of trying the next endpoint: a verified manifest
    // settles the outcome.
    if (!manifest) return std::unexpected(manifest.error());
    // Dereferenced without a test because parse_manifest() has already refused a version that does
    // not parse.
    const int order = compare(*parse_version(manifest->version), *current);
    // An equal version is never offered. With 2.0.0 running, 2.1.0 is offered, and 1.9.0 only if
    // downgrades are allowed.
    if (!(order > 0 || (options.allow_downgrades && order != 0))) return std::optional<Update>{};
    const std::string target = options.target.value_or(env_.os + "-" + env_.arch);
    const PlatformEntry* entry = nullptr;
    // The top-level package serves whatever target is asked for. parse_manifest() fills either
    // `platforms` or `single`, never both.
    if (auto it = manifest->platforms.find(target); it != manifest->platforms.end())
      entry = &it->second;
    else if (manifest->single)
      entry = &*manifest->single;
    if (entry == nullptr) return std::unexpected("the update manifest has no package for `" + target + "`");
    // parse_manifest() accepts an empty signature string, so it is caught here.
    if (entry->signature.empty()) return std::unexpected("the update for `" + target + "` has no signature");
    // The package address is separate from the endpoint's and has to meet the same scheme rule.
    if (auto refused = refused_url(entry->url)) return std::unexpected(*refused);
    Update u;
    u.current_version = env_.current_version;
    u.version = manifest->version;
    u.date = manifest->pub_date;
    u.body = manifest->notes;
    u.target = target;
    u.url = entry->url;
    u.signature = entry->signature;
    // `entry` points into other members of the manifest, so moving `raw` leaves it valid.
    u.raw_json = std::move(manifest->raw);
    return std::optional<Update>(std::move(u));
  }
  // Never empty here: there is at least one endpoint, and each `continue` sets a message. Only the
  // last endpoint's is reported.
  return std::unexpected(last_error);
}

std::expected<Package, std::string> Updater::download(const Update& update, const DownloadOptions& options,
                                                      const DownloadProgress& progress) const {
  auto key = configured_key(config_);
  if (!key) return std::unexpected(key.error());
  // The package's signature is read before anything is fetched.
  auto sig = minisign::parse_signature(update.signature);
  if (!sig) return std::unexpected("the update package failed its signature check: " + sig.error());
  // Tested again, because the Update is handed in by the caller and need not come straight from
  // check().
  if (auto refused = refused_url(update.url)) return std::unexpected(*refused);
  for (const auto& h : options.headers)
    if (auto bad = http::invalid_header_value(h.value)) return std::unexpected("header " + h.name + ": " + *bad);
  std::expected<std::shared_ptr<http::Client>, std::string> client = std::unexpected(std::string("no HTTP client"));
  if (env_.client) client = env_.client();
  if (!client) return std::unexpected("cannot download the update: " + client.error());
  http::Headers headers = options.headers;
  headers.push_back({"Accept", "application/octet-stream"});
  // The whole package is held in memory, up to kMaxPackageBytes, so the check below covers the
  // very bytes that are returned.
  auto reply = get(**client, update.url, kMaxPackageBytes, headers, options.timeout.value_or(kDownloadTimeout),
                   options.cancel, &progress);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return std::unexpected("the update server answered " + http::status_text(reply->status) + " for " +
                           shown(update.url));
  // The Package is built only after this check passes, so a failed one returns no bytes to the
  // caller.
  if (auto ok = minisign::verify(*key, *sig, reply->body); !ok)
    return std::unexpected("the update package failed its signature check: " + ok.error());
  return Package(std::move(reply->body));
}

std::expected<void, std::string> Updater::install(const Package& package, const std::filesystem::path& target) {
  std::error_code ec;
  // Replaces an existing file and never creates a new one. With `ec` given, a failed lookup counts
  // as not a regular file and does not throw.
  if (target.empty() || !target.is_absolute() || !std::filesystem::is_regular_file(target, ec))
    return std::unexpected("cannot install the update: " + target.string() + " is not an installed file");
  if (auto w = utils::write_file_atomically(target, package.bytes(), 0755); !w)
    return std::unexpected("cannot install the update: " + w.error().message);
  // chmod sets the mode exactly, without regard to the umask. If it fails, the new contents are
  // already in place although an error is returned.
  if (::chmod(target.c_str(), 0755) != 0)
    return std::unexpected("cannot install the update: cannot make " + target.string() + " executable");
  return {};
}

}  // namespace velto::updater
