/*
 * Derives everything the program shows or looks up about models from one parsed catalog. The
 * CatalogView constructor does the work once: find_role_entry filters the models,
 * model_info_from_catalog turns each survivor into a listing, and the rank index, detector entry
 * and language set are built from the stored catalog and those listings. Later lookups only read
 * these members, and the free functions at the end forward to a single view of the embedded
 * catalog. The language helpers stand apart from the view and work on the tags they are given.
 */
#include "catalog/listing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "utils/strings.hpp"

#ifndef VELTO_MODEL_HUB_URL
// Used when the build defines no other value. mirror_bases appends a path that begins with "/", so
// the value must not end in one.
#define VELTO_MODEL_HUB_URL "https://huggingface.co"
#endif
#ifndef VELTO_MODEL_BLOB_HOST_URL
#define VELTO_MODEL_BLOB_HOST_URL "https://models.velto.invalid"
#endif

namespace velto::catalog {
namespace {

// Rows are matched on CatalogModel::id, not on the listing id that includes a file name. Rank and
// recommendation are separate: rows 6 to 10 have a rank but are not recommended. The array size is
// explicit, so dropping a row without lowering the count would leave an empty row of rank 0.
constexpr std::array<RecommendedRow, 10> kRecommended = {{
    {"parakeet-unified-en-0.6b", 1, true},
    {"nemotron-3.5-asr-streaming-0.6b", 2, true},
    {"canary-180m-flash", 3, true},
    {"cohere-transcribe-03-2026", 4, true},
    {"whisper-medium", 5, true},
    {"Voxtral-Mini-4B-Realtime-2602", 6, false},
    {"parakeet-tdt-0.6b-v3", 7, false},
    {"parakeet-tdt-0.6b-v2", 8, false},
    {"Qwen3-ASR-0.6B", 9, false},
    {"Fun-ASR-MLT-Nano-2512", 10, false},
}};

// Cuts at the first "-" or "_": "zh-Hant" gives "zh" and "pt_BR" gives "pt". Case and aliases stay
// untouched. The result is a view into `tag` and must not outlive it.
std::string_view raw_primary(std::string_view tag) {
  const auto cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

// Expects a normalised code. A code without a name here comes back as it is, so a model with only
// "de" is summarised as "de speech-to-text".
std::string_view display_name(std::string_view code) {
  if (code == "en") return "English";
  if (code == "ar") return "Arabic";
  if (code == "ja") return "Japanese";
  if (code == "ko") return "Korean";
  if (code == "ru") return "Russian";
  if (code == "uk") return "Ukrainian";
  if (code == "vi") return "Vietnamese";
  if (code == "zh") return "Chinese";
  return code;
}

// The pointer refers into `files` and dies with any change to that vector. On a listing's sorted
// files the fallback is the largest one.
const QuantFile* pick_default(const std::vector<QuantFile>& files, std::string_view quant) {
  for (const auto& f : files) {
    if (f.quant == quant) return &f;
  }
  return files.empty() ? nullptr : &files.front();
}

// Gives one candidate per base, in the order of the bases. All carry the same hash and size,
// because each location is expected to serve the same file.
std::vector<MirrorCandidate> candidates_for(std::span<const std::string> bases,
                                            std::string_view repository,
                                            std::string_view revision,
                                            std::string_view filename, std::string_view sha256,
                                            std::uint64_t size) {
  std::vector<MirrorCandidate> out;
  for (const auto& base : bases) {
    // Trailing slashes go first, so a base with none, one or several of them yields the same URL.
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    MirrorCandidate c;
    // The parts are joined as they stand, without percent-encoding.
    c.url = b + "/" + std::string(repository) + "/" + std::string(revision) + "/" +
            std::string(filename);
    c.sha256 = std::string(sha256);
    c.size = size;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::span<const RecommendedRow> recommended_table() { return kRecommended; }

std::string_view model_hub_url() { return VELTO_MODEL_HUB_URL; }
std::string_view model_blob_host_url() { return VELTO_MODEL_BLOB_HOST_URL; }

std::span<const std::string> mirror_bases() {
  // Static because the returned span only points at the strings; a local array would leave callers
  // with dangling data.
  static const std::array<std::string, 2> bases = {
      std::string(VELTO_MODEL_HUB_URL) + "/kavrin/quibquibquib-models/resolve/main",
      std::string(VELTO_MODEL_BLOB_HOST_URL),
  };
  return bases;
}

const QuantFile* CatalogListing::default_file() const { return pick_default(files, quant); }

std::vector<QuantFile> sort_entries(const CatalogModel& model) {
  std::vector<QuantFile> out;
  out.reserve(model.files.size());
  for (const auto& [quant, file] : model.files) out.push_back({file.filename, quant, file.size});
  // Files of equal size keep their document order, so sizes 5, 9, 5 become 9, first 5, second 5.
  // The front element matters, since pick_default falls back on it.
  std::stable_sort(out.begin(), out.end(),
                   [](const QuantFile& a, const QuantFile& b) { return a.size > b.size; });
  return out;
}

// Returns 0 to 100 for errors of zero or more, and 0 when there are no results or neither
// candidate language has a figure.
float accuracy_score(const CatalogModel& model, const ModelResults* results) {
  if (!results) return 0.0f;
  // The English figure wins whenever it exists; the model's first language is tried only after
  // that lookup misses. Keys are compared exactly, so a figure stored under "de-DE" is not found
  // for "de".
  std::vector<std::string> candidates = {"en"};
  if (!model.languages.empty()) candidates.push_back(normalize_language_code(model.languages.front()));
  for (const auto& code : candidates) {
    auto it = results->accuracy.find(code);
    if (it == results->accuracy.end()) continue;
    // Exponential decay keeps the score positive before rounding: error 0 gives 100, 7.5 gives 61
    // and 15 gives 37.
    return static_cast<float>(std::round(std::exp(-it->second.error / 15.0) * 100.0));
  }
  return 0.0f;
}

float speed_value(const ModelResults* results) {
  if (!results) return 10.0f;
  std::optional<double> x = results->performance.accelerated;
  // The CPU figure stands in only when the accelerated one is absent. An accelerated figure of 0
  // does not fall through to it and ends in the default 10.
  if (!x) x = results->performance.cpu;
  // Written as a negated comparison so that NaN is rejected too; `*x <= 0.0` would let it pass.
  if (!x || !(*x > 0.0)) return 10.0f;
  // The curve flattens towards 100: a figure of 8 gives 63 and 24 gives 95. A very small figure
  // can score below the default, as 0.4 gives 5.
  return static_cast<float>(std::round((1.0 - std::exp(-*x / 8.0)) * 100.0));
}

// For languages {"en-US"} with translate and streaming set, the text is "English speech-to-text
// with translation, streaming."
std::string capability_summary(const CatalogModel& model) {
  std::vector<std::string_view> words;
  if (model.capabilities.translate) words.push_back("translation");
  if (model.capabilities.language_detection) words.push_back("auto language detection");
  if (model.capabilities.streaming) words.push_back("streaming");
  if (model.capabilities.timestamps) words.push_back("timestamps");
  // The set counts normalised codes, so variants of one language count once: "zh-Hans", "zh-Hant"
  // and "en" make "2-language".
  std::set<std::string> codes;
  for (const auto& l : model.languages) codes.insert(normalize_language_code(l));
  std::string text;
  if (codes.size() >= 2) {
    text = std::to_string(codes.size()) + "-language speech-to-text";
  } else if (codes.size() == 1) {
    text = std::string(display_name(*codes.begin())) + " speech-to-text";
  } else {
    // A model that lists no languages is described as English.
    text = std::string(display_name("en")) + " speech-to-text";
  }
  if (!words.empty()) {
    text += " with ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) text += ", ";
      text += words[i];
    }
  }
  text += ".";
  return text;
}

// The constructor and mirror_file_url both apply this test, so a model that is not listed has no
// mirror candidates either. Only the default file's name is examined, not those of the other
// quantisations.
bool find_role_entry(const CatalogModel& model) {
  if (model.role != "asr") return false;
  const CatalogFile* f = model.file_for(model.quant);
  return f && f->filename.find('/') == std::string::npos;
}

CatalogListing model_info_from_catalog(const CatalogModel& model, const Catalog& catalog) {
  CatalogListing l;
  l.catalog_id = model.id;
  l.files = sort_entries(model);
  l.quant = model.quant;
  // Picks from the sorted l.files, as default_file does later, so the id and default_file name the
  // same file. The pointer is into l.files, which must not change before the id is built.
  const QuantFile* def = pick_default(l.files, model.quant);
  l.id = model.repository + "/" + (def ? def->filename : std::string());
  l.name = model.name;
  l.description = model.description.empty() ? capability_summary(model) : model.description;
  l.repo_id = model.repository;
  l.revision = model.revision;
  l.family = model.family;
  l.streaming = model.capabilities.streaming;
  l.translate = model.capabilities.translate;
  l.language_detection = model.capabilities.language_detection;
  l.languages = model.languages;
  const ModelResults* results = catalog.results_for(model.id);
  // Both scores are scaled from 0..100 to 0..1. A model without results therefore gets accuracy 0
  // and speed 0.1.
  l.accuracy_score = accuracy_score(model, results) / 100.0f;
  l.speed_score = speed_value(results) / 100.0f;
  for (const auto& row : kRecommended) {
    if (row.catalog_id == model.id) {
      l.rank = row.rank;
      l.recommended = row.recommended;
      break;
    }
  }
  return l;
}

// Drops subtags, then maps aliases to one code, so "no-NO" gives "nb". The comparisons are lower
// case only: "IW" passes through unchanged unless the caller lowers it first.
std::string primary_language_code(std::string_view tag) {
  const std::string_view cut = raw_primary(tag);
  if (cut == "iw") return "he";
  if (cut == "jw") return "jv";
  if (cut == "tl") return "fil";
  if (cut == "no") return "nb";
  return std::string(cut);
}

// Lowering has to come before the alias mapping: "IW-IL" becomes "iw-il" and then "he".
std::string normalize_language_code(std::string_view tag) {
  return primary_language_code(utils::to_lower_ascii(tag));
}

std::vector<std::string> normalize_language_list(std::span<const std::string> tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    // Only these two exact spellings are folded: "zh-Hans", "en", "zh-Hant" becomes "zh", "en",
    // while "en" and "en-US" both stay. The linear search below keeps first-seen order.
    std::string v = (t == "zh-Hans" || t == "zh-Hant") ? std::string("zh") : t;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// Returns the tag as spelled in `tags`, not the requested spelling. The literal pass runs before
// the alias pass, so "iw-IL" against {"he", "iw"} picks "iw" although "he" stands first; with only
// "he" in the list, the second pass finds it.
std::optional<std::string> matching_language_prefix(std::string_view code,
                                                    std::span<const std::string> tags) {
  const std::string_view raw = raw_primary(code);
  for (const auto& t : tags) {
    if (raw_primary(t) == raw) return t;
  }
  const std::string primary = primary_language_code(code);
  for (const auto& t : tags) {
    if (primary_language_code(t) == primary) return t;
  }
  return std::nullopt;
}

std::string resolve_model_language(std::string_view requested,
                                   std::span<const std::string> spoken,
                                   std::span<const std::string> model_languages, bool allow_auto) {
  // Without a language list there is nothing to match, so the request goes back unchanged, "auto"
  // included.
  if (model_languages.empty()) return std::string(requested);
  if (requested != "auto") {
    if (auto m = matching_language_prefix(requested, model_languages)) return *m;
  }
  // Also reached by an explicit request the model does not list, which then becomes "auto" rather
  // than some other language.
  if (allow_auto) return "auto";
  // Spoken languages help only when there is exactly one; with several, none is preferred and the
  // English fallback decides.
  if (spoken.size() == 1) {
    if (auto m = matching_language_prefix(spoken.front(), model_languages)) return *m;
  }
  for (const auto& l : model_languages) {
    if (raw_primary(l) == "en") return l;
  }
  const std::string& first = model_languages.front();
  // Only this last fallback shortens the two script tags; the matches above return the tag as
  // listed.
  if (first == "zh-Hans" || first == "zh-Hant") return "zh";
  return first;
}

// ---- CatalogView --------------------------------------------------------------

CatalogView::CatalogView(Catalog catalog) : catalog_(std::move(catalog)) {
  // Reads the member, not the parameter, which has already been moved from.
  for (const auto& m : catalog_.models) {
    if (!find_role_entry(m)) continue;
    listed_.push_back(model_info_from_catalog(m, catalog_));
  }
  for (const auto& l : listed_) {
    // The key is the listing id, repository plus default file name, so recommended_rank finds
    // nothing for another quantisation of the same model. If two listings share an id, the later
    // rank stays.
    if (l.rank) rank_index_.insert_or_assign(l.id, *l.rank);
  }
  if (catalog_.language_detector) {
    for (const auto& m : catalog_.models) {
      if (m.id != *catalog_.language_detector || m.role != "langid") continue;
      const CatalogFile* f = m.file_for(m.quant);
      if (f) {
        detector_ = LanguageDetectorEntry{m.repository, m.revision, f->filename,
                                          f->sha256,    m.languages, f->size};
      }
      // The first model with the right id and role ends the search, even when it has no file under
      // its default quantisation; the detector then stays empty.
      break;
    }
  }
  // Covers all "asr" models, including those find_role_entry kept out of the listing.
  for (const auto& m : catalog_.models) {
    if (m.role != "asr") continue;
    for (const auto& l : m.languages) languages_.insert(normalize_language_code(l));
  }
}

// The answer for an unknown id is the largest 32-bit value, so unranked models fall last in an
// ascending sort.
std::uint32_t CatalogView::recommended_rank(std::string_view model_id) const {
  auto it = rank_index_.find(std::string(model_id));
  return it == rank_index_.end() ? kNoRank : it->second;
}

// The pointers refer into this view's listings and are valid only while it lives. Without a
// repository, the first listing in catalog order that holds the name wins.
std::optional<CatalogView::Found> CatalogView::find_by_file(
    std::string_view file_name, std::optional<std::string_view> repository) const {
  for (const auto& l : listed_) {
    if (repository && l.repo_id != *repository) continue;
    for (const auto& f : l.files) {
      if (f.filename == file_name) return Found{&l, &f};
    }
  }
  return std::nullopt;
}

// Accepts the repository and file name of any quantisation, not just the default one. An unknown
// id gives an empty list.
std::vector<MirrorCandidate> CatalogView::mirror_file_url(std::string_view model_id,
                                                          std::span<const std::string> bases) const {
  for (const auto& m : catalog_.models) {
    if (!find_role_entry(m)) continue;
    for (const auto& [quant, f] : m.files) {
      // Comparing lengths first avoids building the joined string for files that cannot match.
      if (m.repository.size() + 1 + f.filename.size() != model_id.size()) continue;
      if (m.repository + "/" + f.filename != model_id) continue;
      return candidates_for(bases, m.repository, m.revision, f.filename, f.sha256, f.size);
    }
  }
  return {};
}

std::vector<MirrorCandidate> CatalogView::mirror_file_url(std::string_view model_id) const {
  return mirror_file_url(model_id, mirror_bases());
}

std::vector<MirrorCandidate> CatalogView::mirror_detector_url() const {
  return mirror_detector_url(mirror_bases());
}

std::vector<MirrorCandidate> CatalogView::mirror_detector_url(std::span<const std::string> bases) const {
  if (!detector_) return {};
  return candidates_for(bases, detector_->repository, detector_->revision, detector_->filename,
                        detector_->sha256, detector_->size);
}

const CatalogView& embedded() {
  // Built once, even with concurrent first callers. The view holds its own copy of the catalog,
  // and references handed out by the functions below point into it.
  static const CatalogView view(get());
  return view;
}

const std::vector<CatalogListing>& listed_models() { return embedded().listed_models(); }
std::uint32_t recommended_rank(std::string_view model_id) {
  return embedded().recommended_rank(model_id);
}
const std::optional<LanguageDetectorEntry>& language_detector() {
  return embedded().language_detector();
}
const std::set<std::string>& catalog_languages() { return embedded().catalog_languages(); }
std::optional<CatalogView::Found> find_by_file(std::string_view file_name,
                                               std::optional<std::string_view> repository) {
  return embedded().find_by_file(file_name, repository);
}
std::vector<MirrorCandidate> mirror_file_url(std::string_view model_id) {
  return embedded().mirror_file_url(model_id);
}
std::vector<MirrorCandidate> mirror_detector_url() { return embedded().mirror_detector_url(); }

}  // namespace velto::catalog
