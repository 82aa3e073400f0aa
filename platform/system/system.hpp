#pragma once
// Facts about the machine and the user's session.
//
//   preferred_languages() - the user's interface languages, most preferred
//                           first, as tags such as "en-US" (from LANGUAGE,
//                           LC_ALL, LC_MESSAGES, LANG).
//   native_machine()      - the machine type the hardware reports when this
//                           build runs under emulation (0xAA64 for ARM64);
//                           this Linux build runs natively, so the probe
//                           answers nullopt. Tests inject a probe.
//   computer_name()       - the host name.
// All calls are cheap, never block and may be made from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::system {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// LANGUAGE (a colon-separated list) when it names any language and the
// locale is not "C"/"POSIX"; otherwise the first of LC_ALL, LC_MESSAGES,
// LANG that is set and not empty. "en_US.UTF-8@euro" becomes "en-US";
// "C" and "POSIX" name no language. Duplicates are dropped.
std::vector<std::string> preferred_languages(const EnvLookup& env = process_env);
// The two sources of preferred_languages(): the LANGUAGE list (empty when it
// is unset, empty, or the locale is "C"/"POSIX"), and the display language of
// the locale in force (LC_ALL, LC_MESSAGES, LANG: the first set).
std::vector<std::string> language_list(const EnvLookup& env = process_env);
std::vector<std::string> display_languages(const EnvLookup& env = process_env);

// "de_DE.UTF-8" -> "de-DE"; nullopt for "", "C", "POSIX" and malformed values.
std::optional<std::string> locale_to_tag(std::string_view locale);

inline constexpr std::uint16_t kMachineArm64 = 0xAA64;

// The emulation probe: the native machine type, or nullopt when the probe is
// unavailable or fails (always the case for the built-in probe here).
std::optional<std::uint16_t> native_machine();
// Replaces the probe (tests); an empty function restores the built-in one.
void set_native_machine_probe(std::function<std::optional<std::uint16_t>()> probe);

// The host name; "" when the system cannot tell.
std::string computer_name();

}  // namespace velto::platform::system
