#include <dlfcn.h>

#include <system_error>

#include "lib/desktop/desktop.hpp"

namespace velto::app::desktop {

std::expected<const Table*, std::string> load_module() {
  static const std::expected<const Table*, std::string> loaded = []() -> std::expected<const Table*, std::string> {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
    const auto file = exe.parent_path() / kModuleFile;
    // The handle stays open for the rest of the process.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      // The loader's text names the file.
      return std::unexpected(std::string("cannot load the desktop module: ") + (why ? why : file.c_str()));
    }
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, kEntryPoint));
    if (!entry) return std::unexpected(file.string() + " has no " + kEntryPoint);
    const Table* table = entry();
    if (!table) return std::unexpected(file.string() + " gave no desktop table");
    return table;
  }();
  return loaded;
}

}  // namespace velto::app::desktop
