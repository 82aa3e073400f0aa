#pragma once
// Reading one argument of a command call.
//
// A call carries the command's name and a payload: a JSON value (normally an
// object from argument key to value) or raw bytes. Each argument is looked up
// by its key and decoded by the reader of its type; any failure is the error
// of the whole call:
//
//   invalid args `<key>` for command `<name>`: <reason>
//
// where the reason is one of
//   "command <name> missing required key <key>" (payload not an object, or
//       the key absent; a key holding null is present and fails decoding),
//   "command <name> expected a value for key <key> but the IPC call used a
//       bytes payload",
//   "command <name> has an argument with no name with a non-optional value",
//   or the decoder's own text: "invalid type: <found>, expected <what>" or
//   "invalid value: <found>, expected <what>" (numbers are told apart by
//   kind, never by text: 5.0 is a float, "5" a string), or the unmatched
//   name "unknown variant `<text>`, expected <names>". A text argument that
//   holds a NUL character is refused with kNulInText.
//
// A payload that is not valid JSON (a lone surrogate escape among them) is
// refused as a whole before any argument is read (malformed_args), and so is
// a payload given to a command with arguments that is not an object (a
// number, a text, an array, null): "invalid args for command `<name>`:
// expected an object, got a number" (not_an_object). A call without a
// payload carries the empty object.
//
// The readers keep no state. The dispatcher reads every argument of every
// registered command through `read<T>`, so this is the one place the rule
// lives.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "json/wire_enums.hpp"
#include "utils/type_traits.hpp"

namespace velto::commands::command_args {

// What a call carries: a JSON value, or (value == nullptr) raw bytes.
struct Payload {
  const json::Value* value = nullptr;
  static Payload json(const json::Value& v) { return Payload{&v}; }
  static Payload bytes() { return Payload{}; }
};

using Reason = std::expected<void, std::string>;
template <class T>
using Decoded = std::expected<T, std::string>;  // the error is the reason text
template <class T>
using Read = std::expected<T, std::string>;     // the error is the whole wrapper text

inline constexpr std::string_view kNulInText =
    "invalid value: text with a NUL character, expected text without NUL characters";

// "invalid args `<key>` for command `<name>`: <reason>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "invalid args for command `<name>`: <the JSON reader's error>".
std::string malformed_args(std::string_view command, std::string_view error);
// "invalid args for command `<name>`: expected an object, got <a number, a
// string, a boolean, an array or null>".
std::string not_an_object(std::string_view command, const json::Value& payload);
std::string missing_key(std::string_view command, std::string_view key);

// The value under `key`, or the reason it is not there (see above).
std::expected<const json::Value*, std::string> lookup(std::string_view command, std::string_view key,
                                                      const Payload& payload);

// ---- Decoders (value -> value or reason) ----------------------------------------

Decoded<bool> decode_bool(const json::Value& v);
Decoded<std::string> decode_string(const json::Value& v);
Decoded<double> decode_f64(const json::Value& v);
Decoded<float> decode_f32(const json::Value& v);
// An unsigned integer up to `max`; a larger one or a negative integer is the
// value error, anything else the type error, both expecting `what`.
Decoded<std::uint64_t> decode_unsigned(const json::Value& v, std::uint64_t max, std::string_view what);
// A negative integer from `min`, or an unsigned integer up to `max`.
Decoded<std::int64_t> decode_signed(const json::Value& v, std::int64_t min, std::int64_t max,
                                    std::string_view what);

// An enumeration value: a JSON string naming the variant, or an object with
// exactly one entry whose key names it and whose value is null. `accepted`
// lists the names in the order the unmatched-name error gives them; `match`
// maps a name (alias included) to the variant's position.
Decoded<std::size_t> decode_variant(const json::Value& v, std::span<const std::string_view> accepted,
                                    std::optional<std::size_t> (*match)(std::string_view));

// The log level: a string in any letter case (full lower-casing), or the
// unsigned numbers 1 (trace) to 5 (error); the object form is refused.
Decoded<LogLevel> decode_log_level(const json::Value& v);

// The names an enumeration accepts when read, and the match; the settings
// enumerations include their read aliases ("traditional", "none").
template <json::WireEnum E>
std::span<const std::string_view> accepted_names() {
  return json::wire_names<E>();
}
template <json::WireEnum E>
std::optional<E> from_name(std::string_view name) {
  return json::from_wire_name<E>(name);
}
template <>
std::span<const std::string_view> accepted_names<ChineseScript>();
template <>
std::optional<ChineseScript> from_name<ChineseScript>(std::string_view name);
template <>
std::span<const std::string_view> accepted_names<OverlayPosition>();
template <>
std::optional<OverlayPosition> from_name<OverlayPosition>(std::string_view name);

template <json::WireEnum E>
Decoded<E> decode_enum(const json::Value& v) {
  if constexpr (std::is_same_v<E, LogLevel>) {
    return decode_log_level(v);
  } else {
    auto i = decode_variant(v, accepted_names<E>(), [](std::string_view n) -> std::optional<std::size_t> {
      if (auto e = from_name<E>(n)) return static_cast<std::size_t>(*e);
      return std::nullopt;
    });
    if (!i) return std::unexpected(std::move(i).error());
    return static_cast<E>(*i);
  }
}

// "u8", "u16", "u32", "u64", "i8", ... for the fixed-width integers.
template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}

// The decoder of an argument type.
template <class T>
Decoded<T> decode(const json::Value& v) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return decode_f32(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto u = decode_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
    if (!u) return std::unexpected(std::move(u).error());
    return static_cast<T>(*u);
  } else if constexpr (std::is_integral_v<T>) {
    auto i = decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
    if (!i) return std::unexpected(std::move(i).error());
    return static_cast<T>(*i);
  } else if constexpr (json::WireEnum<T>) {
    return decode_enum<T>(v);
  } else if constexpr (utils::is_vector<T>::value) {
    auto a = v.as_array();
    if (!a) return std::unexpected(json::Error::invalid_type(v.describe(), json::expected::kSequence).message);
    T out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto r = decode<typename T::value_type>(e);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no reader for this argument type");
  }
}

// Looks the argument up and decodes it; every failure is the wrapper text.
template <class T>
Read<T> read(std::string_view command, std::string_view key, const Payload& payload) {
  auto v = lookup(command, key, payload);
  if (!v) return std::unexpected(invalid_args(key, command, v.error()));
  auto r = decode<T>(**v);
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
  return std::move(*r);
}

// ---- The readers by argument type ----------------------------------------------

Read<bool> read_bool(std::string_view command, std::string_view key, const Payload& payload);
Read<std::string> read_string(std::string_view command, std::string_view key, const Payload& payload);
Read<double> read_f64(std::string_view command, std::string_view key, const Payload& payload);
Read<float> read_f32(std::string_view command, std::string_view key, const Payload& payload);
Read<std::uint64_t> read_u64(std::string_view command, std::string_view key, const Payload& payload);
// As read_u64, expecting "usize" in its texts.
Read<std::size_t> read_usize(std::string_view command, std::string_view key, const Payload& payload);
Read<std::uint32_t> read_u32(std::string_view command, std::string_view key, const Payload& payload);
Read<std::int64_t> read_i64(std::string_view command, std::string_view key, const Payload& payload);

// One reader per enumeration argument (VadBackend, ChineseScript,
// ModelUnloadTimeout, ShortcutActivation, PostProcessApiFormat,
// LanguageDetectionMode, TranscribeAcceleratorSetting, LogLevel, and the
// notice and permission enumerations).
template <json::WireEnum E>
Read<E> from_command_arg(std::string_view command, std::string_view key, const Payload& payload) {
  return read<E>(command, key, payload);
}

}  // namespace velto::commands::command_args
