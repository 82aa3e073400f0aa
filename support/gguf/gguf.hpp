#pragma once
// The program's one reader of GGUF model files (metadata only), used by the
// model list (which keys a file found on disk carries) and by the speech
// engine (what a model file asks it to load). Model files come from anywhere:
// every size found in a file is checked against a fixed limit and against the
// bytes actually present before anything is allocated or copied, so a
// truncated, lying or huge file costs at most one bounded read and never
// crashes the reader.
//
// Only the fixed header and the metadata key/value section are parsed; tensor
// data is never touched. read_file_header reads a growing prefix of the file:
// 64 KiB first, then at least double (or the size the parser asked for),
// never above its limit (16 MiB unless given).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/utf8.hpp"

namespace velto::gguf {

inline constexpr std::uint64_t kMaxKvCount = 1'000'000;
inline constexpr std::uint64_t kMaxStringLen = 67'108'864;       // 64 MiB
inline constexpr std::uint64_t kMaxArrayLen = 16'777'216;
inline constexpr std::uint64_t kMaxStoredArrayLen = 4'096;
inline constexpr std::uint64_t kStoredArrayReserve = 1'024;
inline constexpr std::size_t kFirstRead = 65'536;
inline constexpr std::size_t kMaxRead = 16'777'216;                // 16 MiB

// GGUF value type ids as stored in the file.
enum class ValueType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

struct Value;
using Array = std::vector<Value>;

// One metadata value; the variant index equals the GGUF type id.
struct Value {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
               std::int32_t, float, bool, std::string, Array, std::uint64_t, std::int64_t,
               double>
      v;
  ValueType type() const { return static_cast<ValueType>(v.index()); }
};

struct Error {
  enum class Kind { NotGguf, UnsupportedVersion, NeedMore, Invalid };
  Kind kind{Kind::Invalid};
  std::uint32_t version{0};   // UnsupportedVersion
  std::uint64_t needed{0};    // NeedMore: bytes from the start of the file
  std::string message;        // Invalid

  static Error not_gguf() { return {Kind::NotGguf, 0, 0, {}}; }
  static Error unsupported(std::uint32_t v) { return {Kind::UnsupportedVersion, v, 0, {}}; }
  static Error need_more(std::uint64_t n) { return {Kind::NeedMore, 0, n, {}}; }
  static Error invalid(std::string m) { return {Kind::Invalid, 0, 0, std::move(m)}; }
};

template <class T>
using Result = std::expected<T, Error>;

// A read position in an in-memory prefix of the file.
struct Cursor {
  const std::uint8_t* data{nullptr};
  std::size_t len{0};
  std::uint64_t pos{0};
};

using ValueMap = std::unordered_map<std::string, Value>;

// Reads one GGUF string (u64 length + bytes), decoded as UTF-8 with invalid
// sequences replaced by U+FFFD.
Result<std::string> read_string(Cursor& c);

// Reads one value of the given type id at the cursor.
Result<Value> parse_value(Cursor& c, std::uint32_t type);

// Parses the header and key/value pairs of `buf`, storing only the values of
// `wanted` keys; stops as soon as every key of `wanted` has been seen.
// `also_store` keys are stored when met but do not count for that early stop;
// one whose value is beyond the stored bounds is skipped instead.
Result<ValueMap> parse_header(std::span<const std::uint8_t> buf,
                              std::span<const std::string_view> wanted,
                              std::span<const std::string_view> also_store = {});

// Why read_file_header gave no map.
struct FileError {
  enum class Kind {
    Missing,     // nothing at the path (ENOENT, ENOTDIR)
    Unreadable,  // cannot be opened or read, or not a regular file (never blocks on a FIFO)
    Parse,       // the bytes: `parse` says why (NeedMore: shorter than its metadata, or
                 // metadata beyond the read limit)
  };
  Kind kind{Kind::Unreadable};
  int error{0};  // errno for Missing and Unreadable
  Error parse;
};

// Observes every read attempt of read_file_header (the buffer size asked for).
using ReadHook = std::function<void(std::size_t buffer_size)>;

// parse_header over a growing prefix of the file at `path` (each attempt
// opens the file anew). Never throws, never logs.
std::expected<ValueMap, FileError> read_file_header(const std::filesystem::path& path,
                                                    std::span<const std::string_view> wanted,
                                                    std::span<const std::string_view> also_store = {},
                                                    std::size_t max_read = kMaxRead, const ReadHook& hook = {});

// Lossy UTF-8 decoding (invalid sequences become U+FFFD).
inline std::string decode_utf8_lossy(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

}  // namespace velto::gguf

// Lookups on a parsed map.
namespace velto::model_metadata {

// The text, only when the value is a string.
std::optional<std::string> get_string(const gguf::ValueMap& map, std::string_view key);
// The texts, only when the value is an array whose elements are all strings.
std::optional<std::vector<std::string>> get_string_list(const gguf::ValueMap& map,
                                                        std::string_view key);
// Flag rule: bool gives itself; u8/i8/u32/i32 give (value != 0); anything else
// (and a missing key) gives none.
std::optional<bool> lookup_key(const gguf::ValueMap& map, std::string_view key);

}  // namespace velto::model_metadata
