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

struct Node {
  std::string label;
  std::vector<Node> children;
  std::optional<std::vector<Node>> spare;
};

const types::RegisteredType& entry(const types::TypeRegistry& reg, std::string_view name) {
  const auto* t = reg.find(name);
  if (!t) throw std::runtime_error("not registered: " + std::string(name));
  return *t;
}

const types::FieldDescription& field(const types::RegisteredType& t, std::string_view name) {
  for (const auto& [n, f] : (*t.definition.record)->fields.named)
    if (n == name) return f;
  throw std::runtime_error("no field " + std::string(name));
}

const types::EnumDescription& enumeration(const types::RegisteredType& t) { return **t.definition.enumeration; }

std::vector<std::string> variant_names(const types::RegisteredType& t) {
  std::vector<std::string> out;
  for (const auto& [n, v] : enumeration(t).variants) out.push_back(n);
  return out;
}

}  // namespace

template <>
struct velto::json::Fields<Node> {
  using R = Node;
  static constexpr auto table = record<R>("Node", field("label", &R::label), field("children", &R::children),
                                          field("spare", &R::spare));
};

TEST(TypeRegistry, StartUpRegistersEveryInterfaceTypeOnce) {
  const auto reg = build_type_collection(register_event_names());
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
    EXPECT_EQ(t->key, type_key(t->name));
    EXPECT_FALSE(t->location.empty());
    const auto k = t->definition.kind;
    EXPECT_TRUE(k == Kind::Record || k == Kind::Enumeration || (t->name == "SecretMap" && k == Kind::Map)) << t->name;
  }
  EXPECT_EQ(reg.size(), 69u) << "no placeholder is left behind";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "walked in key order";
}

TEST(TypeRegistry, ATypeUsedByManyFieldsIsEnteredOnceAndReferencedEverywhere) {
  types::TypeRegistry reg;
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
  EXPECT_EQ(type_reference<RecordingPhase>(reg), phase.type);
  EXPECT_EQ(type_reference<RecordingStateEvent>(reg), first);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(entry(reg, "RecordingPhase"), before);
  // Several records share one entry: notices are described once for both.
  type_reference<NoticesChanged>(reg);
  const auto& notices = field(entry(reg, "NoticesChanged"), "notices").type;
  const auto& raised = field(entry(reg, "NoticesChanged"), "raised").type;
  ASSERT_EQ(notices.kind, Kind::List);
  ASSERT_EQ(raised.kind, Kind::Nullable);
  EXPECT_EQ(notices.types[0], raised.types[0]);
  EXPECT_EQ(notices.types[0].reference->name, "Notice");
  // Optional marks and nullable types are separate.
  type_reference<StreamPhaseEvent>(reg);
  const auto& kind = field(entry(reg, "StreamPhaseEvent"), "kind");
  EXPECT_TRUE(kind.optional);
  ASSERT_EQ(kind.type.kind, Kind::Nullable);
  EXPECT_EQ(kind.type.types[0].reference->name, "StreamWorkKind");
  EXPECT_FALSE(field(entry(reg, "StreamPhaseEvent"), "phase").optional);
  // No documentation is an empty text.
  type_reference<StreamTextEvent>(reg);
  EXPECT_EQ(field(entry(reg, "StreamTextEvent"), "committed").doc, "");
  EXPECT_EQ(entry(reg, "StreamTextEvent").doc, "");
}

TEST(TypeRegistry, ARecursiveTypeIsDescribedOnceWithPlainInnerReferences) {
  types::TypeRegistry reg;
  const FieldType ref = type_reference<Node>(reg);
  EXPECT_EQ(reg.size(), 1u);
  const auto& node = entry(reg, "Node");
  const auto& children = field(node, "children").type;
  ASSERT_EQ(children.kind, Kind::List);
  EXPECT_EQ(children.types[0], ref);
  const auto& spare = field(node, "spare").type;
  ASSERT_EQ(spare.kind, Kind::Nullable);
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
  const std::vector<types::TypeKey> expected{{"A", 7}, {"Ab", 2}, {"Ab", 9}, {"B", 1}, {"a", 0}};
  EXPECT_EQ(order, expected);
  // The same key again keeps the first entry.
  reg.register_type({"A", 7}, "changed", "there:2:2", unit);
  EXPECT_EQ(reg.find(types::TypeKey{"A", 7})->doc, "");
  reg.remove({"B", 1});
  EXPECT_EQ(reg.size(), 4u);
}

TEST(TypeRegistry, UnionsKeepTheirTagsAndDataVariants) {
  types::TypeRegistry reg;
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
  EXPECT_EQ(source[2].second.fields.form, types::FieldSet::Form::Unit);
  ASSERT_EQ(source[1].second.fields.form, types::FieldSet::Form::Named);
  EXPECT_EQ(source[1].second.fields.named[0].first, "repo_id");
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
  EXPECT_EQ(entry(reg, "ModelUnloadTimeout").location, "src/settings:148:69");
  // The settings record: every member optional; the keys through SecretMap.
  const auto& settings = entry(reg, "AppSettings");
  EXPECT_EQ((*settings.definition.record)->fields.named.size(), 70u);
  for (const auto& [name, f] : (*settings.definition.record)->fields.named) EXPECT_TRUE(f.optional) << name;
  EXPECT_EQ(field(settings, "post_process_api_keys").type.reference->name, "SecretMap");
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
  FieldType copy = types::copy_field_type(original);
  EXPECT_EQ(copy, original);
  (*copy.record)->fields.named[0].second.type.types[0].reference->name = "Changed";
  (*copy.record)->fields.named.pop_back();
  EXPECT_NE(copy, original);
  EXPECT_EQ((*original.record)->fields.named.size(), 2u);
  EXPECT_EQ((*original.record)->fields.named[0].second.type.types[0].reference->name, "Notice");
}
