// Model files and engine scripts made at test time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace velto::testing {

using velto::test::TempDir;

// Devices: 0 CPU, 1 GPU with an id, 2 undescribable, 3 accelerator,
// 4 unknown type 7, 5 integrated GPU.
inline const char* kLibraryScript = R"({"library":{"devices":[
  {"name":"CPU","description":"Test CPU","kind":"CPU","memory_total":1000,"device_type":0},
  {"name":"GPU0","description":"Test GPU","kind":"GPU","device_id":"gpu-uuid-1","memory_total":8000,"device_type":1},
  {"name":"Bad","description":"x","kind":"GPU","device_type":1,"info_status":4},
  {"name":"NPU","description":"Test NPU","kind":"ACCEL","memory_total":0,"device_type":3},
  {"name":"Odd","description":"","kind":"MYSTERY","device_type":7},
  {"name":"iGPU","description":"Integrated","kind":"GPU","memory_total":2000,"device_type":2}
]}})";

// Each reply list mixes successes with bare statuses, so tests can reach both from one model. The
// first run also carries text for standard output, the stream on which Coprocess reads frames. In
// the stream, full is always committed followed by tentative: "hel" and then "hello" are wholly
// tentative, and finalize moves "hello" to committed. The second feed repeats revision 1 and
// carries no text. Being a raw literal, {n_samples} and {sum} reach the model file as written.
inline const char* kModelScript = R"({"arch":"scripted","variant":"test","backend":"CPU",
 "capabilities":{"languages":["en","de"],"max_timestamp_kind":"Word","supports_streaming":true,"max_audio_ms":600000},
 "supports":[0,7],
 "runs":[{"text":"heard {n_samples} samples sum {sum}","language":"en","stdout":"native chatter on stdout\n"},
         {"status":8},
         {"status":13,"text":"partial words"}],
 "stream":{"feeds":[
   {"update":{"result_changed":true,"revision":1,"input_received_ms":10,"tentative_changed":true},
    "text":{"full":"hel","committed":"","tentative":"hel"}},
   {"update":{"revision":1,"input_received_ms":20}},
   {"status":8},
   {"update":{"result_changed":true,"revision":2,"tentative_changed":true},
    "text":{"full":"hello","committed":"","tentative":"hello"}}],
  "finalize":{"update":{"result_changed":true,"is_final":true,"revision":3,"committed_changed":true},
    "text":{"full":"hello","committed":"hello","tentative":""},"transcript":{"text":"hello","language":"en"}}}})";

// The script is passed on as it stands and the returned path names the written file. Two models in
// one directory need different names, since equal names give the same path.
inline std::string write_scripted_model(const TempDir& dir, const std::string& name, const std::string& script) {
  // An absolute name would replace the directory instead of being joined to it.
  std::string path = (dir.path() / name).string();
  make_model::scripted_model("Scripted test engine", script).write_file(path);
  return path;
}

}  // namespace velto::testing
