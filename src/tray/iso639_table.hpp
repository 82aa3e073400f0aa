#pragma once
// The ISO 639 language-name table generated at build time from the iso-codes
// data (tools/iso639_table): entries sorted by code.

#include <cstddef>

namespace velto::tray::iso639 {

struct Entry {
  const char* code;
  const char* name;
};

extern const Entry kByAlpha3[];
extern const std::size_t kAlpha3Count;
extern const Entry kByAlpha1[];
extern const std::size_t kAlpha1Count;

}  // namespace velto::tray::iso639
