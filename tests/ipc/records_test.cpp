/*
 * Checks the JSON form of the interface records in both directions: what to_json writes, what
 * from_json accepts and the exact text of its refusals. The first test walks the whole interface
 * type list and compares each type with its stored example, so a newly listed type fails until it
 * has one. The others pin single cases, written as values or JSON literals. The walk and the error
 * table share for_each_interface_type, which calls a templated lambda for the listed types; the
 * error table uses it to get from a type's name to the type itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/records/catalogue.hpp"

namespace velto::ipc {
namespace {

// Every type the interface sees has an example; reading it and writing it
// back gives the same bytes, and reading that again gives the same value.
TEST(InterfaceRecords, EveryExampleRoundTripsByteForByte) {
  std::size_t checked = 0;
  // An ASSERT inside the lambda returns from the lambda alone, so a failing type stays uncounted
  // and the walk goes on to the next one. The trace then tells which type failed.
  for_each_interface_type([&]<class T>() {
    const std::string_view name = type_name<T>();
    SCOPED_TRACE(std::string(name));
    const std::string_view text = example_of(name);
    ASSERT_FALSE(text.empty()) << "no example";
    auto value = from_json<T>(text);
    ASSERT_TRUE(value) << value.error().to_string();
    const std::string written = to_json(*value);
    // The comparison is on bytes, not on meaning, so an example must be stored the way the writer
    // spells it: the same key order, spacing and number format.
    EXPECT_EQ(written, text);
    auto again = from_json<T>(written);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(to_json(*again), written);
    ++checked;
  });
  // This also fails for an example whose type is not in the interface list.
  EXPECT_EQ(checked, examples().size());
}

// The forms the interface relies on: keys always present with null, the one
// key left out, the union forms and the enumeration names.
TEST(InterfaceRecords, WireForms) {
  // StreamPhaseEvent leaves out an empty kind altogether, while NoticesChanged below keeps raised
  // and writes null. A caller that looks for the key sees a difference, so the two forms are not
  // interchangeable.
  EXPECT_EQ(to_json(StreamPhaseEvent{StreamPhase::Working, std::nullopt}), R"({"phase":"working"})");
  EXPECT_EQ(to_json(StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Polishing}),
            R"({"phase":"working","kind":"polishing"})");
  EXPECT_EQ(to_json(NoticesChanged{}), R"({"notices":[],"raised":null})");
  EXPECT_EQ(to_json(Notice{NoticeCode::MicrophoneSilent, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt}),
            R"({"code":"MicrophoneSilent","level":"error","source":"dictation","detail":null})");
  EXPECT_EQ(to_json(HistoryEntry{.id = 1, .file_name = "a.wav", .timestamp = 2, .title = "t", .transcription_text = "x"}),
            R"({"id":1,"file_name":"a.wav","timestamp":2,"saved":false,"title":"t","transcription_text":"x",)"
            R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false,"source_name":null,)"
            R"("language":null,"language_source":null,"app_name":null,"app_label":null,"app_category":null})");
  EXPECT_EQ(to_json(PaginatedHistory{}), R"({"entries":[],"has_more":false})");
  // These unions carry their tag inside the object, beside the variant's own members: action with
  // id here, state alone for a variant without data. ModelSource below does the opposite: a
  // variant with data becomes an object with the variant's name as its single key, and Local,
  // which has none, becomes a bare string.
  EXPECT_EQ(to_json(HistoryUpdatePayload{history_update::Toggled{9}}), R"({"action":"toggled","id":9})");
  EXPECT_EQ(to_json(TranscriptionJob{3, job_status::Queued{}}), R"({"entry_id":3,"status":{"state":"queued"}})");
  EXPECT_EQ(to_json(TranscriptionJobStatus{job_status::Finished{}}), R"({"state":"finished"})");
  EXPECT_EQ(to_json(model::ModelSource{model::LocalSource{}}), R"("Local")");
  EXPECT_EQ(to_json(model::ModelSource{model::HuggingFaceSource{"velto/a", "main"}}),
            R"({"HuggingFace":{"repo_id":"velto/a","revision":"main"}})");
  EXPECT_EQ(to_json(model::ModelSource{model::UrlSource{"u", std::nullopt}}), R"({"Url":{"url":"u","sha256":null}})");
  EXPECT_EQ(to_json(BindingResponse{false, std::nullopt, "taken"}), R"({"success":false,"binding":null,"error":"taken"})");
  EXPECT_EQ(to_json(SecureInputStatus{}), example_of("SecureInputStatus"));
  // JSON has no spelling for NaN, so the writer puts null. The value 0.0 keeps its fraction and is
  // not shortened to 0.
  EXPECT_EQ(to_json(TranscriptionCompleteEvent{TranscriptionOutcome::Empty, 0.0, std::nan("")}),
            R"({"outcome":"empty","audio_seconds":0.0,"wait_seconds":null})");
  EXPECT_EQ(optional_string_to_json(std::nullopt), "null");
  EXPECT_EQ(optional_string_to_json("a\"b"), R"("a\"b")");
  EXPECT_EQ(to_json(KeyboardDiagnosticReport{.culprit_pid = -7}).substr(0, 51),
            R"({"secure_input_enabled":false,"culprit_pid":-7,"cul)");

  // Where an owner has a writer of its own, it writes the same bytes.
  const auto accelerators = from_json<settings::AvailableAccelerators>(example_of("AvailableAccelerators"));
  ASSERT_TRUE(accelerators);
  EXPECT_EQ(accelerators->to_json(), example_of("AvailableAccelerators"));
  const auto info = from_json<model::ModelInfo>(example_of("ModelInfo"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_json(), example_of("ModelInfo"));
  const auto retired = from_json<model::RetiredModel>(example_of("RetiredModel"));
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->to_json(), example_of("RetiredModel"));

  namespace ls = language_status;
  using policy_status = language_detection::policy::LanguageStatus;
  // from_tagged turns the tagged interface form into the policy's own status type. The loop below
  // writes that value through both to_json functions, so the table fails if either writer drifts.
  // The last two rows check that a reason is an object with a kind of its own, nested inside the
  // outer one.
  const std::pair<policy_status, std::string_view> statuses[] = {
      {from_tagged(ls::Selected{"de"}), R"({"kind":"selected","language":"de"})"},
      {from_tagged(ls::Auto{}), R"({"kind":"auto"})"},
      {from_tagged(ls::DetectorMissing{"de"}), R"({"kind":"detector_missing","fallback":"de"})"},
      {from_tagged(ls::AutoUnavailable{"en", ls::OneLanguage{}}),
       R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})"},
      {from_tagged(ls::AutoUnavailable{"en", ls::NoMatch{}}),
       R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}})"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(to_json(status), text);
    EXPECT_EQ(status.to_json(), text) << "the policy's own writer agrees";
  }
}

// The reader accepts members in any order, skips unknown ones, reads a tag
// that is not first, and leaves optional members at their defaults.
TEST(InterfaceRecords, ReaderIsLenientWhereTheFormAllows) {
  auto n = from_json<Notice>(R"({"detail":"x","extra":[1,{}],"source":"file","level":"warning","code":"AiIncomplete"})");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, (Notice{NoticeCode::AiIncomplete, NoticeLevel::Warning, NoticeSource::File, "x"}));

  // The tag comes last here, so the reader has to keep percent aside until state tells it which
  // variant the number belongs to.
  auto job = from_json<TranscriptionJobStatus>(R"({"percent":100,"state":"running"})");
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(std::get<job_status::Running>(*job).percent, 100);

  auto phase = from_json<StreamPhaseEvent>(R"({"phase":"listening"})");
  ASSERT_TRUE(phase);
  EXPECT_FALSE(phase->kind.has_value());

  auto entry = from_json<Entry>(R"({"wrong":"a","right":"b","latin":true})");
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(*entry, (Entry{.wrong = "a", .right = "b", .latin = true}));

  // Two members are absent, and reading fills them in: ai_chars becomes 0 and hours stays unset.
  // Writing the value back gives both keys, so reading and then writing does not always return the
  // input text.
  auto day = from_json<StatsDay>(R"({"day":"2025-01-01","ms":1,"chars":2,"count":3})");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->ai_chars, 0u);
  EXPECT_FALSE(day->hours.has_value());
  EXPECT_EQ(to_json(*day), R"({"day":"2025-01-01","ms":1,"chars":2,"count":3,"ai_chars":0,"hours":null})");

  auto user = from_json<UserInfo>(R"({"email":"x"})");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->nickname.has_value());
  auto status = from_json<StatusResponse>(R"({"version":"2","login_available":true,"ai_enabled":false})");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_FALSE(status->user.has_value());
  EXPECT_TRUE(status->login_available);
  // A plain enumeration may also arrive as an object with the variant's name as its single key and
  // null as its value. The name must still match exactly: the error table refuses Chat with a
  // capital.
  auto category = from_json<AppCategory>(R"({"chat":null})");
  ASSERT_TRUE(category);
  EXPECT_EQ(*category, AppCategory::Chat);
  EXPECT_EQ(to_json(KeyEventPayload{{"alt"}, std::nullopt, false, "alt"}),
            R"({"modifiers":["alt"],"key":null,"is_key_down":false,"hotkey_string":"alt"})");
  // The hotkey text is always text: empty when no key is held.
  EXPECT_EQ(to_json(KeyEventPayload{{}, std::nullopt, false, ""}),
            R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})");

  auto session = from_json<AccountSession>(R"({"id":"s","created_at":1,"last_used_at":2,"current":true})");
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_FALSE(session->client.has_value());
}

// The reader's refusals, as the caller sees them.
TEST(InterfaceRecords, ReaderErrors) {
  struct Case {
    std::string_view type;
    std::string_view input;
    std::string_view error;
  };
  // The column marks how far the reader had got. For RecordingStateEvent, {"phase":"paused"} stops
  // at 17, the closing quote of the value. For TranscriptionJobStatus, {"state":"paused"} is just
  // as long but reports 18, the closing brace, since a union with an inner tag is read to its end
  // before its variant is chosen. The duplicate id of HistoryUpdatePayload is likewise reported at
  // the end, 34, while the duplicate code of Notice stops at 29, right after the second key.
  const Case cases[] = {
      {"Notice", R"({"code":"PasteFailed","code":"PasteFailed"})", "duplicate field `code` at line 1 column 29"},
      {"Notice", R"({"code":"PasteFailed","level":"error","source":"file"})", "missing field `detail` at line 1 column 54"},
      {"Notice", R"({"code":"pastefailed"})", "unknown variant `pastefailed`, expected one of `TranscriptionFailed`, `PasteFailed`, `PasteBlockedElevated`, `NoMicrophone`, `MicrophoneSilent`, `MicPermissionDenied`, `RecordingFailed`, `ModelLoadFailed`, `NoModelSelected`, `PostProcessFailed`, `FileTranscriptionFailed`, `FilePostProcessFailed`, `AiUnavailable`, `AiIncomplete` at line 1 column 21"},
      {"Notice", R"({"code":"Paste Failed"})", "unknown variant `Paste Failed`, expected one of `TranscriptionFailed`, `PasteFailed`, `PasteBlockedElevated`, `NoMicrophone`, `MicrophoneSilent`, `MicPermissionDenied`, `RecordingFailed`, `ModelLoadFailed`, `NoModelSelected`, `PostProcessFailed`, `FileTranscriptionFailed`, `FilePostProcessFailed`, `AiUnavailable`, `AiIncomplete` at line 1 column 22"},
      {"NoticeSource", R"("Dictation")", "unknown variant `Dictation`, expected one of `dictation`, `file`, `model` at line 1 column 11"},
      {"ModelLoadStatus", R"({"is_loaded":"yes","current_model":null})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"ModelLoadStatus", R"([true])", "invalid length 1, expected struct ModelLoadStatus with 2 elements at line 1 column 6"},
      {"ModelLoadStatus", R"(42)", "invalid type: integer `42`, expected struct ModelLoadStatus at line 1 column 2"},
      {"RecordingStateEvent", R"({"phase":"paused"})", "unknown variant `paused`, expected one of `started`, `locked`, `stopped`, `cancelled` at line 1 column 17"},
      {"TranscriptionJobStatus", R"({"state":"paused"})", "unknown variant `paused`, expected one of `queued`, `running`, `finished`, `failed` at line 1 column 18"},
      {"TranscriptionJobStatus", R"({"percent":3})", "missing field `state` at line 1 column 13"},
      {"TranscriptionJobStatus", R"({"state":"running"})", "missing field `percent` at line 1 column 19"},
      {"TranscriptionJobStatus", R"({"state":"running","percent":256})", "invalid value: integer `256`, expected u8 at line 1 column 33"},
      {"TranscriptionJobStatus", R"("queued")", "invalid type: string \"queued\", expected internally tagged enum TranscriptionJobStatus at line 1 column 8"},
      {"HistoryUpdatePayload", R"({"action":"deleted","id":1,"id":2})", "duplicate field `id` at line 1 column 34"},
      {"LanguageStatus", R"({"kind":"auto_unavailable","language":"en"})", "missing field `reason` at line 1 column 43"},
      {"ModelSource", R"("Url")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
      {"ModelSource", R"("Cloud")", "unknown variant `Cloud`, expected one of `Url`, `HuggingFace`, `Local` at line 1 column 7"},
      {"ModelSource", R"({"Local":null,"Url":{}})", "invalid value: map, expected map with a single key at line 1 column 20"},
      {"ModelSource", R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {"ModelSource", R"({"Url":["u"]})", "invalid length 1, expected struct variant ModelSource::Url with 2 elements at line 1 column 12"},
      {"DayStats", R"({"ms":1,"chars":1,"count":1,"ai_chars":1,"hours":[1,2]})", "invalid length 2, expected an array of length 24 at line 1 column 54"},
      {"Entry", R"({"wrong":"a","right":"b"})", "missing field `latin` at line 1 column 25"},
      {"UserInfo", R"({"nickname":"n"})", "missing field `email` at line 1 column 16"},
      {"StatusResponse", R"({"user":null,"ai_enabled":true})", "missing field `login_available` at line 1 column 31"},
      {"AppCategory", R"({"Chat":null})", "unknown variant `Chat`, expected one of `email`, `chat`, `document`, `other` at line 1 column 13"},
      {"Rules", R"({"version":1,"apps":{"a.exe":"game"},"browsers":[],"titles":[]})", "unknown variant `game`, expected one of `email`, `chat`, `document`, `other` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    bool found = false;
    // The table knows a type only by its name, so each case visits the interface types and does
    // its work for the one that matches. The return leaves the lambda for the current type, not
    // the test.
    for_each_interface_type([&]<class T>() {
      if (type_name<T>() != c.type) return;
      found = true;
      auto v = from_json<T>(c.input);
      ASSERT_FALSE(v) << c.type << " " << c.input;
      EXPECT_EQ(v.error().to_string(), c.error) << c.input;
    });
    // Without this, a misspelled type name in the table would match nothing and its case would
    // pass unchecked.
    EXPECT_TRUE(found) << c.type;
  }
}

}  // namespace
}  // namespace velto::ipc
