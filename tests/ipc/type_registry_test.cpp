// The interface's type collection: what start-up registers, registration
// once with references everywhere else, recursion, key order, the union
// forms, and the setting enumerations' description names against their wire
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ipc/events/typed_events.hpp"
#include "ipc/records/type_descriptions.hpp"

using namespace velto;
using namespace velto::ipc;
using types::FieldType;
using Kind = types::FieldType::Kind;

namespace {

// A type that contains itself, once in a list and once in a list that may be null, so that the
// recursion test covers both nestings. A std::vector of a still incomplete type is allowed as a
// member, which makes the definition legal.
struct Node {
  std::string label;
  std::vector<Node> children;
  std::optional<std::vector<Node>> spare;
};

// Looks a type up by name and throws with that name in the message, instead of leaving a null
// pointer to be dereferenced. It returns a reference, so a test that wants to compare with an
// earlier state has to copy the entry, as the one for RecordingPhase does.
const types::RegisteredType& entry(const types::TypeRegistry& reg, std::string_view name) {
  const auto* t = reg.find(name);
  if (!t) throw std::runtime_error("not registered: " + std::string(name));
  return *t;
}

// Valid only for an entry whose definition is a record with named fields: the record is
// dereferenced without a check. A missing name throws, so a field that was renamed is told apart
// from one without documentation.
const types::FieldDescription& field(const types::RegisteredType& t, std::string_view name) {
  for (const auto& [n, f] : (*t.definition.record)->fields.named)
    if (n == name) return f;
  throw std::runtime_error("no field " + std::string(name));
}

// Both dereferences are unchecked, so call this for enumerations only; the union test asserts the
// kind before it does.
const types::EnumDescription& enumeration(const types::RegisteredType& t) { return **t.definition.enumeration; }

std::vector<std::string> variant_names(const types::RegisteredType& t) {
  std::vector<std::string> out;
  for (const auto& [n, v] : enumeration(t).variants) out.push_back(n);
  return out;
}

}  // namespace

// The specialisation stands outside the unnamed namespace because it belongs to velto::json, and
// before the tests because it must be declared before type_reference<Node> first needs it. Inside
// it, names are looked up in velto::json first, so field here is the function that builds a table
// entry, not the test helper of the same name above.
template <>
struct velto::json::Fields<Node> {
  using R = Node;
  static constexpr auto table = record<R>("Node", field("label", &R::label), field("children", &R::children),
                                          field("spare", &R::spare));
};

TEST(TypeRegistry, StartUpRegistersEveryInterfaceTypeOnce) {
  const auto reg = build_type_collection(register_event_names());
  // Adding an interface type means adding its name here and raising both counts below. A set
  // ignores a name listed twice, so the size check catches a double entry that would otherwise
  // hide a missing name.
  const std::set<std::string> expected{
      "AutoLearnRecord", "StatsDay", "QuibDictationResult", "AppCategory", "SecureInputStatus",
      "KeyboardDiagnosticReport", "LanguageSource", "RecordingPhase", "RecordingStateEvent", "TranscriptionOutcome",
      "TranscriptionCompleteEvent", "NoticeCode", "NoticeLevel", "NoticeSource", "NoticesChanged", "Notice",
      "MacPermission", "SoundTheme", "TypingTool", "VadBackend", "AppSettings", "PasteMethod", "OverlayStyle",
      "AutoSubmitKey", "ChineseScript", "OverlayPosition", "ShortcutBinding", "ClipboardHandling",
      "ModelUnloadTimeout", "ShortcutActivation", "PostProcessProvider", "PostProcessApiFormat",
      "LanguageDetectionMode", "KeyboardImplementation", "RecordingRetentionPeriod", "TranscribeAcceleratorSetting",
      "Theme", "LogLevel", "LLMPrompt", "SecretMap", "BindingResponse", "ImplementationChangeResult", "ConsentState",
      "ConsentResult", "AccountInfo", "CloudStatus", "LoginStarted", "AccountSession", "LanguageStatus",
      "AutoUnavailableReason", "ModelLoadStatus", "AudioDevice", "CustomSounds", "PermissionAccess",
      "WindowsMicrophonePermissionStatus", "StreamPhase", "StreamWorkKind", "GpuDeviceOption", "StreamTextEvent",
      "StreamPhaseEvent", "AvailableAccelerators", "TranscriptionJob", "TranscriptionJobStatus", "ModelSource",
      "RetiredModel", "ModelInfo", "HistoryEntry", "PaginatedHistory", "HistoryUpdatePayload"};
  ASSERT_EQ(expected.size(), 69u);
  std::vector<std::string> got;
  for (const auto* t : reg.types()) {
    got.push_back(t->name);
    EXPECT_EQ(t->key.name, t->name);
    // A key is a name with a hash. Comparing with type_key also catches an entry stored under the
    // right name but with a different hash.
    EXPECT_EQ(t->key, type_key(t->name));
    EXPECT_FALSE(t->location.empty());
    const auto k = t->definition.kind;
    // SecretMap is the one map among the entries, because it is registered under its own name; the
    // map behind the settings' bindings is described in place and has no entry.
    EXPECT_TRUE(k == Kind::Record || k == Kind::Enumeration || (t->name == "SecretMap" && k == Kind::Map)) << t->name;
  }
  // Checked apart from the set below: two entries with the same name but different hashes would
  // merge in that set and show only in this count.
  EXPECT_EQ(reg.size(), 69u) << "no placeholder is left behind";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "walked in key order";
}

TEST(TypeRegistry, ATypeUsedByManyFieldsIsEnteredOnceAndReferencedEverywhere) {
  types::TypeRegistry reg;
  // The call returns a reference, not the description. The description goes into the registry,
  // along with those of the types its fields use, so one call for the event leaves two entries.
  const FieldType first = type_reference<RecordingStateEvent>(reg);
  ASSERT_EQ(first.kind, Kind::Reference);
  EXPECT_EQ(first.reference->name, "RecordingStateEvent");
  EXPECT_EQ(reg.size(), 2u);  // the event and its phase
  const auto& phase = field(entry(reg, "RecordingStateEvent"), "phase");
  ASSERT_EQ(phase.type.kind, Kind::Reference);
  EXPECT_EQ(phase.type.reference->key, entry(reg, "RecordingPhase").key);
  EXPECT_FALSE(phase.optional);
  // A second request returns the same reference and rebuilds nothing.
  const auto before = entry(reg, "RecordingPhase");
  // The entry is compared with the copy taken above once these calls are done. Together with the
  // unchanged size this shows that a repeated request changes nothing, whether for the outer type
  // or for one reached through a field.
  EXPECT_EQ(type_reference<RecordingPhase>(reg), phase.type);
  EXPECT_EQ(type_reference<RecordingStateEvent>(reg), first);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(entry(reg, "RecordingPhase"), before);
  // Several records share one entry: notices are described once for both.
  type_reference<NoticesChanged>(reg);
  // Notice is reached on two paths, as the element of a list and as the inner type of a nullable.
  // Both keep it in types[0], and both must hold the same reference.
  const auto& notices = field(entry(reg, "NoticesChanged"), "notices").type;
  const auto& raised = field(entry(reg, "NoticesChanged"), "raised").type;
  ASSERT_EQ(notices.kind, Kind::List);
  ASSERT_EQ(raised.kind, Kind::Nullable);
  EXPECT_EQ(notices.types[0], raised.types[0]);
  EXPECT_EQ(notices.types[0].reference->name, "Notice");
  // Optional marks and nullable types are separate.
  type_reference<StreamPhaseEvent>(reg);
  // The optional mark belongs to the field, Nullable to its type. kind has both, which fits its
  // JSON form, where the key is left out when there is no value; phase has no mark.
  const auto& kind = field(entry(reg, "StreamPhaseEvent"), "kind");
  EXPECT_TRUE(kind.optional);
  ASSERT_EQ(kind.type.kind, Kind::Nullable);
  EXPECT_EQ(kind.type.types[0].reference->name, "StreamWorkKind");
  EXPECT_FALSE(field(entry(reg, "StreamPhaseEvent"), "phase").optional);
  // No documentation is an empty text.
  type_reference<StreamTextEvent>(reg);
  EXPECT_EQ(field(entry(reg, "StreamTextEvent"), "committed").doc, "");
}

TEST(TypeRegistry, ARecursiveTypeIsDescribedOnceWithPlainInnerReferences) {
  types::TypeRegistry reg;
  // While Node is being described, its fields ask for Node again. That inner request has to be
  // answered with a plain reference, or the description would never end; the size of 1 shows that
  // it adds no second entry either.
  const FieldType ref = type_reference<Node>(reg);
  EXPECT_EQ(reg.size(), 1u);
  const auto& node = entry(reg, "Node");
  const auto& children = field(node, "children").type;
  ASSERT_EQ(children.kind, Kind::List);
  EXPECT_EQ(children.types[0], ref);
  const auto& spare = field(node, "spare").type;
  ASSERT_EQ(spare.kind, Kind::Nullable);
  // Nullable holds the list in its types[0], and the list holds the reference in its own.
  EXPECT_EQ(spare.types[0].types[0], ref);
  EXPECT_EQ(field(node, "label").type, FieldType::of(types::PrimitiveCode::String));
}

TEST(TypeRegistry, KeysOrderByNameBytewiseThenHash) {
  types::TypeRegistry reg;
  auto unit = [](types::TypeRegistry&) { return FieldType::of(types::RecordDescription{}); };
  for (const auto& k : {types::TypeKey{"Ab", 9}, types::TypeKey{"A", 7}, types::TypeKey{"Ab", 2},
                        types::TypeKey{"B", 1}, types::TypeKey{"a", 0}})
    reg.register_type(k, "", "here:1:1", unit);
  std::vector<types::TypeKey> order;
  for (const auto* t : reg.types()) order.push_back(t->key);
  // A comes before Ab because it is a prefix of it. The two Ab keys are settled by hash, 2 before
  // 9. B comes before a because upper-case letters have smaller byte values, 0x42 against 0x61.
  // The key a has the smallest hash, 0, yet stands last, so the hash counts only when the names
  // are equal.
  const std::vector<types::TypeKey> expected{{"A", 7}, {"Ab", 2}, {"Ab", 9}, {"B", 1}, {"a", 0}};
  EXPECT_EQ(order, expected);
  // The same key again keeps the first entry.
  reg.register_type({"A", 7}, "changed", "there:2:2", unit);
  // The second registration differs in both doc and location; the empty doc shows that it did not
  // overwrite the first.
  EXPECT_EQ(reg.find(types::TypeKey{"A", 7})->doc, "");
  reg.remove({"B", 1});
  EXPECT_EQ(reg.size(), 4u);
}

TEST(TypeRegistry, UnionsKeepTheirTagsAndDataVariants) {
  types::TypeRegistry reg;
  // The registry is filled from CommandTypes and from two types requested by hand. Requesting
  // TranscriptionJob also enters TranscriptionJobStatus, which its status field refers to. A case
  // whose type none of these calls brought in ends in the throw of entry.
  register_types(reg, CommandTypes{});
  type_reference<HistoryUpdatePayload>(reg);
  type_reference<TranscriptionJob>(reg);
  struct Case {
    const char* type;
    types::EnumRepresentation::Form form;
    const char* tag;
    std::vector<std::string> variants;
  };
  using F = types::EnumRepresentation::Form;
  // An internal union names the key that holds its tag, and that key must match the JSON: state
  // for a job's status, action for a history update. An external union has no tag key, so the
  // expected text is empty; the variant's name is itself the key or, without data, the whole
  // value. RecordingPhase, which travels as a plain string, is therefore listed as external too.
  const Case cases[] = {
      {"LanguageStatus", F::Internal, "kind", {"selected", "auto", "detector_missing", "auto_unavailable"}},
      {"AutoUnavailableReason", F::Internal, "kind", {"one_language", "undetectable", "no_match"}},
      {"TranscriptionJobStatus", F::Internal, "state", {"queued", "running", "finished", "failed"}},
      {"HistoryUpdatePayload", F::Internal, "action", {"added", "updated", "deleted", "toggled"}},
      {"ModelSource", F::External, "", {"Url", "HuggingFace", "Local"}},
      {"RecordingPhase", F::External, "", {"started", "locked", "stopped", "cancelled"}},
  };
  for (const auto& c : cases) {
    const auto& t = entry(reg, c.type);
    ASSERT_EQ(t.definition.kind, Kind::Enumeration) << c.type;
    EXPECT_EQ(enumeration(t).representation.form, c.form) << c.type;
    EXPECT_EQ(enumeration(t).representation.tag, c.tag) << c.type;
    EXPECT_EQ(variant_names(t), c.variants) << c.type;
  }
  const auto& source = enumeration(entry(reg, "ModelSource")).variants;
  // Index 2 is Local and index 1 is HuggingFace, in the order the loop above compares. Local has
  // no data, so its form is Unit, while a variant with data keeps its members by name, repo_id
  // first.
  EXPECT_EQ(source[2].second.fields.form, types::FieldSet::Form::Unit);
  ASSERT_EQ(source[1].second.fields.form, types::FieldSet::Form::Named);
  EXPECT_EQ(source[1].second.fields.named[0].first, "repo_id");
  // Index 3 is auto_unavailable. Its reason is a union of its own and appears as a reference, not
  // as a description written in place.
  const auto& unavailable = enumeration(entry(reg, "LanguageStatus")).variants[3].second.fields.named;
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[1].second.type.reference->name, "AutoUnavailableReason");
}

TEST(TypeRegistry, SettingValuesAreDescribedWithUnderscoresButTravelAsWireNames) {
  types::TypeRegistry reg;
  register_types(reg, CommandTypes{});
  struct Case {
    const char* type;
    std::vector<std::string> names;
    std::vector<std::string> wire;  // "" where the wire name is the description name
  };
  // The two names differ where a number follows a word: min_2 is sent as min2, hour_24 as hour24.
  // The underscore in preserve_limit stays in both, so its wire entry is empty. Code that sends a
  // setting has to use the wire name wherever there is one.
  const Case cases[] = {
      {"ModelUnloadTimeout",
       {"never", "immediately", "min_2", "min_5", "min_10", "min_15", "hour_1", "hour_24", "sec_15"},
       {"", "", "min2", "min5", "min10", "min15", "hour1", "hour24", "sec15"}},
      {"RecordingRetentionPeriod",
       {"never", "preserve_limit", "days_3", "weeks_2", "months_3"},
       {"", "", "days3", "weeks2", "months3"}},
      {"PostProcessApiFormat", {"openai", "anthropic"}, {"", ""}},
  };
  for (const auto& c : cases) {
    const auto& e = enumeration(entry(reg, c.type));
    // The loop indexes the variants and both expected lists with the same i, so a wrong size must
    // stop the test here. A new row needs as many wire entries as names.
    ASSERT_EQ(e.variants.size(), c.names.size()) << c.type;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(e.variants[i].first, c.names[i]);
      EXPECT_EQ(e.variants[i].second.wire, c.wire[i]);
      EXPECT_EQ(e.variants[i].second.fields.form, types::FieldSet::Form::Unit);
    }
  }
  // Documentation where it is written, empty elsewhere.
  EXPECT_EQ(entry(reg, "ShortcutActivation").doc, " How the transcribe shortcut's key events drive a recording.");
  EXPECT_EQ(enumeration(entry(reg, "PostProcessApiFormat")).variants[0].second.doc,
            " OpenAI-compatible Chat Completions (`/chat/completions`)");
  EXPECT_EQ(entry(reg, "SoundTheme").doc, "");
  // The location is compared as text, so it has to be changed here whenever the stored one
  // changes.
  EXPECT_EQ(entry(reg, "ModelUnloadTimeout").location, "src/settings:148:69");
  // The settings record: every member optional; the keys through SecretMap.
  const auto& settings = entry(reg, "AppSettings");
  // A new settings member needs this count raised, and it has to be optional as well, or the loop
  // below names it.
  EXPECT_EQ((*settings.definition.record)->fields.named.size(), 70u);
  for (const auto& [name, f] : (*settings.definition.record)->fields.named) EXPECT_TRUE(f.optional) << name;
  EXPECT_EQ(field(settings, "post_process_api_keys").type.reference->name, "SecretMap");
  // The registered form of SecretMap is an ordinary map from string to string. Nothing in it says
  // that values are hidden; the masking belongs to the diagnostic text, not to the described type.
  EXPECT_EQ(entry(reg, "SecretMap").definition,
            FieldType::map(FieldType::of(types::PrimitiveCode::String), FieldType::of(types::PrimitiveCode::String)));
  EXPECT_EQ(field(settings, "bindings").type,
            FieldType::map(FieldType::of(types::PrimitiveCode::String), type_reference<settings::ShortcutBinding>(reg)));
  EXPECT_EQ(field(settings, "history_limit").type, FieldType::of(types::PrimitiveCode::U64));
  EXPECT_EQ(field(settings, "auto_learn_threshold").type, FieldType::of(types::PrimitiveCode::U32));
  EXPECT_EQ(field(settings, "audio_feedback_volume").type, FieldType::of(types::PrimitiveCode::F32));
}

TEST(TypeRegistry, ACopyIsIndependentOfItsOriginal) {
  types::TypeRegistry reg;
  type_reference<NoticesChanged>(reg);
  const FieldType original = entry(reg, "NoticesChanged").definition;
  // Straight after copying the two are equal, which a copy sharing its nested parts with the
  // original would be as well. The changes that follow tell them apart: one renames the reference
  // inside the first field's list, the other removes the last field. The original must still have
  // both fields and the name Notice.
  FieldType copy = types::copy_field_type(original);
  EXPECT_EQ(copy, original);
  (*copy.record)->fields.named[0].second.type.types[0].reference->name = "Changed";
  (*copy.record)->fields.named.pop_back();
  EXPECT_NE(copy, original);
  EXPECT_EQ((*original.record)->fields.named.size(), 2u);
  EXPECT_EQ((*original.record)->fields.named[0].second.type.types[0].reference->name, "Notice");
}

namespace {

// The documentation of a type (member ""), of one of its fields, or of one of
// its variants ("Variant" or "Variant.field" for a variant's field).
std::string doc_of(const types::TypeRegistry& reg, std::string_view type, std::string_view member) {
  const auto& t = entry(reg, type);
  if (member.empty()) return t.doc;
  // A record is settled here, and field throws when the name is unknown. What follows assumes an
  // enumeration, since the helper makes no check.
  if (t.definition.kind == Kind::Record) return field(t, member).doc;
  // Without a dot, find returns npos and substr takes the whole text, so variant equals member.
  // Url.sha256 gives the variant Url, 3 characters against the member's 10; the sizes differ, so
  // the search goes on among the variant's fields with the text from position 4, sha256.
  const std::string_view variant = member.substr(0, member.find('.'));
  for (const auto& [name, v] : enumeration(t).variants) {
    if (name != variant) continue;
    if (variant.size() == member.size()) return v.doc;
    for (const auto& [n, f] : v.fields.named)
      if (n == member.substr(variant.size() + 1)) return f.doc;
  }
  // An unknown member throws instead of returning an empty text. The list of undocumented members
  // further down depends on this: a misspelled name there would otherwise pass as empty.
  throw std::runtime_error("no member " + std::string(member) + " of " + std::string(type));
}

}  // namespace

TEST(TypeRegistry, EveryDocumentedRecordFieldAndVariantCarriesItsText) {
  const auto reg = build_type_collection(register_event_names());
  struct Case {
    const char* type;
    const char* member;  // "" for the type itself
    const char* doc;
  };
  // Texts are compared exactly as stored. Each begins with a space, and in a text of several lines
  // every further line begins with one too, while no text ends with a line break. That space is
  // part of the data, so a new row has to include it.
  const Case cases[] = {
      {"QuibDictationResult", "raw", " 語音辨識出來的原始文字"},
      {"QuibDictationResult", "final_text", " 最後打出來的文字（有用 AI 整理時是整理後的文字）"},
      {"QuibDictationResult", "ai_used", " 這次有用 AI 整理，而且成功了"},
      {"QuibDictationResult", "ai_failed", " 這次要求 AI 整理但失敗了（打出來的是原始文字）"},
      {"RecordingPhase", "", " Recording phase events for windows that follow along (onboarding's Try it)."},
      {"RecordingPhase", "started", " Recording began."},
      {"RecordingPhase", "locked",
       " The key came up before the hold threshold (or the binding toggles):\n recording stays on until the next press."},
      {"RecordingPhase", "stopped", " Recording ended; transcription follows."},
      {"RecordingPhase", "cancelled", " The session was cancelled."},
      {"TranscriptionOutcome", "", " How a dictation ended."},
      {"TranscriptionOutcome", "typed", " The text was typed."},
      {"TranscriptionOutcome", "empty", " Nothing was heard, so nothing was typed."},
      {"TranscriptionOutcome", "silent", " The microphone sent only digital silence (e.g. muted)."},
      {"TranscriptionOutcome", "failed", " Transcribing or pasting failed."},
      {"TranscriptionCompleteEvent", "",
       " Emitted when a dictation finishes (not on cancel); onboarding uses it to measure speed."},
      {"StreamPhase", "", " Phase of the streaming overlay card, emitted to drive its UI state."},
      {"StreamPhase", "working", " Finalizing or post-processing — show a spinner."},
      {"StreamTextEvent", "",
       " Live transcription snapshot emitted to the overlay during a streaming run.\n"
       " `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
       " volatile suffix the model may still rewrite."},
      {"StreamPhaseEvent", "", " Emitted to switch the streaming overlay to a working spinner."},
      {"StreamPhaseEvent", "kind", " Present only when `phase` is `Working`."},
      {"LanguageSource", "", " How a transcription's language was chosen."},
      {"LanguageSource", "selected",
       " The person picked it, or it is the only language of theirs the model\n supports."},
      {"LanguageSource", "model", " The model decides: its own detection, or its only language."},
      {"LanguageSource", "detected", " Velto's detector picked it."},
      {"LanguageSource", "fallback",
       " Velto had to pick without detecting (too little speech, detection\n"
       " failed or unavailable, or Auto can't work for these languages)."},
      {"NoticeCode", "", " The frontend maps each code to its text in `src/lib/notices.ts`."},
      {"NoticeCode", "AiIncomplete", " AI 整理的結果漏掉或改掉太多（伺服器的防漏關卡擋下），改貼原文"},
      {"NoticeLevel", "error", " Nothing came out, or Velto can't do its job."},
      {"NoticeLevel", "warning", " The user got a result, but not the one they set up."},
      {"NoticeSource", "",
       " Each source has one slot in the store. Only dictation notices use the\n"
       " overlay: a file job finishes while the user is doing something else, and\n"
       " `Model` is a switch the user made in Settings or the tray."},
      {"NoticesChanged", "notices", " Every active notice, newest first."},
      {"NoticesChanged", "raised", " `None` when a notice was cleared."},
      {"MacPermission", "", " A macOS privacy permission Velto asks for during onboarding."},
      {"ModelSource", "",
       " Where a model comes from and how Velto obtains it — the routing discriminant\n"
       " for downloading and on-disk resolution."},
      {"ModelSource", "Url.sha256", " Expected SHA-256 for integrity verification; `None` skips it."},
      {"ModelSource", "Local",
       " Already present on disk — a user-provided custom model, or one discovered\n"
       " in a shared cache. Nothing to download."},
      {"RetiredModel", "", " A retired ONNX model found on disk."},
      {"ImplementationChangeResult", "", " Result of changing keyboard implementation"},
      {"ImplementationChangeResult", "reset_bindings",
       " List of binding IDs that were reset to defaults due to incompatibility"},
      {"SecureInputStatus", "enabled", " Secure input is currently enabled (live check)"},
      {"SecureInputStatus", "sustained",
       " Enabled continuously long enough to be considered stuck (not just a\n password field gaining momentary focus)"},
      {"SecureInputStatus", "fallback_active", " Carbon fallback registrations are currently active"},
      {"SecureInputStatus", "covered_bindings", " Binding ids shadow-registered with identical semantics"},
      {"SecureInputStatus", "degraded_bindings",
       " Side-specific binding ids widened to match either side while shadowed"},
      {"SecureInputStatus", "uncovered_bindings",
       " Binding ids that cannot fire at all (e.g. fn+key, registration failure)"},
      {"SecureInputStatus", "recorder_blocked",
       " The user tried to record a shortcut while secure input was active.\n"
       " Treated as user impact even when every binding is covered, so the\n"
       " warning banner appears and explains why recording refused."},
      {"KeyboardDiagnosticReport", "key_down", " Counts only — key identity is deliberately never captured."},
      {"TranscriptionJob", "", " A background transcription of one History entry."},
      {"TranscriptionJobStatus", "queued", " Waiting behind another job."},
      {"TranscriptionJobStatus", "running", " `percent` of the audio is transcribed."},
      {"TranscriptionJobStatus", "finished", " The entry has its new text, or the job was cancelled."},
      {"HistoryEntry", "source_name",
       " The name of the file this entry was transcribed from; `None` for a\n dictation."},
      {"HistoryEntry", "language", " The language it was transcribed in, when known."},
      {"HistoryEntry", "language_source", " How that language was chosen; `None` before it was recorded."},
      {"HistoryEntry", "app_name", " 在哪個軟體說的：程式名稱（例如 `line.exe`）。檔案轉錄、0.3 以前的紀錄是 `None`。"},
      {"HistoryEntry", "app_label", " 那個軟體的顯示名稱（例如 LINE、Google Chrome）"},
      {"HistoryEntry", "app_category", " 那個軟體的類型（郵件、聊天、文件、其他）"},
      {"LanguageStatus", "",
       " What the language picker shows: the language a transcription will run in,\n"
       " or Auto when it's decided per transcription. Derived from [`plan`], so it\n"
       " can't disagree with what transcription does."},
      {"LanguageStatus", "selected", " The language they picked."},
      {"LanguageStatus", "auto", " Decided per transcription: the model's own detection, or Velto's."},
      {"LanguageStatus", "detector_missing",
       " Auto needs Velto's detector, which isn't downloaded; `fallback` (the\n first preferred language) is used until it is."},
      {"LanguageStatus", "auto_unavailable", " Auto can't work here; `language` is used instead."},
      {"AutoUnavailableReason", "one_language", " Only one of their languages (or only one at all) fits the model."},
      {"AutoUnavailableReason", "undetectable", " The detector can't identify these spoken languages."},
      {"AutoUnavailableReason", "no_match", " None of their languages fit the model."},
      {"AutoLearnRecord", "", " 背景記錄中的一筆（給前端顯示）。"},
      {"AutoLearnRecord", "key", " 「錯→對」，例如「則→澤」"},
      {"AutoLearnRecord", "count", " 累計修正次數"},
      {"AutoLearnRecord", "learned_term", " 已加入自訂詞彙的詞（還在累計中則為 null）"},
      {"AutoLearnRecord", "last_seen", " 最近一次修正的時間"},
      {"AccountInfo", "", " 帳戶資料（設定 → 帳戶）"},
      {"AccountInfo", "created_at", " 加入時間（毫秒）"},
      {"AccountSession", "", " 已登入這個帳戶的一台電腦"},
      {"AccountSession", "id", " 代號（登出這台時用）"},
      {"AccountSession", "created_at", " 登入時間（毫秒）"},
      {"AccountSession", "last_used_at", " 上次使用（毫秒）"},
      {"AccountSession", "device_name", " 電腦名稱；舊紀錄沒有"},
      {"AccountSession", "current", " 就是現在這台電腦"},
      {"CloudStatus", "started", " 這台電腦註冊過（用過雲端功能）"},
      {"CloudStatus", "active", " 現在可以用 AI 整理"},
      {"CloudStatus", "email", " 綁定的 Google 帳號"},
      {"CloudStatus", "nickname", " 暱稱（英文）"},
      {"CloudStatus", "login_available", " 伺服器已開放 Google 登入"},
      {"CloudStatus", "ai_enabled", " 管理員沒有按緊急停止"},
      {"CloudStatus", "offline", " 連不上伺服器（顯示上次知道的資訊）"},
      {"LoginStarted", "code", " 瀏覽器登入頁會顯示同一組代碼，讓使用者確認"},
      {"ConsentState", "needed", " 要先顯示同意畫面：還沒同意，或文件改版了"},
      {"ConsentState", "improve", " 目前加入改善計畫"},
      {"ConsentState", "damaged_store", " 同意紀錄的檔案壞了才要重新同意時：壞檔留下的副本路徑"},
      {"ConsentResult", "synced", " 伺服器已經記下（沒網路時是 false，之後會自動補送）"},
      {"StatsDay", "", " 給首頁的一天資料（和伺服器 GET /v1/stats 的格式一樣）。"},
      {"StatsDay", "ai_chars", " 用 AI 整理打出來的字數"},
      {"StatsDay", "hours", " 每小時的字數（24 個）；舊版 App 上傳的日期沒有"},
  };
  // A wrong text lets the table run on, but an unknown type or member throws and ends the test at
  // that row.
  for (const auto& c : cases) EXPECT_EQ(doc_of(reg, c.type, c.member), c.doc) << c.type << " " << c.member;

  // Texts whose wording is ours carry one; the rest of a record stays empty.
  for (const auto& [type, member] : std::vector<std::pair<std::string, std::string>>{
           {"StreamWorkKind", ""}, {"StreamPhase", "listening"}, {"ModelSource", "Url"}, {"ModelSource", "HuggingFace"},
           {"AppCategory", ""}, {"AppSettings", ""}})
    EXPECT_FALSE(doc_of(reg, type, member).empty()) << type << " " << member;
  for (const auto& [type, member] : std::vector<std::pair<std::string, std::string>>{
           {"QuibDictationResult", ""}, {"RecordingStateEvent", "phase"}, {"AutoLearnRecord", "wrong"},
           {"HistoryEntry", "id"}, {"LoginStarted", "url"}, {"StatsDay", "day"}, {"ModelInfo", ""}})
    EXPECT_EQ(doc_of(reg, type, member), "") << type << " " << member;

  // The settings record: exactly its 18 documented fields.
  const std::set<std::string> documented{
      "settings_schema_version", "bindings", "shortcut_activation", "hold_threshold_ms",
      "whats_new_last_seen_version", "selected_channel", "spoken_languages", "auto_learn_enabled",
      "auto_learn_threshold", "format_by_app", "airpods_mode", "reliable_paste", "chinese_script",
      "transcribe_gpu_device", "vad_backend", "long_form_chunking", "language_detection_window_secs",
      "overlay_style"};
  for (const auto& [name, f] : (*entry(reg, "AppSettings").definition.record)->fields.named) {
    // The comparison works in both directions: a field in the set without a text fails, and so
    // does a field outside it that gains one. Documenting another member means adding its name to
    // the set.
    EXPECT_EQ(!f.doc.empty(), documented.contains(name)) << name;
    if (!f.doc.empty()) {
      EXPECT_TRUE(f.doc.starts_with(" ") && !f.doc.ends_with("\n")) << name;
    }
  }

  // The bindings carry every text as a doc comment beside its type, field
  // and variant.
  const std::string ts = typescript_declarations(reg);
  // The fragments show how a text is laid out: a one-line text becomes a comment on a single line,
  // a text with breaks becomes a block with a star before each line, and a field without text,
  // such as phase, gets no comment. They also show the two union forms, with state inside the
  // object for a job's status and Url as the outer key for a model's source, and an optional value
  // typed as string or null.
  for (const char* expected : {
           "/** How a dictation ended. */\nexport type TranscriptionOutcome =\n  /** The text was typed. */\n  | \"typed\"",
           "export type RecordingStateEvent = {\n  phase: RecordingPhase;\n};",
           "  /** 累計修正次數 */\n  count: number;",
           "/**\n * Live transcription snapshot emitted to the overlay during a streaming run.\n"
           " * `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
           " * volatile suffix the model may still rewrite.\n */\nexport type StreamTextEvent = {",
           "  /** Waiting behind another job. */\n  | { state: \"queued\" }",
           "  | { Url: {\n      url: string;\n      /** Expected SHA-256 for integrity verification; `None` skips it. */\n"
           "      sha256: string | null;\n    } }",
       })
    EXPECT_NE(ts.find(expected), std::string::npos) << expected;
}
