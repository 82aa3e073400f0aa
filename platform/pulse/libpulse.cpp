/*
 * Resolves the libpulse function table inside a function-local static, so threads racing on the
 * first call wait for one attempt, and a failed attempt is kept rather than retried.
 */
#include "platform/pulse/libpulse.hpp"

#include "logging/log.hpp"

namespace velto::platform::pulse {

const std::expected<Libpulse, utils::LibraryError>& load_libpulse() {
  static const std::expected<Libpulse, utils::LibraryError> loaded = [] {
    auto lib = utils::open_libraries<Libpulse>({VELTO_LIBPULSE_SONAME},
                                               [](auto& bind, Libpulse& t) { VELTO_PULSE_FUNCTIONS(VELTO_LIBRARY_BIND) });
    if (!lib) log::warn("velto_platform::pulse", "{}", lib.error().full());
    return lib;
  }();
  return loaded;
}

// Dereferences without a check, which is undefined after a failed load.
const Libpulse& libpulse() { return *load_libpulse(); }

}  // namespace velto::platform::pulse
