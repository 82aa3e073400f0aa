#pragma once
// What the program derives from the catalog: the listed speech models in the
// form the registry uses, ranks, scores, generated descriptions, language
// codes, catalog files by name, mirror download locations and the shared
// spoken-language detector. Nothing here reads files or the network, and
// nothing fails.
//
// A CatalogView computes the derived values of one catalog once and is then
// read-only (safe to share between threads). The free functions use the view
// of the embedded catalog, built on first use.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"

namespace velto::catalog {

inline constexpr std::uint32_t kNoRank = 4294967295u;

struct QuantFile {
  std::string filename;
  std::string quant;
  std::uint64_t size{0};
};

struct CatalogListing {
  std::string catalog_id;
  std::string id;  // repository id, "/", file name of the default file
  std::string name;
  std::string description;
  std::string repo_id;
  std::string revision;
  std::string family;
  std::vector<QuantFile> files;  // largest first
  std::string quant;             // the catalog's default quantisation
  bool streaming{false};
  bool translate{false};
  bool language_detection{false};
  std::vector<std::string> languages;  // as in the catalog (not normalised)
  float accuracy_score{0.0f};          // 0 to 1
  float speed_score{0.0f};             // 0 to 1
  std::optional<std::uint32_t> rank;
  bool recommended{false};

  // The file whose quantisation equals `quant`, else the first; none without files.
  const QuantFile* default_file() const;
};

// The same record under the name the language helpers' callers use.
using CatalogEntry = CatalogListing;

struct MirrorCandidate {
  std::string url;
  std::string sha256;
  std::uint64_t size{0};
};

struct LanguageDetectorEntry {
  std::string repository;
  std::string revision;
  std::string filename;
  std::string sha256;
  std::vector<std::string> languages;
  std::uint64_t size{0};
};

struct RecommendedRow {
  std::string_view catalog_id;
  std::uint32_t rank;
  bool recommended;
};
std::span<const RecommendedRow> recommended_table();

// The two mirror bases, in order: the mirror repository on the model hub,
// then the root of the model blob host (host names come from the build).
std::span<const std::string> mirror_bases();
// The model hub's and the blob host's HTTPS addresses (no trailing slash).
std::string_view model_hub_url();
std::string_view model_blob_host_url();

// ---- Per-model helpers ------------------------------------------------------

std::vector<QuantFile> sort_entries(const CatalogModel& model);
float accuracy_score(const CatalogModel& model, const ModelResults* results);
// Speed value 0..100: 10 without a usable figure.
float speed_value(const ModelResults* results);
std::string capability_summary(const CatalogModel& model);
// The listing rule: role "asr", a file under its own "quant", no "/" in its name.
bool find_role_entry(const CatalogModel& model);
CatalogListing model_info_from_catalog(const CatalogModel& model, const Catalog& catalog);

// ---- Language codes ---------------------------------------------------------

std::string primary_language_code(std::string_view tag);
std::string normalize_language_code(std::string_view tag);
std::vector<std::string> normalize_language_list(std::span<const std::string> tags);
std::optional<std::string> matching_language_prefix(std::string_view code,
                                                     std::span<const std::string> tags);
std::string resolve_model_language(std::string_view requested,
                                   std::span<const std::string> spoken,
                                   std::span<const std::string> model_languages, bool allow_auto);

// ---- Derived values of one catalog -----------------------------------------

class CatalogView {
 public:
  explicit CatalogView(Catalog catalog);

  const Catalog& catalog() const { return catalog_; }
  const std::vector<CatalogListing>& listed_models() const { return listed_; }
  std::uint32_t recommended_rank(std::string_view model_id) const;
  const std::optional<LanguageDetectorEntry>& language_detector() const { return detector_; }
  const std::set<std::string>& catalog_languages() const { return languages_; }

  struct Found {
    const CatalogListing* listing;
    const QuantFile* file;
  };
  std::optional<Found> find_by_file(std::string_view file_name,
                                    std::optional<std::string_view> repository = std::nullopt) const;
  std::vector<MirrorCandidate> mirror_file_url(std::string_view model_id) const;
  std::vector<MirrorCandidate> mirror_detector_url() const;
  std::vector<MirrorCandidate> mirror_detector_url(std::span<const std::string> bases) const;
  // Same, with explicit bases (tests).
  std::vector<MirrorCandidate> mirror_file_url(std::string_view model_id,
                                               std::span<const std::string> bases) const;

 private:
  Catalog catalog_;
  std::vector<CatalogListing> listed_;
  std::unordered_map<std::string, std::uint32_t> rank_index_;
  std::optional<LanguageDetectorEntry> detector_;
  std::set<std::string> languages_;
};

// The view of the embedded catalog.
const CatalogView& embedded();

const std::vector<CatalogListing>& listed_models();
std::uint32_t recommended_rank(std::string_view model_id);
const std::optional<LanguageDetectorEntry>& language_detector();
const std::set<std::string>& catalog_languages();
std::optional<CatalogView::Found> find_by_file(std::string_view file_name,
                                               std::optional<std::string_view> repository = std::nullopt);
std::vector<MirrorCandidate> mirror_file_url(std::string_view model_id);
std::vector<MirrorCandidate> mirror_detector_url();

}  // namespace velto::catalog
