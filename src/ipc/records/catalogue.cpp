#include "ipc/records/catalogue.hpp"

#include "ipc/records/type_descriptions.hpp"

#include <array>

namespace velto::ipc {

namespace {

constexpr std::string_view kBinding =
    R"({"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+space","current_binding":"ctrl+space"})";

constexpr std::array kExamples{
    Example{"QuibDictationResult",
            R"({"raw":"um \"quoted\" \\ tab\t end","final_text":"\"Quoted\" 中文 ✓","ai_used":true,"ai_failed":false})"},
    Example{"RecordingStateEvent", R"({"phase":"locked"})"},
    Example{"TranscriptionCompleteEvent", R"({"outcome":"typed","audio_seconds":2.5,"wait_seconds":0.412})"},
    Example{"StreamTextEvent", R"({"committed":"Hello wor","tentative":"ld\n"})"},
    Example{"StreamPhaseEvent", R"({"phase":"working","kind":"transcribing"})"},
    Example{"RecordingPhase", R"("cancelled")"},
    Example{"TranscriptionOutcome", R"("silent")"},
    Example{"StreamPhase", R"("working")"},
    Example{"StreamWorkKind", R"("polishing")"},
    Example{"LanguageSource", R"("detected")"},
    Example{"Notice", R"({"code":"MicrophoneSilent","level":"error","source":"dictation","detail":null})"},
    Example{"NoticesChanged",
            R"({"notices":[{"code":"ModelLoadFailed","level":"error","source":"model","detail":"Small"}],"raised":{"code":"ModelLoadFailed","level":"error","source":"model","detail":"Small"}})"},
    Example{"NoticeCode", R"("PasteFailed")"},
    Example{"NoticeLevel", R"("warning")"},
    Example{"NoticeSource", R"("file")"},
    Example{"MacPermission", R"("microphone")"},
    Example{"ModelLoadStatus", R"({"is_loaded":true,"current_model":"small"})"},
    Example{"AudioDevice", R"({"index":"default","name":"Default","is_default":true})"},
    Example{"CustomSounds", R"({"start":true,"stop":false})"},
    Example{"PermissionAccess", R"("unknown")"},
    Example{"WindowsMicrophonePermissionStatus",
            R"({"supported":true,"overall_access":"unknown","device_access":"allowed","app_access":"unknown","desktop_app_access":"unknown"})"},
    Example{"GpuDeviceOption", R"({"id":"vulkan:0","name":"Radeon 780M","total_vram_mb":8192})"},
    Example{"AvailableAccelerators",
            R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"vulkan:0","name":"Radeon 780M","total_vram_mb":8192}]})"},
    Example{"ModelSource", R"({"Url":{"url":"https://models.example.org/small.bin","sha256":null}})"},
    Example{"RetiredModel",
            R"({"id":"parakeet-v2","name":"Parakeet V2","size_mb":473,"replacement_repo":"velto/parakeet-tdt"})"},
    Example{"ModelInfo",
            R"({"id":"velto-en-us","name":"Velto English","description":"Offline English.","filename":"velto-en-us.gguf","source":"Local","size_mb":42,"is_downloaded":true,"is_downloading":false,"partial_size":0,"accuracy_score":0.6,"speed_score":0.9,"supports_translation":false,"is_recommended":true,"supported_languages":["en"],"supports_language_selection":false,"is_custom":false,"supports_streaming":true,"supports_language_detection":false})"},
    Example{"ShortcutBinding", kBinding},
    Example{"BindingResponse",
            R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+space","current_binding":"ctrl+alt+d"},"error":null})"},
    Example{"ImplementationChangeResult", R"({"success":true,"reset_bindings":[]})"},
    Example{"SecureInputStatus",
            R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})"},
    Example{"KeyboardDiagnosticReport",
            R"({"secure_input_enabled":true,"culprit_pid":-1,"culprit_name":"loginwindow","key_down":12,"key_up":12,"flags_changed":3,"mouse":0,"duration_ms":5000})"},
    Example{"KeyEventPayload",
            R"({"modifiers":["ctrl","shift"],"key":"KeyA","is_key_down":true,"hotkey_string":"ctrl+shift+a"})"},
    Example{"HistoryEntry",
            R"({"id":42,"file_name":"velto-1718000000.wav","timestamp":1718000000,"saved":false,"title":"June 10, 2024 - 6:13AM","transcription_text":"hello world","post_processed_text":null,"post_process_prompt":null,"post_process_requested":false,"source_name":null,"language":"en","language_source":"detected","app_name":"line.exe","app_label":"LINE","app_category":"chat"})"},
    Example{"PaginatedHistory", R"({"entries":[],"has_more":false})"},
    Example{"HistoryUpdatePayload", R"({"action":"deleted","id":42})"},
    Example{"TranscriptionJob", R"({"entry_id":7,"status":{"state":"running","percent":35}})"},
    Example{"TranscriptionJobStatus", R"({"state":"failed","error":"Recording contains no speech"})"},
    Example{"LanguageStatus",
            R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"undetectable","languages":["yue","nan"]}})"},
    Example{"AutoUnavailableReason", R"({"kind":"no_match"})"},
    Example{"AutoLearnRecord",
            R"({"key":"則→澤","wrong":"則","right":"澤","count":3,"learned_term":null,"ignored":false,"last_seen":"2025-03-01T10:00:00+08:00"})"},
    Example{"LearnedTermEvent", R"({"term":"澤","wrong_example":"則","count":3})"},
    Example{"Entry",
            R"({"wrong":"則","right":"澤","latin":false,"occurrences":[{"left":"王","right":"東","at":"2025-03-01T10:00:00+08:00"}],"count":1,"learned_term":null,"learned_at":null,"learned_from":null,"ignored":false})"},
    Example{"Occurrence", R"({"left":"王","right":"東","at":"2025-03-01T10:00:00+08:00"})"},
    Example{"CloudStatus",
            R"({"started":true,"active":true,"email":null,"nickname":null,"login_available":true,"ai_enabled":true,"offline":false})"},
    Example{"LoginStarted", R"({"code":"K7Q2","url":"https://auth.example.org/login?x=1&port=53123&state=abc"})"},
    Example{"AccountInfo",
            R"({"email":"amy@example.org","nickname":"amy","created_at":1718000000000.0,"sessions":[{"id":"s1","created_at":1718000000000.0,"last_used_at":1718000000500.5,"client":null,"device_name":"desk","current":true}]})"},
    Example{"AccountSession",
            R"j({"id":"s2","created_at":1.5,"last_used_at":2.5,"client":"Velto/0.3.0 (Linux)","device_name":null,"current":false})j"},
    Example{"ConsentState", R"({"needed":false,"improve":true,"damaged_store":null})"},
    Example{"ConsentResult", R"({"synced":false})"},
    Example{"UserInfo", R"({"email":"amy@example.org","nickname":null})"},
    Example{"StatusResponse",
            R"({"user":{"email":"amy@example.org","nickname":"amy"},"ai_enabled":true,"login_available":false})"},
    Example{"StatsDay",
            R"({"day":"2025-03-01","ms":5400,"chars":120,"count":3,"ai_chars":0,"hours":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,120]})"},
    Example{"AppCategory", R"("chat")"},
    Example{"DayStats",
            R"({"ms":5400,"chars":120,"count":3,"ai_chars":40,"hours":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,120]})"},
    Example{"TitleRule", R"({"contains":"Gmail","category":"email"})"},
    Example{"Rules",
            R"({"version":1,"apps":{"line.exe":"chat","outlook.exe":"email"},"browsers":["chrome.exe"],"titles":[{"contains":"Gmail","category":"email"}]})"},
    Example{"CachedRules",
            R"({"fetched_at":1718000000,"rules":{"version":1,"apps":{},"browsers":[],"titles":[]}})"},
};

}  // namespace

std::span<const Example> examples() { return kExamples; }

std::string_view example_of(std::string_view type) {
  for (const auto& e : kExamples)
    if (e.type == type) return e.json;
  return {};
}

std::string typescript_records(types::TypeRegistry reg) {
  std::string names;
  std::string map;
  for_each_interface_type([&]<class T>() {
    type_reference<T>(reg);
    const std::string_view name = type_name<T>();
    names += "\n  " + ts_string_literal(name) + ",";
    map += "\n  " + std::string(name) + ": " + std::string(name) + ";";
  });
  std::string keys;
  for_each_interface_type([&]<class T>() {
    if constexpr (json::TabledRecord<T>) {
      keys += "\n  " + std::string(type_name<T>()) + ": [";
      bool first = true;
      for (auto k : json::field_names<T>()) {
        keys += (first ? "" : ", ") + ts_string_literal(k);
        first = false;
      }
      keys += "],";
    }
  });
  return "// Generated by tools/ts_bindings from the records' field tables. Do not edit.\n\n" +
         typescript_declarations(reg) +
         "\n\n/** Every type the interface exchanges with the program, by name. */\nexport type InterfaceTypes = {" +
         map + "\n};\n\nexport type InterfaceTypeName = keyof InterfaceTypes;\n\n" +
         "export const interfaceTypeNames: readonly InterfaceTypeName[] = [" + names +
         "\n];\n\n/** The members of each record, in the order the program writes them. */\n" +
         "export const recordKeys: { readonly [name: string]: readonly string[] } = {" + keys + "\n};\n";
}

std::string typescript_examples() {
  std::string out =
      "// Generated by tools/ts_bindings: one payload of each type, exactly as the program writes it. Do not edit.\n\n"
      "import type { InterfaceTypes } from \"./records\";\n\n"
      "export const examples: { [K in keyof InterfaceTypes]: InterfaceTypes[K] } = {";
  for (const auto& e : kExamples) out += "\n  " + std::string(e.type) + ": " + std::string(e.json) + ",";
  out += "\n};\n";
  return out;
}

}  // namespace velto::ipc
