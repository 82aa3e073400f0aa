/*
 * Loads the metadata of a model file once, then answers typed lookups from memory. read_gguf asks
 * the shared GGUF reader for the listed keys and moves the result into the map that the lookups
 * search. A new lookup therefore needs its key in that list too.
 */
#include "gguf_reader.hpp"

#include <array>
#include <string_view>
#include <variant>

namespace transcribe_engine {

namespace {

// Every key the engine looks at (engine.cpp, ps_backend.cpp).
constexpr std::array<std::string_view, 13> kEngineKeys = {
    "velto.engine",     "velto.script",       "velto.languages",   "velto.translate", "velto.streaming",
    "velto.max_timestamp_kind", "pocketsphinx.hmm", "pocketsphinx.dict", "pocketsphinx.lm",
    "pocketsphinx.lm_dict_offset", "pocketsphinx.lm_dict_size", "pocketsphinx.dict_bytes", "pocketsphinx.lm_bytes",
};

// Scripted models carry their whole script in the file; the limit is the
// one the engine has always had for metadata.
constexpr std::size_t kMaxMetadataBytes = 64ull << 20;

}  // namespace

// The pointer aims into the map: it dies with this object or when read_gguf refills it.
const std::string* GgufFile::string(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return nullptr;
  return std::get_if<std::string>(&it->second.v);
}

std::optional<std::vector<std::string>> GgufFile::strings(const std::string& key) const {
  return velto::model_metadata::get_string_list(metadata, key);
}

std::optional<uint64_t> GgufFile::u64(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  // No conversion takes place: a size stored as another integer type counts as absent, and
  // lm_dictionary then gives up the embedded dictionary.
  if (const uint64_t* v = std::get_if<uint64_t>(&it->second.v)) return *v;
  return std::nullopt;
}

bool GgufFile::boolean(const std::string& key, bool fallback) const {
  return velto::model_metadata::lookup_key(metadata, key).value_or(fallback);
}

GgufError read_gguf(const char* path, GgufFile& out) {
  // Cleared first, so a reused object keeps no keys of an earlier file when this read fails.
  out = GgufFile{};
  using velto::gguf::Error;
  using velto::gguf::FileError;
  auto read = velto::gguf::read_file_header(path, kEngineKeys, {}, kMaxMetadataBytes);
  if (read) {
    out.metadata = std::move(*read);
    return GgufError::None;
  }
  switch (read.error().kind) {
    case FileError::Kind::Missing: return GgufError::NotFound;
    case FileError::Kind::Unreadable: return GgufError::NotGguf;
    // Only this kind goes on to the parse error below.
    case FileError::Kind::Parse: break;
  }
  switch (read.error().parse.kind) {
    case Error::Kind::NotGguf:
    case Error::Kind::UnsupportedVersion: return GgufError::NotGguf;
    case Error::Kind::NeedMore:
    // Both end as Truncated, so callers cannot tell a cut file from a malformed one.
    case Error::Kind::Invalid: break;
  }
  return GgufError::Truncated;
}

}  // namespace transcribe_engine
