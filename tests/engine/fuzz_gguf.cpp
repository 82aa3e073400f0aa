// Fuzz target: the engine's model-file reader on arbitrary bytes, read from
// memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gguf_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  transcribe_engine::GgufFile file;
  (void)transcribe_engine::read_gguf_memory(std::span<const unsigned char>(data, size), file);
  return 0;
}
