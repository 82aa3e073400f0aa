/*
 * Reads the metadata at the front of a GGUF model file without loading the rest. A prefix of the
 * file is read into memory and parsed through a cursor; requested keys are decoded into a map and
 * other entries are stepped over. When the prefix ends too early, the parser's error says how many
 * bytes it needs, and the file is read again from its start with a larger prefix. The lookups at
 * the end take typed values out of the finished map.
 */
#include "gguf/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace velto::gguf {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Checks that width bytes are present, returns a pointer into the buffer and moves the cursor past
// them; on failure the cursor stays put. The first test keeps pos + width from wrapping round to a
// small end that would pass the second. The error carries the end counted from the start of the
// buffer, not the shortfall: position 24, width 8 and length 30 ask for 32.
Result<const std::uint8_t*> take(Cursor& c, std::uint64_t width) {
  if (c.pos > kU64Max - width) return std::unexpected(Error::invalid("length overflow"));
  const std::uint64_t end = c.pos + width;
  if (end > c.len) return std::unexpected(Error::need_more(end));
  const std::uint8_t* p = c.data + c.pos;
  c.pos = end;
  return p;
}

// Builds the number from little-endian bytes by shifting, so neither the host's byte order nor the
// alignment of p matters. The memcpy then carries the bit pattern into signed and floating-point
// types unchanged.
template <class T>
T load_le(const std::uint8_t* p) {
  T v{};
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) acc |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&v, &acc, 8);
  } else {
    // Narrowed to the same width before copying, since the first bytes of the 64-bit accumulator
    // would be its high half on a big-endian host.
    auto narrow = static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                                    std::uint8_t>>>(acc);
    std::memcpy(&v, &narrow, sizeof(T));
  }
  return v;
}

template <class T>
Result<T> read_num(Cursor& c) {
  auto p = take(c, sizeof(T));
  if (!p) return std::unexpected(p.error());
  return load_le<T>(*p);
}

// Width in bytes of the fixed-size kinds; 0 for string, array and unknown ids.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// Reads a string's length and checks that the bytes are present; returns the
// byte range without decoding it.
Result<std::string_view> string_bytes(Cursor& c) {
  auto len = read_num<std::uint64_t>(c);
  if (!len) return std::unexpected(len.error());
  // Tested before take, so an absurd length is an invalid file and not a request for more bytes,
  // which would make the file reader try again.
  if (*len > kMaxStringLen) return std::unexpected(Error::invalid("string length too large"));
  auto p = take(c, *len);
  if (!p) return std::unexpected(p.error());
  return std::string_view(reinterpret_cast<const char*>(*p), static_cast<std::size_t>(*len));
}

// An array's element type and count, with the checks both the skipping and
// the storing reader make first: no arrays of arrays, no count beyond the
// limit.
Result<std::pair<std::uint32_t, std::uint64_t>> array_head(Cursor& c) {
  auto elem = read_num<std::uint32_t>(c);
  if (!elem) return std::unexpected(elem.error());
  auto count = read_num<std::uint64_t>(c);
  if (!count) return std::unexpected(count.error());
  if (*elem == 9) return std::unexpected(Error::invalid("nested arrays are not allowed"));
  if (*count > kMaxArrayLen) return std::unexpected(Error::invalid("array length too large"));
  return std::pair{*elem, *count};
}

// Moves past one value without decoding it. Entries lie back to back with no offsets, so the next
// key can be found only by measuring even the values nobody asked for.
Result<void> skip_value(Cursor& c, std::uint32_t type) {
  if (type > 12) return std::unexpected(Error::invalid("unknown value type"));
  if (type == 8) {
    auto s = string_bytes(c);
    if (!s) return std::unexpected(s.error());
    return {};
  }
  if (type == 9) {
    auto head = array_head(c);
    if (!head) return std::unexpected(head.error());
    const auto [elem, count] = *head;
    // fixed_width gives 0 for an unknown id, so without this test the array would count as empty
    // and the following bytes would be read as the next key.
    if (elem > 12) return std::unexpected(Error::invalid("unknown array element type"));
    if (elem == 8) {
      // Each string has its own length, so an array of them has to be walked one by one.
      for (std::uint64_t i = 0; i < count; ++i) {
        auto s = string_bytes(c);
        if (!s) return std::unexpected(s.error());
      }
      return {};
    }
    // count <= 2^24 and width <= 8: the product cannot overflow.
    auto p = take(c, count * fixed_width(elem));
    if (!p) return std::unexpected(p.error());
    return {};
  }
  auto p = take(c, fixed_width(type));
  if (!p) return std::unexpected(p.error());
  return {};
}

}  // namespace

// The cursor advances by the stored length, while the result may be longer: one ill-formed byte
// becomes the three bytes of U+FFFD.
Result<std::string> read_string(Cursor& c) {
  auto bytes = string_bytes(c);
  if (!bytes) return std::unexpected(bytes.error());
  return utils::to_valid_utf8(*bytes);
}

// The type id is also the index of the alternative in the variant, so the two orders must stay in
// step. A failure can leave the cursor in the middle of the value; a caller that wants to carry on
// must parse with a copy. Recursion goes one level deep at most, because array_head refuses arrays
// as elements.
Result<Value> parse_value(Cursor& c, std::uint32_t type) {
  Value out;
  switch (type) {
    case 0: { auto v = read_num<std::uint8_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<0>(*v); break; }
    case 1: { auto v = read_num<std::int8_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<1>(*v); break; }
    case 2: { auto v = read_num<std::uint16_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<2>(*v); break; }
    case 3: { auto v = read_num<std::int16_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<3>(*v); break; }
    case 4: { auto v = read_num<std::uint32_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<4>(*v); break; }
    case 5: { auto v = read_num<std::int32_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<5>(*v); break; }
    case 6: { auto v = read_num<float>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<6>(*v); break; }
    case 7: { auto v = read_num<std::uint8_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<7>(*v != 0); break; }
    case 8: { auto v = read_string(c); if (!v) return std::unexpected(v.error()); out.v.emplace<8>(std::move(*v)); break; }
    case 9: {
      auto head = array_head(c);
      if (!head) return std::unexpected(head.error());
      const auto [elem, count] = *head;
      // Storing has its own limit because each element becomes a Value in memory, while skipping
      // only moves the cursor.
      if (count > kMaxStoredArrayLen) return std::unexpected(Error::invalid("stored array length too large"));
      Array items;
      // The count is the file's claim and its elements may not be there, so the reservation is
      // capped and the vector grows as elements are really read.
      items.reserve(static_cast<std::size_t>(std::min(count, kStoredArrayReserve)));
      for (std::uint64_t i = 0; i < count; ++i) {
        auto item = parse_value(c, elem);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      out.v.emplace<9>(std::move(items));
      break;
    }
    case 10: { auto v = read_num<std::uint64_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<10>(*v); break; }
    case 11: { auto v = read_num<std::int64_t>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<11>(*v); break; }
    case 12: { auto v = read_num<double>(c); if (!v) return std::unexpected(v.error()); out.v.emplace<12>(*v); break; }
    default: return std::unexpected(Error::invalid("unknown value type"));
  }
  return out;
}

// Walks the entries in file order and returns as soon as every wanted key has been found. Keys of
// also_store are therefore kept only when they come before the last wanted one; with an empty
// wanted list the walk covers all entries. Wanted keys that do not occur are simply absent from
// the map, which is no error.
Result<ValueMap> parse_header(std::span<const std::uint8_t> buf,
                              std::span<const std::string_view> wanted,
                              std::span<const std::string_view> also_store) {
  const std::size_t len = buf.size();
  if (len < 4) return std::unexpected(Error::need_more(4));
  // Tested as soon as four bytes are there, so another kind of file is refused without asking for
  // more of it.
  if (std::memcmp(buf.data(), "GGUF", 4) != 0) return std::unexpected(Error::not_gguf());
  if (len < 8) return std::unexpected(Error::need_more(8));
  const auto version = load_le<std::uint32_t>(buf.data() + 4);
  if (version != 2 && version != 3) return std::unexpected(Error::unsupported(version));
  if (len < 16) return std::unexpected(Error::need_more(16));
  if (len < 24) return std::unexpected(Error::need_more(24));
  const auto kv_count = load_le<std::uint64_t>(buf.data() + 16);
  if (kv_count > kMaxKvCount) return std::unexpected(Error::invalid("absurd metadata kv count"));

  ValueMap map;
  map.reserve(wanted.size() + also_store.size());
  // Starts behind the 24 fixed bytes, but positions count from the start of the buffer, so the
  // sizes in NeedMore errors are prefix lengths of the file.
  Cursor c{buf.data(), len, 24};
  std::size_t found_wanted = 0;
  for (std::uint64_t i = 0; i < kv_count; ++i) {
    auto key = read_string(c);
    if (!key) return std::unexpected(key.error());
    auto type = read_num<std::uint32_t>(c);
    if (!type) return std::unexpected(type.error());
    const bool is_wanted = std::find(wanted.begin(), wanted.end(), *key) != wanted.end();
    const bool is_extra =
        !is_wanted && std::find(also_store.begin(), also_store.end(), *key) != also_store.end();
    if (is_extra) {
      // Our own keys are kept when they fit the stored bounds; one that does
      // not is skipped like any other key (the read goes on without it).
      Cursor probe = c;
      auto value = parse_value(probe, *type);
      if (value) {
        c = probe;
        map.insert_or_assign(std::move(*key), std::move(*value));
        continue;
      }
      // A value cut off by the end of the buffer may still fit the bounds, so this goes to the
      // caller, who can retry with more bytes.
      if (value.error().kind == Error::Kind::NeedMore) return std::unexpected(value.error());
      // Only the probe moved, so c still stands at the start of the value.
      auto skipped = skip_value(c, *type);
      if (!skipped) return std::unexpected(skipped.error());
    } else if (is_wanted) {
      auto value = parse_value(c, *type);
      if (!value) return std::unexpected(value.error());
      // A repeated key replaces the earlier value but counts once: with a and b wanted and a, a, b
      // in the file, the count goes 1, 1, 2.
      const bool fresh = map.find(*key) == map.end();
      map.insert_or_assign(std::move(*key), std::move(*value));
      if (fresh && ++found_wanted >= wanted.size()) return map;
    } else {
      auto skipped = skip_value(c, *type);
      if (!skipped) return std::unexpected(skipped.error());
    }
  }
  return map;
}

// Each round opens the file anew and reads from its start, so one parse sees bytes from a single
// open. The hook is told the prefix size before every round.
std::expected<ValueMap, FileError> read_file_header(const std::filesystem::path& path,
                                                    std::span<const std::string_view> wanted,
                                                    std::span<const std::string_view> also_store,
                                                    std::size_t max_read, const ReadHook& hook) {
  std::size_t size = std::min(kFirstRead, max_read);
  std::vector<std::uint8_t> buf;
  for (;;) {
    if (hook) hook(size);
    // O_NONBLOCK: a FIFO at the path cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      const int err = errno;
      const bool missing = err == ENOENT || err == ENOTDIR;
      return std::unexpected(FileError{missing ? FileError::Kind::Missing : FileError::Kind::Unreadable, err, {}});
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer concerns the very file that
    // will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return std::unexpected(FileError{FileError::Kind::Unreadable, err, {}});
    }
    buf.assign(size, 0);
    std::size_t filled = 0;
    // One read may return less than asked, so the loop runs until the buffer is full or the file
    // ends; filled < size afterwards means the end was reached.
    while (filled < size) {
      const ssize_t n = ::read(fd, buf.data() + filled, size - filled);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(FileError{FileError::Kind::Unreadable, err, {}});
      }
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);

    auto parsed = parse_header(std::span<const std::uint8_t>(buf.data(), filled), wanted, also_store);
    if (parsed) return std::move(*parsed);
    FileError failed{FileError::Kind::Parse, 0, parsed.error()};
    // Only a full buffer is worth a retry: after a short one the file has no more bytes to give.
    if (parsed.error().kind != Error::Kind::NeedMore || filled < size) return std::unexpected(std::move(failed));
    // With size 1000, a need of 1200 gives 2000 and a need of 5000 gives 5000, both limited by
    // max_read. Doubling keeps many small shortfalls from causing a round each.
    const std::uint64_t next =
        std::min<std::uint64_t>(std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(size), parsed.error().needed),
                                max_read);
    // At max_read the size can no longer grow; this ends the loop with the last parse error.
    if (next <= size) return std::unexpected(std::move(failed));
    size = static_cast<std::size_t>(next);
  }
}

}  // namespace velto::gguf

namespace velto::model_metadata {

// An absent key and a value of another type both give nullopt.
std::optional<std::string> get_string(const gguf::ValueMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second.v)) return *s;
  return std::nullopt;
}

// All or nothing: one element that is not a string makes the whole list nullopt, while an empty
// array gives an empty list.
std::optional<std::vector<std::string>> get_string_list(const gguf::ValueMap& map,
                                                        std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  const auto* arr = std::get_if<gguf::Array>(&it->second.v);
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto* s = std::get_if<std::string>(&item.v);
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// Reads a flag stored as a bool or as an 8-bit or 32-bit integer, where nonzero is true. Other
// types, 16-bit and 64-bit integers among them, give nullopt just as an absent key does.
std::optional<bool> lookup_key(const gguf::ValueMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  const auto& v = it->second.v;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* x = std::get_if<std::uint8_t>(&v)) return *x != 0;
  if (const auto* x = std::get_if<std::int8_t>(&v)) return *x != 0;
  if (const auto* x = std::get_if<std::uint32_t>(&v)) return *x != 0;
  if (const auto* x = std::get_if<std::int32_t>(&v)) return *x != 0;
  return std::nullopt;
}

}  // namespace velto::model_metadata
