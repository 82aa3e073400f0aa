// The worker driven as a real child process, frame by frame.
#include <gtest/gtest.h>

#include "coprocess.hpp"
#include "fixtures.hpp"

namespace velto::testing {
namespace {

using namespace velto::protocol;

// Runs the worker as a child process and checks its replies, exit codes and log output over the
// three standard streams. The fixture writes a library script and a model script into a temporary
// directory, and the scripted engine takes devices, results and failures from them, so no real
// model is involved. Requests go out either as typed messages or as hand-built bytes where the
// input has to be malformed. Replies are compared as exact JSON or as parsed variants. Where a
// test checks the log of a worker, it first waits for the process to end, so that the log is
// complete.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a frame by hand: JSON length, JSON, PCM length in bytes, PCM. Nothing is validated, which
// lets tests send what the typed messages could not express. For "hello" without PCM the result is
// 05 00 00 00, the five letters, then 00 00 00 00.
std::vector<uint8_t> frame_of(std::string_view json, std::vector<uint8_t> pcm = {}) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t v) {
    // Lowest byte first, whatever the host's byte order: 6 becomes 06 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(uint32_t(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  put(uint32_t(pcm.size()));
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

// GoogleTest makes a new fixture for each test, so tests share neither scripts nor directory. The
// directory is owned here and outlives the workers, which are locals of the test bodies.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_script = dir.write("library.json", kLibraryScript);
    model = write_scripted_model(dir, "scripted.gguf", kModelScript);
  }
  Coprocess start(std::map<std::string, std::string> env = {}, std::vector<std::string> extra = {}) {
    // emplace leaves an existing key alone, so a test that passes its own TRANSCRIBE_SCRIPT keeps
    // it and the others get the default script.
    env.emplace("TRANSCRIBE_SCRIPT", library_script);
    std::vector<std::string> args{"--transcribe-worker"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Coprocess(worker_exe(), args, env);
  }
  // Only builds the request for the fixture's model; the test still has to send it and read the
  // reply.
  Request load(DeviceSelection device) { return req::Load{model, engine::Backend::Auto, std::move(device)}; }

  TempDir dir;
  std::string library_script, model;
};

TEST_F(WorkerTest, HelloWithoutDevicesAndCleanEndOfInput) {
  Coprocess w = start();
  // The length 0x20 is 32, the size of this JSON, and the four zero bytes at the end say that no
  // PCM follows. The explicit 4 is needed because a C string would end at the first zero byte.
  w.send(bytes_of(std::string("\x20\x00\x00\x00", 4) + R"j({"Hello":{"list_devices":false}})j" + std::string(4, '\0')));
  EXPECT_EQ(w.next_json(), R"j({"Hello":{"devices":null}})j");
  // Input that ends between two frames is a normal shutdown with code 0. Ending inside a frame is
  // an error, as the bad input test shows.
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(w.rest_of_stdout(), "");
}

TEST_F(WorkerTest, HelloListsDescribableDevicesWithKeysAndIndices) {
  Coprocess w = start();
  w.send(req::Hello{true});
  auto r = w.next();
  ASSERT_TRUE(r && std::holds_alternative<resp::Hello>(*r));
  const auto& devices = *std::get<resp::Hello>(*r).devices;
  ASSERT_EQ(devices.size(), 5u);  // the undescribable device at index 2 is skipped
  std::vector<uint64_t> indices;
  for (const auto& d : devices) indices.push_back(*d.index);
  // Indices keep the library's numbering, gap included, so they differ from list positions after
  // the skipped device: position 3 is index 4 and position 4 is index 5. Selecting by index in a
  // Load uses these numbers.
  EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1, 3, 4, 5}));
  // A key is JSON text with the kind, the name of the identifying field and its value. This device
  // is identified by id, the CPU below by name.
  EXPECT_EQ(devices[1].key, R"j(["GPU","id","gpu-uuid-1"])j");
  EXPECT_EQ(devices[0].key, R"j(["CPU","name","CPU"])j");
  EXPECT_EQ(devices[3].device_type, engine::DeviceType::Unknown);
  EXPECT_EQ(devices[4].device_type, engine::DeviceType::Igpu);
}

// Stream requests fail for want of a stream even when there is no model either; Run and
// StreamBegin fail for want of a model. Each refusal is an ordinary reply and the worker goes on
// serving.
TEST_F(WorkerTest, RequestsOutsideAStreamAndWithoutAModel) {
  Coprocess w = start();
  w.send(req::Feed{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no active stream"})j");
  w.send(req::Finalize{true});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no active stream"})j");
  w.send(req::StreamReset{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no active stream"})j");
  w.send(req::Run{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no model loaded"})j");
  w.send(req::StreamBegin{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no model loaded"})j");
}

TEST_F(WorkerTest, LoadByAutoKeyAndIndex) {
  Coprocess w = start();
  // The complete reply for the CPU. It is expected twice: for the automatic choice and for the
  // fallback when a stored key matches no device.
  const std::string loaded_cpu =
      R"j({"Loaded":{"arch":"scripted","variant":"test","backend":"CPU","device":"Test CPU","on_gpu":false,)j"
      R"j("capabilities":{"native_sample_rate":16000,"languages":["en","de"],"translate_target_languages":[],)j"
      R"j("max_timestamp_kind":"Word","supports_language_detect":false,"supports_translate":false,)j"
      R"j("supports_streaming":true,"supports_spec_decode":false,"max_audio_ms":600000},)j"
      R"j("supports_initial_prompt":true,"supports_long_form":false,"supports_vocabulary":true}})j";
  w.send(load(DeviceSelection::automatic()));
  EXPECT_EQ(w.next_json(), loaded_cpu);

  // By key: the GPU, and a GPU that has gone (automatic choice, a warning).
  w.send(load(DeviceSelection::by_key(R"j(["GPU","id","gpu-uuid-1"])j")));
  auto gpu = w.next();
  ASSERT_TRUE(gpu && std::holds_alternative<resp::Loaded>(*gpu));
  EXPECT_EQ(std::get<resp::Loaded>(*gpu).info.device, "Test GPU");
  EXPECT_TRUE(std::get<resp::Loaded>(*gpu).info.on_gpu);
  // A key that matches nothing falls back to the automatic choice with a warning in the log,
  // whereas an unknown index further down is an error.
  w.send(load(DeviceSelection::by_key(R"j(["GPU","id","gone"])j")));
  EXPECT_EQ(w.next_json(), loaded_cpu);

  // By index: the integrated GPU; a missing index; devices that cannot host.
  w.send(load(DeviceSelection::by_index(5)));
  auto igpu = w.next();
  ASSERT_TRUE(igpu && std::holds_alternative<resp::Loaded>(*igpu));
  EXPECT_EQ(std::get<resp::Loaded>(*igpu).info.device, "Integrated");
  // Indices 3 and 4 exist in the device list but are refused for their kind; 7 lies past the last
  // index, 5, and gets a different message.
  w.send(load(DeviceSelection::by_index(3)));
  EXPECT_EQ(w.next_json(), R"j({"Error":"Device index 3 (ACCEL) cannot host a model"})j");
  w.send(load(DeviceSelection::by_index(4)));
  EXPECT_EQ(w.next_json(), R"j({"Error":"Device index 4 (MYSTERY) cannot host a model"})j");
  w.send(load(DeviceSelection::by_index(7)));
  EXPECT_EQ(w.next_json(), R"j({"Error":"No compute device with index 7 (see --list-devices)"})j");
  // The failed load also unloaded the model.
  w.send(req::Run{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no model loaded"})j");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  EXPECT_NE(w.stderr_text().find("\x01WARN\tvelto_app_lib::engine_supervisor::worker\tStored transcribe GPU device "
                                 "'[\"GPU\",\"id\",\"gone\"]' is no longer available; using automatic device selection\n"),
            std::string::npos);
}

// Load failures of each kind come back as Error, even status 8, which a Run or Feed reports as
// BackendError. The worker survives each of them, so one process serves all four cases.
TEST_F(WorkerTest, LoadFailuresAreErrorsNeverBackendErrors) {
  Coprocess w = start();
  w.send(req::Load{dir.path() / "missing.gguf", engine::Backend::Auto, DeviceSelection::automatic()});
  auto missing = w.next_json();
  ASSERT_TRUE(missing);
  // Only the start is compared, because the rest contains the path of the temporary directory.
  EXPECT_TRUE(missing->starts_with(R"j({"Error":"Failed to load model: model file not found: load )j"));
  std::string foreign = dir.write("foreign.gguf", "GGUF\x03\x00\x00\x00 truncated");
  w.send(req::Load{foreign, engine::Backend::Auto, DeviceSelection::automatic()});
  auto truncated = w.next_json();
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->starts_with(R"j({"Error":"Failed to load model: model load failed: )j"));
  std::string not_ours = dir.write("notes.gguf", "hello, not a model");
  w.send(req::Load{not_ours, engine::Backend::Auto, DeviceSelection::automatic()});
  auto other = w.next_json();
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("not a transcribe model file (status 4)"), std::string::npos);
  // A valid scripted model whose load itself reports status 8, unlike the files above, which fail
  // as files.
  std::string backend_fail = write_scripted_model(dir, "b.gguf", R"j({"load":{"status":8}})j");
  w.send(req::Load{backend_fail, engine::Backend::Auto, DeviceSelection::automatic()});
  auto b = w.next();
  ASSERT_TRUE(b && std::holds_alternative<resp::Error>(*b));
  EXPECT_EQ(std::get<resp::Error>(*b).message,
            "Failed to load model: backend error: load " + backend_fail + ": compute backend failure (status 8)");
}

// The same samples are sent three times and answered in three ways, since the model script sets
// the outcome run by run. Adding or removing a Run shifts the answers of those after it.
TEST_F(WorkerTest, RunCarriesSamplesAndNativeStdoutNeverReachesTheFrames) {
  Coprocess w = start();
  w.send(load(DeviceSelection::automatic()));
  ASSERT_TRUE(w.next());
  std::vector<float> samples{0.5f, -1.0f, 0.25f};
  w.send(req::Run{}, samples);
  auto r = w.next();
  ASSERT_TRUE(r && std::holds_alternative<resp::Transcript>(*r));
  // The count and the sum (0.5 - 1.0 + 0.25 = -0.25) show that the samples arrived complete and
  // with their signs.
  EXPECT_EQ(std::get<resp::Transcript>(*r).transcript.text, "heard 3 samples sum -0.25");
  EXPECT_EQ(std::get<resp::Transcript>(*r).transcript.language, "en");
  // Status 8 from a run is the back end's failure.
  w.send(req::Run{}, samples);
  EXPECT_EQ(w.next_json(), R"j({"BackendError":"backend error: run: compute backend failure (status 8)"})j");
  // Status 13: the partial result is dropped.
  w.send(req::Run{}, samples);
  EXPECT_EQ(w.next_json(), R"j({"Error":"operation aborted: run: aborted (status 13)"})j");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  // What the engine prints to stdout turns up on stderr. On the real stdout it would land between
  // the frames and break the reading of every reply after it.
  EXPECT_NE(w.stderr_text().find("native chatter on stdout\n"), std::string::npos);
}

TEST_F(WorkerTest, StreamRequestsAndRefusalsDuringAStream) {
  Coprocess w = start();
  w.send(load(DeviceSelection::automatic()));
  ASSERT_TRUE(w.next());
  w.send(req::StreamBegin{});
  EXPECT_EQ(w.next_json(), R"j("Ok")j");
  w.send(req::Run{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"a stream is active; finalize or reset it first"})j");
  // 160 samples are 10 ms at 16 kHz, which is the input_received_ms expected below.
  std::vector<float> block(160, 0.1f);
  w.send(req::Feed{}, block);
  EXPECT_EQ(w.next_json(),
            R"j({"Fed":{"update":{"result_changed":true,"is_final":false,"revision":1,"input_received_ms":10,)j"
            R"j("audio_committed_ms":0,"buffered_ms":0,"committed_changed":false,"tentative_changed":true},)j"
            R"j("text":{"full":"hel","committed":"","tentative":"hel"}}})j");
  w.send(req::Feed{}, block);  // nothing changed: no text
  auto unchanged = w.next();
  ASSERT_TRUE(unchanged && std::holds_alternative<resp::Fed>(*unchanged));
  EXPECT_FALSE(std::get<resp::Fed>(*unchanged).text.has_value());
  w.send(req::Feed{}, block);  // a failing feed keeps the stream open
  EXPECT_EQ(w.next_json(), R"j({"BackendError":"backend error: stream feed: compute backend failure (status 8)"})j");
  // The refused Load must not touch the loaded model or the open stream; the Feed after it still
  // gets its text.
  w.send(req::Load{model, engine::Backend::Auto, DeviceSelection::automatic()});
  EXPECT_EQ(w.next_json(), R"j({"Error":"a stream is active; finalize or reset it first"})j");
  w.send(req::Feed{}, block);
  auto fed = w.next();
  ASSERT_TRUE(fed && std::holds_alternative<resp::Fed>(*fed));
  EXPECT_EQ(std::get<resp::Fed>(*fed).text->full, "hello");
  // With false the reply has a null language; the second stream passes true and gets "en". Either
  // way Finalize closes the stream, so the next Feed is refused.
  w.send(req::Finalize{false});
  EXPECT_EQ(w.next_json(),
            R"j({"Finalized":{"update":{"result_changed":true,"is_final":true,"revision":3,"input_received_ms":0,)j"
            R"j("audio_committed_ms":0,"buffered_ms":0,"committed_changed":true,"tentative_changed":false},)j"
            R"j("text":{"full":"hello","committed":"hello","tentative":""},"language":null}})j");
  w.send(req::Feed{}, block);
  EXPECT_EQ(w.next_json(), R"j({"Error":"no active stream"})j");
  // A new stream with the language asked for; then a reset.
  w.send(req::StreamBegin{});
  EXPECT_EQ(w.next_json(), R"j("Ok")j");
  w.send(req::Finalize{true});
  auto fin = w.next();
  ASSERT_TRUE(fin && std::holds_alternative<resp::Finalized>(*fin));
  EXPECT_EQ(std::get<resp::Finalized>(*fin).language, "en");
  w.send(req::StreamBegin{});
  EXPECT_EQ(w.next_json(), R"j("Ok")j");
  w.send(req::StreamReset{});
  EXPECT_EQ(w.next_json(), R"j("Ok")j");
  // The first reset closed the stream, so a second one is an error and not a silent success.
  w.send(req::StreamReset{});
  EXPECT_EQ(w.next_json(), R"j({"Error":"no active stream"})j");
}

// The NUL is written as a JSON escape, so the frame and its JSON are valid and the refusal is a
// normal reply. A raw zero byte inside the JSON text ends the worker instead, as the next test
// shows.
TEST_F(WorkerTest, NulCharactersInTextsAreRefusedBeforeTheEngine) {
  Coprocess w = start();
  w.send(frame_of(R"j({"Load":{"path":"/tmp/a\u0000b.gguf","backend":"Auto","device":"Auto"}})j"));
  EXPECT_EQ(w.next_json(),
            R"j({"Error":"Failed to load model: string contains an interior NUL byte: nul byte found in provided data at position: 6"})j");
  w.send(load(DeviceSelection::automatic()));
  ASSERT_TRUE(w.next());
  w.send(frame_of(R"j({"Run":{"options":{"language":"e\u0000n"}}})j"));
  EXPECT_EQ(w.next_json(),
            R"j({"Error":"string contains an interior NUL byte: nul byte found in provided data at position: 1"})j");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
}

// After input it cannot read, the worker has no sure start for the next frame, so it logs the
// failure and exits with 1 instead of replying. That is why each case needs its own process.
TEST_F(WorkerTest, BadInputEndsTheWorkerWithCodeOneAndNothingOnStdout) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  };
  // The first case stops two bytes into the four-byte length. The second announces 0x40000001
  // bytes, one more than 1 GiB, and sends none of them. A PCM length of 6 is not a whole number of
  // four-byte floats.
  std::vector<Case> cases{
      {"two bytes of garbage", {0x41, 0x42}},
      {"JSON section over 1 GiB", {0x01, 0x00, 0x00, 0x40}},
      {"not JSON", frame_of("hello")},
      {"unknown variant", frame_of(R"j("Dance")j")},
      {"missing field", frame_of(R"j({"Load":{"path":"/x","backend":"Auto"}})j")},
      {"PCM length 6", frame_of(R"j("Feed")j", std::vector<uint8_t>(6, 0))},
      {"PCM cut short", [] {
         auto f = frame_of(R"j("Feed")j", std::vector<uint8_t>(8, 0));
         // The header still promises 8 bytes of PCM while only 5 are left.
         f.resize(f.size() - 3);
         return f;
       }()},
      {"NUL inside the JSON text", frame_of(std::string("\"Fe\0ed\"", 7))},
      {"path not UTF-8", frame_of("{\"Load\":{\"path\":\"/tmp/\xff\xfe.gguf\",\"backend\":\"Auto\",\"device\":\"Auto\"}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coprocess w = start();
    w.send(c.input);
    // Without the end of input, a worker given a cut frame would go on waiting for the missing
    // bytes.
    w.close_stdin();
    EXPECT_EQ(w.wait(), 1);
    EXPECT_EQ(w.rest_of_stdout(), "");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the E of ERROR is one. The W of WARN is not, so those literals need no split.
    EXPECT_NE(w.stderr_text().find("\x01" "ERROR\tvelto_app_lib::engine_supervisor::worker\tProtocol read failed: "),
              std::string::npos);
  }
}

// The worker has to notice the end of its input while the engine is still busy; one that read
// stdin only between requests would stay in the hang. The exit code is 0, as for any normal end of
// input, and the Run is left unanswered.
TEST_F(WorkerTest, ClosingInputDuringAHungRunEndsAtOnceWithoutAnswer) {
  std::string hung = write_scripted_model(dir, "hang.gguf", R"j({"runs":[{"hang":true}]})j");
  Coprocess w = start();
  w.send(req::Load{hung, engine::Backend::Auto, DeviceSelection::automatic()});
  ASSERT_TRUE(w.next());
  w.send(req::Run{});
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(w.rest_of_stdout(), "");
}

TEST_F(WorkerTest, AnEngineCrashEndsTheProcessAfterItsNativeOutput) {
  std::string crashing = write_scripted_model(dir, "crash.gguf", R"j({"runs":[{"native_lines":3,"crash":true}]})j");
  Coprocess w = start();
  w.send(req::Load{crashing, engine::Backend::Auto, DeviceSelection::automatic()});
  ASSERT_TRUE(w.next());
  w.send(req::Run{});
  // The input stays open here, so the exit comes from the crash alone. Death by a signal is
  // expected as 128 plus its number: 134 for SIGABRT on Linux, where it is 6.
  EXPECT_EQ(w.wait(), 128 + SIGABRT);
  EXPECT_EQ(w.rest_of_stdout(), "");
  EXPECT_NE(w.stderr_text().find("scripted engine native output line 3\n"), std::string::npos);
}

// Writing to a pipe without a reader raises SIGPIPE on POSIX systems, which by default kills the
// process silently. Code 1 together with the log line shows that the worker saw the failed write
// as an error.
TEST_F(WorkerTest, AClosedResponsePipeEndsTheWorkerWithCodeOne) {
  Coprocess w = start();
  w.close_stdout();
  w.send(req::Hello{false});
  EXPECT_EQ(w.wait(), 1);
  EXPECT_NE(w.stderr_text().find("\x01" "ERROR\tvelto_app_lib::engine_supervisor::worker\tProtocol write failed: "),
            std::string::npos);
}

TEST_F(WorkerTest, AClosedResponsePipeDuringAStreamEndsTheWorkerWithCodeOne) {
  Coprocess w = start();
  w.send(load(DeviceSelection::automatic()));
  ASSERT_TRUE(w.next());
  w.send(req::StreamBegin{});
  // The Ok has to be read before stdout is closed, so that the failing write is the reply to Feed
  // and the message for a write during a stream is the one logged.
  ASSERT_EQ(w.next_json(), R"j("Ok")j");
  w.close_stdout();
  w.send(req::Feed{}, std::vector<float>(16, 0.0f));
  EXPECT_EQ(w.wait(), 1);
  EXPECT_NE(w.stderr_text().find("\tProtocol write failed during stream: "), std::string::npos);
}

TEST_F(WorkerTest, InitFailureAnswersEveryHello) {
  // The two ways to initialise get different statuses, 8 and 7, so that the reply tells which one
  // the worker took.
  std::string script = dir.write("init-fails.json", R"j({"library":{"init":{"status":8},"init_cpu":{"status":7}}})j");
  {
    Coprocess w = start({{"TRANSCRIBE_SCRIPT", script}});
    w.send(req::Hello{false});
    EXPECT_EQ(w.next_json(),
              R"j({"Error":"Failed to initialize transcribe backends: backend error: init_backends_default: compute backend failure (status 8)"})j");
    // A failed initialisation is reported to later Hellos too, whether or not they ask for the
    // device list.
    w.send(req::Hello{true});
    EXPECT_TRUE(w.next_json()->starts_with(R"j({"Error":"Failed to initialize)j"));
    // Loads still go ahead.
    w.send(load(DeviceSelection::automatic()));
    auto r = w.next();
    EXPECT_TRUE(r && std::holds_alternative<resp::Loaded>(*r));
  }
  // With --cpu-only the worker goes through init_backends_with instead of init_backends_default,
  // hence status 7 and the out of memory text.
  Coprocess cpu = start({{"TRANSCRIBE_SCRIPT", script}}, {"--cpu-only"});
  cpu.send(req::Hello{false});
  EXPECT_EQ(cpu.next_json(),
            R"j({"Error":"Failed to initialize transcribe backends: out of memory: init_backends_with: out of memory (status 7)"})j");
}

TEST_F(WorkerTest, LogLevelFromTheEnvironment) {
  // One engine message at debug level and one warning, both logged while the model loads. The
  // debug text ends in two newlines to see how the worker closes a record.
  std::string logging = write_scripted_model(dir, "log.gguf", R"j({"load":{"log":[{"level":4,"text":"engine debug line\n\n"},{"level":2,"text":"engine warning"}]}})j");
  struct Case {
    const char* value;
    bool debug_seen, warn_seen;
  };
  // Empty and unknown values act like Info: the warning passes, the debug line does not. With
  // "off" even the warning is dropped.
  for (const auto& c : std::vector<Case>{{"DEBUG", true, true}, {"warn", false, true}, {"nonsense", false, true},
                                          {"", false, true}, {"off", false, false}}) {
    SCOPED_TRACE(c.value);
    Coprocess w = start({{"VELTO_TRANSCRIBE_WORKER_LOG", c.value}});
    w.send(req::Load{logging, engine::Backend::Auto, DeviceSelection::automatic()});
    ASSERT_TRUE(w.next());
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0);
    std::string err = w.stderr_text();
    // After the debug text exactly one newline may follow: next comes either the \x01 that opens
    // another record or the end of the output. A second newline kept from the engine's text would
    // match neither.
    EXPECT_EQ(err.find("\x01" "DEBUG\tvelto_app_lib::engine_supervisor::binding\tengine debug line\n\x01") !=
                  std::string::npos || err.ends_with("\x01" "DEBUG\tvelto_app_lib::engine_supervisor::binding\tengine debug line\n"),
              c.debug_seen);
    EXPECT_EQ(err.find("\x01WARN\tvelto_app_lib::engine_supervisor::binding\tengine warning\n") != std::string::npos,
              c.warn_seen);
  }
}

}  // namespace
}  // namespace velto::testing
