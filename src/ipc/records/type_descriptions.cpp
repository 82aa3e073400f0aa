#include "ipc/records/type_descriptions.hpp"

#include <array>

namespace velto::ipc {

namespace {

struct Origin {
  std::string_view name;
  TypeOrigin origin;
};

// Where each registered type is defined; the setting enumerations carry
// their declaration positions and documentation.
constexpr std::array kOrigins{
    Origin{"AutoLearnRecord", {"auto_learn"}},
    Origin{"StatsDay", {"quib_stats"}},
    Origin{"QuibDictationResult", {"quib_events"}},
    Origin{"AppCategory", {"quib_context"}},
    Origin{"SecureInputStatus", {"secure_input"}},
    Origin{"KeyboardDiagnosticReport", {"secure_input"}},
    Origin{"LanguageSource", {"language_detection"}},
    Origin{"RecordingPhase", {"transcription_coordinator"}},
    Origin{"RecordingStateEvent", {"transcription_coordinator"}},
    Origin{"TranscriptionOutcome", {"actions"}},
    Origin{"TranscriptionCompleteEvent", {"actions"}},
    Origin{"NoticeCode", {"notices"}},
    Origin{"NoticeLevel", {"notices"}},
    Origin{"NoticeSource", {"notices"}},
    Origin{"NoticesChanged", {"notices"}},
    Origin{"Notice", {"notices"}},
    Origin{"MacPermission", {"commands"}},
    Origin{"SoundTheme", {"settings", 290, 69}},
    Origin{"TypingTool", {"settings", 326, 69}},
    Origin{"VadBackend", {"settings", 347, 69}},
    Origin{"AppSettings", {"settings"}},
    Origin{"PasteMethod", {"settings", 164, 69}},
    Origin{"OverlayStyle",
           {"settings", 140, 69,
            " Which recording overlay to display. `minimal` and `live` share one base, the pill;\n"
            " `live` grows into the panel that shows the live transcription text, and `none`\n"
            " hides the overlay entirely. The choice is independent of whether the model runs\n"
            " in streaming mode, which depends only on the model's capability."}},
    Origin{"AutoSubmitKey", {"settings", 214, 69}},
    Origin{"ChineseScript",
           {"settings", 200, 69,
            " The script applied to Mandarin and Cantonese output. The traditional variants\n"
            " carry their region (Taiwan or Hong Kong forms, for example 裡 against 裏) instead\n"
            " of guessing it."}},
    Origin{"OverlayPosition", {"settings", 124, 69}},
    Origin{"ShortcutBinding", {"settings"}},
    Origin{"ClipboardHandling", {"settings", 190, 69}},
    Origin{"ModelUnloadTimeout", {"settings", 148, 69}},
    Origin{"ShortcutActivation",
           {"settings", 176, 69, " How the transcribe shortcut's key events drive a recording."}},
    Origin{"PostProcessProvider", {"settings"}},
    Origin{"PostProcessApiFormat",
           {"settings", 99, 78,
            " The request format a post-processing endpoint speaks. Built-in providers have a\n"
            " fixed format; only the custom provider lets the user change it."}},
    Origin{"LanguageDetectionMode",
           {"settings", 356, 69, " When Velto's spoken-language detector picks the language for Auto."}},
    Origin{"KeyboardImplementation", {"settings", 233, 69}},
    Origin{"RecordingRetentionPeriod", {"settings", 223, 69}},
    Origin{"TranscribeAcceleratorSetting", {"settings", 338, 69}},
    Origin{"Theme",
           {"settings", 318, 69,
            " The appearance mode of the interface: `system` follows the operating system's\n"
            " `prefers-color-scheme`; `light` and `dark` force one of the two palettes that\n"
            " Velto ships."}},
    Origin{"LogLevel", {"settings", 14, 56}},
    Origin{"LLMPrompt", {"settings"}},
    Origin{"SecretMap", {"settings"}},
    Origin{"BindingResponse", {"shortcut"}},
    Origin{"ImplementationChangeResult", {"shortcut"}},
    Origin{"ConsentState", {"quib_cloud/consent"}},
    Origin{"ConsentResult", {"quib_cloud/consent"}},
    Origin{"AccountInfo", {"quib_cloud/commands"}},
    Origin{"CloudStatus", {"quib_cloud/commands"}},
    Origin{"LoginStarted", {"quib_cloud/commands"}},
    Origin{"AccountSession", {"quib_cloud/commands"}},
    Origin{"LanguageStatus", {"language_detection/policy"}},
    Origin{"AutoUnavailableReason", {"language_detection/policy"}},
    Origin{"ModelLoadStatus", {"commands/transcription"}},
    Origin{"AudioDevice", {"commands/audio"}},
    Origin{"CustomSounds", {"commands/audio"}},
    Origin{"PermissionAccess", {"commands/audio"}},
    Origin{"WindowsMicrophonePermissionStatus", {"commands/audio"}},
    Origin{"StreamPhase", {"managers/transcription"}},
    Origin{"StreamWorkKind", {"managers/transcription"}},
    Origin{"GpuDeviceOption", {"managers/transcription"}},
    Origin{"StreamTextEvent", {"managers/transcription"}},
    Origin{"StreamPhaseEvent", {"managers/transcription"}},
    Origin{"AvailableAccelerators", {"managers/transcription"}},
    Origin{"TranscriptionJob", {"managers/transcription_jobs"}},
    Origin{"TranscriptionJobStatus", {"managers/transcription_jobs"}},
    Origin{"ModelSource", {"managers/model"}},
    Origin{"RetiredModel", {"managers/model"}},
    Origin{"ModelInfo", {"managers/model"}},
    Origin{"HistoryEntry", {"managers/history"}},
    Origin{"PaginatedHistory", {"managers/history"}},
    Origin{"HistoryUpdatePayload", {"managers/history"}},
};

struct VariantDoc {
  std::string_view type;
  std::string_view variant;  // wire name
  std::string_view doc;
};

constexpr std::array kVariantDocs{
    VariantDoc{"PostProcessApiFormat", "openai", " OpenAI-compatible Chat Completions (`/chat/completions`)"},
    VariantDoc{"PostProcessApiFormat", "anthropic", " Anthropic Messages (`/messages`)"},
    VariantDoc{"ChineseScript", "as_transcribed", " Keep whatever script the model produced."},
    VariantDoc{"ChineseScript", "traditional_tw",
               " Traditional, in Taiwan's forms. The legacy value `traditional` is also read as\n"
               " this variant (and migrated on load)."},
    VariantDoc{"ChineseScript", "traditional_hk", " Traditional, in Hong Kong's standard forms."},
    VariantDoc{"ShortcutActivation", "toggle", " Press to start, press again to stop."},
    VariantDoc{"ShortcutActivation", "push_to_talk", " Hold to record, release to stop."},
    VariantDoc{"ShortcutActivation", "hold_or_toggle",
               " Hold to record and release to stop, or tap to keep recording until the next\n"
               " press. Which of the two happened is decided by how long the key was held\n"
               " (`hold_threshold_ms`)."},
    VariantDoc{"LanguageDetectionMode", "when_needed", " Only for models that can't detect the language themselves."},
    VariantDoc{"LanguageDetectionMode", "always",
               " For every model except streaming ones, restricted to the languages the person\n speaks."},
    VariantDoc{"KeyboardImplementation", "none",
               " No built-in global shortcuts: Velto is then triggered through its command-line\n"
               " flags or signals (for example from a Wayland compositor key binding)."},
    VariantDoc{"ModelUnloadTimeout", "hour24",
               " 預設值：模型閒置一整天後才釋放，日常聽寫不必等待模型載入。"},
};

constexpr std::string_view kDefaultModule = "ipc/records";

}  // namespace

TypeOrigin type_origin(std::string_view name) {
  for (const auto& o : kOrigins)
    if (o.name == name) return o.origin;
  return TypeOrigin{kDefaultModule};
}

std::string_view variant_doc(std::string_view type, std::string_view variant) {
  for (const auto& d : kVariantDocs)
    if (d.type == type && d.variant == variant) return d.doc;
  return {};
}

std::string description_name(std::string_view wire_name) {
  std::string out;
  for (std::size_t i = 0; i < wire_name.size(); ++i) {
    const char c = wire_name[i];
    const bool digit = c >= '0' && c <= '9';
    if (digit && i > 0) {
      const char p = wire_name[i - 1];
      if ((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z')) out += '_';
    }
    out += c;
  }
  return out;
}

types::TypeKey type_key(std::string_view name) {
  return types::TypeKey{std::string(name), types::type_hash(type_origin(name).module, name)};
}

std::string type_location(std::string_view name) {
  const TypeOrigin o = type_origin(name);
  return "src/" + std::string(o.module) + ":" + std::to_string(o.line) + ":" + std::to_string(o.column);
}

// ---- TypeScript ------------------------------------------------------------------

namespace {

std::string ts_type(const types::FieldType& t) {
  using K = types::FieldType::Kind;
  using P = types::PrimitiveCode;
  switch (t.kind) {
    case K::Primitive:
      if (t.primitive == P::Bool) return "boolean";
      if (t.primitive == P::String || t.primitive == P::Char) return "string";
      return "number";
    case K::Nullable: return ts_type(t.types.at(0)) + " | null";
    case K::List: return ts_array_of(ts_type(t.types.at(0)));
    case K::Map: return "Record<string, " + ts_type(t.types.at(1)) + ">";
    case K::Reference: return t.reference->name;
    case K::Tuple: {
      std::string out = "[";
      for (std::size_t i = 0; i < t.types.size(); ++i) out += (i ? ", " : "") + ts_type(t.types[i]);
      return out + "]";
    }
    default: return "unknown";
  }
}

// "a: T; b?: U" (one line) or one member per line with `indent`.
std::string ts_members(const types::FieldSet& set, std::string_view indent, bool one_line) {
  std::string out;
  for (const auto& [name, f] : set.named) {
    const std::string member = name + (f.optional ? "?: " : ": ") + ts_type(f.type);
    if (one_line)
      out += (out.empty() ? "" : "; ") + member;
    else
      out += std::string(indent) + member + ";\n";
  }
  return out;
}

std::string ts_declaration(const types::RegisteredType& t) {
  const auto& def = t.definition;
  const std::string head = "export type " + t.name + " =";
  if (def.kind == types::FieldType::Kind::Record) return head + " {\n" + ts_members((*def.record)->fields, "  ", false) + "};";
  if (def.kind != types::FieldType::Kind::Enumeration) return head + " " + ts_type(def) + ";";
  const auto& e = **def.enumeration;
  std::string out = head;
  for (const auto& [name, v] : e.variants) {
    const std::string wire = ts_string_literal(v.wire.empty() ? name : v.wire);
    const std::string members = ts_members(v.fields, "", true);
    out += "\n  | ";
    if (e.representation.form == types::EnumRepresentation::Form::Internal)
      out += "{ " + e.representation.tag + ": " + wire + (members.empty() ? "" : "; " + members) + " }";
    else if (v.fields.form == types::FieldSet::Form::Unit)
      out += wire;
    else
      out += "{ " + (v.wire.empty() ? name : v.wire) + ": { " + members + " } }";
  }
  return out + ";";
}

}  // namespace

std::string typescript_declarations(const types::TypeRegistry& reg) {
  std::string out;
  for (const auto* t : reg.types()) {
    if (!out.empty()) out += "\n\n";
    out += ts_declaration(*t);
  }
  return out;
}

}  // namespace velto::ipc
