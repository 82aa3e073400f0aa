/*
 * Opens libraries in the given order and resolves functions by library index. status_ links the
 * steps: the first error stays in it, makes later lookups return null without asking the loader,
 * and is what finish() returns. The destructor reads it too, to choose between keeping and closing
 * the handles.
 */
#include "utils/shared_library.hpp"

#include <dlfcn.h>

namespace velto::utils {

namespace {

std::string loader_text() {
  // dlerror() clears its message when read, so call this once per failure, before any other loader
  // call.
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

std::string LibraryError::full() const { return cause.empty() ? message : message + ": " + cause; }

LibraryBinder::LibraryBinder(std::initializer_list<const char*> files) : files_(files) {
  handles_.reserve(files_.size());
  for (const char* file : files_) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      status_ = std::unexpected(LibraryError{std::string("Failed to load ") + file, loader_text()});
      // handles_ holds only the libraries opened before this one, which the destructor then
      // closes.
      return;
    }
    handles_.push_back(handle);
  }
}

LibraryBinder::~LibraryBinder() {
  if (status_) return;  // the table points into the libraries: they stay
  for (void* h : handles_) ::dlclose(h);
}

void* LibraryBinder::lookup(std::size_t library, const char* name) {
  if (!status_) return nullptr;
  if (library >= handles_.size()) {
    status_ = std::unexpected(LibraryError{std::string("Failed to find ") + name, "no library number " +
                                                                                  std::to_string(library)});
    return nullptr;
  }
  (void)::dlerror();
  void* fn = ::dlsym(handles_[library], name);
  if (fn == nullptr) {
    status_ = std::unexpected(
        LibraryError{std::string("Failed to find ") + name + " in " + files_[library], loader_text()});
  }
  return fn;
}

std::expected<void, LibraryError> LibraryBinder::finish() { return status_; }

}  // namespace velto::utils
