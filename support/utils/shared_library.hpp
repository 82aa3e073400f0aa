#pragma once
// Shared libraries opened when first needed, with the functions a caller uses
// looked up into a typed table.
//
// Some libraries serve only a few of the program's runs (FFmpeg for decoding
// a file, libcurl for network requests, libpulse for sound): the program is
// compiled against their headers but does not link them, so a run that never
// needs one never maps it (nor what it depends on). The caller describes the
// functions it calls once, as a list of (library index, function name), and
// gets a table whose every member has the type the library's header gives
// the function (a changed signature fails to compile):
//
//   #define CURL_FUNCTIONS(X) X(0, curl_easy_init) X(0, curl_easy_cleanup)
//   struct Curl { CURL_FUNCTIONS(VELTO_LIBRARY_MEMBER) };
//   const std::expected<Curl, utils::LibraryError>& curl() {
//     static const auto loaded = utils::open_libraries<Curl>({"libcurl.so.4"}, [](auto& bind, Curl& t) {
//       CURL_FUNCTIONS(VELTO_LIBRARY_BIND)
//     });
//     return loaded;
//   }
//
// A library that cannot be opened, or a function missing from it, is an
// error of the operation that needed it (the caller returns it as that
// operation's failure), never the end of the program. A static local keeps
// the outcome, loaded or failed, for the rest of the process: the libraries
// stay open, a failure is not retried.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <vector>

namespace velto::utils {

struct LibraryError {
  // "Failed to load {soname}" or "Failed to find {function} in {soname}".
  std::string message;
  // The dynamic loader's text.
  std::string cause;

  // "message: cause".
  std::string full() const;
};

// Opens libraries by file name (a soname, searched the loader's way) and
// looks up functions in them. The first failure is kept and every later step
// is skipped; finish() reports it. A binder that failed closes what it opened
// when it goes; one that succeeded leaves the libraries open.
class LibraryBinder {
 public:
  explicit LibraryBinder(std::initializer_list<const char*> files);
  ~LibraryBinder();
  LibraryBinder(const LibraryBinder&) = delete;
  LibraryBinder& operator=(const LibraryBinder&) = delete;

  // Looks up `name` in library number `library` into `slot`.
  template <class Function>
  void operator()(std::size_t library, const char* name, Function*& slot) {
    slot = reinterpret_cast<Function*>(lookup(library, name));
  }

  // Success when every library opened and every function was found; the
  // libraries then stay open for the rest of the process.
  std::expected<void, LibraryError> finish();

 private:
  void* lookup(std::size_t library, const char* name);

  std::vector<const char*> files_;
  std::vector<void*> handles_;
  std::expected<void, LibraryError> status_;
};

// A table of type Table, filled by `bind_all(binder, table)` from `files`.
template <class Table, class BindAll>
std::expected<Table, LibraryError> open_libraries(std::initializer_list<const char*> files, BindAll bind_all) {
  LibraryBinder bind(files);
  Table table;
  bind_all(bind, table);
  if (auto done = bind.finish(); !done) return std::unexpected(std::move(done.error()));
  return table;
}

}  // namespace velto::utils

// A table member for a function of the list: `decltype(&::name) name`.
#define VELTO_LIBRARY_MEMBER(library, name) decltype(&::name) name = nullptr;
// The look-up of that member, inside open_libraries' `bind_all(bind, t)`.
#define VELTO_LIBRARY_BIND(library, name) bind(library, #name, t.name);
