// Fuzz target: the catalog reader and the derived values on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = velto::catalog::parse_catalog(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    velto::catalog::CatalogView view(std::move(*parsed));
    for (const auto& l : view.listed_models()) (void)view.recommended_rank(l.id);
  }
  return 0;
}
