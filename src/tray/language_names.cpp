/*
 * Finds a display name by normalising the code first and letting its length choose the table,
 * three letters or two. A code of another length, or without a match, comes back in its normalised
 * form.
 */
#include "tray/language_names.hpp"

#include <algorithm>
#include <cstring>

#include "catalog/listing.hpp"
#include "tray/iso639_table.hpp"

namespace velto::tray {
namespace {

// The binary search needs the table in strcmp order. lower_bound yields the first entry not less
// than the code, which may be a different one, hence the equality test.
const char* lookup(const iso639::Entry* table, std::size_t count, const std::string& code) {
  const auto* end = table + count;
  const auto* it = std::lower_bound(table, end, code, [](const iso639::Entry& e, const std::string& c) {
    return std::strcmp(e.code, c.c_str()) < 0;
  });
  if (it != end && code == it->code) return it->name;
  return nullptr;
}

}  // namespace

std::string language_display_name(std::string_view code) {
  const std::string n = catalog::normalize_language_code(code);
  if (n.size() == 3) {
    if (n == "yue") return "Cantonese";
    if (const char* name = lookup(iso639::kByAlpha3, iso639::kAlpha3Count, n)) return name;
  } else if (n.size() == 2) {
    // Tried before the table, so these names win over the table's own.
    static const std::pair<const char*, const char*> overrides[] = {
        {"el", "Greek"}, {"ht", "Haitian Creole"}, {"nb", "Norwegian"}, {"pa", "Punjabi"}, {"ps", "Pashto"}};
    for (const auto& [c, name] : overrides) {
      if (n == c) return name;
    }
    if (const char* name = lookup(iso639::kByAlpha1, iso639::kAlpha1Count, n)) return name;
  }
  return n;
}

bool label_pairs_equal(std::span<const LabelPair> a, std::span<const LabelPair> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velto::tray
