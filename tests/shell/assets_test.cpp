// The embedded pages as the program's scheme serves them: path resolution,
// decompression, content types and the security policy header with hashes
// that match the scripts actually served.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/security.hpp"
#include "platform/shell/assets.hpp"
#include "web_assets/web_assets.hpp"

using namespace velto::platform::shell;

namespace {

std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

AssetServer server() { return AssetServer(velto::web_assets::asset_table(), velto::app::content_security_policy()); }

}  // namespace

TEST(Assets, RequestedPathsResolveToTheirPages) {
  const auto s = server();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"src/overlay/index.html", "/src/overlay/index.html"},
      {"/src/overlay/", "/src/overlay/index.html"},
      {"/src/overlay", "/src/overlay/index.html"},
      {"/src%2Foverlay%2Findex.html", "/src/overlay/index.html"},
      {"\\src\\overlay\\index.html", "/src/overlay/index.html"},
      {"/assets/main.js?v=1", "/assets/main.js"},
      {"/settings/history", "/index.html"},
      {"/no/such/asset.js", "/index.html"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(s.resolve(request), key) << request;
}

TEST(Assets, MainPageCarriesThePolicyWithTheHashesOfTheServedScripts) {
  const auto s = server();
  const auto page = s.serve("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_NE(page.body.find("<title>Quibquibquib</title>"), std::string::npos);
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  const auto main_js = s.serve("/assets/main.js");
  const auto overlay_js = s.serve("/assets/overlay.js");
  ASSERT_EQ(main_js.mime, "text/javascript");
  EXPECT_TRUE(main_js.headers.empty());
  const std::string expected =
      "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost; default-src 'self'; font-src 'self' data:; "
      "form-action 'none'; frame-src 'none'; img-src 'self' asset: http://asset.localhost data: blob:; "
      "media-src 'self' asset: http://asset.localhost blob:; object-src 'none'; script-src 'self' " +
      hash_source(main_js.body) + " " + hash_source(overlay_js.body) + "; style-src 'self' 'unsafe-inline'";
  EXPECT_EQ(page.headers[0].second, expected);
  for (auto h : velto::web_assets::asset_table().global_hashes) EXPECT_EQ(h.size(), 53u);
  // The overlay page gets the same policy; unknown paths serve the main page.
  EXPECT_EQ(s.serve("src/overlay/index.html").headers.at(0).second, expected);
  EXPECT_EQ(s.serve("/nowhere").body, page.body);
}

TEST(Assets, EveryAssetDecompressesToItsRecordedSizeWithItsContentType) {
  const auto table = velto::web_assets::asset_table();
  ASSERT_GE(table.assets.size(), 5u);
  for (const auto& a : table.assets) {
    auto bytes = brotli_decompress(a.brotli, a.size);
    ASSERT_TRUE(bytes) << a.key;
    EXPECT_NE(mime_type_of(a.key), "application/octet-stream") << a.key;
  }
  EXPECT_EQ(server().serve("/assets/style.css").mime, "text/css");
  // A cut stream is refused rather than served short.
  const auto& first = table.assets[0];
  EXPECT_FALSE(brotli_decompress(first.brotli.subspan(0, first.brotli.size() / 2)));
  EXPECT_FALSE(brotli_decompress(first.brotli, first.size + 1));
}

TEST(Assets, ExemptDirectivesGetNoHashes) {
  ContentSecurityPolicy p;
  p.directives = {{"script-src", "'self'"}, {"style-src", "'self'"}};
  p.exempt = {"style-src"};
  EXPECT_EQ(p.header({"'sha256-x'"}), "script-src 'self' 'sha256-x'; style-src 'self'");
  p.exempt = {"script-src"};
  EXPECT_EQ(p.header({"'sha256-x'"}), "script-src 'self'; style-src 'self'");
}
