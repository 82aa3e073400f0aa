// Writes the seed files of the fuzz targets whose formats our own code
// writes: model files (through the model writer), worker frames and messages
// (through the protocol's writers), settings store files, provider replies
// and catalog documents cut from the embedded catalog.
//   velto_fuzz_seed_writer OUT_DIR CATALOG_JSON
// Each kind goes to its own folder under OUT_DIR: model, frames, settings,
// llm, catalog.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_supervisor/protocol/protocol.hpp"
#include "json/json.hpp"
#include "settings/settings.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;

// Set by any step that cannot write, encode or read, and never cleared. The remaining seeds are
// still written, and main turns the flag into the exit status at the end.
bool failed = false;

void put(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that could not be opened is caught here too, because writing to a stream that failed to
  // open leaves it failed.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    failed = true;
  }
}

// The view borrows the container's storage, so the container must outlive it. The length is an
// element count, which equals the byte count only for one-byte elements.
template <class Bytes>
std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void write_models(const fs::path& dir) {
  using namespace velto::make_model;
  // The view passed to put may point into a temporary model. That is fine because temporaries live
  // until the end of the full expression, after put has returned.
  put(dir, "vad.gguf", vad_model().bytes());
  put(dir, "vad-languages.gguf", vad_model({"en", "de", "fr", "zh"}).bytes());
  put(dir, "pocketsphinx.gguf", pocketsphinx_model("/usr/share/pocketsphinx/model/en-us").bytes());
  put(dir, "scripted.gguf",
      scripted_model("Scripted", R"({"arch":"scripted","runs":[{"text":"hello {n_samples}"}]})",
                     {"en", "es"}, false)
          .bytes());
  // The keys the model manager reads from downloaded speech models.
  GgufWriter stt;
  stt.add_string("general.architecture", "whisper");
  stt.add_string("general.name", "Speech model");
  stt.add_string("stt.variant", "base");
  stt.add_string_array("general.languages", {"en", "de"});
  stt.add_bool("stt.capability.streaming", true);
  stt.add_bool("stt.capability.translate", false);
  stt.add_bool("stt.capability.lang_detect", true);
  stt.add_u32("general.alignment", 32);
  put(dir, "stt.gguf", stt.bytes());
}

// Each request that encodes gives a single frame file and a part of session.frames. Replies are
// written as JSON only.
void write_frames(const fs::path& dir) {
  namespace p = velto::protocol;
  namespace req = velto::protocol::req;
  const std::vector<float> samples = {0.0f, 0.25f, -0.5f, 1.0f};
  req::Load load;
  load.path = "/models/velto-en-us.gguf";
  load.device = p::DeviceSelection::by_key("cpu:0");
  req::Run run;
  run.options.language = "en";
  // The table's order is the order of the frames in session.frames. The entries copy load and run,
  // so both must be filled in before this point.
  const std::vector<std::pair<std::string, p::Request>> requests = {
      {"hello", req::Hello{true}},  {"load", load},
      {"run", run},                 {"stream-begin", req::StreamBegin{}},
      {"feed", req::Feed{}},        {"finalize", req::Finalize{true}},
      {"stream-reset", req::StreamReset{}},
  };
  std::string all;
  for (const auto& [name, r] : requests) {
    // The samples are chosen by the entry's name, not its type: renaming "run" or "feed" here
    // would send that request with an empty span.
    auto frame = p::write_request(r, name == "run" || name == "feed" ? std::span<const float>(samples)
                                                                      : std::span<const float>());
    if (!frame) {
      std::fprintf(stderr, "cannot encode %s: %s\n", name.c_str(), frame.error().c_str());
      failed = true;
      // A request that cannot be encoded is left out of the session as well, and the loop goes on
      // with the next one.
      continue;
    }
    put(dir, name + ".frame", as_text(*frame));
    all.append(as_text(*frame));
    // The message alone: the target reads its bytes as JSON as well.
    if (auto json = p::request_to_json(r)) put(dir, name + ".json", *json);
  }
  put(dir, "session.frames", all);
  namespace resp = velto::protocol::resp;
  velto::engine::Transcript transcript;
  transcript.text = "hello world";
  transcript.language = "en";
  const std::vector<std::pair<std::string, p::Response>> responses = {
      {"hello", resp::Hello{std::vector<velto::engine::DeviceInfo>(1)}},
      {"loaded", resp::Loaded{}},
      {"transcript", resp::Transcript{transcript}},
      {"fed", resp::Fed{{}, velto::engine::StreamText{"a b", "a", " b"}}},
      {"finalized", resp::Finalized{{}, {}, "en"}},
      {"ok", resp::Ok{}},
      {"error", resp::Error{"no model loaded"}},
      {"backend-error", resp::BackendError{"device lost"}},
  };
  // The prefix keeps replies apart from requests in the shared folder: both tables have a "hello",
  // and without it the reply would overwrite the request's hello.json.
  for (const auto& [name, r] : responses) put(dir, "reply-" + name + ".json", p::response_to_json(r));
}

void write_settings(const fs::path& dir) {
  const velto::json::Value settings = velto::settings::get_default_settings().to_json();
  velto::json::Value store;
  // The same settings are written twice: here nested under the store key, and below as the bare
  // object.
  store.set(std::string(velto::settings::kStoreKey), settings);
  put(dir, "store.json", store.to_string(velto::json::Form::Pretty));
  put(dir, "settings.json", settings.to_string());
}

void write_replies(const fs::path& dir) {
  // The content is a string that itself holds JSON. The raw literal keeps the backslashes, so
  // decoding the reply once yields {"transcription":"Hello there."}, which can be parsed again.
  put(dir, "chat.json",
      R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"{\"transcription\":\"Hello there.\"}"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})");
  // The content list mixes a text block with a tool_use block that has no text member.
  put(dir, "messages.json",
      R"({"id":"m1","type":"message","role":"assistant","model":"m","content":[{"type":"text",)"
      R"("text":"Hello there."},{"type":"tool_use","id":"t","name":"n","input":{}}],)"
      R"("stop_reason":"end_turn"})");
  // The second entry has no "object" member, so the list covers both a fuller and a minimal entry.
  put(dir, "models.json", R"({"object":"list","data":[{"id":"model-a","object":"model"},{"id":"model-b"}]})");
  // Another list shape: the array is under "models" instead of "data", and entries carry "name"
  // instead of "id".
  put(dir, "model-names.json", R"({"models":[{"name":"model-a"},{"name":"model-b"}]})");
  put(dir, "error.json", R"({"error":{"message":"Invalid API key","type":"invalid_request_error","code":401}})");
}

// Small catalogs: the embedded catalog's other members with one model each.
void write_catalogs(const fs::path& dir, const fs::path& catalog) {
  std::ifstream in(catalog, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto doc = velto::json::Value::parse(text);
  // This pointer, and the list taken from it below, refer into doc, so doc must stay alive and
  // unchanged while the loop runs.
  const velto::json::Value* models = doc ? doc->find("models") : nullptr;
  // One test covers three cases: the text did not parse, it has no "models" member, or that member
  // is not an array.
  if (models == nullptr || models->as_array() == nullptr) {
    std::fprintf(stderr, "cannot read the catalog %s\n", catalog.c_str());
    failed = true;
    return;
  }
  const velto::json::Array& list = *models->as_array();
  // At most four files are written: ten models give catalog0.json to catalog3.json, two give
  // catalog0.json and catalog1.json, and an empty list gives none without counting as a failure.
  for (std::size_t i = 0; i < list.size() && i < 4; ++i) {
    // Working on a full copy keeps the catalog's other members and leaves the list being walked
    // untouched.
    velto::json::Value one = *doc;
    one.set("models", velto::json::Array{list[i]});
    put(dir, "catalog" + std::to_string(i) + ".json", one.to_string());
  }
}

}  // namespace

// Returns 2 for a wrong argument count, before anything is written, 1 if any step set the failure
// flag, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR CATALOG_JSON\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  write_models(out / "model");
  write_frames(out / "frames");
  write_settings(out / "settings");
  write_replies(out / "llm");
  write_catalogs(out / "catalog", argv[2]);
  return failed ? 1 : 0;
}
