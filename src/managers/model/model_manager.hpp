#pragma once
// The model registry.
//
// ModelManager knows every speech model the program can use: the five
// built-in models, the listed catalog models, other quantisations of catalog
// models found on disk, the user's own model files in the models folder
// (including the model file of our own engine, copied there from the
// bundled resources at construction) and other model files in the shared
// model-hub cache. It owns the models folder and keeps one ModelInfo per
// model id.
//
// Locks: the model table and the download-token table each have a mutex; no
// operation holds both at once, and neither is held across a wait. The
// download-status refresh is the one operation that probes the disk while
// holding the table lock (bounded by the number of records). Rescans are
// single-flight through an atomic flag.
//
// The manager is created once during set-up, before it is shared; it reaches
// the settings and the event emitter of the application through ModelHost.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/listing.hpp"
#include "managers/model/model_info.hpp"
#include "platform/hub/hub_cache.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"

namespace velto::model {

inline constexpr std::string_view kLogTarget = "velto_app_lib::managers::model";
// File name of our own engine's bundled model.
inline constexpr std::string_view kBundledModelFile = "velto-en-us.gguf";

// What the registry needs of the application: the two settings it reads and
// writes and the event emitter. Each member may be called from any thread.
struct ModelHost {
  // settings `selected_model`.
  utils::Required<std::function<std::string()>> get_selected_model;
  // Stores `selected_model` (read-modify-write of the whole settings record);
  // the store's reason when it cannot be saved ("The settings cannot be
  // saved: ..."), the selection then being the one stored before.
  utils::Required<std::function<std::expected<void, std::string>(const std::string&)>> set_selected_model;
  // settings `onboarding_completed`.
  utils::Required<std::function<bool()>> onboarding_completed;
  // Emits an event to the web interface with a compact JSON payload; failures
  // are the emitter's to log.
  utils::Required<std::function<void(std::string_view event, const std::string& payload_json)>> emit;

  utils::InputStates inputs() const {
    return {utils::input("get_selected_model", get_selected_model),
            utils::input("set_selected_model", set_selected_model),
            utils::input("onboarding_completed", onboarding_completed), utils::input("emit", emit)};
  }
};

struct ModelManagerConfig {
  ModelHost host;
  // The application data folder, or the resolver's error.
  std::expected<std::filesystem::path, std::string> app_data_dir;
  // Where the shared hub cache lives (HF_HOME etc. as read at start-up).
  hub::CacheConfig hub_cache;
  // "<directory of the executable>/resources/models"; none: nothing to copy.
  std::optional<std::filesystem::path> bundled_models_dir;
  // The catalog to seed from; null means the embedded one. Must outlive the
  // manager.
  const catalog::CatalogView* catalog{nullptr};
  // Runs the automatic selection when the registry is built; a registry
  // that is only read (a listing) leaves the selection alone.
  bool auto_select = true;
};

// A cancellation token of one running download; copies share the flag.
// Waits on it (back-off pauses, lock waits) end as soon as it is cancelled.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}
  void cancel() const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->flag.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
  }
  bool is_cancelled() const { return state_->flag.load(std::memory_order_acquire); }
  // Waits `d` of `clock`'s time or until cancelled; true when cancelled.
  bool wait_for(utils::Clock& clock, utils::Clock::Duration d) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return clock.wait_for(lock, state_->cv, d, [&] { return state_->flag.load(); });
  }

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
};

using ModelTable = std::unordered_map<std::string, ModelInfo>;

class ModelManager {
 public:
  // Builds the registry: creates the models folder, copies the bundled model
  // of our engine into it, seeds the built-in and catalog models, discovers
  // model files, refreshes the download state and runs the automatic
  // selection (unless the config says not to). An error text stops start-up.
  // A host input left empty throws utils::MissingInput.
  static std::expected<std::shared_ptr<ModelManager>, std::string> create(ModelManagerConfig config);
  utils::InputStates inputs() const { return host_.inputs(); }

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const catalog::CatalogView& catalog() const { return *catalog_; }
  std::vector<std::filesystem::path> hub_cache_dirs() const;

  // ---- Lookups ----
  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // Every record, sorted: rank ascending, recommended first, accuracy and
  // speed descending (IEEE total order), name ascending by bytes.
  std::vector<ModelInfo> get_available_models() const;
  void apply_loaded_capabilities(std::string_view id, bool streaming, bool translate,
                                 bool language_detection, std::span<const std::string> languages);

  // ---- Discovery, rescan, paths, download status ----
  std::expected<void, std::string> discover_models_dir(const std::filesystem::path& dir,
                                                       ModelTable& table) const;
  void discover_hub_cache(ModelTable& table) const;
  void rescan();
  void update_download_status();
  std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id);
  void forget_missing_model(std::string_view id);
  bool is_known_model_file(const ModelInfo& info) const;
  bool models_dir_contains_any(std::span<const std::string> names) const;
  std::optional<catalog::LanguageDetectorEntry> language_detector_to_download(
      const ModelInfo& info) const;
  std::optional<std::filesystem::path> find_language_detector_file() const;
  void cancel_download(std::string_view id);
  void auto_select_model();

  // ---- Deletion ----
  std::expected<void, std::string> delete_model(std::string_view id);
  std::expected<void, std::string> delete_retired_model(std::string_view id);
  // Retired models that left at least one file in the models folder, in
  // table order (reply of get_retired_models).
  std::vector<RetiredModel> present_retired_models() const;

  // ---- For the download driver ----
  void insert_download_token(const std::string& id, CancelToken token);
  void remove_download_token(std::string_view id);
  // Runs `fn` on the record under the table lock; false when there is none.
  bool update_model(std::string_view id, const std::function<void(ModelInfo&)>& fn);
  void emit(std::string_view event, const std::string& payload_json) const;

 private:
  ModelManager(ModelManagerConfig config, std::filesystem::path models_dir, ModelTable table);

  ModelHost host_;
  hub::CacheConfig hub_config_;
  const catalog::CatalogView* catalog_;
  std::filesystem::path models_dir_;

  mutable std::mutex tokens_mu_;
  std::unordered_map<std::string, CancelToken> download_tokens_;
  std::atomic<bool> rescan_in_progress_{false};
  mutable std::mutex table_mu_;
  ModelTable available_models_;
};

// Sort order of the model list (exposed for tests and the tray).
bool model_list_less(const ModelInfo& a, const ModelInfo& b, const catalog::CatalogView& catalog);
// IEEE 754 total-order key of a 32-bit float.
std::int32_t total_order_key(float v);
// A path as placed in log texts: double-quoted, with backslashes and quotes escaped.
std::string quote_path(const std::filesystem::path& p);
// Name of a custom model without metadata: "-" and "_" become spaces, words
// capitalised and joined by one space ("my-model_v2" -> "My Model V2").
std::string display_name_from_stem(std::string_view stem);

}  // namespace velto::model
