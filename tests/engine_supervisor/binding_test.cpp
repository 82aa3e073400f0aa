// The engine binding against the real library, with single functions of the
// table replaced where a test needs the engine to misbehave.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine_supervisor/binding/binding.hpp"
#include "fixtures.hpp"
#include "logging/log.hpp"

namespace velto::engine {
namespace {

using Kind = BindingError::Kind;
using velto::testing::TempDir;

// Runs the binding on a table of engine functions that each test may alter. g_real keeps the
// functions of the loaded library, and g_table, a fresh copy of them for each test, is the one the
// binding is pointed at. A replacement may fake an answer, or count or record the call and pass it
// on to g_real. Most tests then load a scripted model, whose file says what its runs and streams
// return, and check the binding's errors, its busy rule and the order in which it frees engine
// objects.
Api g_real;
Api g_table;
// The table holds plain C function pointers, so the lambdas put into it cannot capture; what they
// count or return has to live in globals or statics.
int g_load_calls = 0;
const char* g_version = "0.4.2";
int32_t g_device_count = 0;

class BindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loaded once for the whole suite; the tests only copy this table and never write to it.
    auto a = load_api(std::string(VELTO_BINARY_DIR) + "/libtranscribe.so");
    ASSERT_TRUE(a) << a.error();
    g_real = *a;
  }
  void SetUp() override {
    // Starting from the real functions again undoes whatever the previous test replaced.
    g_table = g_real;
    g_load_calls = 0;
    // Counts the loads that get as far as the engine, so a test can show that a refusal came from
    // the binding alone. A test that replaces this entry itself loses the count.
    g_table.model_load_file = [](const char* p, const transcribe_model_load_params* lp, transcribe_model** out) {
      ++g_load_calls;
      return g_real.model_load_file(p, lp, out);
    };
    set_api_for_testing(&g_table);
    // Without this, a verdict on the version reached in an earlier test could decide the loads of
    // this one.
    reset_version_check_for_testing();
    // The order of the entries matters. The first run gives "fine" and the second ends with status
    // 13 and a partial text; the second feed of a stream reports state 3, its end, and finalize
    // fails with status 13.
    model = velto::testing::write_scripted_model(dir, "m.gguf", R"j({
      "capabilities":{"supports_streaming":true},
      "runs":[{"text":"fine"},{"status":13,"text":"half of it"}],
      "stream":{"feeds":[{"update":{"revision":1}},{"state":3,"update":{"is_final":true}}],
                "finalize":{"status":13}}})j");
  }
  void TearDown() override {
    // The binding must let go of g_table before the next test, and the version has to be checked
    // anew against the real library.
    set_api_for_testing(nullptr);
    reset_version_check_for_testing();
  }
  TempDir dir;
  std::string model;
};

TEST_F(BindingTest, StatusTable) {
  struct Row {
    int32_t code;
    Kind kind;
    // The kind's own prefix, then the context, the engine's text and the number. Kind Other has no
    // prefix, and as the engine has no text for 22, "status 22" stands in for it.
    std::string display;
  };
  const std::vector<Row> rows{
      {1, Kind::InvalidArgument, "invalid argument: ctx: invalid argument (status 1)"},
      {2, Kind::NotImplemented, "not implemented by this model: ctx: not implemented (status 2)"},
      {3, Kind::ModelFileNotFound, "model file not found: ctx: model file not found (status 3)"},
      {4, Kind::ModelLoad, "model load failed: ctx: not a transcribe model file (status 4)"},
      {5, Kind::ModelLoad, "model load failed: ctx: unknown model architecture (status 5)"},
      {6, Kind::ModelLoad, "model load failed: ctx: model data missing or corrupt (status 6)"},
      {7, Kind::OutOfMemory, "out of memory: ctx: out of memory (status 7)"},
      {8, Kind::Backend, "backend error: ctx: compute backend failure (status 8)"},
      {9, Kind::InvalidArgument, "invalid argument: ctx: invalid state (status 9)"},
      {10, Kind::Unsupported, "unsupported request: ctx: task not supported by this model (status 10)"},
      {11, Kind::Unsupported, "unsupported request: ctx: language not supported by this model (status 11)"},
      {12, Kind::Unsupported, "unsupported request: ctx: streaming not supported by this model (status 12)"},
      {13, Kind::Aborted, "operation aborted: ctx: aborted (status 13)"},
      {14, Kind::BadStructSize, "ABI struct-size mismatch: ctx: struct size mismatch (status 14)"},
      {15, Kind::Unsupported, "unsupported request: ctx: timestamp kind not supported by this model (status 15)"},
      {16, Kind::Unsupported, "unsupported request: ctx: feature not supported by this model (status 16)"},
      {17, Kind::InputTooLong, "input too long: ctx: input too long (status 17)"},
      {18, Kind::OutputTruncated, "output truncated before end-of-stream: ctx: output truncated (status 18)"},
      {19, Kind::OutputRepetition, "output began repeating before end-of-stream: ctx: output repetition (status 19)"},
      {20, Kind::UnsupportedRole, "unsupported role: ctx: unsupported role (status 20)"},
      {21, Kind::InputTooShort, "input too short: ctx: input too short (status 21)"},
      {22, Kind::Other, "ctx: status 22 (status 22)"},
  };
  EXPECT_TRUE(check_status(0, "ctx"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    auto r = check_status(row.code, "ctx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().display(), row.display);
    // check_status() sees only a code and so never attaches a result, not even for 13 or 18; the
    // partial text of a failed run is added by run() itself.
    EXPECT_FALSE(r.error().partial.has_value());
  }
  // An empty context takes its colon with it.
  EXPECT_EQ(check_status(7, "").error().message, "out of memory (status 7)");
}

TEST_F(BindingTest, BaseVersionCheckRefusesEveryLoadWithoutCallingTheEngine) {
  // Reads g_version at the time of the call, so each row below can change it without touching the
  // table again.
  g_table.version = [] { return g_version; };
  struct Row {
    const char* version;
    bool passes;
  };
  // Only the leading number has to match: a suffix or a trailing dot is ignored, but "v0.4.2" does
  // not begin with a number. A null version is refused as well, and shows as an empty text in the
  // message.
  for (const auto& row : std::vector<Row>{{"0.4.2-rc1", true}, {"0.4.2.", true}, {"0.4.2", true}, {"0.4.3", false},
                                          {"v0.4.2", false}, {nullptr, false}}) {
    SCOPED_TRACE(row.version ? row.version : "(null)");
    // Each row needs its own check; otherwise the verdict on the first version could stand for all
    // of them.
    reset_version_check_for_testing();
    g_version = row.version;
    g_load_calls = 0;
    // Loading twice shows that a refusal still holds, with the same message, once the check has
    // been made.
    for (int i = 0; i < 2; ++i) {
      auto m = EngineModel::load(model, {});
      EXPECT_EQ(m.has_value(), row.passes);
      if (!row.passes) {
        EXPECT_EQ(m.error().kind, Kind::VersionMismatch);
        EXPECT_EQ(m.error().display(),
                  std::string("native library version mismatch: loaded transcribe library is ") +
                      (row.version ? row.version : "") +
                      ", but these bindings were generated for 0.4.2 (base versions must match pre-1.0)");
      }
    }
    // Two loads reach the engine if the version passes and none if it does not, so the check comes
    // before the call.
    EXPECT_EQ(g_load_calls, row.passes ? 2 : 0);
  }
  // The dots left at the end once the rest is cut off go too.
  EXPECT_EQ(base_version("1.2.3..x"), "1.2.3");
}

TEST_F(BindingTest, BackendStatusWithoutDevicesExplainsTheModuleOrder) {
  // Fails without opening the file, so the path /m.gguf used below need not exist.
  g_table.model_load_file = [](const char*, const transcribe_model_load_params*, transcribe_model**) { return 8; };
  g_table.device_count = [] { return g_device_count; };
  g_device_count = 0;
  auto m = EngineModel::load("/m.gguf", {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Backend);
  EXPECT_EQ(m.error().message,
            "load /m.gguf: compute backend failure (status 8); dynamic-backends builds require backend modules to be "
            "loaded before model load. Call velto::engine::init_backends_default() when modules are bundled next to "
            "libtranscribe, or init_backends(dir) for a custom provider directory.");
  // Same status, but now there is a device: missing modules can no longer be the reason, so the
  // hint has to go.
  g_device_count = 1;
  EXPECT_EQ(EngineModel::load("/m.gguf", {}).error().message, "load /m.gguf: compute backend failure (status 8)");
}

TEST_F(BindingTest, PathChecksComeBeforeTheEngine) {
  // Neither 0xff nor 0xfe can occur in UTF-8. Each one becomes its own replacement character (EF
  // BF BD), which keeps the message itself valid.
  auto bad = EngineModel::load(std::string("/tmp/\xff\xfe.gguf"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::InvalidArgument);
  EXPECT_EQ(bad.error().message, "non-UTF-8 path: /tmp/\xEF\xBF\xBD\xEF\xBF\xBD.gguf");
  // The length 8 keeps the bytes after the NUL, which a plain literal would lose. "/tmp/a" fills
  // positions 0 to 5, hence position 6 in the message.
  auto nul = EngineModel::load(std::string("/tmp/a\0b", 8), {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "string contains an interior NUL byte: nul byte found in provided data at position: 6");
  // The C interface takes paths as NUL-terminated strings, so the second path would have reached
  // the engine as "/tmp/a", another file.
  EXPECT_EQ(g_load_calls, 0);
}

TEST_F(BindingTest, LogBridgeLevels) {
  log::Capture cap;
  log_bridge(1, "one", nullptr);
  log_bridge(2, "two", nullptr);
  log_bridge(3, "three\n\n", nullptr);
  log_bridge(4, "four\r\n", nullptr);
  log_bridge(5, "five", nullptr);
  // Levels outside 1 to 5 are dropped, and so is a null text.
  log_bridge(0, "dropped", nullptr);
  log_bridge(6, "dropped", nullptr);
  log_bridge(1, nullptr, nullptr);
  log_bridge(1, "bad \xff byte", nullptr);
  auto recs = cap.records();
  // Nine calls, less the two unknown levels and the null text.
  ASSERT_EQ(recs.size(), 6u);
  std::vector<std::pair<log::Level, std::string>> got;
  for (const auto& r : recs) {
    EXPECT_EQ(r.target, kBindingLogTarget);
    got.emplace_back(r.level, r.message);
  }
  // Only newlines are taken off the end, however many there are: "three" loses both of its own,
  // while "four" keeps its carriage return. Level 5 arrives as Info.
  EXPECT_EQ(got, (std::vector<std::pair<log::Level, std::string>>{{log::Level::Info, "one"},
                                                                  {log::Level::Warn, "two"},
                                                                  {log::Level::Error, "three"},
                                                                  {log::Level::Debug, "four\r"},
                                                                  {log::Level::Info, "five"},
                                                                  {log::Level::Info, "bad \xEF\xBF\xBD byte"}}));
}

TEST_F(BindingTest, DeviceListingSkipsDevicesTheEngineCannotDescribe) {
  g_table.device_count = [] { return 3; };
  // The handles are made-up addresses that carry the index, 0x1000 for device 0 and so on. They
  // may only be passed back to device_get_info below, never followed.
  g_table.device_get = [](int32_t i) { return reinterpret_cast<transcribe_device*>(uintptr_t(0x1000 + i)); };
  g_table.device_get_info = [](const transcribe_device* d, transcribe_device_info* info) -> int32_t {
    auto i = reinterpret_cast<uintptr_t>(d) - 0x1000;
    // The device in the middle fails, so that skipping it leaves a gap in the numbers.
    if (i == 1) return 6;
    info->name = i == 0 ? "Zero" : "Two";
    info->description = "";
    info->kind = "GPU";
    // An empty id means that the device has none, and the binding turns it into an empty optional.
    info->device_id = i == 0 ? "" : "id-2";
    info->memory_total = 42;
    // 7 is no type the binding knows; it must become Unknown and not cost the device its place in
    // the list.
    info->device_type = i == 0 ? 1 : 7;
    return 0;
  };
  auto devices = list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 0u);
  EXPECT_EQ(devices[0].device_type, DeviceType::Gpu);
  EXPECT_FALSE(devices[0].device_id.has_value());
  // The index is still the engine's own number, 2 and not 1: skipping a device must not renumber
  // the later ones, or a choice by index would pick the wrong device.
  EXPECT_EQ(devices[1].index, 2u);
  EXPECT_EQ(devices[1].device_type, DeviceType::Unknown);
  EXPECT_EQ(to_device_info(devices[1]).key, R"j(["GPU","id","id-2"])j");
}

TEST_F(BindingTest, BusyRefusalsWhileAStreamIsOpen) {
  auto m = EngineModel::load(model, {});
  ASSERT_TRUE(m) << m.error().display();
  // Two sessions on one model, because the busy state belongs to the model: the stream of s1 must
  // also hold up s2.
  auto s1 = EngineSession::create(*m);
  auto s2 = EngineSession::create(*m);
  ASSERT_TRUE(s1 && s2);
  auto stream = s1->stream_begin({}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  auto run = s2->run({}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "model busy: a stream is active on this model; finish or drop it before run()");
  auto second = s2->stream_begin({}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "model busy: a stream is already active on this model");
  // The first scripted feed sets no state, so the stream stays open; the second one ends it.
  EXPECT_TRUE(stream->feed(std::vector<float>(10)));
  // The engine reports the stream ended (state 3): the model is free again.
  EXPECT_TRUE(stream->feed(std::vector<float>(10)));
  EXPECT_FALSE(stream->active());
  // The stream object still exists here. What frees the model is the end the engine reported, not
  // the owner's destruction.
  auto after = s2->run({}, {});
  ASSERT_TRUE(after) << after.error().display();
  // This is the first scripted run, so the refused one above never reached the engine; otherwise
  // the text would be "half of it".
  EXPECT_EQ(after->text, "fine");
}

TEST_F(BindingTest, RunFailuresCarryPartialResultsAndTextsAreCheckedFirst) {
  auto m = EngineModel::load(model, {});
  auto s = EngineSession::create(*m);
  ASSERT_TRUE(s);
  int run_calls = 0;
  // The lambda below cannot capture run_calls, so it reaches the counter through this static
  // pointer.
  static int* counter = nullptr;
  counter = &run_calls;
  g_table.run = [](transcribe_session* ss, const float* x, int32_t n, const transcribe_run_params* p) {
    ++*counter;
    return g_real.run(ss, x, n, p);
  };
  RunOptions nul;
  nul.language = std::string("e\0n", 3);
  auto r = s->run({}, nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Nul);
  EXPECT_EQ(r.error().message, "nul byte found in provided data at position: 1");
  RunOptions vocab;
  // The NUL sits in the second entry, so checking only the first would not be enough.
  vocab.vocabulary = {"ok", std::string("b\0d", 3)};
  EXPECT_EQ(s->run({}, vocab).error().kind, Kind::Nul);
  EXPECT_EQ(run_calls, 0);
  // Uses up the scripted success, so that the next run is the one that ends with status 13.
  ASSERT_TRUE(s->run({}, {}));
  auto aborted = s->run({}, {});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, Kind::Aborted);
  // An aborted run is still an error, but the text the engine had by then travels inside it.
  ASSERT_TRUE(aborted.error().partial.has_value());
  EXPECT_EQ(aborted.error().partial->text, "half of it");
  // Status 13 from a finalize carries nothing.
  auto stream = s->stream_begin({}, {});
  ASSERT_TRUE(stream);
  auto fin = stream->finalize();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().kind, Kind::Aborted);
  EXPECT_FALSE(fin.error().partial.has_value());
  // A finalize that fails ends the stream all the same, so the model does not stay busy.
  EXPECT_FALSE(stream->active());
}

TEST_F(BindingTest, VadAndLanguageIdentification) {
  // NaN compares false with both bounds, so a test for "below 0 or above 1" would let it through.
  // The bounds themselves are allowed: 0.0 is used further down.
  for (float t : {-0.1f, 1.5f, NAN}) {
    auto v = VadSession::create(model, t);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "threshold must be between 0.0 and 1.0");
  }
  // The script changes only the sample rate, and that alone makes the model unsupported; the
  // message still shows 512 samples per frame.
  std::string vad8k = velto::testing::write_scripted_model(dir, "v8.gguf", R"j({"vad":{"info":{"sample_rate":8000}}})j");
  auto bad = VadSession::create(vad8k, 0.5f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported VAD model: 8000 Hz, 512 samples per frame");
  auto vad = VadSession::create(std::string(VELTO_BINARY_DIR) + "/resources/velto-vad.gguf", 0.0f);
  ASSERT_TRUE(vad) << vad.error();
  EXPECT_EQ(vad->frame_size(), 512);
  std::vector<float> audio(512 * 4, 0.0f);
  // Four frames of 512 samples, with a tone in samples 512 to 1535, which is exactly frames 1 and
  // 2. Frames 0 and 3 stay silent.
  for (size_t i = 512; i < 1536; ++i) audio[i] = 0.3f * std::sin(float(i) * 0.07f);
  auto r = vad->stream_feed(audio);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->probabilities.size(), 4u);
  EXPECT_LT(r->probabilities[0], 0.5f);
  EXPECT_GT(r->probabilities[1], 0.5f);
  EXPECT_GT(r->probabilities[2], 0.5f);
  EXPECT_LT(r->probabilities[3], 0.5f);
  ASSERT_EQ(r->segments.size(), 1u);
  // Times in milliseconds: at 16 kHz a frame lasts 512 / 16 = 32 ms, so frames 1 and 2 span 32 to
  // 96.
  EXPECT_EQ(r->segments[0], (std::pair<int64_t, int64_t>{32, 96}));
  // Less than one frame is no error; it just gives no probability yet.
  auto empty = vad->stream_feed(std::vector<float>(100));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->probabilities.empty());

  std::string lid = velto::testing::write_scripted_model(dir, "lid.gguf", R"j({"langid":{"runs":[{"candidates":[
      {"label":"de","name":"German","index":1,"probability":0.7,"score":2.0},
      {"label":"en","name":"English","index":0,"probability":0.3,"score":1.0}]}]}})j");
  auto l = LangIdSession::create(lid);
  ASSERT_TRUE(l);
  // An empty list is refused and not read as "every label", which is what nullopt means.
  EXPECT_EQ(l->run(audio, std::vector<std::string>{}).error().message, "allowed is empty; pass None for every label");
  EXPECT_EQ(l->run(audio, std::vector<std::string>{std::string("e\0", 2)}).error().kind, Kind::Nul);
  auto all = l->run(audio, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->candidates.size(), 2u);
  EXPECT_EQ(all->candidates[0].label, "de");
  EXPECT_FLOAT_EQ(all->candidates[0].probability, 0.7f);
  // The engine would offer both labels, as the call before shows; the list leaves only the one
  // named in it.
  auto only_en = l->run(audio, std::vector<std::string>{"en"});
  ASSERT_TRUE(only_en);
  ASSERT_EQ(only_en->candidates.size(), 1u);
  EXPECT_EQ(only_en->candidates[0].label, "en");
}

// However its owner was moved, every engine object is freed once, and before
// the model it belongs to (the last holder of that model); a stream dropped or
// assigned over is reset once and leaves its model free for runs.
TEST_F(BindingTest, OwnersLetEachEngineObjectGoOnceBeforeItsModel) {
  // Static so that the replaced functions can reach it. `log` is declared before the owners made
  // further down and so outlives them, since their frees at the end of the test still write to it.
  static std::vector<std::string>* events = nullptr;
  std::vector<std::string> log;
  events = &log;
  g_table.model_free = [](transcribe_model* m) {
    events->push_back("model");
    g_real.model_free(m);
  };
  g_table.session_free = [](transcribe_session* s) {
    events->push_back("session");
    g_real.session_free(s);
  };
  g_table.vad_session_free = [](transcribe_vad_session* v) {
    events->push_back("vad session");
    g_real.vad_session_free(v);
  };
  g_table.langid_session_free = [](transcribe_langid_session* l) {
    events->push_back("langid session");
    g_real.langid_session_free(l);
  };
  g_table.stream_reset = [](transcribe_session* s) {
    events->push_back("stream reset");
    g_real.stream_reset(s);
  };
  const std::string vad = std::string(VELTO_BINARY_DIR) + "/resources/velto-vad.gguf";
  const std::string lid = velto::testing::write_scripted_model(dir, "lid.gguf", R"j({"langid":{}})j");

  // Makes two owners and lets `held` take over one after the other. `what` is the event that
  // freeing such an object records, and each must be followed by its model's.
  auto moves = [&](const std::string& what, auto make) {
    log.clear();
    {
      auto first = make();
      auto second = make();
      auto held = std::move(first);
      // Moving hands the object over and frees nothing.
      EXPECT_TRUE(log.empty()) << what;
      // Assigning over `held` frees what it held, first the object and then its model, while the
      // second pair lives on.
      held = std::move(second);
      EXPECT_EQ(log, (std::vector<std::string>{what, "model"}));
    }
    // At the end of the block only `held` still owns something. The emptied `first` and `second`
    // must add no events, so the log is the same pair twice.
    EXPECT_EQ(log, (std::vector<std::string>{what, "model", what, "model"}));
  };
  moves("session", [&] {
    // `m` goes away when the lambda returns, which leaves the session as the last holder of the
    // model; freeing the session must therefore free the model too.
    auto m = EngineModel::load(model, {});
    return std::move(*EngineSession::create(*m));
  });
  moves("vad session", [&] { return std::move(*VadSession::create(vad, 0.5f)); });
  moves("langid session", [&] { return std::move(*LangIdSession::create(lid)); });

  // Two models, since one can have only a single open stream and the assignment below needs two at
  // once.
  auto m1 = EngineModel::load(model, {});
  auto m2 = EngineModel::load(model, {});
  ASSERT_TRUE(m1 && m2);
  auto s1 = EngineSession::create(*m1);
  auto s2 = EngineSession::create(*m2);
  ASSERT_TRUE(s1 && s2);
  log.clear();
  {
    auto begun = s1->stream_begin({}, {});
    ASSERT_TRUE(begun) << begun.error().display();
    // `begun` stays in scope after the move, so it would reset the stream a second time if it
    // still believed it owned it.
    EngineStream held = std::move(*begun);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(s1->run({}, {}));  // busy
    auto other = s2->stream_begin({}, {});
    ASSERT_TRUE(other) << other.error().display();
    // Resets the stream of s1, which `held` gives up, and takes over the one of s2. The two runs
    // below show which model became free and which did not.
    held = std::move(*other);
    EXPECT_EQ(log, std::vector<std::string>{"stream reset"});
    auto run = s1->run({}, {});
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_FALSE(s2->run({}, {}));  // still streaming
  }
  // The second reset comes from `held` at the end of the block; the moved-from `begun` and `other`
  // add none.
  EXPECT_EQ(log, (std::vector<std::string>{"stream reset", "stream reset"}));
  EXPECT_TRUE(s2->run({}, {}));
}

}  // namespace
}  // namespace velto::engine
