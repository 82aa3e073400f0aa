// The engine's model-file reader from a file and from memory: both read the
// same bytes through one parser and must agree on every file, whole, cut or
// not a model file at all.
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "gguf_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace {

using transcribe_engine::GgufError;
using transcribe_engine::GgufFile;
using transcribe_engine::GgufValue;

std::string describe(GgufError e, const GgufFile& f) {
  std::string out = "error " + std::to_string(static_cast<int>(e)) + " version " + std::to_string(f.version);
  for (const auto& [key, v] : f.metadata) {
    out += "\n" + key + " kind " + std::to_string(static_cast<int>(v.kind)) + " = " +
           std::to_string(v.integer) + "/" + std::to_string(v.real) + "/" + (v.boolean ? "true" : "false") + "/" +
           v.text;
    for (const auto& s : v.strings) out += "|" + s;
  }
  return out;
}

std::string from_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  GgufFile f;
  const GgufError e = transcribe_engine::read_gguf(path.c_str(), f);
  return describe(e, f);
}

std::string from_memory(const std::string& bytes) {
  GgufFile f;
  f.version = 99;  // left over from an earlier read: must be cleared
  const GgufError e = transcribe_engine::read_gguf_memory(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), f);
  return describe(e, f);
}

TEST(EngineGgufReader, MemoryAndFileAgreeOnEveryCut) {
  velto::test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  const std::string scripted =
      velto::make_model::scripted_model("s", R"({"runs":[{"text":"x"}]})", {"en", "de"}, false).bytes();
  const std::string vad = velto::make_model::vad_model({"en", "fr"}).bytes();
  // Every prefix of a scripted model, and the whole of each kind.
  for (std::size_t n = 0; n <= scripted.size(); ++n) {
    const std::string cut = scripted.substr(0, n);
    ASSERT_EQ(from_memory(cut), from_file(path, cut)) << n;
  }
  const std::string whole = from_memory(vad);
  EXPECT_EQ(whole, from_file(path, vad));
  EXPECT_NE(whole.find("velto.engine kind 3"), std::string::npos) << whole;
  EXPECT_NE(whole.find("velto.languages kind 4 = 0/0.000000/false/|en|fr"), std::string::npos) << whole;
  EXPECT_EQ(from_memory(std::string("GGUF\x09\0\0\0", 8) + std::string(16, '\0')),
            "error " + std::to_string(static_cast<int>(GgufError::NotGguf)) + " version 0");
}

}  // namespace
