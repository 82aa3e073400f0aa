// The process entry's environment rules: the worker role and the Vulkan
// loader's implicit layers.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/front/entry.hpp"
#include "utils/env.hpp"

namespace velto::app {

namespace {

constexpr const char* kVkLayers = "VK_LOADER_LAYERS_DISABLE";
constexpr const char* kKeepLayers = "VELTO_KEEP_VULKAN_IMPLICIT_LAYERS";

}  // namespace

bool is_transcribe_worker_mode(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "--transcribe-worker";
}

// Must run before the Vulkan loader reads the environment. A variable already present wins, even
// when empty, because only a null getenv result counts as absent.
void apply_vulkan_layer_policy() {
  if (std::getenv(kVkLayers) != nullptr) return;
  if (utils::env_flag_enabled(kKeepLayers)) return;
  // A failed set ends the process, so no run continues without the policy applied.
  if (::setenv(kVkLayers, "~implicit~", 1) != 0) {
    std::fprintf(stderr, "failed to set %s=~implicit~: %s\n", kVkLayers, std::strerror(errno));
    std::abort();
  }
}

std::string debug_env_value(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  const std::string& v = *value;
  // Validity is judged for the whole value: one bad byte makes every byte from 0x80 up print as
  // hex, including those of well-formed characters. The bytes 61 FF, for example, print as
  // Some("a\xFF").
  const bool utf8 = utils::is_valid_utf8(v);
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else if (c >= 0x80 && !utf8)
          out += fmt::format("\\x{:02X}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\")";
  return out;
}

std::string vulkan_policy_log_line() {
  return fmt::format("Vulkan layer policy: {}={}, {}={}", kVkLayers, debug_env_value(utils::env_raw(kVkLayers)),
                     kKeepLayers, utils::env_flag_enabled(kKeepLayers) ? "true" : "false");
}

}  // namespace velto::app
