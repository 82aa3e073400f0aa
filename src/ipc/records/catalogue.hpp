// Every type the interface sees, in one list: the TypeScript generator, the
// record tests, the benchmark and the fuzz target all walk it, so a record
// added here is declared, tested and fuzzed at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ipc/records/records.hpp"
#include "ipc/types/type_registry.hpp"

namespace velto::ipc {

template <class... T>
struct TypeList {};

using InterfaceTypes = TypeList<
    // dictation and streaming events
    QuibDictationResult, RecordingStateEvent, TranscriptionCompleteEvent, StreamTextEvent, StreamPhaseEvent,
    RecordingPhase, TranscriptionOutcome, StreamPhase, StreamWorkKind, LanguageSource,
    // notices
    Notice, NoticesChanged, NoticeCode, NoticeLevel, NoticeSource, MacPermission,
    // models, devices, permission
    ModelLoadStatus, AudioDevice, CustomSounds, PermissionAccess, WindowsMicrophonePermissionStatus,
    settings::GpuDeviceOption, settings::AvailableAccelerators, model::ModelSource, model::RetiredModel, model::ModelInfo,
    // shortcuts and keyboard
    settings::ShortcutBinding, BindingResponse, ImplementationChangeResult, SecureInputStatus,
    KeyboardDiagnosticReport, KeyEventPayload,
    // history and jobs
    HistoryEntry, PaginatedHistory, HistoryUpdatePayload, TranscriptionJob, TranscriptionJobStatus,
    // language and auto-learn
    language_detection::policy::LanguageStatus, language_status::Reason, AutoLearnRecord, LearnedTermEvent, Entry,
    Occurrence,
    // cloud account and consent
    CloudStatus, LoginStarted, AccountInfo, AccountSession, ConsentState, ConsentResult, UserInfo, StatusResponse,
    // statistics and app rules
    StatsDay, AppCategory, DayStats, TitleRule, Rules, CachedRules>;

// The interface name of a type of the list.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, language_detection::policy::LanguageStatus>)
    return UnionNames<language_status::Status>::name;
  else if constexpr (TaggedUnion<T>)
    return UnionNames<T>::name;
  else if constexpr (json::WireEnum<T>)
    return TsName<T>::value;
  else
    return json::Fields<T>::table.name;
}

// Calls fn.template operator()<T>() for every type of the list, in order.
template <class Fn, class... T>
void for_each_type_in(TypeList<T...>, Fn&& fn) {
  (fn.template operator()<T>(), ...);
}
template <class Fn>
void for_each_interface_type(Fn&& fn) {
  for_each_type_in(InterfaceTypes{}, fn);
}

// One example of each type in its exact compact form, by interface name.
struct Example {
  std::string_view type;
  std::string_view json;
};
std::span<const Example> examples();
std::string_view example_of(std::string_view type);  // empty when none

// The interface's type file: a declaration per type, `InterfaceTypes` (name
// to type), `interfaceTypeNames` and `recordKeys` (the members of each
// record in order, for checks at run time). The declarations cover the
// types of this list and every type already in `collection` (the program's
// own type collection, so the command client can name each of its types).
std::string typescript_records(types::TypeRegistry collection = {});
// A TypeScript module whose `examples` holds every example as a literal of
// its declared type (the compiler checks each one).
std::string typescript_examples();

}  // namespace velto::ipc
