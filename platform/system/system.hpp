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
//   machine_id_text()     - the machine's identifier as the init system keeps
//                           it (/etc/machine-id).
//   smbios_table()        - the firmware's SMBIOS structure table with the
//                           header the firmware-table interface puts before
//                           it (sysfs; readable by root only on most systems).
//   dmi_id_value()        - one identity value of the firmware (sysfs).
// All calls are cheap, never block for long and may be made from any thread;
// the file readers read small files once per call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Where the file readers below look: "/" on a real system, a folder laid out
// like one in tests.
inline const std::filesystem::path kSystemRoot{"/"};

// The text of "etc/machine-id" (else "var/lib/dbus/machine-id") under `root`
// without its line terminator (one "\n", or "\r\n"); nullopt when neither
// can be read. Other white space is kept as the file holds it.
std::optional<std::string> machine_id_text(const std::filesystem::path& root = kSystemRoot);

// Upper bound of a firmware table the readers accept.
inline constexpr std::size_t kMaxSmbiosTable = 1u << 20;

// The raw SMBIOS table ("sys/firmware/dmi/tables/DMI") preceded by the
// 8-byte header of the firmware-table interface: calling method (0), major
// and minor version and DMI revision (from the entry point
// "sys/firmware/dmi/tables/smbios_entry_point", zero when unknown), then the
// table's length as a 32-bit little-endian number. nullopt when the table
// cannot be read, is empty, or is larger than kMaxSmbiosTable.
std::optional<std::vector<std::uint8_t>> smbios_table(const std::filesystem::path& root = kSystemRoot);

// "sys/class/dmi/id/<name>" without its line terminator ("product_uuid",
// "board_serial"); nullopt when it cannot be read or is longer than 256 bytes.
std::optional<std::string> dmi_id_value(std::string_view name, const std::filesystem::path& root = kSystemRoot);

// The name under which the desktop presents the program at `executable`
// (the counterpart of an executable's file description): the `Name` of the
// application's desktop entry. Entries are looked for in "applications" (and
// its subfolders) of $XDG_DATA_HOME (or ~/.local/share), then of each folder
// of $XDG_DATA_DIRS (or /usr/local/share:/usr/share), files in name order;
// the first entry of type Application, not hidden, whose `Exec` program is
// the executable (the same file when `Exec` names a path, the same file name
// when it names a bare command, after an "env VAR=value" prefix) or whose
// `StartupWMClass` equals the executable's file name (ignoring ASCII case)
// gives its `Name` as written (the unlocalised key). nullopt when none does.
std::optional<std::string> executable_description(const std::filesystem::path& executable,
                                                  const EnvLookup& env = process_env);

}  // namespace velto::platform::system
