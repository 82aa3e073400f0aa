// Fuzz target: worker frames and message JSON from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "engine_supervisor/protocol/protocol.hpp"

// Feeds the same arbitrary bytes to the frame reader, for at most eight requests or until one
// fails or none is left, then to both JSON parsers; only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto::protocol::FrameReader in(std::span<const uint8_t>(data, size));
  for (int i = 0; i < 8; ++i) {
    auto r = velto::protocol::read_request(in);
    if (!r || !*r) break;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velto::protocol::response_from_json(text);
  (void)velto::protocol::request_from_json(text);
  return 0;
}
