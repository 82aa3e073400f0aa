/*
 * Keeps the registry of speech models and matches it with what is on disk. create fills a table
 * from the built-in models, the catalog, the models folder and the hub cache, then refreshes the
 * download flags and picks a model; rescan repeats the discovery on a copy and merges in new ids.
 * Lookups hand out copies, and paths and deletions check the disk again. table_mu_ guards the
 * table and tokens_mu_ the download tokens; the code here takes them one after the other, not
 * nested, and sends events with neither held.
 */
#include "managers/model/model_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "data_folder/data_folder.hpp"
#include "logging/log.hpp"
#include "managers/model/gguf.hpp"
#include "text/text_util.hpp"
#include "utils/fd_io.hpp"
#include "utils/files.hpp"
#include "utils/private_dir.hpp"
#include "utils/quote.hpp"
#include "utils/strings.hpp"

namespace velto::model {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kLogTarget;


std::string json_string(std::string_view s) { return json::escape_string(s); }

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as existing. Deletion and the check for a taken name rely on that.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Zero stands for both an empty file and one whose size cannot be read.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::string os_error(const std::error_code& ec) { return hub::os_error_text(ec); }

std::string errno_text(int err) { return os_error(std::error_code(err, std::generic_category())); }

// A snapshots folder that exists but cannot be listed is worth a warning; the
// named snapshots in it are still tried.
void warn_unlisted(const fs::path& folder, const std::error_code& ec) {
  log::warn(kTarget, "Couldn't list HF snapshots at {}: {}", folder.string(), os_error(ec));
}

// Copies `source` to `target` without ever replacing an existing target: the
// bytes go to a hidden sibling created exclusively, which then takes the
// target name unless it is taken (the file already there is kept).
std::expected<bool, std::string> copy_exclusive(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // right after on the open descriptor, so the file tested is the file read.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    // Nothing was copied, yet this is no error: create carries on without the bundled model.
    return false;
  }
  // The temporary file sits in the target's own folder, so placing it needs no copy across file
  // systems. The leading dot makes discover_models_dir skip it, and the process id keeps two
  // running programs from sharing one name.
  const fs::path tmp = target.parent_path() /
                       ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(errno_text(err));
  }
  std::vector<char> buf(1 << 16);
  int failure = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has failed without losing data, so it is simply tried
      // again.
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (auto w = utils::write_all(out, std::as_bytes(std::span(buf.data(), static_cast<std::size_t>(n)))); !w) {
      failure = w.error();
      break;
    }
  }
  // The bytes must reach the disk before the file gets its final name; otherwise a crash could
  // leave a complete-looking name on missing data.
  if (!failure && ::fsync(out) != 0) failure = errno;
  // Closing can report a late write error, so it counts too, but it must not hide an earlier one.
  if (::close(out) != 0 && !failure) failure = errno;
  ::close(in);
  if (!failure) {
    auto placed = utils::move_into_place(tmp, target, utils::Replace::Never);
    if (!placed && placed.error().error != EEXIST) failure = placed.error().error;
  }
  ::unlink(tmp.c_str());  // left behind when the target name was taken
  if (failure) return std::unexpected(errno_text(failure));
  return true;
}

}  // namespace

// ---- Free helpers ---------------------------------------------------------------

std::int32_t total_order_key(float v) {
  // Turns a float into an integer that sorts in the same order, NaN included, so the list
  // comparison stays consistent where plain float comparison would not. Negative values have all
  // bits but the sign flipped, because their raw bits grow as the value falls: -0.0 is 0x80000000
  // and becomes -1, just below 0 for +0.0.
  auto bits = std::bit_cast<std::int32_t>(v);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

bool model_list_less(const ModelInfo& a, const ModelInfo& b, const catalog::CatalogView& cat) {
  const auto ra = cat.recommended_rank(a.id);
  const auto rb = cat.recommended_rank(b.id);
  if (ra != rb) return ra < rb;
  if (a.is_recommended != b.is_recommended) return a.is_recommended;
  const auto aa = total_order_key(a.accuracy_score), ab = total_order_key(b.accuracy_score);
  if (aa != ab) return aa > ab;
  const auto sa = total_order_key(a.speed_score), sb = total_order_key(b.speed_score);
  if (sa != sb) return sa > sb;
  return a.name < b.name;
}

std::string quote_path(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Hyphens and underscores become spaces before the words are capitalised, so "my-model_v2" is
// split as "my model v2".
std::string display_name_from_stem(std::string_view stem) {
  std::string spaced(stem);
  for (auto& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string out;
  for (const auto& w : text_util::capitalize_words(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// ---- Construction ---------------------------------------------------------------

ModelManager::ModelManager(ModelManagerConfig config, fs::path models_dir, ModelTable table)
    : host_(std::move(config.host)),
      hub_config_(std::move(config.hub_cache)),
      catalog_(config.catalog),
      models_dir_(std::move(models_dir)),
      available_models_(std::move(table)) {}

std::expected<std::shared_ptr<ModelManager>, std::string> ModelManager::create(
    ModelManagerConfig config) {
  utils::require_inputs("ModelManager", config.host.inputs());
  if (!config.app_data_dir) {
    return std::unexpected("Failed to get app data dir: " + config.app_data_dir.error());
  }
  // Only the pointer is stored, so a catalog given by the caller must outlive the manager.
  if (!config.catalog) config.catalog = &catalog::embedded();
  const fs::path models_dir = *config.app_data_dir / data_folder::kModels;
  // Private like the user's other folders (made, or narrowed when an
  // earlier version made it readable to others). Something else in its
  // place fails only the discovery below.
  {
    std::error_code ec;
    if (!fs::exists(models_dir, ec)) {
      // A missing folder that cannot be made stops creation, while narrowing an existing one is a
      // best effort whose result is dropped.
      if (auto made = utils::create_private_dirs(models_dir)) return std::unexpected(os_error(made));
    } else if (fs::is_directory(models_dir, ec)) {
      (void)utils::create_private_dirs(models_dir);
    }
  }

  // The bundled model of our own engine, so a fresh machine transcribes
  // without any download. Done before discovery so that it is listed at once.
  if (config.bundled_models_dir) {
    const fs::path source = *config.bundled_models_dir / std::string(kBundledModelFile);
    const fs::path target = models_dir / std::string(kBundledModelFile);
    std::error_code ec;
    // Any entry under the target name, even a dangling link, prevents the copy, so a user's own
    // file stays. A missing source is passed over quietly, but a copy that fails ends creation
    // with its error.
    if (!entry_exists(target) && fs::is_regular_file(source, ec)) {
      log::info(kTarget, "Migrating bundled model {} to user directory", kBundledModelFile);
      auto copied = copy_exclusive(source, target);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) log::info(kTarget, "Successfully migrated {}", kBundledModelFile);
    }
  }

  ModelTable table;
  // Built-in models go in first, so a catalog listing with the same id is skipped below.
  for (const auto& m : builtin_models()) table.emplace(m.id, m);

  std::size_t seeded = 0;
  for (const auto& listing : config.catalog->listed_models()) {
    if (table.contains(listing.id)) continue;
    const catalog::QuantFile* file = listing.default_file();
    // All download flags start as false here; update_download_status sets the real ones before the
    // manager is handed out.
    table.emplace(listing.id, scan_entry_to_model_info(listing, file, DownloadState{}));
    ++seeded;
  }
  log::info(kTarget, "Seeded {} catalog model(s) into the registry", seeded);

  // Read before config is moved into the manager on the next line.
  const bool auto_select = config.auto_select;
  std::shared_ptr<ModelManager> mm(new ModelManager(std::move(config), models_dir, {}));
  // Discovery works on the local table, which no other thread can see yet, so it needs no lock. A
  // failure is only logged, as the built-in and catalog models are still usable.
  if (auto d = mm->discover_models_dir(models_dir, table); !d) {
    log::warn(kTarget, "Failed to discover custom models: {}", d.error());
  }
  mm->discover_hub_cache(table);
  mm->available_models_ = std::move(table);

  // The flags must be refreshed before the selection, which considers only models marked as
  // downloaded.
  mm->update_download_status();
  if (auto_select) mm->auto_select_model();
  return mm;
}

std::vector<fs::path> ModelManager::hub_cache_dirs() const {
  return hub::hub_cache_dirs(hub_config_);
}

// Does nothing when the host gave no callback. Callers here release the table and token locks
// first, so a handler that calls back into the manager does not run into a lock held by its own
// thread.
void ModelManager::emit(std::string_view event, const std::string& payload_json) const {
  if (host_.emit) host_.emit(event, payload_json);
}

// ---- Lookups ----------------------------------------------------------------------

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(table_mu_);
  auto it = available_models_.find(std::string(id));
  if (it == available_models_.end()) return std::nullopt;
  return it->second;
}

// Records are copied under the lock and sorted after it is released, so sorting does not hold up
// other users of the table. The stable sort leaves models that compare equal in table order.
std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> out;
  {
    std::lock_guard lock(table_mu_);
    out.reserve(available_models_.size());
    for (const auto& [id, m] : available_models_) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [this](const ModelInfo& a, const ModelInfo& b) {
    return model_list_less(a, b, *catalog_);
  });
  return out;
}

// Replaces what the registry assumed about a model with what is passed in for the loaded one. An
// empty language list leaves the stored languages and the selection flag as they are; an unknown
// id is ignored.
void ModelManager::apply_loaded_capabilities(std::string_view id, bool streaming, bool translate,
                                             bool language_detection,
                                             std::span<const std::string> languages) {
  auto normalised = catalog::normalize_language_list(languages);
  std::lock_guard lock(table_mu_);
  auto it = available_models_.find(std::string(id));
  if (it == available_models_.end()) return;
  it->second.supports_streaming = streaming;
  it->second.supports_translation = translate;
  it->second.supports_language_detection = language_detection;
  if (!normalised.empty()) {
    it->second.supports_language_selection = normalised.size() >= 2;
    it->second.supported_languages = std::move(normalised);
  }
}

// The function runs with table_mu_ held, so it must not call methods that take that lock, such as
// get_model_info. The result is false when the id is unknown.
bool ModelManager::update_model(std::string_view id, const std::function<void(ModelInfo&)>& fn) {
  std::lock_guard lock(table_mu_);
  auto it = available_models_.find(std::string(id));
  if (it == available_models_.end()) return false;
  fn(it->second);
  return true;
}

// Holding a token also protects a model's entry: update_download_status does not drop an id found
// in this map. A second token for the same id replaces the first.
void ModelManager::insert_download_token(const std::string& id, CancelToken token) {
  std::lock_guard lock(tokens_mu_);
  download_tokens_.insert_or_assign(id, std::move(token));
}

void ModelManager::remove_download_token(std::string_view id) {
  std::lock_guard lock(tokens_mu_);
  download_tokens_.erase(std::string(id));
}

// ---- Discovery --------------------------------------------------------------------

std::expected<void, std::string> ModelManager::discover_models_dir(const fs::path& dir,
                                                                   ModelTable& table) const {
  // A models folder that does not exist is an empty result, not an error.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};

  // File names the table already accounts for. Without this set, the downloaded file of a built-in
  // or catalog model would be listed a second time as a custom model.
  std::unordered_set<std::string> known_files;
  for (const auto& [id, m] : table) known_files.insert(m.filename);
  const auto& detector = catalog_->language_detector();

  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      // The listing itself broke; what was read so far stays.
      log::warn(kTarget, "Failed to read directory entry: {}", os_error(ec));
      break;
    }
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    // Skipping names with a leading dot also passes over the temporary files of copy_exclusive.
    if (name.empty() || name.front() == '.' || !hub::is_valid_utf8(name)) continue;
    std::string stem;
    if (ends_with(name, ".gguf")) {
      stem = name.substr(0, name.size() - 5);
    } else if (ends_with(name, ".bin")) {
      stem = name.substr(0, name.size() - 4);
    } else {
      continue;
    }
    std::error_code rec;
    if (!fs::is_regular_file(path, rec)) continue;
    if (known_files.contains(name)) continue;
    // The language detector is a helper file of the catalog and must not appear as a model of its
    // own.
    if (detector && detector->filename == name) continue;

    // A quantisation of a listed catalog model?
    bool catalog_file = false;
    for (const auto& listing : catalog_->listed_models()) {
      for (const auto& f : listing.files) {
        if (f.filename != name) continue;
        catalog_file = true;
        // The state reads as no partial bytes, downloaded, not downloading. A file that is not the
        // listing's default gets the repository and file name as its id, so it stands beside the
        // default entry.
        ModelInfo m = scan_entry_to_model_info(listing, &f, DownloadState{0, true, false});
        if (!table.contains(m.id)) {
          log::info(kTarget, "Discovered catalog quant in models dir: {} ({})", m.id, name);
          known_files.insert(name);
          table.emplace(m.id, std::move(m));
        }
        break;
      }
      if (catalog_file) break;
    }
    // Such a file is done with even when its id was already in the table; going on would add it
    // again as a custom model.
    if (catalog_file) continue;

    // The id is the name without its extension, so "voice.gguf" and "voice.bin" compete for
    // "voice" and the first one met is kept. Folder order is unspecified, so which one that is can
    // vary.
    if (table.contains(stem)) continue;
    std::error_code sec;
    const auto size = fs::file_size(path, sec);
    std::uint64_t bytes = 0;
    if (sec) {
      log::warn(kTarget, "Failed to get metadata for {}: {}", name, os_error(sec));
    } else {
      bytes = static_cast<std::uint64_t>(size);
    }
    std::optional<gguf::ModelFileMetadata> md;
    // Only .gguf files are read for metadata. A .bin file, or a .gguf file whose header cannot be
    // read, is still listed, with capabilities off and no languages.
    if (ends_with(name, ".gguf")) md = gguf::read_model_metadata(path);

    ModelInfo m;
    m.id = stem;
    const std::string meta_name = md && md->name ? std::string(utils::trim(*md->name)) : std::string();
    // A stated name made up only of white space is empty after trimming, so it also falls back to
    // the file name.
    m.name = meta_name.empty() ? display_name_from_stem(stem) : meta_name;
    const std::string meta_desc = md && md->description ? std::string(utils::trim(*md->description)) : std::string();
    m.description = meta_desc.empty() ? std::string("Not officially supported") : meta_desc;
    m.filename = name;
    m.source = LocalSource{};
    m.size_mb = bytes / 1048576u;
    m.supports_streaming = md && md->streaming.value_or(false);
    m.supports_translation = md && md->translate.value_or(false);
    m.supports_language_detection = md && md->lang_detect.value_or(false);
    if (md && md->languages) m.supported_languages = catalog::normalize_language_list(*md->languages);
    m.supports_language_selection = m.supported_languages.size() >= 2;
    // Marks the entry as existing only because of its file: is_known_model_file returns true for
    // it, and the entry is dropped once the file is gone.
    m.is_custom = true;
    m.is_downloaded = true;
    log::info(kTarget, "Discovered custom speech-engine model: {} (file: {}, {} MB, streaming: {})",
              m.id, name, m.size_mb, m.supports_streaming);
    known_files.insert(name);
    table.emplace(stem, std::move(m));
  }
  return {};
}

void ModelManager::discover_hub_cache(ModelTable& table) const {
  for (const auto& cache : hub_cache_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(cache, ec)) continue;

    // Repository and file pairs already listed. The set is rebuilt for each cache, so finds from
    // an earlier cache are not added again from a later one.
    std::set<std::pair<std::string, std::string>> noted;
    for (const auto& [id, m] : table) {
      if (const auto* h = std::get_if<HuggingFaceSource>(&m.source)) noted.emplace(h->repo_id, m.filename);
    }

    fs::directory_iterator it(cache, ec);
    if (ec) continue;
    const std::vector<fs::path> one_cache = {cache};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string dir_name = gguf::decode_utf8_lossy(it->path().filename().native());
      // Finding the prefix at position 0 is a starts-with test; other folders in the cache are
      // passed over.
      if (dir_name.rfind("models--", 0) != 0) continue;
      std::string repo_id;
      {
        // Undoes the cache's folder naming, where a double hyphen stands for a slash:
        // "models--org--my-model" loses its first 8 characters and becomes "org/my-model". A
        // single hyphen is kept, and a last lone one cannot match the two-character test.
        const std::string rest = dir_name.substr(8);
        for (std::size_t i = 0; i < rest.size();) {
          if (rest.compare(i, 2, "--") == 0) {
            repo_id.push_back('/');
            i += 2;
          } else {
            repo_id.push_back(rest[i]);
            ++i;
          }
        }
      }
      for (const auto& snapshot : hub::scan_hub_snapshots(one_cache, repo_id, "main", warn_unlisted)) {
        const std::string revision = snapshot.filename().native();
        if (!hub::is_valid_utf8(revision)) continue;
        std::error_code lec;
        fs::directory_iterator files(snapshot, lec);
        if (lec) continue;
        for (; files != fs::directory_iterator(); files.increment(lec)) {
          if (lec) break;
          const fs::path file_path = files->path();
          // A name that is not valid UTF-8 could not be found again under
          // its decoded form, so such a file is not listed.
          const std::string file_name = file_path.filename().native();
          if (!hub::is_valid_utf8(file_name) || !ends_with(file_name, ".gguf")) continue;
          std::error_code stec;
          // status follows links, so a snapshot link whose target is gone is left out, as is a
          // folder with a matching name.
          const auto st = fs::status(file_path, stec);
          if (stec || !fs::exists(st) || fs::is_directory(st)) continue;
          if (noted.contains({repo_id, file_name})) continue;
          const std::string id = repo_id + "/" + file_name;
          if (table.contains(id)) continue;

          if (auto found = catalog_->find_by_file(file_name, repo_id)) {
            ModelInfo m = scan_entry_to_model_info(*found->listing, found->file,
                                                   DownloadState{0, true, false});
            log::info(kTarget, "Discovered catalog quant in HF cache: {} ({})", m.id, repo_id);
            std::string key = m.id;
            // The record is stored under its own id, which for a default file is the listing's id
            // and not the repository and file name tested above. An entry already under that id is
            // replaced.
            table.insert_or_assign(std::move(key), std::move(m));
            continue;
          }
          auto md = gguf::read_model_metadata(file_path);
          // The cache is shared with other programs and may hold models of any kind, so a file
          // must state a recognised architecture to be listed. The models folder is less strict
          // and takes files with unknown metadata.
          if (!md || md->unknown_architecture) continue;
          ModelInfo m;
          m.id = id;
          const std::string meta_name = md->name ? std::string(utils::trim(*md->name)) : std::string();
          m.name = meta_name.empty() ? file_name.substr(0, file_name.size() - 5) : meta_name;
          m.description = "From Hugging Face cache: " + repo_id;
          m.filename = file_name;
          // The snapshot folder's name is stored as the revision, so later lookups ask for this
          // snapshot. Catalog models carry the listing's revision instead.
          m.source = HuggingFaceSource{repo_id, revision};
          m.size_mb = file_size_or_zero(file_path) / 1048576u;
          m.supports_streaming = md->streaming.value_or(false);
          m.supports_translation = md->translate.value_or(false);
          m.supports_language_detection = md->lang_detect.value_or(false);
          if (md->languages) m.supported_languages = catalog::normalize_language_list(*md->languages);
          m.supports_language_selection = m.supported_languages.size() >= 2;
          m.is_downloaded = true;
          log::info(kTarget, "Discovered HF cache model: {} ({})", id, repo_id);
          table.emplace(id, std::move(m));
        }
      }
    }
  }
}

// ---- Rescan and refresh -------------------------------------------------------------

void ModelManager::rescan() {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one goes on. The other returns at once, without waiting for the result or sending an
  // event.
  if (rescan_in_progress_.exchange(true)) {
    log::debug(kTarget, "Model rescan already in progress; skipping");
    return;
  }
  // The destructor clears the flag on each way out, exceptions included; a flag left set would
  // block all later rescans.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{rescan_in_progress_};

  ModelTable copy;
  {
    std::lock_guard lock(table_mu_);
    // Reading folders and file headers is slow, so it works on a copy and leaves the real table
    // free for other threads.
    copy = available_models_;
  }
  if (auto d = discover_models_dir(models_dir_, copy); !d) {
    log::warn(kTarget, "Rescan: failed to discover custom models: {}", d.error());
  }
  discover_hub_cache(copy);
  std::size_t added = 0;
  {
    std::lock_guard lock(table_mu_);
    for (auto& [id, m] : copy) {
      // Only new ids are merged. Writing the whole copy back would undo changes made by other
      // threads during the scan, such as updated capabilities.
      if (available_models_.contains(id)) continue;
      available_models_.emplace(id, std::move(m));
      ++added;
    }
  }
  update_download_status();
  auto_select_model();
  if (added > 0) log::info(kTarget, "Model rescan discovered {} new model(s)", added);
  // Sent even when nothing was added, since the refresh above may have changed flags or dropped
  // entries.
  emit("models-updated", "null");
}

void ModelManager::update_download_status() {
  // The ids are copied and this lock released before the table lock is taken, so the two locks are
  // not nested and cannot deadlock against a thread taking them the other way round.
  std::unordered_set<std::string> with_token;
  {
    std::lock_guard lock(tokens_mu_);
    for (const auto& [id, t] : download_tokens_) with_token.insert(id);
  }
  const auto caches = hub_cache_dirs();
  // Snapshot lists per repository and revision, scanned once per pass.
  std::map<std::pair<std::string, std::string>, std::vector<fs::path>> snapshots;
  auto in_hub_cache = [&](const HuggingFaceSource& h, const std::string& filename) {
    // Entries that share a repository and revision, such as several quantisations, cost one scan
    // of the cache instead of one each.
    auto key = std::make_pair(h.repo_id, h.revision);
    auto it = snapshots.find(key);
    if (it == snapshots.end()) {
      it = snapshots.emplace(key, hub::scan_hub_snapshots(caches, h.repo_id, h.revision, warn_unlisted)).first;
    }
    for (const auto& snap : it->second) {
      std::error_code ec;
      // This check follows links, so a snapshot link without its target does not count as
      // downloaded.
      if (fs::is_regular_file(snap / filename, ec)) return true;
    }
    return false;
  };
  // Held to the end of the method, so readers see the new flags and the dropped entries as one
  // change.
  std::lock_guard lock(table_mu_);
  std::vector<std::string> drop;
  for (auto& [id, m] : available_models_) {
    bool downloaded = false;
    // An empty file name would make the path below the models folder itself, which exists, and the
    // model would look downloaded.
    if (!m.filename.empty()) {
      if (const auto* h = std::get_if<HuggingFaceSource>(&m.source)) {
        downloaded = in_hub_cache(*h, m.filename);
      }
      if (!downloaded) downloaded = entry_exists(models_dir_ / m.filename);
    }
    m.is_downloaded = downloaded;
    m.is_downloading = false;
    m.partial_size = 0;
    if (!m.filename.empty()) {
      // Partial files are looked for in the models folder for each kind of source, hub models
      // included; an absent one leaves the size at 0.
      const fs::path partial = models_dir_ / (m.filename + ".partial");
      std::error_code ec;
      if (fs::exists(partial, ec)) m.partial_size = file_size_or_zero(partial);
    }
    // An entry with a token is kept although its file is absent, since a download may be about to
    // provide it. Ids are collected and erased after the loop, because erasing during it would
    // invalidate the iterator.
    if (!m.is_downloaded && !with_token.contains(id) && is_known_model_file(m)) drop.push_back(id);
  }
  for (const auto& id : drop) available_models_.erase(id);
}

// ---- Paths ---------------------------------------------------------------------------

std::expected<fs::path, std::string> ModelManager::get_model_path(std::string_view id) {
  // Works on a copy of the record. The flags date from the last refresh, so the disk is checked
  // again before a path is returned, and an entry whose file has gone is corrected through
  // forget_missing_model.
  auto info = get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + utils::quote_bounded(id));
  if (!info->is_downloaded) return std::unexpected("Model not available: " + std::string(id));
  if (info->is_downloading) {
    return std::unexpected("Model is currently downloading: " + std::string(id));
  }
  const fs::path in_dir = models_dir_ / info->filename;
  const fs::path partial = models_dir_ / (info->filename + ".partial");
  if (const auto* h = std::get_if<HuggingFaceSource>(&info->source)) {
    // The hub cache has precedence over the models folder, the same order in which
    // update_download_status looks for the file.
    if (auto p = hub::hub_cache_lookup(hub_cache_dirs(), h->repo_id, h->revision, info->filename, warn_unlisted)) {
      return *p;
    }
    if (info->filename.empty() || !entry_exists(in_dir)) {
      forget_missing_model(id);
      return std::unexpected("Complete model file not found in HF cache or models dir: " +
                             std::string(id));
    }
    std::error_code ec;
    // For a hub model a complete file outweighs a leftover partial one, which is removed with any
    // error ignored. For other sources a partial file beside the model makes the call fail further
    // down.
    fs::remove(partial, ec);
    return in_dir;
  }
  if (info->filename.empty() || !entry_exists(in_dir)) {
    forget_missing_model(id);
    return std::unexpected("Complete model file not found: " + std::string(id));
  }
  if (entry_exists(partial)) return std::unexpected("Model file is incomplete: " + std::string(id));
  return in_dir;
}

void ModelManager::forget_missing_model(std::string_view id) {
  bool removed = false;
  {
    std::lock_guard lock(table_mu_);
    auto it = available_models_.find(std::string(id));
    // The table was unlocked since the caller looked, so another thread may have removed the entry
    // already; then no event is sent either.
    if (it == available_models_.end()) return;
    if (is_known_model_file(it->second)) {
      available_models_.erase(it);
      removed = true;
    } else {
      // Built-in models and catalog defaults stay listed, so they can be downloaded again.
      it->second.is_downloaded = false;
    }
  }
  if (removed) {
    log::info(kTarget, "Removing vanished discovered model '{}'", id);
  } else {
    log::info(kTarget, "Marking model '{}' as unavailable on disk", id);
  }
  emit("models-updated", "null");
}

// Tells whether an entry should leave the table when its file does. That holds for custom models
// and for catalog files other than the listing's default. It is false for URL models, for default
// files, and for hub files the catalog does not know, which stay listed as not downloaded.
bool ModelManager::is_known_model_file(const ModelInfo& info) const {
  if (info.is_custom) return true;
  const auto* h = std::get_if<HuggingFaceSource>(&info.source);
  if (!h) return false;
  auto found = catalog_->find_by_file(info.filename, h->repo_id);
  if (!found || found->listing->files.empty()) return false;
  const catalog::QuantFile* def = found->listing->default_file();
  return def && found->file->filename != def->filename;
}

bool ModelManager::models_dir_contains_any(std::span<const std::string> names) const {
  // An empty name is skipped because it would test the models folder itself and succeed.
  for (const auto& n : names) {
    if (!n.empty() && entry_exists(models_dir_ / n)) return true;
  }
  return false;
}

// Returns the detector only if the model cannot detect languages itself, its languages differ in
// their primary code and no detector file is on disk. Two regional forms of one language share a
// primary code and so need none. The result is also empty when the catalog has no detector.
std::optional<catalog::LanguageDetectorEntry> ModelManager::language_detector_to_download(
    const ModelInfo& info) const {
  if (info.supports_language_detection) return std::nullopt;
  if (info.supported_languages.size() < 2) return std::nullopt;
  const std::string first = catalog::primary_language_code(info.supported_languages.front());
  bool differs = false;
  for (const auto& l : info.supported_languages) {
    if (catalog::primary_language_code(l) != first) {
      differs = true;
      break;
    }
  }
  if (!differs) return std::nullopt;
  if (find_language_detector_file()) return std::nullopt;
  return catalog_->language_detector();
}

// Looks in the hub cache first and then in the models folder, where only a regular file or a link
// to one counts.
std::optional<fs::path> ModelManager::find_language_detector_file() const {
  const auto& det = catalog_->language_detector();
  if (!det) return std::nullopt;
  if (auto p = hub::hub_cache_lookup(hub_cache_dirs(), det->repository, det->revision, det->filename, warn_unlisted)) {
    return p;
  }
  const fs::path local = models_dir_ / det->filename;
  std::error_code ec;
  if (fs::is_regular_file(local, ec)) return local;
  return std::nullopt;
}

void ModelManager::cancel_download(std::string_view id) {
  log::debug(kTarget, "ModelManager: cancel_download called for: {}", utils::quote_bounded(id));
  {
    std::lock_guard lock(tokens_mu_);
    auto it = download_tokens_.find(std::string(id));
    if (it != download_tokens_.end()) {
      // The token stays in the map after being cancelled, so the refresh below still keeps the
      // entry of a discovered model whose file is incomplete.
      it->second.cancel();
      log::info(kTarget, "Cancellation token triggered for: {}", utils::quote_bounded(id));
    } else {
      log::warn(kTarget, "No active download found for: {}", utils::quote_bounded(id));
    }
  }
  // From here on the steps also run when no token was found, so a stale downloading flag is
  // cleared and listeners still get the event.
  update_model(id, [](ModelInfo& m) { m.is_downloading = false; });
  update_download_status();
  emit("model-download-cancelled", json_string(id));
  log::info(kTarget, "Download cancellation initiated for: {}", utils::quote_bounded(id));
}

// ---- Selection ----------------------------------------------------------------------------

void ModelManager::auto_select_model() {
  // A host without this callback is treated as having no selection.
  std::string selected = host_.get_selected_model ? host_.get_selected_model() : std::string();
  if (!selected.empty()) {
    bool available = false;
    {
      std::lock_guard lock(table_mu_);
      auto it = available_models_.find(selected);
      available = it != available_models_.end() && it->second.is_downloaded;
    }
    const RetiredModel* retired = find_retired(selected);
    // A selected retired model has no entry in the table, yet its choice is kept as long as any of
    // its old files is in the models folder.
    const bool keep_retired = retired && models_dir_contains_any(retired->file_names);
    if (!keep_retired && !available) {
      log::info(kTarget, "Selected model '{}' is not available on disk; clearing selection",
                selected);
      if (auto cleared = host_.set_selected_model(std::string()); !cleared) {
        // The stale choice stays stored, and no other model takes its place
        // in a store that cannot be written.
        log::warn(kTarget, "The selection of model '{}' could not be cleared: {}", selected, cleared.error());
        return;
      }
      selected.clear();
    }
  }
  // A host without this callback counts as past onboarding. The test comes after the clean-up
  // above, so a stale selection is cleared even during onboarding.
  const bool onboarded = host_.onboarding_completed ? host_.onboarding_completed() : true;
  if (!onboarded) {
    log::debug(kTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!selected.empty()) return;
  // The list comes sorted by model_list_less, so the first downloaded model is the one ranked
  // highest among those installed. If saving it fails, no other model is tried.
  for (const auto& m : get_available_models()) {
    if (!m.is_downloaded) continue;
    log::info(kTarget, "Auto-selecting model: {} ({})", m.id, m.name);
    if (auto saved = host_.set_selected_model(m.id); !saved) {
      log::warn(kTarget, "Model {} could not be auto-selected: {}", m.id, saved.error());
      return;
    }
    log::info(kTarget, "Successfully auto-selected model: {}", m.id);
    return;
  }
}

// ---- Deletion ------------------------------------------------------------------------------

std::expected<void, std::string> ModelManager::delete_model(std::string_view id) {
  log::debug(kTarget, "ModelManager: delete_model called for: {}", utils::quote_bounded(id));
  auto info = get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + utils::quote_bounded(id));
  log::debug(kTarget, "ModelManager: Found model info: {}", model_info_to_json(*info));

  if (const auto* h = std::get_if<HuggingFaceSource>(&info->source)) {
    bool found_files = false;
    std::vector<fs::path> candidates;
    if (!info->filename.empty()) {
      for (const auto& snap : hub::scan_hub_snapshots(hub_cache_dirs(), h->repo_id, h->revision, warn_unlisted)) {
        const fs::path cand = snap / info->filename;
        std::error_code ec;
        // The second test also catches a link whose target is gone, which is not a regular file
        // but still has to be removed.
        if (fs::is_regular_file(cand, ec) || fs::is_symlink(fs::symlink_status(cand, ec))) {
          candidates.push_back(cand);
        }
      }
    }
    const std::set<fs::path> candidate_set(candidates.begin(), candidates.end());
    for (const auto& cand : candidates) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(cand, ec))) {
        // The repository folder: the nearest ancestor named "models--...".
        std::optional<fs::path> repo;
        // Stops at the root, where a path is its own parent; without that test the walk would not
        // end for a link outside such a folder.
        for (fs::path p = cand.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
          if (p.filename().native().rfind("models--", 0) == 0) {
            repo = p;
            break;
          }
        }
        if (repo) {
          std::error_code bec;
          // Both this folder and the link's target are resolved before they are compared, as links
          // or ".." in either path would make equal places look different.
          const fs::path blobs = fs::canonical(*repo / "blobs", bec);
          std::error_code lec;
          const fs::path dest = fs::read_symlink(cand, lec);
          if (bec) {
            log::warn(kTarget, "Keeping HF cache blob for {}: {}", quote_path(cand), os_error(bec));
          } else if (!lec) {
            // A relative link target counts from the link's own folder: "../../blobs/abc" in
            // snapshots/rev leads to blobs/abc in the repository folder.
            const fs::path absolute = dest.is_absolute() ? dest : cand.parent_path() / dest;
            std::error_code cec;
            const fs::path blob = fs::weakly_canonical(absolute, cec);
            // The blob may be deleted only if it lies directly in this repository's blobs folder.
            // For a link that leads elsewhere only the link is removed.
            if (!cec && blob.parent_path() == blobs) {
              // The blob goes only when this call answers false. A true answer keeps it, and so
              // does an error, with a warning, because another snapshot may still need the data.
              auto shared = hub::remove_dir_recursive(*repo / "snapshots", blob, candidate_set);
              if (!shared) {
                log::warn(kTarget, "Keeping HF cache blob for {}: {}", quote_path(cand),
                          shared.error().message);
              } else if (!*shared) {
                log::info(kTarget, "Deleting HF cache blob at: {}", quote_path(blob));
                // The blob is deleted before its link. If that fails, the method returns with the
                // link still in place, so a second attempt can find the blob again.
                auto removed = hub::remove_path(blob);
                if (!removed) return std::unexpected(removed.error().message);
                found_files = found_files || *removed;
              }
            }
          }
        }
      }
      log::info(kTarget, "Deleting HF cache file at: {}", quote_path(cand));
      auto removed = hub::remove_path(cand);
      if (!removed) return std::unexpected(removed.error().message);
      found_files = found_files || *removed;
    }
    if (!info->filename.empty()) {
      // A hub model may also lie in the models folder, as a complete or a partial file, so both
      // are removed there as well.
      for (const fs::path& p : {models_dir_ / info->filename,
                                models_dir_ / (info->filename + ".partial")}) {
        if (!entry_exists(p)) continue;
        log::info(kTarget, "Deleting model file at: {}", quote_path(p));
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) return std::unexpected(os_error(ec));
        found_files = true;
      }
    }
    // Finding nothing on disk is not a failure: the entry is still cleaned up and the event sent.
    if (!found_files) {
      log::debug(kTarget,
                 "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry",
                 id);
    }
    if (auto found = catalog_->find_by_file(info->filename, h->repo_id)) {
      const catalog::QuantFile* def = found->listing->default_file();
      // Only a file other than the default loses its entry here. The default record stays listed,
      // and the refresh below marks it as not downloaded.
      if (def && found->file->filename != def->filename) {
        std::lock_guard lock(table_mu_);
        available_models_.erase(std::string(id));
      }
    }
    update_download_status();
  } else {
    const fs::path model_path = models_dir_ / info->filename;
    const fs::path partial_path = models_dir_ / (info->filename + ".partial");
    log::debug(kTarget, "ModelManager: Model path: {}", quote_path(model_path));
    log::debug(kTarget, "ModelManager: Partial path: {}", quote_path(partial_path));
    bool any = false;
    // With an empty file name this path would be the models folder itself, so the name is tested
    // before anything is removed.
    if (!info->filename.empty() && entry_exists(model_path)) {
      log::info(kTarget, "Deleting model file at: {}", quote_path(model_path));
      std::error_code ec;
      fs::remove(model_path, ec);
      if (ec) return std::unexpected(os_error(ec));
      log::info(kTarget, "Model file deleted successfully");
      any = true;
    }
    if (!info->filename.empty() && entry_exists(partial_path)) {
      log::info(kTarget, "Deleting partial file at: {}", quote_path(partial_path));
      std::error_code ec;
      fs::remove(partial_path, ec);
      if (ec) return std::unexpected(os_error(ec));
      log::info(kTarget, "Partial file deleted successfully");
      any = true;
    }
    if (!any) {
      log::debug(kTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
    }
    // A custom model cannot be fetched again, so its entry goes at once. Other models stay in the
    // table and only have their flags recomputed from the disk.
    if (info->is_custom) {
      std::lock_guard lock(table_mu_);
      available_models_.erase(std::string(id));
      log::debug(kTarget, "ModelManager: removed custom model from available models");
    } else {
      update_download_status();
      log::debug(kTarget, "ModelManager: download status updated");
    }
  }
  emit("model-deleted", json_string(id));
  return {};
}

std::expected<void, std::string> ModelManager::delete_retired_model(std::string_view id) {
  const RetiredModel* row = find_retired(id);
  if (!row) return std::unexpected("Not a retired model: " + utils::quote_bounded(id));
  for (const auto& name : row->file_names) {
    // Each name is tried in three forms, such as "canary-1b-v2", "canary-1b-v2.partial" and
    // "canary-1b-v2.extracting". Absent ones are skipped, so after an error, which stops the loop
    // with earlier deletions done, the call can be repeated.
    for (const std::string& form : {name, name + ".partial", name + ".extracting"}) {
      const fs::path p = models_dir_ / form;
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        // A link to a folder is removed as the link; its target is not entered.
        if (fs::is_symlink(fs::symlink_status(p, ec))) {
          fs::remove(p, ec);
        } else {
          fs::remove_all(p, ec);
        }
        if (ec) return std::unexpected(os_error(ec));
      } else if (entry_exists(p)) {
        fs::remove(p, ec);
        if (ec) return std::unexpected(os_error(ec));
      } else {
        continue;
      }
      log::info(kTarget, "Deleted retired model files at {}", quote_path(p));
    }
  }
  return {};
}

// Goes by the plain names only: a retired model of which just a ".partial" or ".extracting" form
// is left is not reported.
std::vector<RetiredModel> ModelManager::present_retired_models() const {
  std::vector<RetiredModel> out;
  for (const auto& r : retired_models()) {
    if (models_dir_contains_any(r.file_names)) out.push_back(r);
  }
  return out;
}

}  // namespace velto::model
