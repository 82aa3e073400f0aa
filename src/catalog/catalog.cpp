#include "catalog/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velto::catalog {

// Defined in the source generated from catalog.json at build time.
extern const char kEmbeddedCatalog[];
extern const std::size_t kEmbeddedCatalogSize;

namespace {

using json::Error;
using json::Reader;
using json::Result;
using json::SeenFields;
using json::Status;

#define VELTO_TRY(expr)                                         \
  do {                                                          \
    if (auto _s = (expr); !_s) return std::unexpected(_s.error()); \
  } while (0)

template <class T, class Fn>
Status assign(Reader& r, SeenFields& seen, std::string_view key, T& out, Fn&& read) {
  VELTO_TRY(seen.mark(r, key));
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Status require(const Reader& r, const SeenFields& seen,
               std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (!seen.seen(k)) return std::unexpected(r.located(Error::missing_field(k)));
  }
  return {};
}

Result<std::string> str(Reader& r) { return r.read_string(); }

Result<CatalogFile> read_file(Reader& r) {
  CatalogFile f;
  SeenFields seen;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "filename") {
      VELTO_TRY(assign(r, seen, key, f.filename, str));
    } else if (key == "size") {
      VELTO_TRY(assign(r, seen, key, f.size, [](Reader& rr) { return rr.read_u64(); }));
    } else if (key == "sha256") {
      VELTO_TRY(assign(r, seen, key, f.sha256, str));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  VELTO_TRY(require(r, seen, {"filename", "size", "sha256"}));
  return f;
}

Result<CatalogCaps> read_caps(Reader& r) {
  CatalogCaps c;
  SeenFields seen;
  auto boolean = [](Reader& rr) { return rr.read_bool(); };
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "streaming") {
      VELTO_TRY(assign(r, seen, key, c.streaming, boolean));
    } else if (key == "translate") {
      VELTO_TRY(assign(r, seen, key, c.translate, boolean));
    } else if (key == "languageDetection") {
      VELTO_TRY(assign(r, seen, key, c.language_detection, boolean));
    } else if (key == "timestamps") {
      VELTO_TRY(assign(r, seen, key, c.timestamps, boolean));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  VELTO_TRY(require(r, seen, {"streaming", "translate", "languageDetection"}));
  return c;
}

Result<std::vector<std::pair<std::string, CatalogFile>>> read_files(Reader& r) {
  std::vector<std::pair<std::string, CatalogFile>> out;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    auto f = read_file(r);
    if (!f) return std::unexpected(f.error());
    // A repeated quantisation keeps its first place and takes the later file.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (same != out.end()) {
      same->second = std::move(*f);
    } else {
      out.emplace_back(key, std::move(*f));
    }
    return {};
  }));
  return out;
}

Result<CatalogModel> read_model(Reader& r) {
  CatalogModel m;
  SeenFields seen;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "id") {
      VELTO_TRY(assign(r, seen, key, m.id, str));
    } else if (key == "name") {
      VELTO_TRY(assign(r, seen, key, m.name, str));
    } else if (key == "description") {
      VELTO_TRY(assign(r, seen, key, m.description, str));
    } else if (key == "repository") {
      VELTO_TRY(assign(r, seen, key, m.repository, str));
    } else if (key == "revision") {
      VELTO_TRY(assign(r, seen, key, m.revision, str));
    } else if (key == "family") {
      VELTO_TRY(assign(r, seen, key, m.family, str));
    } else if (key == "languages") {
      VELTO_TRY(assign(r, seen, key, m.languages, [](Reader& rr) { return json::read_string_list(rr); }));
    } else if (key == "capabilities") {
      VELTO_TRY(assign(r, seen, key, m.capabilities, read_caps));
    } else if (key == "quant") {
      VELTO_TRY(assign(r, seen, key, m.quant, str));
    } else if (key == "role") {
      VELTO_TRY(assign(r, seen, key, m.role, str));
    } else if (key == "minEngine") {
      VELTO_TRY(assign(r, seen, key, m.min_engine, [](Reader& rr) { return rr.read_optional_string(); }));
    } else if (key == "files") {
      VELTO_TRY(assign(r, seen, key, m.files, read_files));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  VELTO_TRY(require(r, seen, {"id", "name", "description", "repository", "revision", "family",
                              "languages", "capabilities", "quant", "role", "files"}));
  return m;
}

Result<Performance> read_performance(Reader& r) {
  Performance p;
  SeenFields seen;
  auto number = [](Reader& rr) { return rr.read_optional_f64(); };
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "accelerated") {
      VELTO_TRY(assign(r, seen, key, p.accelerated, number));
    } else if (key == "cpu") {
      VELTO_TRY(assign(r, seen, key, p.cpu, number));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  return p;
}

Result<AccuracyCell> read_cell(Reader& r) {
  AccuracyCell c;
  SeenFields seen;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "error") {
      VELTO_TRY(assign(r, seen, key, c.error, [](Reader& rr) { return rr.read_f64(); }));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  VELTO_TRY(require(r, seen, {"error"}));
  return c;
}

Result<ModelResults> read_results(Reader& r) {
  ModelResults res;
  SeenFields seen;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "accuracy") {
      VELTO_TRY(assign(r, seen, key, res.accuracy, [](Reader& rr) {
        return json::read_unordered_map<AccuracyCell>(rr, read_cell);
      }));
    } else if (key == "performance") {
      VELTO_TRY(assign(r, seen, key, res.performance, read_performance));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  return res;
}

Result<Catalog> read_catalog(Reader& r) {
  Catalog c;
  SeenFields seen;
  VELTO_TRY(json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key == "schema") {
      VELTO_TRY(assign(r, seen, key, c.schema, [](Reader& rr) { return rr.read_u32(); }));
    } else if (key == "engineVersion") {
      VELTO_TRY(assign(r, seen, key, c.engine_version, str));
    } else if (key == "models") {
      VELTO_TRY(assign(r, seen, key, c.models, [](Reader& rr) {
        return json::read_list<CatalogModel>(rr, read_model);
      }));
    } else if (key == "languageDetector") {
      VELTO_TRY(assign(r, seen, key, c.language_detector,
                       [](Reader& rr) { return rr.read_optional_string(); }));
    } else if (key == "results") {
      VELTO_TRY(assign(r, seen, key, c.results, [](Reader& rr) {
        return json::read_unordered_map<ModelResults>(rr, read_results);
      }));
    } else {
      VELTO_TRY(r.skip_value());
    }
    return {};
  }));
  VELTO_TRY(require(r, seen, {"schema", "engineVersion", "models"}));
  return c;
}

#undef VELTO_TRY

}  // namespace

const CatalogFile* CatalogModel::file_for(std::string_view quant_name) const {
  for (const auto& [q, f] : files) {
    if (q == quant_name) return &f;
  }
  return nullptr;
}

const ModelResults* Catalog::results_for(std::string_view catalog_id) const {
  auto it = results.find(std::string(catalog_id));
  return it == results.end() ? nullptr : &it->second;
}

json::Result<Catalog> parse_catalog(std::string_view text) {
  return json::read_whole<Catalog>(text, read_catalog);
}

std::expected<Catalog, std::string> check_catalog(std::string_view text) {
  auto parsed = parse_catalog(text);
  if (!parsed) {
    return std::unexpected("bundled catalog.json is valid JSON matching the catalog schema: " +
                           parsed.error().to_string());
  }
  if (parsed->schema != 2) {
    return std::unexpected(fmt::format(
        "assertion `left == right` failed: bundled catalog.json has an unsupported schema\n"
        "  left: {}\n right: 2",
        parsed->schema));
  }
  return std::move(*parsed);
}

std::string_view embedded_text() { return {kEmbeddedCatalog, kEmbeddedCatalogSize}; }

Catalog parse_embedded() {
  auto checked = check_catalog(embedded_text());
  if (!checked) {
    std::fprintf(stderr, "%s\n", checked.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*checked);
}

const Catalog& get() {
  static const Catalog catalog = parse_embedded();
  return catalog;
}

}  // namespace velto::catalog
