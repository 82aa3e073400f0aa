// Fuzz target: the one GGUF reader (the model list's and the engine's) on
// arbitrary bytes, with the model list's keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gguf/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kWanted[] = {
      "general.architecture", "general.name", "stt.variant", "general.languages",
      "stt.capability.streaming", "stt.capability.translate", "stt.capability.lang_detect"};
  auto r = velto::gguf::parse_header(std::span<const std::uint8_t>(data, size), kWanted);
  (void)r;
  return 0;
}
