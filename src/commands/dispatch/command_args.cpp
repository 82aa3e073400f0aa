/*
 * Turns the JSON values of a command call into typed C++ values, or into the error text for the
 * whole call. A reader first has lookup find the value under the argument's key, then hands it to
 * the decoder of its type, which checks kind and range. Decoders know neither command nor key and
 * return only the bare reason; the reader adds both through invalid_args. lookup returns a pointer
 * into the payload's own value, so that value must outlive the read.
 */
#include "commands/dispatch/command_args.hpp"

#include <array>
#include <cmath>

#include "settings/settings.hpp"
#include "text/text_util.hpp"

namespace velto::commands::command_args {

namespace {

// For a value of the wrong JSON kind; value_error below is for the right kind with a value outside
// the accepted range.
std::string type_error(const json::Value& v, std::string_view what) {
  return json::Error::invalid_type(v.describe(), what).message;
}
std::string value_error(const json::Value& v, std::string_view what) {
  return json::Error::invalid_value(v.describe(), what).message;
}

constexpr std::string_view kLogLevelWhat = "a string or integer representing log level";
// The order matters: decode_log_level casts a position in this array straight to LogLevel, and the
// accepted numbers are these positions plus one.
constexpr std::array<std::string_view, 5> kLogLevelNames{"trace", "debug", "info", "warn", "error"};

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string malformed_args(std::string_view command, std::string_view error) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(error);
}

std::string not_an_object(std::string_view command, const json::Value& payload) {
  // Null is the one kind without a test below, so it is the starting value.
  std::string_view got = "null";
  if (payload.is_number()) got = "a number";
  else if (payload.is_string()) got = "a string";
  else if (payload.is_bool()) got = "a boolean";
  else if (payload.is_array()) got = "an array";
  else if (payload.is_object()) got = "an object";
  return malformed_args(command, "expected an object, got " + std::string(got));
}

// This is only a reason; once a reader wraps it, the command appears twice: "invalid args `id` for
// command `x`: command x missing required key id".
std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::expected<const json::Value*, std::string> lookup(std::string_view command, std::string_view key,
                                                      const Payload& payload) {
  // Tested before the payload, so a nameless argument gives this reason even when the call carried
  // raw bytes.
  if (key.empty())
    return std::unexpected("command " + std::string(command) +
                           " has an argument with no name with a non-optional value");
  if (payload.value == nullptr)
    return std::unexpected("command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  const json::Value* v = payload.value->find(key);  // nullptr unless an object holding the key
  if (v == nullptr) return std::unexpected(missing_key(command, key));
  return v;
}

Decoded<bool> decode_bool(const json::Value& v) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(type_error(v, json::expected::kBool));
}

Decoded<std::string> decode_string(const json::Value& v) {
  if (auto s = v.as_string()) {
    // A NUL would end the text wherever it meets the system (a path, a
    // name), so that a different text would be used than the one given.
    if (s->find('\0') != std::string::npos) return std::unexpected(std::string(kNulInText));
    return *s;
  }
  return std::unexpected(type_error(v, json::expected::kString));
}

Decoded<double> decode_f64(const json::Value& v) {
  // Integers are accepted as well as floats, so 5 and 5.0 both decode.
  if (auto n = v.as_number()) return n->as_f64();
  return std::unexpected(type_error(v, json::expected::kF64));
}

Decoded<float> decode_f32(const json::Value& v) {
  auto n = v.as_number();
  if (!n) return std::unexpected(type_error(v, json::expected::kF32));
  // Integers convert from their own value (one rounding); a float is rounded
  // to nearest, beyond the range to an infinity of its sign.
  if (n->is_unsigned()) return static_cast<float>(n->unsigned_value());
  if (n->is_negative_integer()) return static_cast<float>(n->signed_value());
  return static_cast<float>(n->float_value());
}

Decoded<std::uint64_t> decode_unsigned(const json::Value& v, std::uint64_t max, std::string_view what) {
  auto n = v.as_number();
  // Floats are refused by kind even when whole: 5.0 is a type error, not 5.
  if (!n || n->is_float()) return std::unexpected(type_error(v, what));
  // The sign is tested first, so unsigned_value is read only from a non-negative integer. With max
  // 255, both -1 and 300 end here, while 255 passes.
  if (n->is_negative_integer() || n->unsigned_value() > max) return std::unexpected(value_error(v, what));
  return n->unsigned_value();
}

Decoded<std::int64_t> decode_signed(const json::Value& v, std::int64_t min, std::int64_t max,
                                    std::string_view what) {
  auto n = v.as_number();
  if (!n || n->is_float()) return std::unexpected(type_error(v, what));
  if (n->is_unsigned()) {
    // Compared as unsigned, before the cast, so that 2^63 and above cannot turn negative and slip
    // through. max must not be negative, or its own cast would become a huge bound.
    if (n->unsigned_value() > static_cast<std::uint64_t>(max)) return std::unexpected(value_error(v, what));
    return static_cast<std::int64_t>(n->unsigned_value());
  }
  // Only negative integers get this far, so the lower bound is enough: with min -128, -128 passes
  // and -129 fails.
  if (n->signed_value() < min) return std::unexpected(value_error(v, what));
  return n->signed_value();
}

Decoded<std::size_t> decode_variant(const json::Value& v, std::span<const std::string_view> accepted,
                                    std::optional<std::size_t> (*match)(std::string_view)) {
  std::string_view text;
  const json::Value* attached = nullptr;
  if (auto s = v.as_string()) {
    text = *s;
  } else if (auto o = v.as_object()) {
    // Both an empty object and one with several entries are refused, since neither names a single
    // variant.
    if (o->size() != 1)
      return std::unexpected(json::Error::invalid_value(json::found_map(), "map with a single key").message);
    text = o->begin()->first;
    attached = &o->begin()->second;
  } else {
    return std::unexpected(type_error(v, "string or map"));
  }
  auto index = match(text);
  if (!index) return std::unexpected(json::Error::unknown_variant(text, accepted).message);
  // Checked after the name, so an object with an unknown name and a non-null value reports the
  // name. A plain string has nothing attached and skips this test.
  if (attached != nullptr && !attached->is_null()) return std::unexpected(type_error(*attached, json::expected::kUnit));
  return *index;
}

Decoded<LogLevel> decode_log_level(const json::Value& v) {
  if (auto s = v.as_string()) {
    // The lower-cased copy serves only the comparison; the error below quotes the text as it was
    // given.
    const std::string lower = text_util::to_lower(*s);
    for (std::size_t i = 0; i < kLogLevelNames.size(); ++i)
      if (lower == kLogLevelNames[i]) return static_cast<LogLevel>(i);
    return std::unexpected(json::Error::unknown_variant(*s, kLogLevelNames).message);
  }
  if (auto n = v.as_number(); n && n->is_unsigned()) {
    const std::uint64_t x = n->unsigned_value();
    // The lower bound also keeps x - 1 from wrapping at 0. 4 becomes position 3, "warn"; 0 and 6
    // are value errors, whereas negative integers and floats fall through to the type error.
    if (x >= 1 && x <= kLogLevelNames.size()) return static_cast<LogLevel>(x - 1);
    return std::unexpected(value_error(v, kLogLevelWhat));
  }
  return std::unexpected(type_error(v, kLogLevelWhat));
}

// These specialisations make decode_enum use the settings' alias tables in place of the plain wire
// names. The names listed in the error and the matching come from separate functions, so both must
// be specialised together.
template <>
std::span<const std::string_view> accepted_names<ChineseScript>() {
  return settings::EnumAliases<ChineseScript>::accepted;
}
template <>
std::optional<ChineseScript> from_name<ChineseScript>(std::string_view name) {
  return settings::aliased_from_name<ChineseScript>(name);
}
template <>
std::span<const std::string_view> accepted_names<OverlayPosition>() {
  return settings::EnumAliases<OverlayPosition>::accepted;
}
template <>
std::optional<OverlayPosition> from_name<OverlayPosition>(std::string_view name) {
  return settings::aliased_from_name<OverlayPosition>(name);
}

Read<bool> read_bool(std::string_view command, std::string_view key, const Payload& payload) {
  return read<bool>(command, key, payload);
}
Read<std::string> read_string(std::string_view command, std::string_view key, const Payload& payload) {
  return read<std::string>(command, key, payload);
}
Read<double> read_f64(std::string_view command, std::string_view key, const Payload& payload) {
  return read<double>(command, key, payload);
}
Read<float> read_f32(std::string_view command, std::string_view key, const Payload& payload) {
  return read<float>(command, key, payload);
}
Read<std::uint64_t> read_u64(std::string_view command, std::string_view key, const Payload& payload) {
  return read<std::uint64_t>(command, key, payload);
}
// Spelled out instead of calling read<std::size_t>, because integer_name goes by width and would
// put "u64" or "u32" in the error where "usize" is wanted.
Read<std::size_t> read_usize(std::string_view command, std::string_view key, const Payload& payload) {
  auto v = lookup(command, key, payload);
  if (!v) return std::unexpected(invalid_args(key, command, v.error()));
  auto r = decode_unsigned(**v, std::numeric_limits<std::size_t>::max(), json::expected::kUsize);
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
  // The bound passed to decode_unsigned is the maximum of size_t, so this cast loses nothing.
  return static_cast<std::size_t>(*r);
}
// The range comes from the type: 4294967295 is accepted, 4294967296 is a value error.
Read<std::uint32_t> read_u32(std::string_view command, std::string_view key, const Payload& payload) {
  return read<std::uint32_t>(command, key, payload);
}
Read<std::int64_t> read_i64(std::string_view command, std::string_view key, const Payload& payload) {
  return read<std::int64_t>(command, key, payload);
}

}  // namespace velto::commands::command_args
