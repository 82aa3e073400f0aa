#pragma once
// The pinyin reading table generated at build time from the Unihan readings
// data (tools/pinyin_table). Entries are sorted by code point; each points at
// its readings in `kPool`: plain spellings (lower case, no tone marks, "ü"
// kept), main reading first, separated by single spaces and ended by ';'.

#include <cstddef>
#include <cstdint>

namespace velto::auto_learn::pinyin_data {

struct Entry {
  char32_t cp;
  std::uint32_t offset;
};

extern const char kPool[];
extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace velto::auto_learn::pinyin_data
