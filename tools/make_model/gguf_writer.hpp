// Writes our model files: GGUF version 3, little-endian, metadata only
// (tensor count 0). Used by the velto-make-model tool at build time and by
// tests that need model files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::make_model {

class GgufWriter {
 public:
  void add_string(std::string_view key, std::string_view value);
  void add_bool(std::string_view key, bool value);
  void add_u32(std::string_view key, uint32_t value);
  void add_u64(std::string_view key, uint64_t value);
  void add_string_array(std::string_view key, const std::vector<std::string>& values);
  // Data stored after the metadata (at a 32-byte boundary), which readers of
  // the metadata never read: `offset_key` and `size_key` hold its position in
  // the file and its length.
  void add_trailing_data(std::string_view offset_key, std::string_view size_key, std::string data);

  // The whole file.
  std::string bytes() const;
  // Writes the file through a sibling temporary file and a rename.
  // Returns false (with errno set) on failure.
  bool write_file(const std::string& path) const;

 private:
  uint64_t count_ = 0;
  std::string kv_;
  struct Trailing {
    size_t offset_at;  // where in kv_ the offset value goes
    std::string data;
  };
  std::vector<Trailing> trailing_;
};

// The dictionary entries of the words a language model knows (alternate
// pronunciations kept, in the dictionary's order), and the sizes of the
// dictionary and language model files they were taken from. Words outside the
// language model can never be recognised, so the recogniser loads these
// instead of the whole dictionary, with the same results.
struct LmDictionary {
  std::string text;
  uint64_t dict_bytes = 0;
  uint64_t lm_bytes = 0;
};

// The bundled English model: PocketSphinx with Debian's US English acoustic
// model, dictionary and language model under model_dir; with lm_dict, the
// file also carries the entries of the language model's words, as trailing
// data (pocketsphinx.lm_dict_offset and pocketsphinx.lm_dict_size).
GgufWriter pocketsphinx_model(const std::string& model_dir, const LmDictionary* lm_dict = nullptr);

// A model for voice activity detection and language identification only
// (the engine's own energy detector); runs on it are refused.
GgufWriter vad_model(const std::vector<std::string>& languages = {"en"});

// A scripted test model; script_json is the "velto.script" document.
GgufWriter scripted_model(std::string_view name, std::string_view script_json,
                          const std::vector<std::string>& languages = {"en"}, bool streaming = true);

}  // namespace velto::make_model
