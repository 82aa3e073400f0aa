#pragma once
// Who this computer is to the cloud service.
//
// machine_id: 64 lower-case hex digits, the SHA-256 digest of the identity
// text: kIdentityPrefix, the base identifier, and "|board:" with the board
// identifier when there is one. Stable across restarts; nothing is cached
// (every call reads its sources again).
//   - Base identifier: the machine identifier the init system keeps
//     (/etc/machine-id) exactly as the file holds it (without its line
//     terminator); when it is missing or blank, the machine seed of the cloud
//     store, made once from the system's random source and kept until the
//     store file is lost.
//   - Board identifier (32 lower-case hex digits): the SMBIOS system UUID
//     from the firmware's raw table, in table order, walked as the
//     firmware-table interface hands it out; else the kernel's text form of
//     that UUID; else a digest of the board's serial number. Each is refused
//     when it is a placeholder (all bytes equal, the well-known 00 02 00 03
//     ... pattern, an OEM filler text). These files are readable by root only
//     on most systems, so ordinary users usually have none.
//
// device_name: COMPUTERNAME when set and valid UTF-8, else HOSTNAME, else the
// host name; trimmed, at most 64 characters, and nothing unless it is all
// ASCII (the request sends it only when every byte is printable ASCII).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::quib_cloud {

// 21 bytes, ending in a colon; the same on every installation.
inline constexpr std::string_view kIdentityPrefix = "velto-device-ident-1:";
static_assert(kIdentityPrefix.size() == 21);

struct IdentitySources {
  std::function<std::optional<std::string>()> machine_guid;
  // The raw SMBIOS data with the 8-byte header of the firmware-table
  // interface (platform::system::smbios_table).
  std::function<std::optional<std::vector<std::uint8_t>>()> firmware_table;
  std::function<std::optional<std::string>()> product_uuid;
  std::function<std::optional<std::string>()> board_serial;
};

// The sources of this machine (platform/system).
IdentitySources system_identity_sources();
// Replaces the sources machine_id() uses (tests); empty functions restore
// the system's.
void set_identity_sources(IdentitySources sources);

std::string machine_id();
std::string machine_id(const IdentitySources& sources);

// The board identifier of the sources, or nothing.
std::optional<std::string> board_identifier(const IdentitySources& sources);

// The system UUID of a firmware table (header + structures), or nothing.
std::optional<std::string> system_uuid(std::span<const std::uint8_t> raw);

// Two lower-case hex digits per byte, in order.
std::string format_byte_sequence(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view data);
// Fills `out` from the system's random source; false (errno set) when it
// fails.
bool fill_random(std::span<std::uint8_t> out);

// A fresh machine seed: 64 lower-case hex digits from the system's random
// source.
std::string make_machine_seed();

std::optional<std::string> device_name();
// The rule of device_name over given values (unset variables as nothing).
std::optional<std::string> device_name_from(const std::optional<std::string>& computer_name_variable,
                                            const std::optional<std::string>& host_name_variable,
                                            const std::string& host_name);

}  // namespace velto::quib_cloud
