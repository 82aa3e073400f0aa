// libtranscribe through its C interface: model-file reading, structure
// checks and the statuses of the two back ends.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../engine_supervisor/fixtures.hpp"
#include "managers/model/gguf.hpp"
#include "transcribe.h"

namespace {

using velto::testing::TempDir;

// Hands model files, most of them built on the spot in a temporary folder, to the engine's C
// functions and compares the status that comes back. Each load goes through load(), which either
// passes the model on to the test or frees it at once, so a test that asks for the model must free
// it itself. The later tests go on from a loaded model to its capabilities, its sessions and its
// streams. There a session is freed before the model it was made on, and a parameter struct goes
// through its init function before its first use.
int32_t load(const std::string& path, transcribe_model** out = nullptr) {
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  transcribe_model* m = nullptr;
  int32_t st = transcribe_model_load_file(path.c_str(), &p, &m);
  // With `out` the caller takes over the model, or null if the load gave none; without it nobody
  // else holds the pointer, so it is freed here.
  if (out) *out = m;
  else if (m) transcribe_model_free(m);
  return st;
}

TEST(EngineModelFiles, EveryTruncationOfAModelFileFailsCleanly) {
  TempDir dir;
  std::string bytes = velto::make_model::scripted_model("t", R"j({"runs":[{"text":"x"}]})j").bytes();
  std::string path = dir.write("whole.gguf", bytes);
  // The uncut file has to load first, or the failures below would say nothing about the cuts.
  EXPECT_EQ(load(path), TRANSCRIBE_OK);
  // n stops one short of the full size, so each file written here lacks at least its last byte; n
  // = 0 is the empty file.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::string cut = dir.write("cut.gguf", bytes.substr(0, n));
    int32_t st = load(cut);
    // Either status will do, since a cut may fall in the header or in the data after it; a crash,
    // a success or any other status fails the test.
    EXPECT_TRUE(st == TRANSCRIBE_ERR_MODEL_FORMAT || st == TRANSCRIBE_ERR_MODEL_DATA) << n << ": " << st;
  }
}

TEST(EngineModelFiles, FilesThatAreNotOurs) {
  TempDir dir;
  // Each call writes the same x.gguf, so a path from here is good only until the next call. That
  // is why these files are loaded one by one below and not listed in the table.
  auto with = [&](auto fill) {
    velto::make_model::GgufWriter w;
    fill(w);
    return dir.write("x.gguf", w.bytes());
  };
  struct Row {
    const char* name;
    std::string path;
    int32_t status;
  };
  // Magic and version 3, no tensors, then a key count of 2^63 - 1 in little-endian bytes. The
  // explicit length 8 matters: built from the bare literal, the string would end at the first zero
  // byte.
  std::string huge_count = std::string("GGUF\x03\0\0\0", 8) + std::string(8, '\0') + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  // Here the key count is a believable 1, but the length of the first key's name is 2^63 - 1. A
  // reader has to compare it with the bytes that are left before it allocates or adds it to an
  // offset.
  std::string huge_string = std::string("GGUF\x03\0\0\0", 8) + std::string(8, '\0') + std::string("\x01\0\0\0\0\0\0\0", 8) +
                            std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  const std::vector<Row> rows{
      {"missing", (dir.path() / "nope.gguf").string(), TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND},
      {"text file", dir.write("t.gguf", "just some text"), TRANSCRIBE_ERR_MODEL_FORMAT},
      {"other GGUF version", dir.write("v.gguf", std::string("GGUF\x09\0\0\0", 8) + std::string(16, '\0')), TRANSCRIBE_ERR_MODEL_FORMAT},
      {"a huge key count", dir.write("c.gguf", huge_count), TRANSCRIBE_ERR_MODEL_DATA},
      {"a huge string", dir.write("s.gguf", huge_string), TRANSCRIBE_ERR_MODEL_DATA},
      {"a folder", dir.path().string(), TRANSCRIBE_ERR_MODEL_FORMAT},
  };
  for (const auto& row : rows) EXPECT_EQ(load(row.path), row.status) << row.name;
  // A well-formed file without the engine key counts as not ours (format), while one that names an
  // engine this library lacks is an architecture error.
  EXPECT_EQ(load(with([](auto& w) { w.add_string("general.name", "no engine"); })), TRANSCRIBE_ERR_MODEL_FORMAT);
  EXPECT_EQ(load(with([](auto& w) { w.add_string("velto.engine", "whisper"); })), TRANSCRIBE_ERR_MODEL_ARCH);
  // From here the engine is known but what it needs is unusable, which is reported as bad data:
  // first a script that is not JSON, then paths that lead nowhere.
  EXPECT_EQ(load(with([](auto& w) {
              w.add_string("velto.engine", "scripted");
              w.add_string("velto.script", "{not json");
            })),
            TRANSCRIBE_ERR_MODEL_DATA);
  EXPECT_EQ(load(with([](auto& w) {
              w.add_string("velto.engine", "pocketsphinx");
              w.add_string("pocketsphinx.hmm", "/nonexistent/hmm");
              w.add_string("pocketsphinx.dict", "/nonexistent/dict");
              w.add_string("pocketsphinx.lm", "/nonexistent/lm");
            })),
            TRANSCRIBE_ERR_MODEL_DATA);
}

// The model list and the engine read one file the same way: the languages
// and the streaming flag the list shows are the ones the loaded model
// reports, whatever form the file gives them (a language with an invalid
// byte, a flag stored as an integer, a later duplicate of a key).
TEST(EngineModelFiles, TheModelListAndTheEngineReadAFileAlike) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(velto::make_model::GgufWriter&)> fill;
  } cases[] = {
      {"plain", [](auto& w) {
         w.add_string_array("velto.languages", {"en", "de"});
         w.add_bool("velto.streaming", true);
       }},
      {"an invalid byte in a language", [](auto& w) {
         // The escape ends before the n, which is no hex digit, so the text is the three bytes e,
         // 0xff, n. The test does not say what the bad byte turns into, only that both readers
         // agree on it.
         w.add_string_array("velto.languages", {"e\xffn", "fr"});
         w.add_bool("velto.streaming", false);
       }},
      {"a flag stored as an integer", [](auto& w) {
         w.add_string_array("velto.languages", {"en"});
         w.add_u32("velto.streaming", 1);
       }},
      {"a key given twice", [](auto& w) {
         w.add_string_array("velto.languages", {"en"});
         w.add_string_array("velto.languages", {"nl"});
         w.add_u32("velto.streaming", 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::make_model::GgufWriter w;
    // This engine loads without further keys, so a case needs to add only the two keys under test.
    w.add_string("velto.engine", "vad");
    c.fill(w);
    const std::string path = dir.write("m.gguf", w.bytes());
    auto listed = velto::gguf::read_model_metadata(path);
    ASSERT_TRUE(listed);
    // Both are dereferenced below, so a file whose keys the list did not pick up has to stop the
    // test here.
    ASSERT_TRUE(listed->languages && listed->streaming);
    transcribe_model* m = nullptr;
    ASSERT_EQ(load(path, &m), TRANSCRIBE_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m, &caps), TRANSCRIBE_OK);
    // Gathered into a vector so that number, order and spelling are compared in one go.
    std::vector<std::string> reported;
    for (int32_t i = 0; i < caps.n_languages; ++i) reported.emplace_back(caps.languages[i]);
    EXPECT_EQ(reported, *listed->languages);
    // The C interface gives the flag as an integer, and any non-zero value counts as true.
    EXPECT_EQ(caps.supports_streaming != 0, *listed->streaming);
    transcribe_model_free(m);
  }
}

TEST(EngineStructures, InitialisersAndSizeChecks) {
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  EXPECT_EQ(p.struct_size, sizeof p);
  // The size is checked before the file is looked for: were it the other way round, the made-up
  // path /x would give the not-found status.
  p.struct_size = 3;
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file("/x", &p, &m), TRANSCRIBE_ERR_BAD_STRUCT_SIZE);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(rp.spec_k_drafts, -1);
  EXPECT_EQ(rp.timestamps, TRANSCRIBE_TS_AUTO);
  // 21 is the last status with a text. The binding relies on the null that follows and writes
  // "status 22" by itself.
  for (int32_t code = 0; code <= 21; ++code) EXPECT_NE(transcribe_status_string(code), nullptr) << code;
  EXPECT_EQ(transcribe_status_string(22), nullptr);
  EXPECT_STREQ(transcribe_version(), "0.4.2");
}

TEST(EngineStatuses, HonestRefusals) {
  TempDir dir;
  transcribe_model* ps = nullptr;
  ASSERT_EQ(load(std::string(VELTO_BINARY_DIR) + "/resources/models/velto-en-us.gguf", &ps), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(ps, &sp, &s), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = TRANSCRIBE_TASK_TRANSLATE;
  EXPECT_EQ(transcribe_run(s, nullptr, 0, &rp), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
  // Initialised again to drop the translate task, which would otherwise be refused before the
  // language is reached.
  transcribe_run_params_init(&rp);
  rp.language = "de";
  EXPECT_EQ(transcribe_run(s, nullptr, 0, &rp), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  rp.language = "en";
  // No samples is a valid run: a null pointer with count 0 succeeds and leaves an empty text, not
  // a null one.
  EXPECT_EQ(transcribe_run(s, nullptr, 0, &rp), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "");
  transcribe_capabilities c;
  transcribe_capabilities_init(&c);
  ASSERT_EQ(transcribe_model_get_capabilities(ps, &c), TRANSCRIBE_OK);
  ASSERT_EQ(c.n_languages, 1);
  EXPECT_STREQ(c.languages[0], "en");
  EXPECT_EQ(c.supports_translate, 0);
  EXPECT_EQ(c.supports_streaming, 1);
  EXPECT_EQ(c.max_timestamp_kind, TRANSCRIBE_TS_WORD);
  transcribe_session_free(s);
  transcribe_model_free(ps);

  transcribe_model* batch_only = nullptr;
  // The last argument switches the model's streaming flag off.
  std::string path = dir.write("b.gguf", velto::make_model::scripted_model("b", "{}", {"en"}, false).bytes());
  ASSERT_EQ(load(path, &batch_only), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_session_init(batch_only, &sp, &s), TRANSCRIBE_OK);
  transcribe_stream_params stp;
  transcribe_stream_params_init(&stp);
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_stream_begin(s, &rp, &stp), TRANSCRIBE_ERR_UNSUPPORTED_STREAMING);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // The refused begin has opened no stream, so feeding is an error of state and not of arguments.
  EXPECT_EQ(transcribe_stream_feed(s, nullptr, 0, &u), TRANSCRIBE_ERR_INVALID_STATE);
  transcribe_session_free(s);
  transcribe_model_free(batch_only);

  transcribe_model* vad = nullptr;
  ASSERT_EQ(load(std::string(VELTO_BINARY_DIR) + "/resources/velto-vad.gguf", &vad), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_session_init(vad, &sp, &s), TRANSCRIBE_OK);
  // A session can be made on this model, but transcribing is not what it does, so the refusal
  // comes only from the run.
  EXPECT_EQ(transcribe_run(s, nullptr, 0, &rp), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  transcribe_session_free(s);
  transcribe_model_free(vad);
}

}  // namespace
