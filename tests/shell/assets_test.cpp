// The embedded pages as the program's scheme serves them: path resolution,
// decompression, content types and the security policy header with hashes
// that match the scripts actually served.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/security.hpp"
#include "platform/shell/assets.hpp"
#include "web_assets/web_assets.hpp"

using namespace velto::platform::shell;

namespace {

// Builds the form a policy uses to admit a script: the SHA-256 of its exact bytes in base64,
// between single quotes. One changed byte, even a space, gives another source.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32 digest bytes become 44 characters, and EVP_EncodeBlock adds a NUL that n does not
  // count, so 45 of the 64 bytes are used.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

AssetServer server() { return AssetServer(velto::web_assets::asset_table(), velto::app::content_security_policy()); }

// The script and style sheet keys a served page loads, in document order.
std::vector<std::string> page_files(const std::string& html, const std::string& attribute) {
  std::vector<std::string> out;
  // A plain text search, not an HTML parser: it finds the attribute written with double quotes, in
  // whatever tag it stands.
  for (std::size_t at = html.find(attribute + "=\""); at != std::string::npos; at = html.find(attribute + "=\"", at + 1)) {
    // The 2 skips the equals sign and the opening quote: for src="/a.js" found at 0, start is 5
    // and the closing quote is at 10, which gives "/a.js".
    const auto start = at + attribute.size() + 2;
    out.push_back(html.substr(start, html.find('"', start) - start));
  }
  return out;
}

std::vector<std::string> scripts_of(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& f : page_files(html, "src"))
    if (f.ends_with(".js")) out.push_back(f);
  return out;
}

}  // namespace

TEST(Assets, RequestedPathsResolveToTheirPages) {
  const auto s = server();
  // A folder, with or without its last slash, gives the index.html inside it; backslashes and
  // encoded slashes count as slashes; and a path that matches no asset falls back to the main
  // page, so a route of the page's own such as /settings/history can be loaded directly.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"src/overlay/index.html", "/src/overlay/index.html"},
      {"/src/overlay/", "/src/overlay/index.html"},
      {"/src/overlay", "/src/overlay/index.html"},
      {"/src%2Foverlay%2Findex.html", "/src/overlay/index.html"},
      {"\\src\\overlay\\index.html", "/src/overlay/index.html"},
      {"/assets/x.js?v=1", "/index.html"},
      {"/settings/history", "/index.html"},
      {"/no/such/asset.js", "/index.html"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(s.resolve(request), key) << request;
}

TEST(Assets, PagesCarryThePolicyWithTheHashesOfTheServedScripts) {
  const auto s = server();
  const auto page = s.serve("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_NE(page.body.find("<title>Quibquibquib</title>"), std::string::npos);
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  const auto overlay = s.serve("src/overlay/index.html");
  EXPECT_NE(overlay.body.find("<title>Recording Overlay</title>"), std::string::npos);
  // Every script either page loads is served, is a script, and its hash is
  // in the policy; the policy admits nothing else.
  std::vector<std::string> loaded = scripts_of(page.body);
  for (const auto& f : scripts_of(overlay.body))
    if (std::find(loaded.begin(), loaded.end(), f) == loaded.end()) loaded.push_back(f);
  // With too few scripts found, the loops below would pass without having checked much.
  ASSERT_GE(loaded.size(), 2u) << page.body;
  std::vector<std::string> hashes;
  for (const auto& f : loaded) {
    const auto script = s.serve(f);
    // An unknown path is answered with the main page, so a script missing from the table would
    // still come back with a body. Comparing the key shows that the script itself was served.
    ASSERT_EQ(script.key, f);
    EXPECT_EQ(script.mime, "text/javascript") << f;
    EXPECT_TRUE(script.headers.empty()) << f;
    hashes.push_back(hash_source(script.body));
  }
  const auto& policy = page.headers[0].second;
  // Cuts out the script-src directive up to its semicolon, so that a hash standing in some other
  // directive does not count.
  const auto script_src = policy.substr(policy.find("script-src "), policy.find(';', policy.find("script-src ")) -
                                                                          policy.find("script-src "));
  for (const auto& h : hashes) EXPECT_NE(script_src.find(h), std::string::npos) << h << " missing from " << script_src;
  const auto table = velto::web_assets::asset_table();
  std::size_t scripts = 0;
  // Counts the .js assets in the table, whether or not a page names them in a src attribute; the
  // table must hold one hash for each.
  for (const auto& a : table.assets) scripts += a.key.ends_with(".js");
  EXPECT_EQ(table.global_hashes.size(), scripts);
  for (auto h : table.global_hashes) {
    // 53 is 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_NE(script_src.find(h), std::string::npos);
  }
  std::string expected_rest =
      "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; default-src 'self'; font-src 'self' data:; "
      "form-action 'none'; frame-src 'none'; img-src 'self' asset: http://asset.localhost data: blob:; "
      "media-src 'self' asset: http://asset.localhost blob:; object-src 'none'; script-src 'self' ";
  // Only the part before the hashes is compared as text, because the hashes change with the
  // scripts.
  EXPECT_EQ(policy.substr(0, expected_rest.size()), expected_rest);
  // No hash may follow here: browsers ignore 'unsafe-inline' in a directive that also lists a
  // hash, and the overlay's inline style block would then be blocked.
  EXPECT_TRUE(policy.ends_with("; style-src 'self' 'unsafe-inline'")) << policy;
  // The main page's inline scripts (its early frame and the loader of its
  // script) are admitted by their hashes, in its own policy only; the
  // overlay page has none, and its inline style block is admitted by
  // style-src.
  std::vector<std::string> inline_hashes;
  // The bare tag matches inline scripts only, since a script loaded by src has attributes in its
  // tag. The hash covers everything between the tags, white space included.
  for (auto at = page.body.find("<script>"); at != std::string::npos; at = page.body.find("<script>", at + 1)) {
    const auto start = at + std::string_view("<script>").size();
    inline_hashes.push_back(hash_source(page.body.substr(start, page.body.find("</script>", start) - start)));
  }
  EXPECT_EQ(inline_hashes.size(), 2u);
  for (const auto& p : table.page_hashes)
    EXPECT_EQ(p.hashes.size(), p.page == "/index.html" ? inline_hashes.size() : 0u) << p.page;
  // The overlay's expected policy is the main page's with the inline hashes taken out, each with
  // the space before it. Equality below then proves that the two differ in nothing else.
  std::string overlay_policy = policy;
  for (const auto& h : inline_hashes) {
    const auto at = overlay_policy.find(" " + h);
    ASSERT_NE(at, std::string::npos) << h << " missing from " << policy;
    overlay_policy.erase(at, h.size() + 1);
  }
  EXPECT_NE(overlay.body.find("<style>"), std::string::npos);
  EXPECT_EQ(overlay.headers.at(0).second, overlay_policy);
  // Unknown paths serve the main page.
  EXPECT_EQ(s.serve("/nowhere").body, page.body);
  // Every style sheet the pages link is served as CSS.
  for (const auto& f : page_files(page.body + overlay.body, "href"))
    if (f.ends_with(".css")) {
      EXPECT_EQ(s.serve(f).mime, "text/css") << f;
    }
}

TEST(Assets, EveryAssetDecompressesToItsRecordedSizeWithItsContentType) {
  const auto table = velto::web_assets::asset_table();
  ASSERT_GE(table.assets.size(), 5u);
  for (const auto& a : table.assets) {
    auto bytes = brotli_decompress(a.brotli, a.size);
    ASSERT_TRUE(bytes) << a.key;
    EXPECT_NE(mime_type_of(a.key), "application/octet-stream") << a.key;
  }
  // A cut stream is refused rather than served short.
  const auto& first = table.assets[0];
  EXPECT_FALSE(brotli_decompress(first.brotli.subspan(0, first.brotli.size() / 2)));
  // Here the stream is whole but yields one byte less than the size asked for, and that is refused
  // as well.
  EXPECT_FALSE(brotli_decompress(first.brotli, first.size + 1));
}

TEST(Assets, ExemptDirectivesGetNoHashes) {
  ContentSecurityPolicy p;
  p.directives = {{"script-src", "'self'"}, {"style-src", "'self'"}};
  p.exempt = {"style-src"};
  EXPECT_EQ(p.header({"'sha256-x'"}), "script-src 'self' 'sha256-x'; style-src 'self'");
  // Now script-src is the exempt one and loses the hash. style-src is no longer exempt and still
  // gets none, so the hashes passed here are meant for script-src alone.
  p.exempt = {"script-src"};
  EXPECT_EQ(p.header({"'sha256-x'"}), "script-src 'self'; style-src 'self'");
}
