#include "gguf_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace transcribe_engine {

namespace {

// Metadata larger than this is not ours.
constexpr uint64_t kMaxMetadataBytes = 64ull << 20;

class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> bytes) : b_(bytes) {}
  uint64_t remaining() const { return b_.size() - pos_; }
  bool u8(uint8_t& v) { return take(&v, 1); }
  bool u32(uint32_t& v) {
    unsigned char t[4];
    if (!take(t, 4)) return false;
    v = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    v = uint64_t(lo) | uint64_t(hi) << 32;
    return true;
  }
  bool str(std::string& s) {
    uint64_t n = 0;
    if (!u64(n) || n > remaining()) return false;
    s.assign(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool take(void* out, size_t n) {
    if (n > remaining()) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const unsigned char> b_;
  size_t pos_ = 0;
};

uint64_t scalar_size(uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

bool read_scalar(Cursor& c, uint32_t type, GgufValue& v) {
  unsigned char raw[8] = {};
  uint64_t n = scalar_size(type);
  if (n == 0 || !c.take(raw, static_cast<size_t>(n))) return false;
  uint64_t u = 0;
  for (uint64_t i = 0; i < n; ++i) u |= uint64_t(raw[i]) << (8 * i);
  switch (type) {
    case 0: case 2: case 4: case 10:
      v.kind = GgufValue::Kind::Integer; v.integer = static_cast<int64_t>(u); break;
    case 1: v.kind = GgufValue::Kind::Integer; v.integer = static_cast<int8_t>(u); break;
    case 3: v.kind = GgufValue::Kind::Integer; v.integer = static_cast<int16_t>(u); break;
    case 5: v.kind = GgufValue::Kind::Integer; v.integer = static_cast<int32_t>(u); break;
    case 11: v.kind = GgufValue::Kind::Integer; v.integer = static_cast<int64_t>(u); break;
    case 6: { float f; uint32_t w = static_cast<uint32_t>(u); std::memcpy(&f, &w, 4); v.kind = GgufValue::Kind::Float; v.real = f; break; }
    case 12: { double d; std::memcpy(&d, &u, 8); v.kind = GgufValue::Kind::Float; v.real = d; break; }
    case 7: v.kind = GgufValue::Kind::Bool; v.boolean = u != 0; break;
    default: return false;
  }
  return true;
}

bool read_value(Cursor& c, uint32_t type, GgufValue& v) {
  if (type == 8) {
    v.kind = GgufValue::Kind::String;
    return c.str(v.text);
  }
  if (type == 9) {
    uint32_t et = 0;
    uint64_t count = 0;
    if (!c.u32(et) || !c.u64(count)) return false;
    if (et == 8) {
      // Each string needs at least its 8-byte length.
      if (count > c.remaining() / 8) return false;
      v.kind = GgufValue::Kind::StringArray;
      v.strings.reserve(static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i) {
        std::string s;
        if (!c.str(s)) return false;
        v.strings.push_back(std::move(s));
      }
      return true;
    }
    uint64_t es = scalar_size(et);
    if (es == 0) return false;  // nested arrays are not used by our files
    if (count > c.remaining() / es) return false;
    v.kind = GgufValue::Kind::OtherArray;
    return c.skip(count * es);
  }
  return read_scalar(c, type, v);
}

}  // namespace

const std::string* GgufFile::string(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.kind != GgufValue::Kind::String) return nullptr;
  return &it->second.text;
}

const std::vector<std::string>* GgufFile::strings(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.kind != GgufValue::Kind::StringArray) return nullptr;
  return &it->second.strings;
}

bool GgufFile::boolean(const std::string& key, bool fallback) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.kind != GgufValue::Kind::Bool) return fallback;
  return it->second.boolean;
}

GgufError read_gguf(const char* path, GgufFile& out) {
  out = GgufFile{};
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) return errno == ENOENT || errno == ENOTDIR ? GgufError::NotFound : GgufError::NotGguf;
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kMaxMetadataBytes) return GgufError::NotGguf;
  }
  if (std::ferror(f.get())) return GgufError::NotGguf;
  return read_gguf_memory(bytes, out);
}

GgufError read_gguf_memory(std::span<const unsigned char> bytes, GgufFile& out) {
  out = GgufFile{};
  if (bytes.size() > kMaxMetadataBytes) return GgufError::NotGguf;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "GGUF", 4) != 0) return GgufError::NotGguf;
  Cursor c(bytes);
  c.skip(4);
  GgufFile file;
  uint64_t tensors = 0, kvs = 0;
  if (!c.u32(file.version)) return GgufError::Truncated;
  if (file.version != 2 && file.version != 3) return GgufError::NotGguf;
  if (!c.u64(tensors) || !c.u64(kvs)) return GgufError::Truncated;
  // A key-value pair needs at least 12 bytes.
  if (kvs > c.remaining() / 12) return GgufError::Truncated;
  for (uint64_t i = 0; i < kvs; ++i) {
    std::string key;
    uint32_t type = 0;
    GgufValue v;
    if (!c.str(key) || !c.u32(type) || !read_value(c, type, v)) return GgufError::Truncated;
    file.metadata.insert_or_assign(std::move(key), std::move(v));
  }
  out = std::move(file);
  return GgufError::None;
}

}  // namespace transcribe_engine
