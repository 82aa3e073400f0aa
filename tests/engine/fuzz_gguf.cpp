// Fuzz target: the engine's model-file reader on arbitrary bytes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gguf_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/velto-gguf-fuzz-" + std::to_string(::getpid()) + ".gguf";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  transcribe_engine::GgufFile file;
  (void)transcribe_engine::read_gguf(path.c_str(), file);
  return 0;
}
