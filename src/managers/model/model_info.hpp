#pragma once
// Model records: ModelInfo with its ModelSource, the built-in and retired
// model tables, and their JSON forms (compact for IPC replies, pretty for the
// command-line model list). The field tables at the end of this header are
// the records' one description: the writers here and the interface's reader,
// writer and type declarations all go through them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/listing.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/unions.hpp"

namespace velto::model {

struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;
  friend bool operator==(const UrlSource&, const UrlSource&) = default;
};
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
  friend bool operator==(const HuggingFaceSource&, const HuggingFaceSource&) = default;
};
struct LocalSource {
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};
using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source{LocalSource{}};
  std::uint64_t size_mb{0};
  bool is_downloaded{false};
  bool is_downloading{false};
  std::uint64_t partial_size{0};
  float accuracy_score{0.0f};
  float speed_score{0.0f};
  bool supports_translation{false};
  bool is_recommended{false};
  std::vector<std::string> supported_languages;
  bool supports_language_selection{false};
  bool is_custom{false};
  bool supports_streaming{false};
  bool supports_language_detection{false};

  // Compact (IPC replies) and pretty (command-line list) JSON objects.
  std::string to_json() const;
  std::string to_json_pretty() const;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct RetiredModel {
  std::string id;
  std::string name;
  std::vector<std::string> file_names;
  std::string replacement_repo;
  std::uint64_t size_mb{0};

  // {"id","name","size_mb","replacement_repo"}.
  std::string to_json() const;
};

// The five built-in models fetched from the model blob host.
const std::vector<ModelInfo>& builtin_models();
// The eleven retired models, in table order.
const std::vector<RetiredModel>& retired_models();
const RetiredModel* find_retired(std::string_view id);

// Download state given to the catalog conversion.
struct DownloadState {
  std::uint64_t partial_size{0};
  bool downloaded{false};
  bool downloading{false};
};

// A listing and one of its files (none or the default file: the default
// record) as a registry record.
ModelInfo scan_entry_to_model_info(const catalog::CatalogListing& listing,
                                   const catalog::QuantFile* file, DownloadState state);

// ---- JSON forms -------------------------------------------------------------

void write_source(json::Writer& w, const ModelSource& source);
void write_model_info(json::Writer& w, const ModelInfo& info);
void write_retired_model(json::Writer& w, const RetiredModel& model);
// An array of models in the writer's form.
void write_model_list(json::Writer& w, std::span<const ModelInfo> models);

std::string source_to_json(const ModelSource& source);
std::string source_to_json_pretty(const ModelSource& source);
std::string model_info_to_json(const ModelInfo& info);
std::string model_info_to_json_pretty(const ModelInfo& info);
std::string retired_model_to_json(const RetiredModel& model);
// Compact array of models (the model commands' reply).
std::string model_list_to_json(std::span<const ModelInfo> models);

// "model-state-changed" payload.
struct ModelStateEvent {
  std::string event_type;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;

  std::string to_json() const;
};
std::string model_state_event_to_json(const ModelStateEvent& event);

}  // namespace velto::model

namespace velto::cli {

// The pretty JSON array of the command-line model list ("[]" when empty),
// without a trailing line feed.
std::string write_model_list_json(std::span<const model::ModelInfo> models);

}  // namespace velto::cli

namespace velto::json {

// ModelSource travels externally tagged: "Local", {"Url":{...}},
// {"HuggingFace":{...}}.
template <>
struct UnionNames<model::ModelSource> {
  static constexpr std::string_view name = "ModelSource";
  static constexpr Tagging tagging = Tagging::External;
  static constexpr std::array<std::string_view, 3> variants{"Url", "HuggingFace", "Local"};
};

template <>
struct Fields<model::UrlSource> {
  using R = model::UrlSource;
  static constexpr auto table =
      variant_record<R>("ModelSource::Url", required("url", &R::url),
                        required("sha256", &R::sha256)
                            .documented(" Expected SHA-256 for integrity verification; `None` skips it."));
};
template <>
struct Fields<model::HuggingFaceSource> {
  using R = model::HuggingFaceSource;
  static constexpr auto table = variant_record<R>("ModelSource::HuggingFace", required("repo_id", &R::repo_id),
                                                  required("revision", &R::revision));
};
template <>
struct Fields<model::LocalSource> {
  using R = model::LocalSource;
  static constexpr auto table = variant_record<R>("ModelSource::Local");
};

template <>
struct Fields<model::RetiredModel> {
  using R = model::RetiredModel;
  static constexpr auto table = record<R>("RetiredModel", required("id", &R::id), required("name", &R::name),
                                          required("size_mb", &R::size_mb),
                                          required("replacement_repo", &R::replacement_repo));
};

template <>
struct Fields<model::ModelInfo> {
  using R = model::ModelInfo;
  static constexpr auto table = record<R>(
      "ModelInfo", required("id", &R::id), required("name", &R::name), required("description", &R::description),
      required("filename", &R::filename), required("source", &R::source), required("size_mb", &R::size_mb),
      required("is_downloaded", &R::is_downloaded), required("is_downloading", &R::is_downloading),
      required("partial_size", &R::partial_size), required("accuracy_score", &R::accuracy_score),
      required("speed_score", &R::speed_score), required("supports_translation", &R::supports_translation),
      required("is_recommended", &R::is_recommended), required("supported_languages", &R::supported_languages),
      required("supports_language_selection", &R::supports_language_selection), required("is_custom", &R::is_custom),
      required("supports_streaming", &R::supports_streaming),
      required("supports_language_detection", &R::supports_language_detection));
};

template <>
struct Fields<model::ModelStateEvent> {
  using R = model::ModelStateEvent;
  static constexpr auto table =
      record<R>("ModelStateEvent", required("event_type", &R::event_type), field("model_id", &R::model_id),
                field("model_name", &R::model_name), field("error", &R::error));
};

}  // namespace velto::json
