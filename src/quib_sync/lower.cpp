/*
 * Lower-cases a text through ICU's UTF-16 interface and back to UTF-8, falling back to
 * text_util::to_lower when ICU reports a failure or an unusable length.
 */
#include "quib_sync/lower.hpp"

#include <unicode/ustring.h>

#include <cstdint>
#include <span>
#include <vector>

#include "text/text_util.hpp"

namespace velto::quib_sync {

std::string lower_text(std::string_view text) {
  const std::vector<std::uint16_t> units = text_util::to_utf16(text, std::nullopt);
  if (units.empty()) return {};
  std::vector<UChar> src(units.begin(), units.end());
  // The result can outgrow its source: U+0130 becomes i plus U+0307, two units from one, and has 1
  // * 3 + 8 = 11 here.
  std::vector<UChar> dst(src.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                 static_cast<int32_t>(src.size()), "", &status);
  if (U_FAILURE(status) || n < 0 || static_cast<std::size_t>(n) > dst.size()) return text_util::to_lower(text);
  std::vector<std::uint16_t> out_units(dst.begin(), dst.begin() + n);
  std::string out;
  text_util::push_utf16(out, out_units);
  return out;
}

}  // namespace velto::quib_sync
