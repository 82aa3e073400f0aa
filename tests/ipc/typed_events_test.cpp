/*
 * Follows a typed event from its payload type to a sink. register_event_names builds a map from
 * wire names to payload types, a TypedEventTable mounts it, and emit_typed finds the name for the
 * payload's type and hands the sink that name with compact JSON. Mounting has to come before the
 * first emit: an unmounted or null table stops the program, while a sink's refusal comes back to
 * the caller as an ordinary error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/events/typed_events.hpp"

namespace velto::ipc {
namespace {

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> refuse;
  std::expected<void, std::string> broadcast(std::string_view name, const std::string& payload) override {
    // The refusal returns before the append, so sent holds accepted events and nothing else.
    if (refuse) return std::unexpected(*refuse);
    sent.emplace_back(std::string(name), payload);
    return {};
  }
};

TEST(TypedEvents, EachEventHasItsNameAndPayloadType) {
  const auto map = register_event_names();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [name, event] : map.events()) got.emplace_back(name, event.type);
  // Vectors compare in order, so this also fixes that events() walks by wire name: notices-changed
  // is second here although it is registered last.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"history-update-payload", "HistoryUpdatePayload"},
      {"notices-changed", "NoticesChanged"},
      {"quib-dictation-result", "QuibDictationResult"},
      {"recording-state-event", "RecordingStateEvent"},
      {"stream-phase-event", "StreamPhaseEvent"},
      {"stream-text-event", "StreamTextEvent"},
      {"transcription-complete-event", "TranscriptionCompleteEvent"},
      {"transcription-job", "TranscriptionJob"},
  };
  EXPECT_EQ(got, expected);
  for (const auto& [name, type] : got) EXPECT_TRUE(valid_event_name(name)) << name;
}

TEST(TypedEvents, RegistrationOrderAndLookupByPayloadType) {
  std::vector<std::string_view> order;
  for_each_type_in(TypedEventPayloads{}, [&]<class P>() { order.push_back(EventName<P>::value); });
  // front and back are undefined on an empty vector, so a wrong count has to end the test here.
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order.front(), "history-update-payload");
  EXPECT_EQ(order.back(), "notices-changed");

  // An event is found by its payload's type name, never by its wire name.
  const auto map = register_event_names();
  auto wire_name_of = [&](std::string_view type) -> std::optional<std::string> {
    for (const auto& [name, event] : map.events())
      if (event.type == type) return name;
    return std::nullopt;
  };
  EXPECT_EQ(wire_name_of("RecordingStateEvent").value_or(""), "recording-state-event");
  EXPECT_FALSE(wire_name_of("recording-state-event"));
  TypedEventTable table;
  table.mount(map);
  EXPECT_EQ(table.resolve<RecordingStateEvent>(), "recording-state-event");
}

TEST(TypedEvents, NameCheck) {
  for (std::string_view ok : {"a", "notices-changed", "ns/x:y_z-0", "ABC09"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  // The newline case shows that the check covers the last character as well.
  for (std::string_view bad : {"", "a b", "a.b", "é", "a\n", "x?"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(TypedEvents, MountedEventsReachTheSinkInTheirCompactForm) {
  TypedEventTable table;
  table.mount(register_event_names());
  RecordingSink sink;
  ASSERT_TRUE(emit_typed(&table, sink, RecordingStateEvent{RecordingPhase::Cancelled}));
  ASSERT_TRUE(emit_typed(&table, sink, StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Transcribing}));
  // Two shapes of tagged choice: Deleted{42} puts its action tag beside id in one flat object,
  // whereas Running{35} below becomes an object of its own under status.
  ASSERT_TRUE(emit_typed(&table, sink, HistoryUpdatePayload{history_update::Deleted{42}}));
  ASSERT_TRUE(emit_typed(&table, sink, TranscriptionJob{7, job_status::Running{35}}));
  ASSERT_TRUE(emit_typed(&table, sink, NoticesChanged{}));
  // The arguments hold one quote and one backslash at run time; the expected payload shows both
  // escaped with a backslash in front.
  ASSERT_TRUE(emit_typed(&table, sink, StreamTextEvent{"a\"b", "\\"}));
  ASSERT_TRUE(emit_typed(&table, sink, QuibDictationResult{"r", "f", false, true}));
  ASSERT_TRUE(emit_typed(&table, sink, TranscriptionCompleteEvent{TranscriptionOutcome::Empty, 0.0, 1.25}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"recording-state-event", R"({"phase":"cancelled"})"},
      {"stream-phase-event", R"({"phase":"working","kind":"transcribing"})"},
      {"history-update-payload", R"({"action":"deleted","id":42})"},
      {"transcription-job", R"({"entry_id":7,"status":{"state":"running","percent":35}})"},
      {"notices-changed", R"({"notices":[],"raised":null})"},
      {"stream-text-event", R"({"committed":"a\"b","tentative":"\\"})"},
      {"quib-dictation-result", R"({"raw":"r","final_text":"f","ai_used":false,"ai_failed":true})"},
      {"transcription-complete-event", R"({"outcome":"empty","audio_seconds":0.0,"wait_seconds":1.25})"},
  };
  EXPECT_EQ(sink.sent, expected);
}

TEST(TypedEvents, ARefusedEmitIsReturnedNotFatal) {
  TypedEventTable table;
  table.mount(register_event_names());
  RecordingSink sink;
  sink.refuse = "no windows";
  auto r = emit_typed(&table, sink, StreamTextEvent{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no windows");
}

using TypedEventsDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// processes clear of threads that other tests may start.
TEST_F(TypedEventsDeathTest, EmittingWithoutTheSetUpStopsTheProgram) {
  RecordingSink sink;
  TypedEventTable unmounted;
  EXPECT_DEATH((void)emit_typed(&unmounted, sink, RecordingStateEvent{}), "Event recording-state-event not found in registry!");
  // A null table is a separate failure from an empty one: its message speaks of mounting and not
  // of a missing event name.
  EXPECT_DEATH((void)emit_typed(static_cast<const TypedEventTable*>(nullptr), sink, NoticesChanged{}),
               "the events were not mounted");
}

TEST_F(TypedEventsDeathTest, ARepeatedNameStopsTheProgram) {
  // The block runs in a child process. Registration has already put notices-changed in the map, so
  // inserting it again stops the program even though the payload type is the same.
  EXPECT_DEATH(
      {
        auto map = register_event_names();
        map.insert("notices-changed", std::type_index(typeid(NoticesChanged)), "NoticesChanged");
      },
      "Another event with name notices-changed is already registered!");
}

}  // namespace
}  // namespace velto::ipc
