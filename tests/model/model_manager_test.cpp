/*
 * Tests the model manager from creation to deletion against temporary folders and a recording
 * host. Env supplies a data folder, a hub cache and an optional bundled folder, all below one
 * temporary root. A typical test places files, creates the manager, which scans them and may
 * select a model, and then checks records, log text and host events. Files added after creation
 * are noticed by a rescan, a status update or calls that look at the disk themselves. Many counts
 * build on the 78 records an empty data folder gives, 5 built-in and 73 from the catalog.
 */
#include "managers/model/model_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "logging/log.hpp"
#include "managers/model/hub_cache.hpp"
#include "managers/model/list_models.hpp"
#include "model/fixtures.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using model::ModelInfo;
using model::ModelManager;
using testing::TempDir;
using testing::write_file;

constexpr const char* kParakeetRepo = "velto-computer/parakeet-unified-en-0.6b-gguf";
// Ids of hub models are the repository id, a slash and the file name. This one is the top-ranked
// catalog model and its default file, so tests use it wherever a ranked record is needed.
const std::string kParakeetId =
    std::string(kParakeetRepo) + "/parakeet-unified-en-0.6b-Q8_0.gguf";

struct FakeHost {
  std::string selected;
  bool onboarded{true};
  // Set: the selection cannot be saved, for this reason.
  std::optional<std::string> unsaved;
  // Event name and JSON payload, in the order emitted.
  std::vector<std::pair<std::string, std::string>> events;
  // Runs inside the emit call, after the event has been recorded, so a test can call back into the
  // manager while it is still emitting.
  std::function<void(std::string_view)> on_event;

  model::ModelHost host() {
    return model::ModelHost{
        .get_selected_model = [this] { return selected; },
        .set_selected_model = [this](const std::string& id) -> std::expected<void, std::string> {
          // A refused save leaves the old selection in place, as a settings file that cannot be
          // written would.
          if (unsaved) return std::unexpected(*unsaved);
          selected = id;
          return {};
        },
        .onboarding_completed = [this] { return onboarded; },
        .emit =
            [this](std::string_view e, const std::string& payload) {
              events.emplace_back(std::string(e), payload);
              if (on_event) on_event(e);
            },
    };
  }
  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& [e, p] : events) n += e == event;
    return n;
  }
};

// Declare it before the manager in a test: locals are destroyed in reverse order, so the host and
// the folders then outlast the manager that uses them.
struct Env {
  TempDir tmp;
  FakeHost host;
  fs::path data() const { return tmp / "data"; }
  fs::path models() const { return tmp / "data" / "models"; }
  // Matches the cache folder derived from the hf_home set in config(), which gets "hub" appended.
  // The two must agree or the fixtures would lie where the manager does not look.
  fs::path hf_cache() const { return tmp / "hf" / "hub"; }
  fs::path bundled() const { return tmp / "exe" / "resources" / "models"; }

  model::ModelManagerConfig config(bool with_bundled = false) {
    model::ModelManagerConfig c{.host = host.host()};
    c.app_data_dir = data();
    // Both locations point into the temporary root, which keeps the hub cache of the user running
    // the tests out of the model counts.
    c.hub_cache.hf_home = tmp / "hf";
    c.hub_cache.home = tmp / "home";
    // Sets the path without creating the folder, so a test can also cover a bundled folder that
    // does not exist.
    if (with_bundled) c.bundled_models_dir = bundled();
    return c;
  }
  std::shared_ptr<ModelManager> make(bool with_bundled = false) {
    auto mm = ModelManager::create(config(with_bundled));
    // A fatal assertion cannot be used in a function that returns a value. A failed creation is
    // recorded here and null is returned, so a test should assert the pointer before using it.
    EXPECT_TRUE(mm) << (mm ? "" : mm.error());
    return mm ? *mm : nullptr;
  }
  // A hub repository snapshot file linked to a blob, with refs/main.
  fs::path hub_file(std::string_view repo_id, std::string_view snapshot, std::string_view file,
                    std::string_view blob, std::string_view content = "blob") {
    const fs::path root = hf_cache() / hub::repo_folder_name(repo_id);
    write_file(root / "blobs" / std::string(blob), content);
    // Rewritten on each call, so after several calls for one repository refs/main names the
    // snapshot of the last one.
    write_file(root / "refs" / "main", std::string(snapshot));
    const fs::path dir = root / "snapshots" / std::string(snapshot);
    fs::create_directories(dir);
    const fs::path link = dir / std::string(file);
    // The fixed "../../blobs" fits snapshot names of a single folder. Creating a link that already
    // exists throws, so a file can be added just once per snapshot.
    fs::create_symlink(fs::path("../../blobs") / std::string(blob), link);
    return link;
  }
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ModelRegistry, EmptyDataFolderHoldsBuiltinsAndListedCatalogModels) {
  Env env;
  log::Capture cap;
  auto mm = env.make();
  ASSERT_TRUE(mm);
  EXPECT_TRUE(fs::is_directory(env.models()));
  const auto list = mm->get_available_models();
  EXPECT_EQ(list.size(), 5u + 73u);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Seeded 73 catalog model(s) into the registry"));
  for (const char* id : {"small", "medium", "turbo", "large", "breeze-asr"}) {
    EXPECT_TRUE(mm->get_model_info(id)) << id;
  }
  // Ranked catalog models first, in rank order.
  ASSERT_GE(list.size(), 10u);
  EXPECT_EQ(list[0].id, kParakeetId);
  EXPECT_TRUE(list[0].is_recommended);
  for (std::size_t i = 0; i < 10; ++i) {
    // Ranks count from 1, so the model at index 0 must have rank 1. The size assertion above keeps
    // this loop inside the list.
    EXPECT_EQ(mm->catalog().recommended_rank(list[i].id), i + 1) << list[i].id;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    // No entry may sort before its predecessor. Asking for "not less" rather than "greater" lets
    // entries that compare equal stand side by side.
    EXPECT_FALSE(model::model_list_less(list[i], list[i - 1], mm->catalog())) << i;
  }
  for (const auto& m : list) EXPECT_FALSE(m.is_downloaded) << m.id;
  // With no file on disk there is nothing to select, so the selection stays empty although
  // onboarding counts as complete.
  EXPECT_EQ(env.host.selected, "");
  EXPECT_FALSE(cap.contains("Auto-selecting model"));
  // No langid, vad or diarize model is listed.
  EXPECT_FALSE(mm->get_model_info("velto-computer/silero-vad-v6.2-gguf/silero-vad-v6.2-F32.gguf"));
}

TEST(ModelRegistry, CatalogRecordFields) {
  Env env;
  auto mm = env.make();
  auto m = mm->get_model_info(kParakeetId);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Parakeet Unified English 0.6B");
  EXPECT_EQ(m->description, "Best all-around choice for English dictation");
  EXPECT_EQ(m->filename, "parakeet-unified-en-0.6b-Q8_0.gguf");
  // Whole mebibytes, rounded down: 731357568 / 1048576 is about 697.5 and gives 697.
  EXPECT_EQ(m->size_mb, 731357568u / 1048576u);
  EXPECT_FLOAT_EQ(m->accuracy_score, 0.77f);
  EXPECT_FLOAT_EQ(m->speed_score, 0.96f);  // accelerated 25.28
  EXPECT_TRUE(m->supports_streaming);
  EXPECT_EQ(m->supported_languages, std::vector<std::string>{"en"});
  // A single supported language leaves nothing to choose from.
  EXPECT_FALSE(m->supports_language_selection);
  const auto* src = std::get_if<model::HuggingFaceSource>(&m->source);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->repo_id, kParakeetRepo);
  auto small = mm->get_model_info("small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->supported_languages.size(), 100u);
  EXPECT_EQ(small->supported_languages[29], "no");  // built-ins keep old codes
  const auto* url = std::get_if<model::UrlSource>(&small->source);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->url.ends_with("/ggml-small.bin"));
}

// Sort keys in turn: catalog rank, recommended flag, accuracy, speed and name, with scores from
// high to low. The scores include NaN and signed zeros because a plain float comparison with NaN
// is not a valid sort order, and sorting with it would be undefined behaviour.
TEST(ModelRegistry, FiveKeySortWithTotalOrder) {
  auto rec = [](std::string name, float acc, float speed, bool recommended = false) {
    ModelInfo m;
    m.id = "id-" + name;
    m.name = std::move(name);
    m.accuracy_score = acc;
    m.speed_score = speed;
    m.is_recommended = recommended;
    return m;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ModelInfo> v = {rec("b", 0.5f, 0.5f),  rec("a", 0.5f, 0.5f), rec("negzero", -0.0f, 0.1f),
                              rec("poszero", 0.0f, 0.1f), rec("nan", nan, 0.0f),
                              rec("negnan", -nan, 0.0f), rec("rec", 0.0f, 0.0f, true),
                              rec("fast", 0.5f, 0.9f)};
  // The lowest scores of the ordinary numbers here, yet it must come first, because a catalog rank
  // outweighs the scores.
  ModelInfo ranked = rec("ranked", -1.0f, -1.0f);
  ranked.id = kParakeetId;
  v.push_back(ranked);
  const auto& cat = catalog::embedded();
  std::stable_sort(v.begin(), v.end(),
                   [&](const ModelInfo& a, const ModelInfo& b) { return model::model_list_less(a, b, cat); });
  std::vector<std::string> names;
  for (const auto& m : v) names.push_back(m.name);
  // Positive NaN sorts above the numbers and negative NaN below them. "fast" beats "a" and "b" on
  // speed at equal accuracy, and the name decides between those two. "poszero" precedes "negzero"
  // although its name sorts later, so the sign of zero must already have decided.
  EXPECT_EQ(names, (std::vector<std::string>{"ranked", "rec", "nan", "fast", "a", "b", "poszero",
                                             "negzero", "negnan"}));
  EXPECT_LT(model::total_order_key(-0.0f), model::total_order_key(0.0f));
}

TEST(ModelRegistry, ModelListJsonIsPrettyWithKeysInOrder) {
  EXPECT_EQ(cli::write_model_list_json({}), "[]");
  ModelInfo local;
  local.id = "mine";
  local.name = "Mine";
  local.description = "d";
  local.filename = "mine.gguf";
  // 0.1f widened to double would print as 0.10000000149011612. The check for "0.1," below needs
  // the shortest text that stands for the float.
  local.accuracy_score = 0.1f;
  ModelInfo url = local;
  url.id = "u";
  url.source = model::UrlSource{"https://h/x.bin", std::nullopt};
  std::vector<ModelInfo> list = {local, url};
  const std::string pretty = cli::write_model_list_json(list);
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"id\": \"mine\",\n    \"name\": \"Mine\",\n"));
  EXPECT_NE(pretty.find("\"source\": \"Local\""), std::string::npos);
  EXPECT_NE(pretty.find("\"source\": {\n      \"Url\": {\n        \"url\": \"https://h/x.bin\",\n"
                        "        \"sha256\": null\n      }\n    },"),
            std::string::npos);
  EXPECT_NE(pretty.find("\"accuracy_score\": 0.1,"), std::string::npos);
  EXPECT_NE(pretty.find("\"supported_languages\": [],"), std::string::npos);
  const char* keys[] = {"id", "name", "description", "filename", "source", "size_mb", "is_downloaded",
                        "is_downloading", "partial_size", "accuracy_score", "speed_score",
                        "supports_translation", "is_recommended", "supported_languages",
                        "supports_language_selection", "is_custom", "supports_streaming",
                        "supports_language_detection"};
  // Each search starts where the previous key was found, so a key is looked for only from there
  // on, which is how the order is checked.
  std::size_t pos = 0;
  for (const char* k : keys) {
    auto at = pretty.find("\"" + std::string(k) + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  // The compact reply holds the same document.
  auto a = json::Value::parse(pretty);
  // Compares parsed values, so the two writers may differ in white space but not in content.
  auto b = json::Value::parse(model::model_list_to_json(list));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ModelRegistry, ListModelsCommandText) {
  std::vector<ModelInfo> list(2);
  list[0].id = "a";
  list[0].name = "Short";
  list[0].is_downloaded = true;
  list[0].is_recommended = true;
  list[1].id = "abc";
  list[1].name = "Long";
  // The id column is as wide as the longest id: "a" gets two blanks to match "abc", then two more
  // as the gap. A model that is not installed has one blank in place of the mark, which takes
  // three bytes in UTF-8 but one column.
  EXPECT_EQ(cli::format_model_list_text(list),
            "Available models (\u2713 = installed):\n"
            "  \u2713  a    Short  [recommended]\n"
            "     abc  Long\n");
  EXPECT_EQ(cli::format_model_list_text({}), "No models available.\n");

  Env env;
  auto mm = env.make();
  std::ostringstream out, err;
  EXPECT_EQ(cli::run_list_models(*mm, true, out, err), 0);
  auto doc = json::Value::parse(out.str());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->as_array());
  EXPECT_EQ(doc->as_array()->size(), 78u);
  // The JSON writer ends without a newline, as "[]" shows, so the command has to add it.
  EXPECT_TRUE(out.str().ends_with("]\n"));
  std::ostringstream text;
  EXPECT_EQ(cli::run_list_models(*mm, false, text, err), 0);
  EXPECT_TRUE(text.str().starts_with("Available models (\u2713 = installed):\n"));
  EXPECT_TRUE(err.str().empty());
}

TEST(ModelDiscovery, ModelsFolderEntries) {
  Env env;
  fs::create_directories(env.models());
  // Not a readable GGUF file, but it is still listed. With no metadata to use, the name comes from
  // the file name: "my-model_v2" becomes "My Model V2".
  write_file(env.models() / "my-model_v2.gguf", "not gguf");
  write_file(env.models() / "custom.bin", "weights");
  // File name of the built-in "small": it marks that record as downloaded instead of adding a
  // custom one.
  write_file(env.models() / "ggml-small.bin", "builtin");
  write_file(env.models() / ".hidden.gguf", "x");
  fs::create_directories(env.models() / "folder.gguf");
  write_file(env.models() / "caps.GGUF", "x");
  write_file(env.models() / "notes.txt", "x");
  write_file(env.models() / "parakeet-unified-en-0.6b-Q4_K_M.gguf", "q4");
  // A language detector, known by its file name, is not a model the user can pick and must stay
  // out of the list.
  write_file(env.models() / "lang-id-voxlingua107-ecapa-F16.gguf", "detector");
  fs::create_symlink(env.models() / "nowhere", env.models() / "broken.gguf");
  write_file(env.models() / "bad\xFFname.gguf", "x");
  // Opening a pipe for reading blocks until a writer appears, so the scan must check the file type
  // before it opens anything, or this test would hang.
  ASSERT_EQ(::mkfifo((env.models() / "pipe.gguf").c_str(), 0600), 0);
  testing::speech_model("whisper", "  Meta Name  ").write(env.models() / "named.gguf");

  log::Capture cap;
  auto mm = env.make();
  ASSERT_TRUE(mm);
  // The four additions are my-model_v2, custom, named and the Q4_K_M quantisation. The count also
  // covers the file with the invalid UTF-8 name, which the loop at the end does not ask for.
  EXPECT_EQ(mm->get_available_models().size(), 78u + 4u);

  auto custom = mm->get_model_info("my-model_v2");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->name, "My Model V2");
  EXPECT_EQ(custom->description, "Not officially supported");
  EXPECT_TRUE(custom->is_custom);
  EXPECT_TRUE(custom->is_downloaded);
  EXPECT_TRUE(std::holds_alternative<model::LocalSource>(custom->source));
  EXPECT_EQ(mm->get_model_info("named")->name, "Meta Name");
  EXPECT_EQ(mm->get_model_info("custom")->name, "Custom");
  EXPECT_TRUE(mm->get_model_info("small")->is_downloaded);
  EXPECT_FALSE(mm->get_model_info("ggml-small"));

  // The file lies in the models folder, yet its name matches a catalog repository. The record
  // therefore gets the hub id and the catalog name with the quantisation added, and is not treated
  // as custom.
  const std::string q4 = std::string(kParakeetRepo) + "/parakeet-unified-en-0.6b-Q4_K_M.gguf";
  auto quant = mm->get_model_info(q4);
  ASSERT_TRUE(quant);
  EXPECT_EQ(quant->name, "Parakeet Unified English 0.6B (Q4_K_M)");
  EXPECT_FALSE(quant->is_recommended);
  EXPECT_FALSE(quant->is_custom);
  EXPECT_TRUE(cap.contains("Discovered catalog quant in models dir: " + q4 +
                           " (parakeet-unified-en-0.6b-Q4_K_M.gguf)"));
  for (const char* absent : {".hidden", "folder", "caps", "notes", "broken", "pipe",
                             "lang-id-voxlingua107-ecapa-F16"}) {
    EXPECT_FALSE(mm->get_model_info(absent)) << absent;
  }
}

TEST(ModelDiscovery, BundledEngineModelIsCopiedListedAndAutoSelected) {
  Env env;
  testing::engine_model("PocketSphinx English (US)",
                        "Offline English recognition with the CMU PocketSphinx US English acoustic "
                        "and language models")
      .write(env.bundled() / "velto-en-us.gguf");
  log::Capture cap;
  auto mm = env.make(true);
  ASSERT_TRUE(mm);
  EXPECT_TRUE(fs::is_regular_file(env.models() / "velto-en-us.gguf"));
  EXPECT_TRUE(fs::is_regular_file(env.bundled() / "velto-en-us.gguf"));  // copied, not moved
  auto m = mm->get_model_info("velto-en-us");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "PocketSphinx English (US)");
  EXPECT_TRUE(m->description.starts_with("Offline English recognition"));
  EXPECT_EQ(m->supported_languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(m->supports_streaming);
  EXPECT_FALSE(m->supports_translation);
  EXPECT_TRUE(m->is_downloaded);
  // Selected during creation: the copy must come before discovery, and discovery before selection,
  // for a bundled model to be chosen on a first start.
  EXPECT_EQ(env.host.selected, "velto-en-us");
  EXPECT_TRUE(cap.contains("Auto-selecting model: velto-en-us (PocketSphinx English (US))"));
  EXPECT_TRUE(cap.contains("Migrating bundled model velto-en-us.gguf to user directory"));
  auto path = mm->get_model_path("velto-en-us");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, env.models() / "velto-en-us.gguf");
  // No stray temporary file is left beside it.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(env.models())) entries += !e.path().empty();
  // A single entry means the copy left just the finished file behind.
  EXPECT_EQ(entries, 1u);
}

TEST(ModelDiscovery, ExistingModelFileIsNeverReplacedByTheBundledOne) {
  Env env;
  testing::engine_model("Bundled", "b").write(env.bundled() / "velto-en-us.gguf");
  // Same name but different bytes, so the content read back tells which of the two files survived.
  write_file(env.models() / "velto-en-us.gguf", "user copy");
  auto mm = env.make(true);
  ASSERT_TRUE(mm);
  EXPECT_EQ(read_all(env.models() / "velto-en-us.gguf"), "user copy");
  // Without a bundled folder nothing happens either.
  Env bare;
  auto mm2 = bare.make(true);
  ASSERT_TRUE(mm2);
  EXPECT_FALSE(fs::exists(bare.models() / "velto-en-us.gguf"));
}

TEST(ModelSelection, OnboardingGateAndStaleSelection) {
  Env env;
  env.host.onboarded = false;
  env.host.selected = "gone-model";
  write_file(env.models() / "ggml-small.bin", "x");
  log::Capture cap;
  auto mm = env.make();
  // Clearing a selection whose model is gone does not wait for onboarding. Only choosing a
  // replacement does, although a usable model is already on disk.
  EXPECT_EQ(env.host.selected, "");
  EXPECT_TRUE(cap.contains("Selected model 'gone-model' is not available on disk; clearing selection"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Skipping model auto-selection until onboarding is complete"));

  env.host.onboarded = true;
  // Finishing onboarding does not trigger a selection by itself; it takes this call.
  mm->auto_select_model();
  EXPECT_EQ(env.host.selected, "small");
  EXPECT_TRUE(cap.contains("Successfully auto-selected model: small"));
}

// A store that cannot be written: a missing model stays selected and no
// other takes its place; an empty selection stays empty, and nothing is
// logged as selected.
TEST(ModelSelection, ASelectionTheSettingsCannotSaveIsNotClaimed) {
  const std::string reason = "The settings cannot be saved: /x/settings_store.json: Not a directory";
  struct Case {
    std::string stored;
    // The first row fails while clearing and must not go on to select "small" over a selection
    // that is still stored. The second has nothing to clear and fails while selecting.
    std::string warning;
  } cases[] = {
      {"gone-model", "The selection of model 'gone-model' could not be cleared: " + reason},
      {"", "Model small could not be auto-selected: " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Env env;
    env.host.selected = c.stored;
    env.host.unsaved = reason;
    write_file(env.models() / "ggml-small.bin", "x");
    log::Capture cap;
    auto mm = env.make();
    ASSERT_TRUE(mm);
    EXPECT_EQ(env.host.selected, c.stored);
    EXPECT_TRUE(cap.contains(log::Level::Warn, c.warning));
    EXPECT_FALSE(cap.contains("Successfully auto-selected model"));
    // The host must not be told of a change that was not stored.
    EXPECT_TRUE(env.host.events.empty());

    // Room again: the next rescan does what could not be done.
    env.host.unsaved.reset();
    mm->rescan();
    EXPECT_EQ(env.host.selected, "small");
    // The same message was checked to be absent above, so finding it in this capture proves that
    // the rescan logged it.
    EXPECT_TRUE(cap.contains("Successfully auto-selected model: small"));
  }
}

TEST(ModelSelection, RetiredSelectionIsKeptWhileItsFilesExist) {
  Env env;
  env.host.selected = "gigaam-v3-e2e-ctc";
  // An empty folder of the expected name is enough for the retired model to count as present.
  // Without it the selection would match nothing on disk and be cleared.
  fs::create_directories(env.models() / "giga-am-v3-int8");
  auto mm = env.make();
  EXPECT_EQ(env.host.selected, "gigaam-v3-e2e-ctc");
  auto present = mm->present_retired_models();
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(model::retired_model_to_json(present[0]),
            R"({"id":"gigaam-v3-e2e-ctc","name":"GigaAM v3","size_mb":151,"replacement_repo":"velto-computer/gigaam-v3-e2e-ctc-gguf"})");
}

TEST(ModelDiscovery, HubCacheModels) {
  Env env;
  // The catalog's default file through refs/main: marks the catalog record.
  env.hub_file(kParakeetRepo, "abc", "parakeet-unified-en-0.6b-Q8_0.gguf", "b1");
  // Another quantisation of it in an older snapshot of the same repository.
  env.hub_file(kParakeetRepo, "abc", "parakeet-unified-en-0.6b-Q6_K.gguf", "b2");
  // A foreign speech model and a foreign non-speech model.
  const fs::path other = env.hub_file("someone/asr", "r1", "tiny.gguf", "b3");
  // Replaces the content of the blob and leaves the link alone. The stored target is relative to
  // the folder of the link, so it has to be joined to that folder before it can be opened.
  testing::speech_model("whisper", "").write(other.parent_path() / fs::read_symlink(other));
  const fs::path llm = env.hub_file("someone/llm", "r2", "chat.gguf", "b4");
  testing::speech_model("llama", "Chat").write(llm.parent_path() / fs::read_symlink(llm));
  write_file(env.hf_cache() / "models--x--y" / "snapshots" / "s" / "notes.txt", "x");
  fs::create_directories(env.hf_cache() / "not-a-repo");
  // A snapshots folder that cannot be listed (a link to itself) is named in a
  // warning; the scan goes on.
  fs::create_directories(env.hf_cache() / "models--l--m");
  // Following the link ends in a "too many links" error, which is not the same as a missing
  // folder. Unlike a folder without permissions, it also fails for root.
  fs::create_symlink("snapshots", env.hf_cache() / "models--l--m" / "snapshots");

  log::Capture cap;
  auto mm = env.make();
  ASSERT_TRUE(mm);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Couldn't list HF snapshots at " +
                                                 (env.hf_cache() / "models--l--m" / "snapshots").string() + ": "));
  EXPECT_TRUE(mm->get_model_info(kParakeetId)->is_downloaded);
  auto q6 = mm->get_model_info(std::string(kParakeetRepo) + "/parakeet-unified-en-0.6b-Q6_K.gguf");
  ASSERT_TRUE(q6);
  EXPECT_TRUE(q6->is_downloaded);
  EXPECT_TRUE(cap.contains("Discovered catalog quant in HF cache: " + q6->id + " (" + kParakeetRepo + ")"));
  auto tiny = mm->get_model_info("someone/asr/tiny.gguf");
  ASSERT_TRUE(tiny);
  // The metadata name is empty, so the file name without its extension is used.
  EXPECT_EQ(tiny->name, "tiny");
  EXPECT_EQ(tiny->description, "From Hugging Face cache: someone/asr");
  // The revision recorded is the name of the snapshot folder the file was found in.
  EXPECT_EQ(std::get<model::HuggingFaceSource>(tiny->source).revision, "r1");
  EXPECT_TRUE(tiny->is_downloaded);
  EXPECT_FALSE(mm->get_model_info("someone/llm/chat.gguf"));
  // Two records are new: the Q6_K quantisation and tiny. The default file only marks an existing
  // catalog record, and the llama model is left out because it is not a speech model.
  EXPECT_EQ(mm->get_available_models().size(), 78u + 2u);
  auto p = mm->get_model_path(kParakeetId);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path().filename(), "abc");
}

TEST(ModelPaths, Errors) {
  Env env;
  write_file(env.models() / "ggml-small.bin", "x");
  write_file(env.models() / "ggml-small.bin.partial", "xx");
  write_file(env.models() / "mine.gguf", "x");
  write_file(env.models() / "whisper-medium-Q8_0.gguf", "mirror copy");
  auto mm = env.make();
  EXPECT_EQ(mm->get_model_info("small")->partial_size, 2u);
  EXPECT_EQ(mm->get_model_path("nope").error(), "Model not found: nope");
  EXPECT_EQ(mm->get_model_path("medium").error(), "Model not available: medium");
  // The complete file exists, but the partial file beside it makes a built-in count as incomplete.
  // A hub model further down is treated differently: there the partial file is removed and the
  // path is returned.
  EXPECT_EQ(mm->get_model_path("small").error(), "Model file is incomplete: small");
  mm->update_model("mine", [](ModelInfo& m) { m.is_downloading = true; });
  EXPECT_EQ(mm->get_model_path("mine").error(), "Model is currently downloading: mine");
  // Reset so that the later lookup gets past the download check and reaches the check on disk.
  mm->update_model("mine", [](ModelInfo& m) { m.is_downloading = false; });

  // A hub model found only in the models folder: a stale partial is removed.
  const std::string wm = "velto-computer/whisper-medium-gguf/whisper-medium-Q8_0.gguf";
  write_file(env.models() / "whisper-medium-Q8_0.gguf.partial", "stale");
  auto p = mm->get_model_path(wm);
  ASSERT_TRUE(p);
  EXPECT_FALSE(fs::exists(env.models() / "whisper-medium-Q8_0.gguf.partial"));

  log::Capture cap;
  fs::remove(env.models() / "mine.gguf");
  // The lookup notices that the file is gone and corrects the table as it fails. A discovered
  // model loses its record, while a catalog model keeps it and is marked as not downloaded, since
  // it can be fetched again.
  EXPECT_EQ(mm->get_model_path("mine").error(), "Complete model file not found: mine");
  EXPECT_TRUE(cap.contains("Removing vanished discovered model 'mine'"));
  EXPECT_FALSE(mm->get_model_info("mine"));
  fs::remove(env.models() / "whisper-medium-Q8_0.gguf");
  EXPECT_EQ(mm->get_model_path(wm).error(),
            "Complete model file not found in HF cache or models dir: " + wm);
  EXPECT_TRUE(cap.contains("Marking model '" + wm + "' as unavailable on disk"));
  EXPECT_FALSE(mm->get_model_info(wm)->is_downloaded);
  // One event for each of the two corrections. The earlier lookups failed without changing a
  // record and emitted nothing.
  EXPECT_EQ(env.host.count("models-updated"), 2u);
}

TEST(ModelRescan, AddsNewFilesAndIsSingleFlight) {
  Env env;
  auto mm = env.make();
  log::Capture cap;
  write_file(env.models() / "later.gguf", "x");
  bool nested = false;
  env.host.on_event = [&](std::string_view e) {
    if (e == "models-updated" && !nested) {
      // Set before the nested call, so the callback could not recurse without end if the nested
      // rescan emitted an event as well.
      nested = true;
      // Runs on the same thread, so the guard must turn the second call away rather than wait for
      // the first, which could not finish.
      mm->rescan();  // still inside the first rescan
    }
  };
  mm->rescan();
  EXPECT_TRUE(mm->get_model_info("later"));
  EXPECT_TRUE(cap.contains("Model rescan discovered 1 new model(s)"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Model rescan already in progress; skipping"));
  EXPECT_EQ(env.host.count("models-updated"), 1u);

  cap.clear();
  env.host.on_event = nullptr;
  mm->rescan();
  // The event follows a completed rescan even when nothing new was found; only the log line
  // depends on new models.
  EXPECT_EQ(env.host.count("models-updated"), 2u);
  EXPECT_FALSE(cap.contains("new model(s)"));
}

TEST(ModelDeletion, BuiltinCustomAndStale) {
  Env env;
  write_file(env.models() / "ggml-small.bin", "x");
  write_file(env.models() / "ggml-small.bin.partial", "x");
  write_file(env.models() / "mine.bin", "x");
  auto mm = env.make();
  log::Capture cap;
  ASSERT_TRUE(mm->delete_model("small"));
  EXPECT_FALSE(fs::exists(env.models() / "ggml-small.bin"));
  EXPECT_FALSE(fs::exists(env.models() / "ggml-small.bin.partial"));
  EXPECT_TRUE(cap.contains("Model file deleted successfully"));
  EXPECT_TRUE(cap.contains("Partial file deleted successfully"));
  // A built-in keeps its record after deletion so that it can be downloaded again. The custom
  // model below has no source to fetch from, and its record goes with the file.
  auto small = mm->get_model_info("small");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->is_downloaded);
  EXPECT_EQ(small->partial_size, 0u);
  ASSERT_FALSE(env.host.events.empty());
  // The payload is a JSON string, so the quotes belong to it.
  EXPECT_EQ(env.host.events.back(), (std::pair<std::string, std::string>{"model-deleted", "\"small\""}));

  ASSERT_TRUE(mm->delete_model("mine"));
  EXPECT_FALSE(mm->get_model_info("mine"));
  // A rescan lists whatever lies in the models folder, so the record staying away shows that the
  // file was really deleted.
  mm->rescan();
  EXPECT_FALSE(mm->get_model_info("mine"));

  // Deleting a known model without files succeeds and clears the record's state. An unknown id is
  // an error.
  ASSERT_TRUE(mm->delete_model("turbo"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "no files found on disk for turbo; clearing stale entry"));
  EXPECT_EQ(mm->delete_model("zzz").error(), "Model not found: zzz");
}

TEST(ModelDeletion, HubModelKeepsSharedBlobAndRemovesQuantRecords) {
  Env env;
  const std::string repo = "someone/asr";
  // Another snapshot links the same blob under another name.
  const fs::path old_link = env.hub_file(repo, "old", "alias.gguf", "shared");
  const fs::path new_link = env.hub_file(repo, "new", "tiny.gguf", "shared");  // refs/main -> new
  const fs::path blob = env.hf_cache() / hub::repo_folder_name(repo) / "blobs" / "shared";
  // Gives both links valid speech model content in one write. It must happen before the manager is
  // created, which reads the metadata to decide what to list.
  testing::speech_model("whisper", "Tiny").write(blob);
  auto mm = env.make();
  auto tiny = mm->get_model_info(repo + "/tiny.gguf");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(std::get<model::HuggingFaceSource>(tiny->source).revision, "new");
  log::Capture cap;
  ASSERT_TRUE(mm->delete_model(tiny->id));
  // symlink_status looks at the link itself. fs::exists on the path follows it and would report a
  // link left behind without its blob as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_link)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(old_link)));
  EXPECT_TRUE(fs::exists(blob));
  EXPECT_FALSE(cap.contains("Deleting HF cache blob"));

  // A catalog quantisation that is not the default file: files and record go,
  // and its blob goes with it when no other link uses it.
  const std::string q6 = std::string(kParakeetRepo) + "/parakeet-unified-en-0.6b-Q6_K.gguf";
  const fs::path q6_link = env.hub_file(kParakeetRepo, "abc", "parakeet-unified-en-0.6b-Q6_K.gguf", "q6blob");
  // The file was added after creation, so its record exists only after a rescan.
  mm->rescan();
  ASSERT_TRUE(mm->get_model_info(q6));
  ASSERT_TRUE(mm->delete_model(q6));
  EXPECT_FALSE(mm->get_model_info(q6));
  EXPECT_FALSE(fs::exists(fs::symlink_status(q6_link)));
  EXPECT_FALSE(fs::exists(env.hf_cache() / hub::repo_folder_name(kParakeetRepo) / "blobs" / "q6blob"));
  EXPECT_TRUE(cap.contains("Deleting HF cache blob at: "));

  // A catalog default fetched from a mirror lives in the models folder.
  write_file(env.models() / "parakeet-unified-en-0.6b-Q8_0.gguf", "mirror");
  // Refreshes the download state of records already in the table; no rescan is needed because the
  // default file adds no new record.
  mm->update_download_status();
  ASSERT_TRUE(mm->get_model_info(kParakeetId)->is_downloaded);
  ASSERT_TRUE(mm->delete_model(kParakeetId));
  EXPECT_FALSE(fs::exists(env.models() / "parakeet-unified-en-0.6b-Q8_0.gguf"));
  // The default file of a catalog entry keeps its record after deletion, unlike the Q6_K
  // quantisation, whose record existed only because the file did.
  ASSERT_TRUE(mm->get_model_info(kParakeetId));
  EXPECT_FALSE(mm->get_model_info(kParakeetId)->is_downloaded);
}

TEST(ModelDeletion, RetiredModels) {
  Env env;
  auto mm = env.make();
  TempDir outside;
  write_file(outside / "keep.txt", "keep");
  write_file(env.models() / "giga-am-v3-int8" / "model.onnx", "x");
  write_file(env.models() / "giga-am-v3.int8.onnx.partial", "x");
  // Stands where the retired model's folder would be but points outside the models folder.
  // Deletion must remove the link and not follow it, or keep.txt would be lost.
  fs::create_directory_symlink(outside.path(), env.models() / "cohere-int8");
  log::Capture cap;
  ASSERT_TRUE(mm->delete_retired_model("gigaam-v3-e2e-ctc"));
  EXPECT_FALSE(fs::exists(env.models() / "giga-am-v3-int8"));
  EXPECT_FALSE(fs::exists(env.models() / "giga-am-v3.int8.onnx.partial"));
  // One record each for the folder and the partial file. The capture starts after the setup and is
  // counted before the second deletion, so nothing else is included.
  EXPECT_EQ(cap.records().size(), 2u);
  ASSERT_TRUE(mm->delete_retired_model("cohere-int8"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.models() / "cohere-int8")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // Ids are compared with case, so a different spelling is not a retired model.
  EXPECT_EQ(mm->delete_retired_model("GIGAAM-v3-e2e-ctc").error(), "Not a retired model: GIGAAM-v3-e2e-ctc");
}

TEST(ModelDownloads, CancelFiresTheTokenAndAlwaysEmits) {
  Env env;
  auto mm = env.make();
  model::CancelToken token;
  mm->insert_download_token("small", token);
  mm->update_model("small", [](ModelInfo& m) { m.is_downloading = true; });
  log::Capture cap;
  mm->cancel_download("small");
  // A second cancel finds the work already done but still emits, so a listener waiting for the
  // event is not left hanging.
  mm->cancel_download("small");
  // Read through the test's own token, so the manager's entry and this object must refer to the
  // same cancel state.
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(mm->get_model_info("small")->is_downloading);
  EXPECT_EQ(env.host.count("model-download-cancelled"), 2u);
  EXPECT_EQ(env.host.events.back().second, "\"small\"");
  mm->cancel_download("medium");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "No active download found for: medium"));
  EXPECT_EQ(env.host.count("model-download-cancelled"), 3u);
}

TEST(ModelRegistry, CapabilityUpdateAndDetectorNeed) {
  Env env;
  write_file(env.models() / "mine.gguf", "x");
  auto mm = env.make();
  const std::vector<std::string> none;
  mm->apply_loaded_capabilities("mine", true, true, false, none);
  auto m = mm->get_model_info("mine");
  EXPECT_TRUE(m->supports_streaming && m->supports_translation);
  EXPECT_TRUE(m->supported_languages.empty());
  const std::vector<std::string> langs = {"zh-Hans", "en", "zh-Hant"};
  mm->apply_loaded_capabilities("mine", false, false, false, langs);
  m = mm->get_model_info("mine");
  // Codes are cut to their base language and repeats dropped, keeping the first position: zh-Hans
  // gives zh, en stays, and zh-Hant gives zh again and is skipped.
  EXPECT_EQ(m->supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(m->supports_language_selection);
  // An unknown id is ignored; the call reports nothing and must not crash.
  mm->apply_loaded_capabilities("unknown", true, true, true, langs);

  ModelInfo same;
  // Both codes have the base language en, so there is nothing to tell apart and no detector is
  // needed. With en and de there is.
  same.supported_languages = {"en", "en-US"};
  EXPECT_FALSE(mm->language_detector_to_download(same));
  ModelInfo multi;
  multi.supported_languages = {"en", "de"};
  auto det = mm->language_detector_to_download(multi);
  ASSERT_TRUE(det);
  EXPECT_EQ(det->filename, "lang-id-voxlingua107-ecapa-F16.gguf");
  EXPECT_EQ(det->size, 45299872u);
  EXPECT_EQ(det->languages.size(), 107u);
  write_file(env.models() / det->filename, "d");
  // The detector is looked up on disk at the time of the call, so the file counts without a
  // rescan.
  EXPECT_FALSE(mm->language_detector_to_download(multi));
  EXPECT_EQ(mm->find_language_detector_file(), env.models() / det->filename);
}

TEST(ModelRegistry, ConstructionFailuresAndUnreadableFolders) {
  Env env;
  auto cfg = env.config();
  cfg.app_data_dir = std::unexpected(std::string("no profile"));
  auto failed = ModelManager::create(std::move(cfg));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to get app data dir: no profile");

  // "models" exists but is not a folder: discovery fails, construction goes on.
  Env odd;
  write_file(odd.models(), "a file");
  log::Capture cap;
  auto mm = odd.make();
  ASSERT_TRUE(mm);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Failed to discover custom models: "));
  model::ModelTable table;
  EXPECT_FALSE(mm->discover_models_dir(odd.models(), table));
  // A missing folder is a success with nothing found, whereas a path that is not a folder is an
  // error.
  EXPECT_TRUE(mm->discover_models_dir(odd.tmp / "missing", table));

  // A hub cache whose repository folders are files or unreadable is skipped.
  Env hub;
  write_file(hub.hf_cache() / "models--a--b", "file, not folder");
  fs::create_directories(hub.hf_cache() / "models--c--d" / "snapshots" / "s");
  fs::create_symlink("/nonexistent/blob", hub.hf_cache() / "models--c--d" / "snapshots" / "s" / "x.gguf");
  // Root can read folders regardless of permission bits, so this case would test nothing when run
  // as root.
  if (::geteuid() != 0) {
    fs::create_directories(hub.hf_cache() / "models--e--f" / "snapshots" / "s");
    fs::permissions(hub.hf_cache() / "models--e--f" / "snapshots", fs::perms::none);
  }
  const fs::path odd_name = hub.hub_file("g/h", "s", "bad\xFFname.gguf", "blob");
  // Real speech model content, so the invalid file name is the only thing that can keep it out of
  // the list.
  testing::speech_model("whisper", "Odd").write(odd_name.parent_path() / fs::read_symlink(odd_name));
  auto mm2 = hub.make();
  ASSERT_TRUE(mm2);
  EXPECT_EQ(mm2->get_available_models().size(), 78u);
  if (::geteuid() != 0) {
    // Access is given back so that the temporary folder can be emptied and removed at the end.
    fs::permissions(hub.hf_cache() / "models--e--f" / "snapshots", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace velto
