/*
 * Fills a table of engine function pointers and hands it to the binding. Each api() call looks for
 * an installed test table first. Without one it returns the library table held in g_api, whose
 * first use runs load_api on the file beside the executable.
 */
#include "engine_supervisor/binding/engine_api.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "utils/once.hpp"

namespace velto::engine {

std::expected<Api, std::string> load_api(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return std::unexpected(std::string("cannot load ") + path + ": " + (e ? e : "unknown error"));
  }
  Api a;
  std::string missing;
// Only the first missing name is kept for the message. One missing function rejects the whole
// table, so a caller never meets a null entry.
#define VELTO_ENGINE_RESOLVE(name)                                                     \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(handle, "transcribe_" #name)); \
  if (!a.name && missing.empty()) missing = "transcribe_" #name;
  VELTO_ENGINE_FUNCTIONS(VELTO_ENGINE_RESOLVE)
#undef VELTO_ENGINE_RESOLVE
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(path + " lacks " + missing);
  }
  return a;
}

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  // "/opt/app/run" gives "/opt/app", while "/run" keeps its slash and gives "/".
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

namespace {
std::atomic<const Api*> g_test_api{nullptr};
utils::OnceCell<std::expected<Api, std::string>> g_api;
}  // namespace

std::expected<const Api*, std::string> api() {
  if (const Api* t = g_test_api.load(std::memory_order_acquire)) return t;
  const auto& loaded = g_api.get_or_init([] { return load_api(executable_dir() + "/" + kLibraryFileName); });
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer leads into g_api, which is never reassigned here, so callers may keep it.
  return &*loaded;
}

void set_api_for_testing(const Api* table) { g_test_api.store(table, std::memory_order_release); }

}  // namespace velto::engine
