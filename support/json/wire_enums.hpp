// Enumerations whose variants carry no data and travel as JSON strings, with
// their wire names in variant order. The variant's number (its position) is
// the index into the name table; writers look the name up by variant, readers
// match names exactly (byte for byte, letter case included).
//
// Three naming families: settings enumerations (lower case words joined by
// "_", no "_" before a digit: "min2", "days3"), event and record enumerations
// of the user interface (lower case with "_"; NoticeCode keeps UpperCamelCase)
// and engine enumerations of the worker pipe (UpperCamelCase: "OnFinalize").
//
// Note: <X11/X.h> defines the macros `None` and `Always`; translation units
// that use the enumerators of those names must not include X11 headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.hpp"

namespace velto::json {

// Specialised for every enumeration below: `names` lists the wire names in
// variant order.
template <class E>
struct WireNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { WireNames<E>::names; };

template <WireEnum E>
constexpr std::span<const std::string_view> wire_names() {
  return std::span<const std::string_view>(WireNames<E>::names.data(), WireNames<E>::names.size());
}

template <WireEnum E>
constexpr std::string_view wire_name(E e) {
  return WireNames<E>::names[static_cast<std::size_t>(e)];
}

template <WireEnum E>
constexpr std::optional<E> from_wire_name(std::string_view name) {
  const auto& names = WireNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "unknown variant `name`, expected one of `a`, `b`, `c`" (or "`a` or `b`").
template <WireEnum E>
Error unknown_variant(std::string_view name) {
  return Error::unknown_variant(name, wire_names<E>());
}

// The variant name of an enumeration value in a document: a string, or an
// object with exactly one member whose value is null ({"name": null}).
// Other forms fail with "invalid type: <found>, expected unit" (member value
// not null), "invalid value: map, expected map with a single key" (zero or
// several members) or "invalid type: <found>, expected string or map".
Result<std::string_view> variant_name_from_value(const Value& v);

// The same from the cursor: a string, or {"name": null}. Other tokens fail
// with "expected value".
Result<std::string> read_variant_name(Reader& r);

// Inside an externally tagged object, before its one member: a member name
// that is not a string fails with "invalid type: <found>, expected variant
// identifier". The closing brace and the end of input are left to next_key.
Status check_variant_key(Reader& r);

// Whole enumeration readers using the wire names only.
template <WireEnum E>
Result<E> enum_from_value(const Value& v) {
  auto name = variant_name_from_value(v);
  if (!name) return std::unexpected(name.error());
  if (auto e = from_wire_name<E>(*name)) return *e;
  return std::unexpected(unknown_variant<E>(*name));
}

template <WireEnum E>
Result<E> read_enum(Reader& r) {
  auto name = read_variant_name(r);
  if (!name) return std::unexpected(name.error());
  if (auto e = from_wire_name<E>(*name)) return *e;
  return std::unexpected(r.located(unknown_variant<E>(*name)));
}

template <WireEnum E>
Result<std::optional<E>> read_optional_enum(Reader& r) {
  if (r.peek_null()) {
    if (auto s = r.read_null(); !s) return std::unexpected(s.error());
    return std::optional<E>{};
  }
  auto e = read_enum<E>(r);
  if (!e) return std::unexpected(e.error());
  return std::optional<E>(*e);
}

// Writers: the wire name as a JSON string.
template <WireEnum E>
void write_enum(Writer& w, E e) {
  w.write_string(wire_name(e));
}
template <WireEnum E>
void field_enum(Writer& w, std::string_view key, E e) {
  w.key(key);
  w.write_string(wire_name(e));
}
// Absent -> null.
template <WireEnum E>
void field_optional_enum(Writer& w, std::string_view key, std::optional<E> e) {
  w.key(key);
  if (e) w.write_string(wire_name(*e));
  else w.write_null();
}
// Appends the quoted wire name to a text buffer.
template <WireEnum E>
void append_enum(std::string& out, E e) {
  append_escaped_string(out, wire_name(e));
}
template <WireEnum E>
Value enum_to_value(E e) {
  return Value(std::string(wire_name(e)));
}

}  // namespace velto::json

namespace velto {

// Settings enumerations (lower-case words joined by "_", no "_" before a digit).
enum class ShortcutActivation : std::uint8_t { Toggle, PushToTalk, HoldOrToggle };
template <>
struct json::WireNames<ShortcutActivation> {
  static constexpr std::array<std::string_view, 3> names{
      "toggle", "push_to_talk", "hold_or_toggle"};
};

enum class SoundTheme : std::uint8_t { Marimba, Pop, Custom };
template <>
struct json::WireNames<SoundTheme> {
  static constexpr std::array<std::string_view, 3> names{
      "marimba", "pop", "custom"};
};

enum class TypingTool : std::uint8_t { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
template <>
struct json::WireNames<TypingTool> {
  static constexpr std::array<std::string_view, 6> names{
      "auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"};
};

enum class VadBackend : std::uint8_t { Silero, FramePredictor };
template <>
struct json::WireNames<VadBackend> {
  static constexpr std::array<std::string_view, 2> names{
      "silero", "frame_predictor"};
};

enum class PasteMethod : std::uint8_t { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
template <>
struct json::WireNames<PasteMethod> {
  static constexpr std::array<std::string_view, 6> names{
      "ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"};
};

enum class OverlayStyle : std::uint8_t { None, Minimal, Live };
template <>
struct json::WireNames<OverlayStyle> {
  static constexpr std::array<std::string_view, 3> names{
      "none", "minimal", "live"};
};

enum class AutoSubmitKey : std::uint8_t { Enter, CtrlEnter, CmdEnter };
template <>
struct json::WireNames<AutoSubmitKey> {
  static constexpr std::array<std::string_view, 3> names{
      "enter", "ctrl_enter", "cmd_enter"};
};

enum class ChineseScript : std::uint8_t { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };
template <>
struct json::WireNames<ChineseScript> {
  static constexpr std::array<std::string_view, 4> names{
      "as_transcribed", "simplified", "traditional_tw", "traditional_hk"};
};

enum class OverlayPosition : std::uint8_t { Top, Bottom };
template <>
struct json::WireNames<OverlayPosition> {
  static constexpr std::array<std::string_view, 2> names{
      "top", "bottom"};
};

enum class ClipboardHandling : std::uint8_t { DontModify, CopyToClipboard };
template <>
struct json::WireNames<ClipboardHandling> {
  static constexpr std::array<std::string_view, 2> names{
      "dont_modify", "copy_to_clipboard"};
};

enum class ModelUnloadTimeout : std::uint8_t { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Hour24, Sec15 };
template <>
struct json::WireNames<ModelUnloadTimeout> {
  static constexpr std::array<std::string_view, 9> names{
      "never", "immediately", "min2", "min5", "min10", "min15", "hour1", "hour24", "sec15"};
};

enum class PostProcessApiFormat : std::uint8_t { Openai, Anthropic };
template <>
struct json::WireNames<PostProcessApiFormat> {
  static constexpr std::array<std::string_view, 2> names{
      "openai", "anthropic"};
};

enum class LanguageDetectionMode : std::uint8_t { WhenNeeded, Always };
template <>
struct json::WireNames<LanguageDetectionMode> {
  static constexpr std::array<std::string_view, 2> names{
      "when_needed", "always"};
};

enum class KeyboardImplementation : std::uint8_t { ShellShortcuts, VeltoKeys, None };
template <>
struct json::WireNames<KeyboardImplementation> {
  static constexpr std::array<std::string_view, 3> names{
      "shell_shortcuts", "velto_keys", "none"};
};

enum class RecordingRetentionPeriod : std::uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };
template <>
struct json::WireNames<RecordingRetentionPeriod> {
  static constexpr std::array<std::string_view, 5> names{
      "never", "preserve_limit", "days3", "weeks2", "months3"};
};

enum class TranscribeAcceleratorSetting : std::uint8_t { Auto, Cpu, Gpu };
template <>
struct json::WireNames<TranscribeAcceleratorSetting> {
  static constexpr std::array<std::string_view, 3> names{
      "auto", "cpu", "gpu"};
};

enum class Theme : std::uint8_t { System, Light, Dark };
template <>
struct json::WireNames<Theme> {
  static constexpr std::array<std::string_view, 3> names{
      "system", "light", "dark"};
};

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };
template <>
struct json::WireNames<LogLevel> {
  static constexpr std::array<std::string_view, 5> names{
      "trace", "debug", "info", "warn", "error"};
};

// Event and record enumerations of the user interface.
enum class RecordingPhase : std::uint8_t { Started, Locked, Stopped, Cancelled };
template <>
struct json::WireNames<RecordingPhase> {
  static constexpr std::array<std::string_view, 4> names{
      "started", "locked", "stopped", "cancelled"};
};

enum class TranscriptionOutcome : std::uint8_t { Typed, Empty, Silent, Failed };
template <>
struct json::WireNames<TranscriptionOutcome> {
  static constexpr std::array<std::string_view, 4> names{
      "typed", "empty", "silent", "failed"};
};

enum class NoticeCode : std::uint8_t { TranscriptionFailed, PasteFailed, PasteBlockedElevated, NoMicrophone, MicrophoneSilent, MicPermissionDenied, RecordingFailed, ModelLoadFailed, NoModelSelected, PostProcessFailed, FileTranscriptionFailed, FilePostProcessFailed, AiUnavailable, AiIncomplete };
template <>
struct json::WireNames<NoticeCode> {
  static constexpr std::array<std::string_view, 14> names{
      "TranscriptionFailed", "PasteFailed", "PasteBlockedElevated", "NoMicrophone", "MicrophoneSilent", "MicPermissionDenied", "RecordingFailed", "ModelLoadFailed", "NoModelSelected", "PostProcessFailed", "FileTranscriptionFailed", "FilePostProcessFailed", "AiUnavailable", "AiIncomplete"};
};

enum class NoticeLevel : std::uint8_t { Error, Warning };
template <>
struct json::WireNames<NoticeLevel> {
  static constexpr std::array<std::string_view, 2> names{
      "error", "warning"};
};

enum class NoticeSource : std::uint8_t { Dictation, File, Model };
template <>
struct json::WireNames<NoticeSource> {
  static constexpr std::array<std::string_view, 3> names{
      "dictation", "file", "model"};
};

enum class StreamPhase : std::uint8_t { Listening, Working };
template <>
struct json::WireNames<StreamPhase> {
  static constexpr std::array<std::string_view, 2> names{
      "listening", "working"};
};

enum class StreamWorkKind : std::uint8_t { Transcribing, Polishing };
template <>
struct json::WireNames<StreamWorkKind> {
  static constexpr std::array<std::string_view, 2> names{
      "transcribing", "polishing"};
};

enum class PermissionAccess : std::uint8_t { Allowed, Denied, Unknown };
template <>
struct json::WireNames<PermissionAccess> {
  static constexpr std::array<std::string_view, 3> names{
      "allowed", "denied", "unknown"};
};

enum class AppCategory : std::uint8_t { Email, Chat, Document, Other };
template <>
struct json::WireNames<AppCategory> {
  static constexpr std::array<std::string_view, 4> names{
      "email", "chat", "document", "other"};
};

enum class LanguageSource : std::uint8_t { Selected, Model, Detected, Fallback };
template <>
struct json::WireNames<LanguageSource> {
  static constexpr std::array<std::string_view, 4> names{
      "selected", "model", "detected", "fallback"};
};

// Engine enumerations of the worker pipe (UpperCamelCase names).
enum class RunTask : std::uint8_t { Transcribe, Translate, Instruct };
template <>
struct json::WireNames<RunTask> {
  static constexpr std::array<std::string_view, 3> names{
      "Transcribe", "Translate", "Instruct"};
};

enum class EngineSwitch : std::uint8_t { Default, Off, On };
template <>
struct json::WireNames<EngineSwitch> {
  static constexpr std::array<std::string_view, 3> names{
      "Default", "Off", "On"};
};

enum class TimestampKind : std::uint8_t { None, Auto, Segment, Word, Token };
template <>
struct json::WireNames<TimestampKind> {
  static constexpr std::array<std::string_view, 5> names{
      "None", "Auto", "Segment", "Word", "Token"};
};

enum class CommitPolicy : std::uint8_t { Auto, OnFinalize, StablePrefix };
template <>
struct json::WireNames<CommitPolicy> {
  static constexpr std::array<std::string_view, 3> names{
      "Auto", "OnFinalize", "StablePrefix"};
};

enum class ComputeBackend : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
template <>
struct json::WireNames<ComputeBackend> {
  static constexpr std::array<std::string_view, 7> names{
      "Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
};

enum class DeviceType : std::uint8_t { Cpu, Gpu, Igpu, Accel, Unknown };
template <>
struct json::WireNames<DeviceType> {
  static constexpr std::array<std::string_view, 5> names{
      "Cpu", "Gpu", "Igpu", "Accel", "Unknown"};
};

}  // namespace velto
