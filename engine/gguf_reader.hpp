// Reads the metadata of a GGUF (version 2 or 3, little-endian) model file.
// Tensors are not read; our model files have none. Every length is checked
// against the bytes that remain before anything is allocated.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace transcribe_engine {

struct GgufValue {
  enum class Kind { Integer, Float, Bool, String, StringArray, OtherArray };
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
  std::string text;
  std::vector<std::string> strings;
};

struct GgufFile {
  uint32_t version = 0;
  std::map<std::string, GgufValue> metadata;

  const std::string* string(const std::string& key) const;
  const std::vector<std::string>* strings(const std::string& key) const;
  bool boolean(const std::string& key, bool fallback) const;
};

enum class GgufError { None, NotFound, NotGguf, Truncated };

// Reads the file at path. On failure returns the error and leaves out empty.
GgufError read_gguf(const char* path, GgufFile& out);
// Reads a model file held in memory, as read_gguf reads the file's bytes
// (never NotFound).
GgufError read_gguf_memory(std::span<const unsigned char> bytes, GgufFile& out);

}  // namespace transcribe_engine
