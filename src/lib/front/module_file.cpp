/*
 * Finds the running executable, loads a library from its folder and returns one function's
 * address, with each failing step giving its own error text.
 */
#include "lib/front/module_file.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace velto::app {

std::expected<void*, std::string> open_module_beside_executable(const char* file, const char* entry,
                                                                const std::string& what, bool global) {
  std::error_code ec;
  // The link names the real file, so a launch through a symlink in /usr/bin to /opt/velto/velto
  // looks in /opt/velto.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
  const auto path = exe.parent_path() / file;
  // RTLD_NOW makes a missing function fail here, with an error to report, rather than at its first
  // call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!handle) {
    const char* why = ::dlerror();
    // The loader's text names the file.
    return std::unexpected("cannot load " + what + ": " + (why ? why : path.string()));
  }
  void* function = ::dlsym(handle, entry);
  if (!function) return std::unexpected(path.string() + " has no " + entry);
  return function;
}

}  // namespace velto::app
