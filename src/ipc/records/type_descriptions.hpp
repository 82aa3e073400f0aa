// The type descriptions of the interface's records, built from the same field
// tables that drive their readers and writers:
//
//   type_reference<T>(registry)   registers T once, returns a reference to it
//   type_definition<T>(registry)  T's record or enumeration description
//
// A record's fields are its table's members, in order, each with the
// documentation its table gives it and optional when the table does not
// require it; a field's type is described from its C++ type
// (text, boolean and numbers as primitives, optional as nullable, vectors as
// lists, maps as maps, records and enumerations by reference). Enumerations
// are strings of their variant names; the unions are tagged by a member or
// externally, as their codecs write them. The setting enumerations spell
// their variant names with "_" before a digit (`min_2`) while their wire
// names do not (`min2`); each variant keeps its wire name beside the
// description name and the wire name governs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/records/app_settings.hpp"
#include "ipc/records/catalogue.hpp"
#include "ipc/types/type_registry.hpp"
#include "utils/type_traits.hpp"

namespace velto::ipc {

// Where a registered type is defined and what its documentation says.
struct TypeOrigin {
  std::string_view module;  // the defining module ("settings", "managers/model")
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string_view doc;
};
TypeOrigin type_origin(std::string_view name);
// The documentation of one variant (empty when it has none).
std::string_view variant_doc(std::string_view type, std::string_view variant);
// "min2" -> "min_2", "days3" -> "days_3"; other names unchanged.
std::string description_name(std::string_view wire_name);

types::TypeKey type_key(std::string_view name);
std::string type_location(std::string_view name);

// The interface name of a registered type.
template <class T>
constexpr std::string_view registered_name() {
  if constexpr (std::is_same_v<T, settings::AppSettings>)
    return "AppSettings";
  else if constexpr (std::is_same_v<T, settings::SecretMap>)
    return "SecretMap";
  else
    return type_name<T>();
}

template <class T>
types::FieldType type_definition(types::TypeRegistry& reg);

template <class T>
types::FieldType type_reference(types::TypeRegistry& reg, std::vector<types::FieldType> generics = {}) {
  if constexpr (std::is_same_v<T, language_detection::policy::LanguageStatus>) {
    return type_reference<language_status::Status>(reg, std::move(generics));
  } else {
    constexpr std::string_view name = registered_name<T>();
    return reg.register_type(type_key(name), type_origin(name).doc, type_location(name), &type_definition<T>,
                             std::move(generics));
  }
}


// How a field of C++ type T is described.
template <class T>
types::FieldType field_type(types::TypeRegistry& reg) {
  using types::FieldType;
  using types::PrimitiveCode;
  if constexpr (std::is_same_v<T, bool>) {
    return FieldType::of(PrimitiveCode::Bool);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    return FieldType::of(PrimitiveCode::String);
  } else if constexpr (std::is_same_v<T, float>) {
    return FieldType::of(PrimitiveCode::F32);
  } else if constexpr (std::is_same_v<T, double>) {
    return FieldType::of(PrimitiveCode::F64);
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::size_t bits = sizeof(T) * 8;
    constexpr int base = std::is_unsigned_v<T> ? static_cast<int>(PrimitiveCode::U8) : static_cast<int>(PrimitiveCode::I8);
    constexpr int step = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
    return FieldType::of(static_cast<PrimitiveCode>(base + step));
  } else if constexpr (utils::is_optional<T>::value) {
    return FieldType::nullable(field_type<typename T::value_type>(reg));
  } else if constexpr (utils::is_vector<T>::value) {
    return FieldType::list(field_type<typename T::value_type>(reg));
  } else if constexpr (std::is_same_v<T, settings::SecretMap>) {
    return type_reference<T>(reg);
  } else if constexpr (utils::is_map<T>::value) {
    return FieldType::map(FieldType::of(PrimitiveCode::String), field_type<typename T::mapped_type>(reg));
  } else {
    return type_reference<T>(reg);
  }
}

// The named fields of a table; `all_optional` marks every one optional.
template <class R, class... F>
types::FieldSet field_set(types::TypeRegistry& reg, const json::Table<R, F...>& table, bool all_optional = false) {
  types::FieldSet set;
  if constexpr (sizeof...(F) == 0) return set;
  set.form = types::FieldSet::Form::Named;
  json::apply_fields(
      [&](const auto&... f) {
        (set.named.emplace_back(std::string(f.name),
                                types::FieldDescription{
                                    std::string(f.doc), false, all_optional || !f.required, false,
                                    field_type<typename std::remove_cvref_t<decltype(f)>::value_type>(reg)}),
         ...);
      },
      table.fields);
  return set;
}

template <class R, class... F>
types::FieldType record_definition(types::TypeRegistry& reg, std::string_view name,
                                   const json::Table<R, F...>& table, bool all_optional = false) {
  types::RecordDescription d;
  d.name = std::string(name);
  d.key = type_key(name);
  d.fields = field_set(reg, table, all_optional);
  return types::FieldType::of(std::move(d));
}

template <class T>
types::FieldType type_definition(types::TypeRegistry& reg) {
  using types::FieldType;
  constexpr std::string_view name = registered_name<T>();
  if constexpr (std::is_same_v<T, settings::SecretMap>) {
    return FieldType::map(FieldType::of(types::PrimitiveCode::String), FieldType::of(types::PrimitiveCode::String));
  } else if constexpr (std::is_same_v<T, settings::AppSettings>) {
    return record_definition(reg, name, app_settings_fields, true);
  } else if constexpr (json::WireEnum<T>) {
    types::EnumDescription d;
    d.name = std::string(name);
    d.key = type_key(name);
    for (std::string_view wire : json::wire_names<T>()) {
      types::VariantDescription v;
      v.doc = std::string(variant_doc(name, wire));
      std::string shown = description_name(wire);
      if (shown != wire) v.wire = std::string(wire);
      d.variants.emplace_back(std::move(shown), std::move(v));
    }
    return FieldType::of(std::move(d));
  } else if constexpr (TaggedUnion<T>) {
    using N = UnionNames<T>;
    types::EnumDescription d;
    d.name = std::string(name);
    d.key = type_key(name);
    if constexpr (N::tagging == Tagging::Internal)
      d.representation = {types::EnumRepresentation::Form::Internal, std::string(N::tag), {}};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t K>() {
        types::VariantDescription v;
        v.doc = std::string(variant_doc(name, N::variants[K]));
        v.fields = field_set(reg, json::Fields<std::variant_alternative_t<K, T>>::table);
        d.variants.emplace_back(std::string(N::variants[K]), std::move(v));
      };
      (one.template operator()<I>(), ...);
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return FieldType::of(std::move(d));
  } else {
    return record_definition(reg, name, json::Fields<T>::table);
  }
}

// The types the commands' arguments and results use (every registered type
// of the collection but the event payloads, which the typed events add).
using CommandTypes = TypeList<
    AutoLearnRecord, StatsDay, AppCategory, SecureInputStatus, KeyboardDiagnosticReport, LanguageSource,
    RecordingPhase, TranscriptionOutcome, NoticeCode, NoticeLevel, NoticeSource, Notice, MacPermission, SoundTheme,
    TypingTool, VadBackend, settings::AppSettings, PasteMethod, OverlayStyle, AutoSubmitKey, ChineseScript,
    OverlayPosition, settings::ShortcutBinding, ClipboardHandling, ModelUnloadTimeout, ShortcutActivation,
    settings::PostProcessProvider, PostProcessApiFormat, LanguageDetectionMode, KeyboardImplementation,
    RecordingRetentionPeriod, TranscribeAcceleratorSetting, Theme, LogLevel, settings::LLMPrompt, settings::SecretMap,
    BindingResponse, ImplementationChangeResult, ConsentState, ConsentResult, AccountInfo, CloudStatus, LoginStarted,
    AccountSession, language_detection::policy::LanguageStatus, language_status::Reason, ModelLoadStatus,
    AudioDevice, CustomSounds, PermissionAccess, WindowsMicrophonePermissionStatus, StreamPhase, StreamWorkKind,
    settings::GpuDeviceOption, settings::AvailableAccelerators, TranscriptionJobStatus, model::ModelSource,
    model::RetiredModel, model::ModelInfo, HistoryEntry, PaginatedHistory>;

template <class... T>
void register_types(types::TypeRegistry& reg, TypeList<T...>) {
  (type_reference<T>(reg), ...);
}

// The TypeScript declarations of every registered type, in key order: one
// "export type" per type, one blank line apart.
std::string typescript_declarations(const types::TypeRegistry& reg);

}  // namespace velto::ipc
