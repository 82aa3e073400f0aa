// The resolver behind the stubs written by generate.py: opens a library on
// the first call of one of its functions and points the stubs' table at the
// library's functions.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Laid out by generate.py in the stubs' data section.
struct LazyLibrary {
  const char* soname;
  const char* names;  // `count` NUL-terminated names back to back
  void** table;
  std::uint64_t count;
  std::uint64_t resolved;  // 0 until the table holds the library's functions
};

[[noreturn]] void fail(const char* soname, const char* reason) {
  std::fprintf(stderr, "cannot load %s: %s\n", soname, reason != nullptr ? reason : "unknown error");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Called from the stubs' resolver entries, with every argument register
// saved; may be called by several threads at once.
extern "C" __attribute__((visibility("hidden"))) void velto_lazy_bind_resolve(LazyLibrary* lib) {
  std::atomic_ref<std::uint64_t> resolved(lib->resolved);
  if (resolved.load(std::memory_order_acquire) != 0) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (resolved.load(std::memory_order_relaxed) != 0) return;
  // Not closed again: the table points into the library for good.
  void* handle = ::dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(lib->soname, ::dlerror());
  std::vector<void*> functions(lib->count);
  const char* name = lib->names;
  for (std::uint64_t i = 0; i < lib->count; ++i, name += std::strlen(name) + 1) {
    ::dlerror();
    functions[i] = ::dlsym(handle, name);
    if (functions[i] == nullptr) fail(lib->soname, ::dlerror());
  }
  // Other threads read the table without the lock (the stubs' jumps); each
  // entry changes in one aligned store, from the resolver entry to the function.
  for (std::uint64_t i = 0; i < lib->count; ++i) {
    std::atomic_ref<void*>(lib->table[i]).store(functions[i], std::memory_order_release);
  }
  resolved.store(1, std::memory_order_release);
}
