/*
 * Holds the descriptive data for the IPC types and renders registered types as TypeScript
 * declarations. Two constant tables supply a type's origin and a variant's documentation;
 * `type_origin` and `variant_doc` search them by exact name, and `type_key` and `type_location`
 * build on the origin that comes back. The TypeScript part doesn't read the tables: it takes
 * names, docs and fields from the `TypeRegistry` it is handed, so a registry has to be filled
 * before `typescript_declarations` is called. From there each type goes through `ts_declaration`,
 * which formats members with `ts_members` and turns field types into text by recursion in
 * `ts_type`.
 */
#include "ipc/records/type_descriptions.hpp"

#include <array>

namespace velto::ipc {

namespace {

// One row of the origin table. Each row spells out `Origin{...}` because `std::array` deduces its
// element type and length from the initialisers, so adding a row needs no count to be updated.
struct Origin {
  std::string_view name;
  // In the rows the order is module, line, column, documentation. A row that stops early, such as
  // `{"secure_input"}`, leaves the rest to the defaults of `TypeOrigin`.
  TypeOrigin origin;
};

// Where each registered type is defined and what its documentation says
// (each line with its leading blank). The documentation of a record's fields
// stands in its field table; that of a variant in kVariantDocs.
constexpr std::array kOrigins{
    Origin{"AutoLearnRecord", {"auto_learn", 1, 1, " 背景記錄中的一筆（給前端顯示）。"}},
    Origin{"StatsDay", {"quib_stats", 1, 1, " 給首頁的一天資料（和伺服器 GET /v1/stats 的格式一樣）。"}},
    Origin{"QuibDictationResult", {"quib_events"}},
    Origin{"AppCategory",
           {"quib_context", 1, 1, " The kind of application in use; the same set of kinds as the cloud service's."}},
    Origin{"SecureInputStatus", {"secure_input"}},
    Origin{"KeyboardDiagnosticReport", {"secure_input"}},
    Origin{"LanguageSource", {"language_detection", 1, 1, " How a transcription's language was chosen."}},
    Origin{"RecordingPhase",
           {"transcription_coordinator", 1, 1,
            " Recording phase events for windows that follow along (onboarding's Try it)."}},
    Origin{"RecordingStateEvent", {"transcription_coordinator"}},
    Origin{"TranscriptionOutcome", {"actions", 1, 1, " How a dictation ended."}},
    Origin{"TranscriptionCompleteEvent",
           {"actions", 1, 1,
            " Emitted when a dictation finishes (not on cancel); onboarding uses it to measure speed."}},
    Origin{"NoticeCode", {"notices", 40, 69, " The frontend maps each code to its text in `src/lib/notices.ts`."}},
    Origin{"NoticeLevel", {"notices", 19, 69}},
    Origin{"NoticeSource",
           {"notices", 31, 69,
            " Each source has one slot in the store. Only dictation notices use the\n"
            " overlay: a file job finishes while the user is doing something else, and\n"
            " `Model` is a switch the user made in Settings or the tray."}},
    Origin{"NoticesChanged", {"notices", 136, 48}},
    Origin{"Notice", {"notices", 111, 63}},
    Origin{"MacPermission",
           {"commands", 210, 50, " A macOS privacy permission Velto asks for during onboarding."}},
    Origin{"SoundTheme", {"settings", 290, 69}},
    Origin{"TypingTool", {"settings", 326, 69}},
    Origin{"VadBackend", {"settings", 347, 69}},
    Origin{"AppSettings",
           {"settings", 401, 48,
            " Every field, including fields added in later versions, falls back to its value in\n"
            " the default record (the one `get_default_settings` returns) when a stored settings\n"
            " object lacks it, so a partial store never fails the whole load. Where a field\n"
            " declares a default of its own, that field-level default takes precedence."}},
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
    Origin{"ShortcutBinding", {"settings", 81, 48}},
    Origin{"ClipboardHandling", {"settings", 190, 69}},
    Origin{"ModelUnloadTimeout", {"settings", 148, 69}},
    Origin{"ShortcutActivation",
           {"settings", 176, 69, " How the transcribe shortcut's key events drive a recording."}},
    Origin{"PostProcessProvider", {"settings", 109, 48}},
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
    Origin{"LLMPrompt", {"settings", 90, 48}},
    Origin{"SecretMap", {"settings", 367, 41}},
    Origin{"BindingResponse", {"shortcut"}},
    Origin{"ImplementationChangeResult", {"shortcut", 1, 1, " Result of changing keyboard implementation"}},
    Origin{"ConsentState", {"quib_cloud/consent"}},
    Origin{"ConsentResult", {"quib_cloud/consent"}},
    Origin{"AccountInfo", {"quib_cloud/commands", 428, 48, " 帳戶資料（設定 → 帳戶）"}},
    Origin{"CloudStatus", {"quib_cloud/commands", 19, 35}},
    Origin{"LoginStarted", {"quib_cloud/commands"}},
    Origin{"AccountSession", {"quib_cloud/commands", 1, 1, " 已登入這個帳戶的一台電腦"}},
    Origin{"LanguageStatus",
           {"language_detection/policy", 1, 1,
            " What the language picker shows: the language a transcription will run in,\n"
            " or Auto when it's decided per transcription. Derived from [`plan`], so it\n"
            " can't disagree with what transcription does."}},
    Origin{"AutoUnavailableReason", {"language_detection/policy"}},
    Origin{"ModelLoadStatus", {"commands/transcription"}},
    Origin{"AudioDevice", {"commands/audio", 37, 48}},
    Origin{"CustomSounds", {"commands/audio"}},
    Origin{"PermissionAccess", {"commands/audio"}},
    Origin{"WindowsMicrophonePermissionStatus", {"commands/audio"}},
    Origin{"StreamPhase",
           {"managers/transcription", 1, 1, " Phase of the streaming overlay card, emitted to drive its UI state."}},
    Origin{"StreamWorkKind",
           {"managers/transcription", 1, 1,
            " What the working phase is busy with; the front end localises the spinner label by it."}},
    Origin{"GpuDeviceOption", {"managers/transcription"}},
    Origin{"StreamTextEvent",
           {"managers/transcription", 1, 1,
            " Live transcription snapshot emitted to the overlay during a streaming run.\n"
            " `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
            " volatile suffix the model may still rewrite."}},
    Origin{"StreamPhaseEvent",
           {"managers/transcription", 1, 1, " Emitted to switch the streaming overlay to a working spinner."}},
    Origin{"AvailableAccelerators", {"managers/transcription"}},
    Origin{"TranscriptionJob",
           {"managers/transcription_jobs", 1, 1, " A background transcription of one History entry."}},
    Origin{"TranscriptionJobStatus", {"managers/transcription_jobs"}},
    Origin{"ModelSource",
           {"managers/model", 1, 1,
            " Where a model comes from and how Velto obtains it — the routing discriminant\n"
            " for downloading and on-disk resolution."}},
    Origin{"RetiredModel", {"managers/model", 1, 1, " A retired ONNX model found on disk."}},
    Origin{"ModelInfo", {"managers/model"}},
    Origin{"HistoryEntry", {"managers/history"}},
    Origin{"PaginatedHistory", {"managers/history"}},
    Origin{"HistoryUpdatePayload", {"managers/history"}},
};

// Documentation of one variant, keyed by type and variant together, since a variant name alone is
// ambiguous: "selected" occurs under both `LanguageSource` and `LanguageStatus`.
struct VariantDoc {
  std::string_view type;
  // Compared exactly, including case, so it must follow the spelling its own type uses:
  // "AiIncomplete" for `NoticeCode`, but "as_transcribed" for `ChineseScript`.
  std::string_view variant;  // wire name
  std::string_view doc;
};

// Only variants with something to say have a row; the lookup gives an empty text for the others.
// As in the origin table, a line after `\n` starts with its own leading blank, which has to be
// kept when a text is rewrapped.
constexpr std::array kVariantDocs{
    VariantDoc{"RecordingPhase", "started", " Recording began."},
    VariantDoc{"RecordingPhase", "locked",
               " The key came up before the hold threshold (or the binding toggles):\n"
               " recording stays on until the next press."},
    VariantDoc{"RecordingPhase", "stopped", " Recording ended; transcription follows."},
    VariantDoc{"RecordingPhase", "cancelled", " The session was cancelled."},
    VariantDoc{"TranscriptionOutcome", "typed", " The text was typed."},
    VariantDoc{"TranscriptionOutcome", "empty", " Nothing was heard, so nothing was typed."},
    VariantDoc{"TranscriptionOutcome", "silent", " The microphone sent only digital silence (e.g. muted)."},
    VariantDoc{"TranscriptionOutcome", "failed", " Transcribing or pasting failed."},
    VariantDoc{"StreamPhase", "listening",
               " Receiving audio or live text (or waiting for the stream to begin).\n"
               " The back end does not emit this phase today: the front end starts in it\n"
               " and the back end only emits the transitions away from it."},
    VariantDoc{"StreamPhase", "working", " Finalizing or post-processing — show a spinner."},
    VariantDoc{"LanguageSource", "selected",
               " The person picked it, or it is the only language of theirs the model\n"
               " supports."},
    VariantDoc{"LanguageSource", "model", " The model decides: its own detection, or its only language."},
    VariantDoc{"LanguageSource", "detected", " Velto's detector picked it."},
    VariantDoc{"LanguageSource", "fallback",
               " Velto had to pick without detecting (too little speech, detection\n"
               " failed or unavailable, or Auto can't work for these languages)."},
    VariantDoc{"NoticeCode", "AiIncomplete", " AI 整理的結果漏掉或改掉太多（伺服器的防漏關卡擋下），改貼原文"},
    VariantDoc{"NoticeLevel", "error", " Nothing came out, or Velto can't do its job."},
    VariantDoc{"NoticeLevel", "warning", " The user got a result, but not the one they set up."},
    VariantDoc{"ModelSource", "Url", " Direct HTTP download from a URL (the model files are hosted on the project's own file host)."},
    VariantDoc{"ModelSource", "HuggingFace",
               " A file inside a Hugging Face Hub repository, fetched through the model-hub client\n"
               " into the shared hub cache so that other tools reuse it. The file within the\n"
               " repository is the model's [`ModelInfo::filename`]."},
    VariantDoc{"ModelSource", "Local",
               " Already present on disk — a user-provided custom model, or one discovered\n"
               " in a shared cache. Nothing to download."},
    VariantDoc{"TranscriptionJobStatus", "queued", " Waiting behind another job."},
    VariantDoc{"TranscriptionJobStatus", "running", " `percent` of the audio is transcribed."},
    VariantDoc{"TranscriptionJobStatus", "finished", " The entry has its new text, or the job was cancelled."},
    VariantDoc{"LanguageStatus", "selected", " The language they picked."},
    VariantDoc{"LanguageStatus", "auto", " Decided per transcription: the model's own detection, or Velto's."},
    VariantDoc{"LanguageStatus", "detector_missing",
               " Auto needs Velto's detector, which isn't downloaded; `fallback` (the\n"
               " first preferred language) is used until it is."},
    VariantDoc{"LanguageStatus", "auto_unavailable", " Auto can't work here; `language` is used instead."},
    VariantDoc{"AutoUnavailableReason", "one_language", " Only one of their languages (or only one at all) fits the model."},
    VariantDoc{"AutoUnavailableReason", "undetectable", " The detector can't identify these spoken languages."},
    VariantDoc{"AutoUnavailableReason", "no_match", " None of their languages fit the model."},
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

// Module reported for a type without a row in `kOrigins`. It also feeds the hash in `type_key`, so
// changing it changes the key of every such type.
constexpr std::string_view kDefaultModule = "ipc/records";

}  // namespace

// Linear search over the table; the first row with the name wins, so a second row for the same
// type would have no effect.
TypeOrigin type_origin(std::string_view name) {
  for (const auto& o : kOrigins)
    if (o.name == name) return o.origin;
  // An unlisted name is not an error: it gets the default module, with the other members at the
  // defaults of `TypeOrigin`. A misspelt row therefore goes unnoticed, and its type silently falls
  // back to this.
  return TypeOrigin{kDefaultModule};
}

// Both names must match. The returned view points at a string literal in the table, so it stays
// valid for the whole run of the program and needs no copy.
std::string_view variant_doc(std::string_view type, std::string_view variant) {
  for (const auto& d : kVariantDocs)
    if (d.type == type && d.variant == variant) return d.doc;
  // An empty view means that the variant has no documentation; the caller can't tell this from an
  // unknown type or variant.
  return {};
}

// Puts an underscore between a letter and a digit that directly follows it: "hour24" becomes
// "hour_24". Other characters, and their case, are unchanged. `kVariantDocs` is keyed by the wire
// name, so look up "hour24" there and not the result of this function.
std::string description_name(std::string_view wire_name) {
  std::string out;
  for (std::size_t i = 0; i < wire_name.size(); ++i) {
    const char c = wire_name[i];
    const bool digit = c >= '0' && c <= '9';
    // The `i > 0` test keeps the look at the previous character inside the string when the name
    // begins with a digit.
    if (digit && i > 0) {
      const char p = wire_name[i - 1];
      // Only an ASCII letter before the digit triggers the underscore. In "hour24" the 2 follows
      // "r" and gets one, while the 4 follows a digit and doesn't, so a number stays whole. A
      // digit already preceded by "_" gets no second one.
      if ((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z')) out += '_';
    }
    out += c;
  }
  return out;
}

// The hash covers the module as well as the name, so moving a type to another module in `kOrigins`
// changes its key. The line, column and documentation of a row can be edited without touching the
// key.
types::TypeKey type_key(std::string_view name) {
  return types::TypeKey{std::string(name), types::type_hash(type_origin(name).module, name)};
}

// Formats the origin as path, line and column: `SoundTheme` gives "src/settings:290:69". The
// module is used as it stands in the table, with no file extension added.
std::string type_location(std::string_view name) {
  const TypeOrigin o = type_origin(name);
  return "src/" + std::string(o.module) + ":" + std::to_string(o.line) + ":" + std::to_string(o.column);
}

// ---- TypeScript ------------------------------------------------------------------

namespace {

// Returns the TypeScript text for a field's type, calling itself for nested types. A nullable
// string, for example, becomes "string | null". The `.at()` calls throw `std::out_of_range` if a
// wrapper type lacks its inner type, instead of reading past the end.
std::string ts_type(const types::FieldType& t) {
  using K = types::FieldType::Kind;
  using P = types::PrimitiveCode;
  switch (t.kind) {
    case K::Primitive:
      if (t.primitive == P::Bool) return "boolean";
      if (t.primitive == P::String || t.primitive == P::Char) return "string";
      // All remaining primitive codes end up here, so a new code that isn't numeric needs its own
      // line above.
      return "number";
    case K::Nullable: return ts_type(t.types.at(0)) + " | null";
    // The element text may itself be a union such as "string | null", which needs grouping before
    // an array suffix can apply to it; that is why the text goes through `ts_array_of` and isn't
    // extended here.
    case K::List: return ts_array_of(ts_type(t.types.at(0)));
    // Only the value type, at index 1, is rendered. The key type at index 0 is ignored because the
    // keys of a JSON object are strings.
    case K::Map: return "Record<string, " + ts_type(t.types.at(1)) + ">";
    // Writes the name alone and doesn't descend into the referenced type, so types that refer to
    // themselves or to each other still terminate. The output only compiles if that type is
    // declared too.
    case K::Reference: return t.reference->name;
    case K::Tuple: {
      std::string out = "[";
      // The separator goes in front of every element but the first, so an empty tuple gives "[]".
      for (std::size_t i = 0; i < t.types.size(); ++i) out += (i ? ", " : "") + ts_type(t.types[i]);
      return out + "]";
    }
    // Kinds without a case above, including a record or enumeration placed inline, become
    // "unknown", which makes the front end narrow the value before using it. Such types get their
    // full shape only through `ts_declaration`.
    default: return "unknown";
  }
}

// Decides between the two layouts of a variant's members: one documented field is enough to need a
// line for each.
bool has_docs(const types::FieldSet& set) {
  for (const auto& [name, f] : set.named)
    if (!f.doc.empty()) return true;
  return false;
}

// "a: T; b?: U" (one line), or one member per line at `indent`, each after
// its doc comment.
std::string ts_members(const types::FieldSet& set, std::string_view indent, bool one_line) {
  std::string out;
  for (const auto& [name, f] : set.named) {
    // An optional field may be absent ("b?: T"), whereas a nullable one is present but may be null
    // ("b: T | null"). The two are independent, so a field can be written "b?: T | null".
    const std::string member = name + (f.optional ? "?: " : ": ") + ts_type(f.type);
    // The one-line form leaves out the field docs, so use it only when `has_docs` is false, as
    // `ts_variant_members` does. It adds no separator after the last member, and an empty set
    // gives an empty string.
    if (one_line)
      out += (out.empty() ? "" : "; ") + member;
    else
      out += ts_doc(f.doc, indent) + std::string(indent) + member + ";\n";
  }
  return out;
}

// A variant's members: on one line, or (when one is documented) one per line
// inside braces that open at the end of the line and close at `indent`.
std::string ts_variant_members(const types::FieldSet& set, std::string_view indent) {
  if (!has_docs(set)) return ts_members(set, "", true);
  // The leading newline is also a signal: `ts_declaration` checks for it to tell this layout from
  // the one-line one. Members sit two blanks deeper than `indent`, and the trailing `indent` puts
  // the caller's closing brace in line.
  return "\n" + ts_members(set, std::string(indent) + "  ", false) + std::string(indent);
}

// Renders one registered type as an `export type` statement without a final newline. Records
// become an object type, enumerations a union with one line per variant, and any other kind a
// plain alias of its `ts_type` text.
std::string ts_declaration(const types::RegisteredType& t) {
  const auto& def = t.definition;
  const std::string head = ts_doc(t.doc, "") + "export type " + t.name + " =";
  // Relies on `def.record` being set whenever the kind is Record; the enumeration branch below
  // relies on `def.enumeration` in the same way.
  if (def.kind == types::FieldType::Kind::Record) return head + " {\n" + ts_members((*def.record)->fields, "  ", false) + "};";
  if (def.kind != types::FieldType::Kind::Enumeration) return head + " " + ts_type(def) + ";";
  const auto& e = **def.enumeration;
  std::string out = head;
  for (const auto& [name, v] : e.variants) {
    // An empty `wire` means that the variant is sent under its declared name. The literal is used
    // for unit and internally tagged variants; the externally tagged form below needs the bare
    // name as a key instead.
    const std::string wire = ts_string_literal(v.wire.empty() ? name : v.wire);
    out += "\n" + ts_doc(v.doc, "  ") + "  | ";
    // Internally tagged: the tag is an ordinary member beside the variant's own fields. With tag
    // `state`, wire name `running` and a field `percent`, the line reads `{ state: "running";
    // percent: number }`. A variant without fields keeps just the tag. This test comes before the
    // unit test because unit variants also need the tag object here.
    if (e.representation.form == types::EnumRepresentation::Form::Internal) {
      const std::string members = ts_variant_members(v.fields, "    ");
      // `front()` must not be called on an empty string, hence the check before it.
      const bool block = !members.empty() && members.front() == '\n';
      // In block form the members bring their own newline and closing indent, so only ";" precedes
      // them and a bare "}" follows; the one-line form needs the blanks added here.
      out += "{ " + e.representation.tag + ": " + wire + (members.empty() ? "" : block ? ";" + members : "; " + members) +
             (block ? "}" : " }");
    } else if (v.fields.form == types::FieldSet::Form::Unit) {
      // Outside the internal form, a variant without fields is sent as a plain string, so its type
      // is just the literal.
      out += wire;
    } else {
      const std::string members = ts_variant_members(v.fields, "    ");
      const bool block = !members.empty() && members.front() == '\n';
      // Externally tagged: the variant's name is the single key and its fields form the nested
      // object, as in `{ name: { a: T } }`. The key is written without quotes, so it has to be a
      // valid identifier.
      out += "{ " + (v.wire.empty() ? name : v.wire) + ": {" + (block ? members + "} }" : " " + members + " } }");
    }
  }
  return out + ";";
}

}  // namespace

// Declares the types in the order the registry lists them. That order needn't follow dependencies,
// since TypeScript lets a type alias refer to one declared later.
std::string typescript_declarations(const types::TypeRegistry& reg) {
  std::string out;
  for (const auto* t : reg.types()) {
    // Puts a blank line between declarations only, so the result has no trailing newline and an
    // empty registry gives an empty string.
    if (!out.empty()) out += "\n\n";
    out += ts_declaration(*t);
  }
  return out;
}

}  // namespace velto::ipc
