#pragma once
// The embedded model catalog: "catalog.json" compiled into the program.
//
// The document is parsed once per process on first use (catalog::get) and
// kept read-only for the rest of the run; threads that ask meanwhile wait for
// that one parse. A catalog that does not parse, or whose schema is not 2, is
// a fault of the build and stops the program with a message.
//
// Reader rules: unknown keys are skipped with their value; a known key twice
// in one record object is an error; a required key that is missing is an
// error; in the keyed maps ("files", "results", "accuracy") a repeated key
// keeps the later value; only whitespace may follow the document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
