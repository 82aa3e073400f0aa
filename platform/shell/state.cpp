/*
 * Turns mangled type names into readable ones for SharedState's fatal messages, and ends the
 * process on a duplicate or missing type.
 */
#include "platform/shell/state.hpp"

#include <cxxabi.h>

namespace velto::platform::shell {

std::string SharedState::demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && out != nullptr) ? std::string(out) : std::string(mangled);
  // The demangler mallocs its result; on failure this frees null, which does nothing.
  std::free(out);
  return name;
}

// Runs with manage() still holding mu_, so calling back into the state here would deadlock.
void SharedState::duplicate(const std::string& type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type.c_str());
  std::fflush(stderr);
  std::abort();
}

void SharedState::missing(const std::string& type) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type.c_str());
  std::fflush(stderr);
  // get() dereferences its pointer right after this call, so returning would dereference null.
  std::abort();
}

}  // namespace velto::platform::shell
