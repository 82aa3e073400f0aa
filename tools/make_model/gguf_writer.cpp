/*
 * Builds a GGUF file image in memory and puts it on disk. Each add call appends an encoded key,
 * type tag and value to one buffer and raises the entry count, so entries appear in the file in
 * call order. bytes() sets the header before that buffer, appends the trailing blocks and fills in
 * their offsets, and write_file() stores the result. The model functions at the end are fixed
 * sequences of add calls.
 */
#include "gguf_writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace velto::make_model {

namespace {

// The low byte goes first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The length is a 64-bit byte count and no terminator follows the text: "en" takes 8 + 2 = 10
// bytes.
void put_str(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

// GGUF value type tags. A reader takes the size of the value from the tag, so each tag must match
// the put call after it.
constexpr uint32_t kTypeU32 = 4, kTypeBool = 7, kTypeString = 8, kTypeArray = 9, kTypeU64 = 10;

}  // namespace

void GgufWriter::add_string(std::string_view key, std::string_view value) {
  put_str(kv_, key);
  put_u32(kv_, kTypeString);
  put_str(kv_, value);
  ++count_;
}

void GgufWriter::add_bool(std::string_view key, bool value) {
  put_str(kv_, key);
  put_u32(kv_, kTypeBool);
  kv_ += static_cast<char>(value ? 1 : 0);
  ++count_;
}

void GgufWriter::add_u32(std::string_view key, uint32_t value) {
  put_str(kv_, key);
  put_u32(kv_, kTypeU32);
  put_u32(kv_, value);
  ++count_;
}

void GgufWriter::add_u64(std::string_view key, uint64_t value) {
  put_str(kv_, key);
  put_u32(kv_, kTypeU64);
  put_u64(kv_, value);
  ++count_;
}

// The block's position depends on entries that may still be added, so only the place of the offset
// value is noted here. The call makes two entries, the second counted by add_u64.
void GgufWriter::add_trailing_data(std::string_view offset_key, std::string_view size_key, std::string data) {
  put_str(kv_, offset_key);
  put_u32(kv_, kTypeU64);
  // Taken before the placeholder is appended, so it is the index of the placeholder's first byte.
  trailing_.push_back({kv_.size(), std::move(data)});
  put_u64(kv_, 0);  // set by bytes()
  ++count_;
  add_u64(size_key, trailing_.back().data.size());
}

// The element type and the number of elements are written once, then the bare strings; the whole
// array counts as one entry.
void GgufWriter::add_string_array(std::string_view key, const std::vector<std::string>& values) {
  put_str(kv_, key);
  put_u32(kv_, kTypeArray);
  put_u32(kv_, kTypeString);
  put_u64(kv_, values.size());
  for (const auto& v : values) put_str(kv_, v);
  ++count_;
}

// Works on a copy, so kv_ keeps its zero placeholders and entries can still be added after a call.
std::string GgufWriter::bytes() const {
  std::string out = "GGUF";
  put_u32(out, 3);
  put_u64(out, 0);  // tensors
  put_u64(out, count_);
  // The header is 4 + 4 + 8 + 8 = 24 bytes; offset_at counts from the end of it.
  const size_t kv_start = out.size();
  out += kv_;
  for (const Trailing& t : trailing_) {
    // Rounds up to a multiple of 32: 100 becomes 131 / 32 * 32 = 128, while 96 stays 96.
    out.resize((out.size() + 31) / 32 * 32, '\0');
    std::string offset;
    put_u64(offset, out.size());
    // Eight bytes replace eight, so nothing after them moves.
    out.replace(kv_start + t.offset_at, offset.size(), offset);
    out += t.data;
  }
  return out;
}

bool GgufWriter::write_file(const std::string& path) const {
  // The process id keeps two processes that write the same path from sharing a temporary file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

GgufWriter pocketsphinx_model(const std::string& model_dir, const LmDictionary* lm_dict) {
  GgufWriter w;
  w.add_string("general.architecture", "pocketsphinx");
  w.add_string("general.name", "PocketSphinx English (US)");
  w.add_string("general.description",
               "Offline English recognition with the CMU PocketSphinx US English acoustic and language models");
  w.add_string("velto.engine", "pocketsphinx");
  w.add_string_array("velto.languages", {"en"});
  w.add_bool("velto.translate", false);
  w.add_bool("velto.streaming", true);
  w.add_string("velto.max_timestamp_kind", "Word");
  w.add_string("pocketsphinx.hmm", model_dir + "/en-us");
  w.add_string("pocketsphinx.dict", model_dir + "/cmudict-en-us.dict");
  w.add_string("pocketsphinx.lm", model_dir + "/en-us.lm.bin");
  // Without lm_dict the model carries only the three paths.
  if (lm_dict) {
    w.add_u64("pocketsphinx.dict_bytes", lm_dict->dict_bytes);
    w.add_u64("pocketsphinx.lm_bytes", lm_dict->lm_bytes);
    w.add_trailing_data("pocketsphinx.lm_dict_offset", "pocketsphinx.lm_dict_size", lm_dict->text);
  }
  return w;
}

GgufWriter vad_model(const std::vector<std::string>& languages) {
  GgufWriter w;
  w.add_string("general.architecture", "vad");
  w.add_string("general.name", "Energy voice activity detector");
  w.add_string("general.description",
               "Voice activity detection from frame energy and zero-crossing rate; no speech recognition");
  w.add_string("velto.engine", "vad");
  w.add_string_array("velto.languages", languages);
  w.add_bool("velto.translate", false);
  w.add_bool("velto.streaming", false);
  w.add_string("velto.max_timestamp_kind", "None");
  return w;
}

// The script is stored as given; it is not parsed here.
GgufWriter scripted_model(std::string_view name, std::string_view script_json,
                          const std::vector<std::string>& languages, bool streaming) {
  GgufWriter w;
  w.add_string("general.architecture", "scripted");
  w.add_string("general.name", name);
  w.add_string("general.description", "Scripted test engine");
  w.add_string("velto.engine", "scripted");
  w.add_string_array("velto.languages", languages);
  w.add_bool("velto.translate", false);
  w.add_bool("velto.streaming", streaming);
  w.add_string("velto.max_timestamp_kind", "Word");
  w.add_string("velto.script", script_json);
  return w;
}

}  // namespace velto::make_model
