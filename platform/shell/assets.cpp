/*
 * Maps a request path to an embedded asset and builds the whole answer in memory. serve() asks
 * resolve() for a key, looks that key up, decompresses its stream and takes the content type from
 * the key's extension; an HTML page also gets a policy header made from the global script hashes
 * and its own. Nothing is cached, so each request for an asset decompresses it again.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "logging/log.hpp"
#include "platform/shell/asset_scope.hpp"

namespace velto::platform::shell {

namespace {
constexpr std::string_view kTarget = "velto_app_lib::assets";
constexpr std::string_view kMainPage = "index.html";
}  // namespace

// A linear scan with an exact, case-sensitive match. The pointer leads into the array behind the
// table's span, so it is valid only as long as that array is.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

std::string ContentSecurityPolicy::header(const std::vector<std::string_view>& script_hashes) const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    const bool exempted = std::find(exempt.begin(), exempt.end(), name) != exempt.end();
    // With the sources 'self' and one hash h, the directive reads "script-src 'self' h". A policy
    // without a script-src directive gets no hashes, since none is added for it.
    if (name == "script-src" && !exempted)
      for (auto h : script_hashes) {
        out += ' ';
        out += h;
      }
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                             std::optional<std::size_t> expected_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const std::uint8_t* in = data.data();
  std::size_t avail_in = data.size();
  std::uint8_t buf[65536];
  BrotliDecoderResult r;
  // Each turn offers the whole 64 KiB buffer again and keeps the part that was filled, so the
  // output may be larger than the buffer.
  do {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // All the input was offered at once, so a decoder that still wants more has met a truncated
  // stream; bytes left over after the stream's end are refused too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  if (expected_size && out.size() != *expected_size) return std::nullopt;
  return out;
}

std::string_view mime_type_of(std::string_view key) {
  // Only the text after the last dot counts, compared with its case: "a.min.js" gives "js", while
  // "A.PNG" falls through to the default, as does a key without a dot.
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "txt" || ext == "md") return "text/plain";
  return "application/octet-stream";
}

std::string AssetServer::resolve(std::string_view request_path) const {
  std::string_view raw = request_path;
  // Cut before decoding, so that an encoded "%3F" stays part of the name.
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  // A path that does not decode counts as empty and so leads to the main page.
  std::string path = percent_decode(raw).value_or(std::string());
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = kMainPage;
  // The key: the components joined by "/" behind a leading "/".
  std::string key;
  std::string component;
  // Empty components vanish, so "a//b" gives "/a/b". Components of dots are kept as plain names,
  // since the key is only compared with the table's keys.
  auto flush = [&] {
    if (!component.empty()) key += "/" + component;
    component.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\')
      flush();
    else
      component.push_back(c);
  }
  flush();
  if (table_.find(key)) return key;
  log::debug(kTarget, "Asset `{}` not found; fallback to {}.html", key, key);
  if (table_.find(key + ".html")) return key + ".html";
  log::debug(kTarget, "Asset `{}.html` not found; fallback to {}/index.html", key, key);
  if (table_.find(key + "/index.html")) return key + "/index.html";
  log::debug(kTarget, "Asset `{}/index.html` not found; fallback to index.html", key);
  // Returned without a lookup; when the table lacks this key, serve() answers 404.
  return "/index.html";
}

AssetResponse AssetServer::serve(std::string_view request_path) const {
  AssetResponse r;
  r.key = resolve(request_path);
  const EmbeddedAsset* asset = table_.find(r.key);
  if (asset == nullptr) {
    r.status = 404;
    r.mime = "text/plain";
    return r;
  }
  auto bytes = brotli_decompress(asset->brotli, asset->size);
  if (!bytes) {
    // The table is generated at build time; a stream that does not
    // decompress is a build fault.
    log::error(kTarget, "Asset `{}` does not decompress", r.key);
    r.status = 500;
    r.mime = "text/plain";
    return r;
  }
  r.body = std::move(*bytes);
  r.mime = std::string(mime_type_of(r.key));
  if (r.mime == "text/html") {
    std::vector<std::string_view> hashes(table_.global_hashes.begin(), table_.global_hashes.end());
    // Compared with the resolved key, so a page reached through a fallback still gets the hashes
    // of its own inline scripts.
    for (const auto& p : table_.page_hashes)
      if (p.page == r.key) hashes.insert(hashes.end(), p.hashes.begin(), p.hashes.end());
    r.headers.emplace_back("Content-Security-Policy", policy_.header(hashes));
  }
  return r;
}

}  // namespace velto::platform::shell
