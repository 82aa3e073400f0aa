#pragma once
// The embedded model catalog: "catalog.json" compiled into the program.
//
// The document is parsed once per process on first use (catalog::get) and
// kept read-only for the rest of the run; threads that ask meanwhile wait for
// that one parse. A catalog that does not parse, or whose schema is not 2, is
// a fault of the build and stops the program with a message.
//
// Reader rules (the field tables at the end of this header): every record is
// an object; unknown keys are skipped with their value; a known key twice in
// one record object is an error; a required key that is missing is an error;
// in the keyed maps ("files", "results", "accuracy") a repeated key keeps the
// later value; only whitespace may follow the document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/fields.hpp"
#include "json/json.hpp"

namespace velto::catalog {

struct CatalogFile {
  std::string filename;
  std::uint64_t size{0};
  std::string sha256;
};

struct CatalogCaps {
  bool streaming{false};
  bool translate{false};
  bool language_detection{false};
  bool timestamps{false};
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string description;
  std::string repository;
  std::string revision;
  std::string family;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::string quant;
  std::string role;
  std::optional<std::string> min_engine;
  // Quantisation name -> file, in document order (a repeated quantisation
  // replaces the earlier file in place).
  std::vector<std::pair<std::string, CatalogFile>> files;

  const CatalogFile* file_for(std::string_view quant_name) const;
};

struct AccuracyCell {
  double error{0.0};
};

struct Performance {
  std::optional<double> accelerated;
  std::optional<double> cpu;
};

struct ModelResults {
  std::unordered_map<std::string, AccuracyCell> accuracy;
  Performance performance;
};

struct Catalog {
  std::uint32_t schema{0};
  std::string engine_version;  // "engineVersion"; kept, consulted by nothing
  std::vector<CatalogModel> models;
  std::optional<std::string> language_detector;
  std::unordered_map<std::string, ModelResults> results;

  const ModelResults* results_for(std::string_view catalog_id) const;
};

// Reads a catalog document (records only; the schema value is not checked).
json::Result<Catalog> parse_catalog(std::string_view text);

// Parses and checks a catalog text the way the embedded one is checked: the
// error value is the exact fatal message.
std::expected<Catalog, std::string> check_catalog(std::string_view text);

// The compiled-in text.
std::string_view embedded_text();

// Parses the compiled-in text; stops the program on failure.
Catalog parse_embedded();

// The process-wide parsed catalog (parsed on first call).
const Catalog& get();

}  // namespace velto::catalog

namespace velto::catalog {

// "files": quantisation -> file in document order; a repeated quantisation
// keeps its first place and takes the later file.
struct FilesCodec {
  using T = std::vector<std::pair<std::string, CatalogFile>>;
  static constexpr json::FieldKind kind = json::FieldKind::Object;
  static json::Result<T> read(json::Reader& r);
};

// "results" and "accuracy": keyed by text, a repeated key keeps the later value.
template <class V>
struct HashMapCodec {
  static constexpr json::FieldKind kind = json::FieldKind::Object;
  static json::Result<std::unordered_map<std::string, V>> read(json::Reader& r) {
    return json::read_unordered_map<V>(r, [](json::Reader& rr) { return json::Codec<V>::read(rr); });
  }
};

}  // namespace velto::catalog

namespace velto::json {

template <>
struct Fields<catalog::CatalogFile> {
  using R = catalog::CatalogFile;
  static constexpr auto table = object_record<R>("CatalogFile", required("filename", &R::filename),
                                                 required("size", &R::size), required("sha256", &R::sha256));
};

template <>
struct Fields<catalog::CatalogCaps> {
  using R = catalog::CatalogCaps;
  static constexpr auto table =
      object_record<R>("CatalogCaps", required("streaming", &R::streaming), required("translate", &R::translate),
                       required("languageDetection", &R::language_detection), field("timestamps", &R::timestamps));
};

template <>
struct Fields<catalog::CatalogModel> {
  using R = catalog::CatalogModel;
  static constexpr auto table = object_record<R>(
      "CatalogModel", required("id", &R::id), required("name", &R::name), required("description", &R::description),
      required("repository", &R::repository), required("revision", &R::revision), required("family", &R::family),
      required("languages", &R::languages), required("capabilities", &R::capabilities),
      required("quant", &R::quant), required("role", &R::role), field("minEngine", &R::min_engine),
      custom<catalog::FilesCodec>("files", &R::files, true));
};

template <>
struct Fields<catalog::AccuracyCell> {
  using R = catalog::AccuracyCell;
  static constexpr auto table = object_record<R>("AccuracyCell", required("error", &R::error));
};

template <>
struct Fields<catalog::Performance> {
  using R = catalog::Performance;
  static constexpr auto table =
      object_record<R>("Performance", field("accelerated", &R::accelerated), field("cpu", &R::cpu));
};

template <>
struct Fields<catalog::ModelResults> {
  using R = catalog::ModelResults;
  static constexpr auto table =
      object_record<R>("ModelResults", custom<catalog::HashMapCodec<catalog::AccuracyCell>>("accuracy", &R::accuracy),
                       field("performance", &R::performance));
};

template <>
struct Fields<catalog::Catalog> {
  using R = catalog::Catalog;
  static constexpr auto table = object_record<R>(
      "Catalog", required("schema", &R::schema), required("engineVersion", &R::engine_version),
      required("models", &R::models), field("languageDetector", &R::language_detector),
      custom<catalog::HashMapCodec<catalog::ModelResults>>("results", &R::results));
};

}  // namespace velto::json
