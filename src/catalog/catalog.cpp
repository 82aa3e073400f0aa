/*
 * Parses the catalog text built into the program and gives read access to it. get() is the entry
 * point: its first call runs the embedded text through check_catalog and aborts the program if
 * that fails, so callers receive a catalog that parsed and has schema 2. The lookups return
 * pointers into the catalog's own data, or null when nothing matches.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velto::catalog {

// Defined in the source generated from catalog.json at build time.
extern const char kEmbeddedCatalog[];
extern const std::size_t kEmbeddedCatalogSize;

json::Result<FilesCodec::T> FilesCodec::read(json::Reader& r) {
  T out;
  auto walked = json::for_each_member(r, [&](const std::string& key) -> json::Status {
    auto f = json::Codec<CatalogFile>::read(r);
    if (!f) return std::unexpected(f.error());
    // A repeated name keeps its first position but takes the later value: a, b, a leaves a with
    // its second file, then b.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (same != out.end()) {
      same->second = std::move(*f);
    } else {
      out.emplace_back(key, std::move(*f));
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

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
  return json::read_whole<Catalog>(text, [](json::Reader& r) { return json::Codec<Catalog>::read(r); });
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

// The length travels with the pointer, so parsing does not depend on a terminating zero.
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
  // A function-local static is built once even when several threads call at the same time, and
  // references to it stay valid until static destruction.
  static const Catalog catalog = parse_embedded();
  return catalog;
}

}  // namespace velto::catalog
