// Fuzz target: what an update server sends before anything from it is
// trusted: the signature text (checked against the program's key over the
// same bytes), the manifest, and a key text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/context.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = velto::updater::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto key = ms::parse_public_key(velto::app_context::kUpdatePublicKey);
  if (auto sig = ms::parse_signature(text); sig && key) (void)ms::verify(*key, *sig, text);
  (void)ms::parse_public_key(text);
  if (auto m = velto::updater::parse_manifest(text)) (void)velto::updater::parse_version(m->version);
  return 0;
}
