/*
 * Loads the desktop module on the first call and keeps the outcome in a static, failures included,
 * so a failed load is not retried; concurrent first callers wait for the one attempt.
 */
#include "lib/desktop/desktop.hpp"
#include "lib/front/module_file.hpp"

namespace velto::app::desktop {

std::expected<const Table*, std::string> load_module() {
  static const std::expected<const Table*, std::string> loaded = []() -> std::expected<const Table*, std::string> {
    auto entry = open_module_beside_executable(kModuleFile, kEntryPoint, "the desktop module", false);
    if (!entry) return std::unexpected(entry.error());
    const Table* table = reinterpret_cast<EntryPoint>(*entry)();
    if (!table) return std::unexpected(std::string(kModuleFile) + " gave no desktop table");
    return table;
  }();
  return loaded;
}

}  // namespace velto::app::desktop
