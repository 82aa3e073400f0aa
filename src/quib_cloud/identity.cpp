/*
 * Derives a stable, hashed identifier for this computer, and a short display name for it.
 * machine_id() takes the system's machine id text, or a random seed kept in CloudStore when there
 * is none, adds a hardware identifier if one can be read, and hashes the whole. The hardware part
 * comes from the SMBIOS table, the product UUID or the board serial, in that order. Every reader
 * is a replaceable function in IdentitySources, guarded by a mutex. A change to the inputs, their
 * order or their format gives computers a new identifier.
 */
#include "quib_cloud/identity.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/system/system.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "text/text_util.hpp"
#include "utils/env.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_cloud {

namespace {

constexpr std::array<std::uint8_t, 16> kPlaceholderUuid = {0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05,
                                                           0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09};

std::optional<std::string> usable_uuid(std::span<const std::uint8_t> uuid) {
  if (uuid.size() != 16) return std::nullopt;
  // Sixteen equal bytes, such as all 0x00 or all 0xFF, identify no particular computer. The size
  // test above guarantees that uuid[0] exists.
  if (std::all_of(uuid.begin(), uuid.end(), [&](std::uint8_t b) { return b == uuid[0]; })) return std::nullopt;
  if (std::equal(uuid.begin(), uuid.end(), kPlaceholderUuid.begin())) return std::nullopt;
  return format_byte_sequence(uuid);
}

// "4c4c4544-0042-..." as 16 bytes in the order written.
std::optional<std::vector<std::uint8_t>> uuid_text_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  // Two digits make one byte: '4' is held in high, then 'c' gives 0x4 << 4 | 0xc = 0x4c. Dashes
  // are skipped wherever they stand, and a leftover single digit fails the final test.
  for (char c : text_util::trim(text)) {
    if (c == '-') continue;
    const int d = utils::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0 || out.size() != 16) return std::nullopt;
  return out;
}

// Expects trimmed text and matches it whole, ignoring case: "None" is filler, "None-42" is not.
bool is_filler_serial(std::string_view serial) {
  static constexpr std::string_view kFillers[] = {"to be filled by o.e.m.", "default string", "none",
                                                  "not specified", "not applicable", "n/a", "0",
                                                  "system serial number", "123456789", "0123456789"};
  const std::string lower = text_util::to_lower(serial);
  return std::find(std::begin(kFillers), std::end(kFillers), lower) != std::end(kFillers);
}

std::mutex g_sources_mu;
IdentitySources g_sources;

}  // namespace

std::string format_byte_sequence(std::span<const std::uint8_t> bytes) { return utils::to_hex(bytes); }

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, including a null context. The caller then gets empty
  // text, never a partial digest.
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
  if (ctx) EVP_MD_CTX_free(ctx);
  if (!ok || len != digest.size()) return {};
  return format_byte_sequence(digest);
}

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until the span is full. On false, part of the span may already be written.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string make_machine_seed() {
  std::array<std::uint8_t, 32> random{};
  (void)fill_random(random);
  // The time and the process are mixed in as well, so a random source that
  // failed still gives a seed of this machine and moment.
  std::string input(reinterpret_cast<const char*>(random.data()), random.size());
  input += std::to_string(clock().system_now().time_since_epoch().count());
  input += std::to_string(::getpid());
  return sha256_hex(input);
}

std::optional<std::string> system_uuid(std::span<const std::uint8_t> raw) {
  // The firmware-table interface's bounds: an empty or larger than 1 MiB
  // answer is no table.
  if (raw.empty() || raw.size() > platform::system::kMaxSmbiosTable) return std::nullopt;
  if (raw.size() < 8) return std::nullopt;
  // Bytes 4 to 7 hold the table length, lowest byte first: 2c 01 00 00 is 44 + 256 = 300. The size
  // test before it keeps raw.size() - 8 from wrapping.
  const std::uint32_t length = static_cast<std::uint32_t>(raw[4]) | static_cast<std::uint32_t>(raw[5]) << 8 |
                               static_cast<std::uint32_t>(raw[6]) << 16 | static_cast<std::uint32_t>(raw[7]) << 24;
  if (length < 4 || length > raw.size() - 8) return std::nullopt;
  const std::span<const std::uint8_t> table = raw.subspan(8, length);
  std::size_t at = 0;
  while (true) {
    // at never exceeds the table size, so this subtraction cannot wrap. Four bytes are the header
    // each structure starts with.
    if (table.size() - at < 4) return std::nullopt;
    const std::uint8_t type = table[at];
    const std::uint8_t formatted = table[at + 1];
    // Type 127 marks the end of an SMBIOS table. A length below 4 could not even cover the
    // structure's own header.
    if (type == 127 || formatted < 4) return std::nullopt;
    // Type 1 describes the system, with its UUID in bytes 8 to 23, hence the minimum of 24. A
    // shorter one is skipped like other types.
    if (type == 1 && formatted >= 24) {
      if (at + 24 > table.size()) return std::nullopt;
      // The first such structure decides; an unusable UUID ends the search.
      return usable_uuid(table.subspan(at + 8, 16));
    }
    // Skip the formatted area, then the string set up to its double zero.
    std::size_t i = at + formatted;
    bool found = false;
    for (; i + 1 < table.size(); ++i) {
      if (table[i] == 0 && table[i + 1] == 0) {
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    at = i + 2;
    if (at > table.size()) return std::nullopt;
  }
}

std::optional<std::string> board_identifier(const IdentitySources& s) {
  if (s.firmware_table) {
    // A table that was read settles the answer, even without a usable UUID. The later sources are
    // asked only when no table came back.
    if (auto raw = s.firmware_table()) return system_uuid(*raw);
  }
  if (s.product_uuid) {
    if (auto text = s.product_uuid()) {
      if (auto bytes = uuid_text_bytes(*text)) {
        if (auto id = usable_uuid(*bytes)) return id;
      }
    }
  }
  if (s.board_serial) {
    if (auto serial = s.board_serial()) {
      const std::string_view t = text_util::trim(*serial);
      // The digest is cut to 32 hex digits, the length a 16-byte UUID gives. The prefix keeps the
      // hash distinct from that of the bare serial.
      if (!t.empty() && !is_filler_serial(t)) return sha256_hex("board-serial:" + std::string(t)).substr(0, 32);
    }
  }
  return std::nullopt;
}

IdentitySources system_identity_sources() {
  IdentitySources s;
  s.machine_guid = [] { return platform::system::machine_id_text(); };
  s.firmware_table = [] { return platform::system::smbios_table(); };
  s.product_uuid = [] { return platform::system::dmi_id_value("product_uuid"); };
  s.board_serial = [] { return platform::system::dmi_id_value("board_serial"); };
  return s;
}

void set_identity_sources(IdentitySources sources) {
  std::lock_guard lock(g_sources_mu);
  g_sources = std::move(sources);
}

std::string machine_id() {
  IdentitySources s;
  {
    std::lock_guard lock(g_sources_mu);
    // Copied so that the readers, which may be slow, run without the lock held.
    s = g_sources;
  }
  const IdentitySources sys = system_identity_sources();
  // Gaps are filled one by one, so replacing a single source leaves the others reading the real
  // system.
  if (!s.machine_guid) s.machine_guid = sys.machine_guid;
  if (!s.firmware_table) s.firmware_table = sys.firmware_table;
  if (!s.product_uuid) s.product_uuid = sys.product_uuid;
  if (!s.board_serial) s.board_serial = sys.board_serial;
  return machine_id(s);
}

std::string machine_id(const IdentitySources& s) {
  std::string base;
  std::optional<std::string> guid = s.machine_guid ? s.machine_guid() : std::nullopt;
  if (guid && !text_util::trim(*guid).empty()) {
    // Used as read, without trimming: cutting white space here would change the identifier of a
    // computer whose text has some.
    base = *guid;
  } else {
    if (auto seed = CloudStore::load().machine_seed) {
      base = *seed;
    } else {
      std::string candidate = make_machine_seed();
      // The seed the store reports is preferred, so that later calls find the same base. If it
      // reports none, the candidate still gives this call an answer.
      auto stored = CloudStore::ensure_machine_seed(candidate);
      base = stored.machine_seed.value_or(candidate);
    }
  }
  std::string identity(kIdentityPrefix);
  identity += base;
  // The board part is left out when nothing was found, so a source that becomes readable later
  // changes the identifier.
  if (auto board = board_identifier(s)) identity += "|board:" + *board;
  return sha256_hex(identity);
}

std::optional<std::string> device_name_from(const std::optional<std::string>& computer_name_variable,
                                            const std::optional<std::string>& host_name_variable,
                                            const std::string& host_name) {
  std::string raw;
  // The first variable that is set wins even if blank: an empty COMPUTERNAME gives no name and
  // does not fall through to HOSTNAME.
  if (computer_name_variable) {
    raw = *computer_name_variable;
  } else if (host_name_variable) {
    raw = *host_name_variable;
  } else {
    if (!utils::is_valid_utf8(host_name)) return std::nullopt;
    raw = host_name;
  }
  // Cut before the ASCII test, so only the first 64 characters matter; one non-ASCII character
  // among them rejects the whole name.
  const std::string name = text_util::take_chars(text_util::trim(raw), 64);
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name)
    if (c >= 0x80) return std::nullopt;
  return name;
}

std::optional<std::string> device_name() {
  return device_name_from(utils::env_utf8("COMPUTERNAME"), utils::env_utf8("HOSTNAME"),
                          platform::system::computer_name());
}

}  // namespace velto::quib_cloud
