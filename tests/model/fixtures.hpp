#pragma once
// Small fixture makers for the model tests: a GGUF writer and temporary folders.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::testing {

// Writes GGUF bytes field by field (little-endian).
class GgufBuilder {
 public:
  explicit GgufBuilder(std::uint32_t version = 3, std::uint64_t kv_count = 0,
                       std::string_view magic = "GGUF") {
    bytes_.insert(bytes_.end(), magic.begin(), magic.end());
    u32(version);
    u64(0);  // tensor count
    count_at_ = bytes_.size();
    u64(kv_count);
  }

  // Sets the key/value count field (for lying counts).
  GgufBuilder& set_count(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) bytes_[count_at_ + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return *this;
  }
  GgufBuilder& u8(std::uint8_t v) { bytes_.push_back(v); return *this; }
  GgufBuilder& u16(std::uint16_t v) { return raw_le(v, 2); }
  GgufBuilder& u32(std::uint32_t v) { return raw_le(v, 4); }
  GgufBuilder& u64(std::uint64_t v) { return raw_le(v, 8); }
  GgufBuilder& str(std::string_view s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // Key + type id; the value follows with the raw writers.
  GgufBuilder& key(std::string_view k, std::uint32_t type) {
    ++pairs_;
    str(k);
    return u32(type);
  }
  GgufBuilder& kv_string(std::string_view k, std::string_view v) { key(k, 8); return str(v); }
  GgufBuilder& kv_bool(std::string_view k, bool v) { key(k, 7); return u8(v ? 1 : 0); }
  GgufBuilder& kv_u32(std::string_view k, std::uint32_t v) { key(k, 4); return u32(v); }
  GgufBuilder& kv_strings(std::string_view k, const std::vector<std::string>& items) {
    key(k, 9);
    u32(8);
    u64(items.size());
    for (const auto& s : items) str(s);
    return *this;
  }
  // Writes the number of pairs added so far into the count field.
  GgufBuilder& finish_count() { return set_count(pairs_); }
  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  void write(const std::filesystem::path& p) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  GgufBuilder& raw_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t count_at_{0};
  std::uint64_t pairs_{0};
};

// A speech-model GGUF with the usual keys.
inline GgufBuilder speech_model(std::string_view arch, std::string_view name) {
  GgufBuilder b;
  b.kv_string("general.architecture", arch);
  if (!name.empty()) b.kv_string("general.name", name);
  b.finish_count();
  return b;
}

// The model file our own engine writes (pocketsphinx back end).
inline GgufBuilder engine_model(std::string_view name, std::string_view description) {
  GgufBuilder b;
  b.kv_string("general.architecture", "pocketsphinx");
  b.kv_string("general.name", name);
  b.kv_string("general.description", description);
  b.kv_string("velto.engine", "pocketsphinx");
  b.kv_strings("velto.languages", {"en"});
  b.kv_bool("velto.translate", false);
  b.kv_bool("velto.streaming", true);
  b.kv_string("velto.max_timestamp_kind", "Word");
  b.finish_count();
  return b;
}

using velto::test::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace velto::testing
