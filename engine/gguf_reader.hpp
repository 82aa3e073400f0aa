// The model file as the engine reads it: the keys it uses, read with the
// program's one GGUF reader (support/gguf), which bounds every count and
// length in the file. Tensors are not read; our model files have none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gguf/gguf.hpp"

namespace transcribe_engine {

struct GgufFile {
  velto::gguf::ValueMap metadata;

  const std::string* string(const std::string& key) const;
  std::optional<std::vector<std::string>> strings(const std::string& key) const;
  // An unsigned 64-bit value, only when the key holds one.
  std::optional<uint64_t> u64(const std::string& key) const;
  // The flag rule of the model list: a boolean, or an 8- or 32-bit integer
  // (non-zero is true); `fallback` for anything else.
  bool boolean(const std::string& key, bool fallback) const;
};

enum class GgufError { None, NotFound, NotGguf, Truncated };

// Reads the keys the engine uses from the file at path. On failure returns
// the error and leaves out empty: nothing at the path is NotFound; a file
// that cannot be read, is not GGUF or is another GGUF version is NotGguf;
// a cut or malformed one is Truncated.
GgufError read_gguf(const char* path, GgufFile& out);

}  // namespace transcribe_engine
