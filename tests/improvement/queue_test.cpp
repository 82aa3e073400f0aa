// The improvement queue: a captured dictation becomes "<id>.flac" (a FLAC
// stream that the flac tool accepts and that decodes to the recording's
// samples) and "<id>.json"; the body's filters; the entry names of the
// queue folder's files; the sweep with its age, size and name rules;
// corrections attached to the right sample; dropping the queue; the idle
// test on the virtual clock.
#include <gtest/gtest.h>

#include <regex>

#include "audio_toolkit/audio/wav.hpp"
#include "improve_env.hpp"
#include "logging/log.hpp"
#include "platform/system/input_idle.hpp"
#include "support/eventually.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
using velto::test::id_of;
using velto::test::put_sample;

namespace {

// 24 * 60 * 60 * 1000. The sweep test adds it to the clock to set a stamp just past the one-day
// lead it allows.
constexpr std::uint64_t kDay = 86400000;

// Gives each test its own home folder and a virtual clock that stands still unless the test
// advances it. Stamps can therefore be compared for equality, and limits can be tested to the
// millisecond.
class ImproveQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    improve::reset_for_tests();
    // 20,000 days after the epoch, 1,728,000,000,000 ms. Tests subtract up to 604,800,001 ms from
    // it in unsigned arithmetic, so the start must stay well above zero.
    clock_ = std::make_shared<utils::VirtualClock>(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));
    quib_cloud::set_clock(clock_);
    // The last input lies 1,000,000 ms back, far beyond the 120,000 ms the idle test asks for.
    // Unless a test sets its own source, only the time of the last dictation decides whether the
    // user is idle.
    platform::system::set_input_times_source([] { return platform::system::InputTimes{1000000, 0}; });
  }
  // The source is set through a free function and outlives the fixture object, so it is replaced
  // by an empty one before the next test.
  void TearDown() override { platform::system::set_input_times_source({}); }

  fs::path queue() const { return env_.home().path() / "data" / "improve_queue"; }
  std::uint64_t now() const { return improve::now_ms(); }

  // Raw and delivered text are equal here and the tidied text stays unset; tests that need them to
  // differ change the returned copy.
  actions::ImprovementSample input(const fs::path& wav, std::string raw = "hello world") const {
    actions::ImprovementSample in;
    in.wav_path = wav;
    in.raw_text = raw;
    in.delivered_text = raw;
    in.duration_ms = 1000;
    return in;
  }
  // The one sample the queue holds once its encoder is done.
  std::optional<std::string> wait_for_sample() const {
    std::optional<std::string> id;
    // capture_sample returns before the encoder has finished, so the folder is polled. The result
    // stays empty if no ".json" turns up in time. The caller then looks for the ".flac" without
    // waiting, which holds only if the ".json" is the last of the two to appear.
    test::eventually([&] {
      for (const auto& n : test::names_in(queue()))
        if (n.ends_with(".json")) id = n.substr(0, n.size() - 5);
      return id.has_value();
    });
    return id;
  }

  test::CloudEnv env_{false};
  std::shared_ptr<utils::VirtualClock> clock_;
};

TEST_F(ImproveQueue, CapturedDictationIsQueuedAsFlacAndJson) {
  test::join_programme();
  const fs::path wav = env_.home().path() / "t.wav";
  ASSERT_TRUE(test::make_tone(wav, "-r 16000 -c 1 -b 16"));
  ASSERT_TRUE(improve::capture_sample(env_.app(), input(wav), {}));
  const auto id = wait_for_sample();
  ASSERT_TRUE(id);
  // The id is random-looking, so only its form is checked: 32 lowercase hex digits, the form
  // is_sample_id accepts.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  const fs::path flac = queue() / (*id + ".flac");
  ASSERT_TRUE(fs::exists(flac));

  // Starts at a value other than 0, so that a status that was never filled in cannot pass for
  // success.
  int status = -1;
  const std::string checked = test::command_output("flac -t -s '" + flac.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << checked;
  // The decoded samples are the recording's samples.
  const fs::path decoded = env_.home().path() / "decoded.raw";
  const fs::path original = env_.home().path() / "original.raw";
  // Headerless little-endian signed output has the same layout as the raw file sox writes from the
  // recording below, so the two can be compared byte by byte.
  test::command_output("flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" + decoded.string() +
                       "' '" + flac.string() + "' 2>&1");
  test::command_output("sox '" + wav.string() + "' -t raw '" + original.string() + "' 2>&1");
  // One second at 16,000 samples of 2 bytes on one channel. The size check also keeps the
  // comparison below from passing on two empty files.
  EXPECT_EQ(fs::file_size(original), 32000u);
  EXPECT_TRUE(test::read_file(decoded) == test::read_file(original));
  EXPECT_EQ(test::command_output("metaflac --show-sample-rate --show-channels --show-bps --show-total-samples '" +
                                 flac.string() + "'"),
            "16000\n1\n16\n16000\n");

  // The clock has not moved since the capture, so created_at and recorded_at must both equal now()
  // exactly.
  const std::string json = test::read_file(queue() / (*id + ".json"));
  EXPECT_TRUE(json.starts_with("{\"created_at\":" + std::to_string(now()) + ",\"body\":{\"app_version\":")) << json;
  EXPECT_TRUE(json.ends_with(",\"edits\":[]}")) << json;
  // The file is read back with the queue's own reader, so writer and reader are checked against
  // each other as well as against the text above.
  auto sample = improve::ImproveSample::from_json(json);
  ASSERT_TRUE(sample);
  // Keys in byte order, as the service reads them (formatting by application
  // is on by default: "category" without a safe name gives no "app").
  std::vector<std::string> keys;
  for (const auto& [k, v] : *sample->body.as_object()) keys.push_back(k);
  // The list is exact: a key added to or dropped from the body fails here. "audio_bytes" is not
  // among them, since it appears only in the body the uploader posts.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "audio_type", "category", "client_id", "corrections",
                                            "duration_ms", "language", "mode", "model", "pasted_text", "raw_text",
                                            "recorded_at", "tidied_text", "words"}));
  // One search covers four neighbouring keys, so it depends on their order too. The version is a
  // literal: when the application's version changes, this line must change with it. client_id is
  // the same id that names the two files.
  EXPECT_NE(json.find("\"app_version\":\"0.3.0\",\"audio_type\":\"audio/flac\",\"category\":\"other\",\"client_id\":\"" +
                      *id + "\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"mode\":\"dictation\""), std::string::npos);
  EXPECT_NE(json.find("\"recorded_at\":" + std::to_string(now())), std::string::npos);
}

TEST_F(ImproveQueue, ChannelsAndRateOfTheRecordingAreKept) {
  const fs::path wav = env_.home().path() / "stereo.wav";
  ASSERT_TRUE(test::make_tone(wav, "-r 44100 -c 2 -b 16", "0.5"));
  // Leaving the programme is not an error for the encoder: the call still succeeds, and only the
  // absent file shows that nothing was queued.
  ASSERT_TRUE(improve::encode_and_queue(queue(), id_of(1), {}, wav)) << "not queued";
  // Not in the programme: the encoder writes nothing.
  EXPECT_FALSE(fs::exists(queue() / (id_of(1) + ".flac")));
  test::join_programme();
  ASSERT_TRUE(improve::encode_and_queue(queue(), id_of(1), {}, wav));
  const fs::path flac = queue() / (id_of(1) + ".flac");
  // The total counts samples per channel: 44,100 * 0.5 s = 22,050, not 44,100 for the two channels
  // together.
  EXPECT_EQ(test::command_output("metaflac --show-sample-rate --show-channels --show-total-samples '" +
                                 flac.string() + "'"),
            "44100\n2\n22050\n");
  int status = -1;
  test::command_output("flac -t -s '" + flac.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(ImproveQueue, RecordingsThatAreNotSixteenBitIntegersAreRefused) {
  test::join_programme();
  struct Case {
    const char* name;
    std::string options;
    std::string seconds;
    std::string error;
  };
  // Three cases fail on the sample format. The last has the right format but no samples, which
  // gets an error text of its own.
  const Case cases[] = {
      {"float.wav", "-r 16000 -c 1 -e floating-point -b 32", "1", "unexpected WAV format"},
      {"b24.wav", "-r 16000 -c 1 -b 24", "1", "unexpected WAV format"},
      {"b8.wav", "-r 16000 -c 1 -b 8 -e unsigned-integer", "1", "unexpected WAV format"},
      {"empty.wav", "-r 16000 -c 1 -b 16", "0", "empty recording"},
  };
  for (const auto& c : cases) {
    const fs::path wav = env_.home().path() / c.name;
    ASSERT_TRUE(test::make_tone(wav, c.options, c.seconds)) << c.name;
    // Called directly, the encoder hands its error back to the test. The fatal assertion comes
    // first because error() is only meaningful on a failed result.
    auto r = improve::encode_and_queue(queue(), id_of(7), {}, wav);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A refused recording leaves nothing behind, neither an audio file nor a sample without audio.
  EXPECT_TRUE(test::names_in(queue()).empty());
  // Through a capture, the encoder's thread logs it.
  log::Capture logs;
  // Uses the float.wav the loop above has made. The capture itself is still accepted, because the
  // format only comes to light in the encoder; the caller never sees that failure except in the
  // log.
  ASSERT_TRUE(improve::capture_sample(env_.app(), input(env_.home().path() / "float.wav"), {}));
  EXPECT_TRUE(test::eventually([&] {
    return logs.contains(log::Level::Warn, "Improvement program: sample not queued: unexpected WAV format");
  }));
  // Only the failure is checked, not its text.
  auto missing = improve::encode_and_queue(queue(), id_of(8), {}, env_.home().path() / "absent.wav");
  EXPECT_FALSE(missing);
}

TEST_F(ImproveQueue, StreamsUpToTenMillionBytesAreQueued) {
  test::join_programme();
  log::Capture logs;
  improve::ImproveSample s;
  s.created_at = now();
  // The bytes are no FLAC stream: queue_stream checks the length, not the content. 10,000,000 is
  // the last length that is taken.
  ASSERT_TRUE(improve::queue_stream(queue(), id_of(1), s, std::string(10000000, 'x')));
  EXPECT_EQ(fs::file_size(queue() / (id_of(1) + ".flac")), 10000000u);
  EXPECT_TRUE(fs::exists(queue() / (id_of(1) + ".json")));
  // One byte more is skipped, yet the call still succeeds. A caller cannot tell a skipped stream
  // from a queued one by the result; the debug record and the absent files are the only signs.
  ASSERT_TRUE(improve::queue_stream(queue(), id_of(2), s, std::string(10000001, 'x')));
  EXPECT_FALSE(fs::exists(queue() / (id_of(2) + ".flac")));
  EXPECT_FALSE(fs::exists(queue() / (id_of(2) + ".json")));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Improvement program: recording too long to upload, skipped"));
  // No temporary file is left behind.
  EXPECT_EQ(test::names_in(queue()), (std::vector<std::string>{id_of(1) + ".flac", id_of(1) + ".json"}));
}

TEST_F(ImproveQueue, CaptureGates) {
  const fs::path wav = env_.home().path() / "t.wav";
  ASSERT_TRUE(test::make_tone(wav, "-r 16000 -c 1 -b 16", "0.2"));
  // Not in the programme: no sample, yet the dictation's time counts for the
  // idle test.
  clock_->advance(1h);
  // The refusal must come after the time has been noted. Otherwise a user outside the programme
  // would look idle while dictating.
  EXPECT_FALSE(improve::capture_sample(env_.app(), input(wav), {}));
  EXPECT_EQ(improve::last_dictation_ms(), now());
  EXPECT_FALSE(improve::user_is_idle(env_.app()));
  // The bound is inclusive: at 119,999 ms after the dictation the user still counts as active, and
  // one millisecond later, at 120,000, as idle.
  clock_->advance(119999ms);
  EXPECT_FALSE(improve::user_is_idle(env_.app()));
  clock_->advance(1ms);
  EXPECT_TRUE(improve::user_is_idle(env_.app()));
  // A refused capture does not even create the queue folder.
  EXPECT_FALSE(fs::exists(queue()));

  test::join_programme();
  const std::string at_limit(20000, 'a');
  const std::string over(20001, 'a');
  const std::string wide_at_limit = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "\xE5\xAD\x97";  // 字: 20,000 characters, 60,000 bytes
    return s;
  }();
  struct Case {
    const char* what;
    std::string raw, pasted;
    std::optional<std::string> tidied;
    bool taken;
  };
  // In each refused case only one field breaks a rule, so the case shows that this field is
  // checked by itself. The blank text includes U+3000, the ideographic space, so blank means more
  // than ASCII white space.
  const Case cases[] = {
      {"blank raw text", " \n\t\u3000", "x", std::nullopt, false},
      {"raw text over the limit", over, "x", std::nullopt, false},
      {"pasted text over the limit", "x", over, std::nullopt, false},
      {"tidied text over the limit", "x", "x", over, false},
      {"texts at the limit", at_limit, at_limit, at_limit, true},
      {"characters, not bytes", wide_at_limit, "x", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto in = input(wav, c.raw);
    in.delivered_text = c.pasted;
    in.post_processed_text = c.tidied;
    EXPECT_EQ(improve::capture_sample(env_.app(), in, {}), c.taken) << c.what;
  }
  // Two captures were taken, each with two files. The clock stood still between them, so four
  // names also show that two samples of the same millisecond get different ids.
  EXPECT_TRUE(test::eventually([&] { return test::names_in(queue()).size() == 4; }));
}

TEST_F(ImproveQueue, BodyFilters) {
  actions::ImprovementSample in;
  in.raw_text = "raw";
  in.delivered_text = "pasted";
  improve::BodyContext ctx;
  // Captures by reference, so every call builds the body from whatever the test has last put into
  // `in` and `ctx`.
  auto body = [&] { return improve::build_body(in, "id", 5, ctx); };
  // Returns the member as JSON text: strings keep their quotes, and a key that is left out
  // ("<absent>") can be told from one that is sent as null.
  auto member = [&](const char* key) {
    // The body needs a name of its own because find returns a pointer into it.
    const json::Value b = body();
    const json::Value* v = b.find(key);
    return v ? v->to_string() : std::string("<absent>");
  };
  struct Duration {
    std::uint64_t in, out;
  };
  // The duration is clamped to 1 ms at the bottom and 30 minutes at the top: 0 becomes 1, and
  // 2,000,000 becomes 1,800,000.
  for (auto [d, want] : {Duration{0, 1}, Duration{1, 1}, Duration{1800000, 1800000}, Duration{2000000, 1800000}}) {
    in.duration_ms = d;
    EXPECT_EQ(member("duration_ms"), std::to_string(want)) << d;
  }
  struct Text {
    std::optional<std::string> in;
    std::string out;
  };
  // Characters outside ASCII letters and the hyphen are dropped rather than failing the whole
  // value, and at most 16 are kept: "pt_BR" loses its underscore, and the alphabet is cut after
  // "p". When nothing is left, as with "123", the value is null.
  for (const auto& [lang, want] : {Text{"zh-TW", "\"zh-TW\""}, Text{"pt_BR", "\"ptBR\""}, Text{"123", "null"},
                                   Text{std::nullopt, "null"}, Text{"abcdefghijklmnopqrstuvwxyz", "\"abcdefghijklmnop\""},
                                   Text{"é-en", "\"-en\""}}) {
    in.language = lang;
    EXPECT_EQ(member("language"), want) << lang.value_or("<none>");
  }
  // The same scheme with a wider set and a limit of 64. Digits, spaces, brackets and the marks : .
  // + _ - stay, while both kinds of slash go.
  for (const auto& [model, want] :
       {Text{"velto-en-us (small):v1.2+q_8", "\"velto-en-us (small):v1.2+q_8\""}, Text{"模型", "null"},
        Text{"a/b\\c", "\"abc\""}, Text{std::string(70, 'm'), "\"" + std::string(64, 'm') + "\""}}) {
    ctx.selected_model = *model;
    EXPECT_EQ(member("model"), want) << *model;
  }
  // With post-processing on and a tidied text present, the mode changes from "dictation" to
  // "tidy".
  in.post_process = true;
  in.post_processed_text = "Tidied.";
  EXPECT_EQ(member("mode"), "\"tidy\"");
  EXPECT_EQ(member("tidied_text"), "\"Tidied.\"");

  // Words: empty ones and ones over 200 characters are skipped and do not
  // count towards the 3000.
  ctx.custom_words = {"", std::string(201, 'w'), std::string(200, 'v')};
  // With the 200-character word this makes 3,006 acceptable words, six more than are kept.
  for (int i = 0; i < 3005; ++i) ctx.custom_words.push_back("w" + std::to_string(i));
  const json::Value b = body();
  const json::Array& words = *b.find("words")->as_array();
  ASSERT_EQ(words.size(), 3000u);
  // The first two entries were skipped, so the 200-character word moves to index 0 and w0 to index
  // 1. That puts w2998 at index 2999. Had the skipped ones counted, the list would end two words
  // earlier.
  EXPECT_EQ(*words[0].as_string(), std::string(200, 'v'));
  EXPECT_EQ(*words[2999].as_string(), "w2998");
  // Corrections: a side over 200 characters drops the pair; an empty side
  // is kept.
  ctx.corrections = {{std::string(201, 'x'), "y"}, {"", "term"}, {"from", std::string(200, 't')}};
  EXPECT_EQ(member("corrections"), "[[\"\",\"term\"],[\"from\",\"" + std::string(200, 't') + "\"]]");

  // Formatting by application.
  ctx.app.exe_name = "code.exe";
  ctx.app.category = actions::AppCategory::Chat;
  // Switching this off removes the category as well as the application's name.
  ctx.format_by_app = false;
  EXPECT_EQ(member("category"), "<absent>");
  EXPECT_EQ(member("app"), "<absent>");
  ctx.format_by_app = true;
  EXPECT_EQ(member("category"), "\"chat\"");
  EXPECT_EQ(member("app"), "\"code.exe\"");
  // A name that is not accepted is left out whole instead of being stripped of characters like the
  // language and model above. The category does not depend on it and stays.
  ctx.app.exe_name = "Rechner Pro.exe";
  EXPECT_EQ(member("category"), "\"chat\"");
  EXPECT_EQ(member("app"), "<absent>");
}

TEST_F(ImproveQueue, SampleIds) {
  // The three arguments are hashed one after the other: the first as decimal text, the second as 4
  // bytes and the third as 8, both little-endian. The shell command below builds the same bytes;
  // octal 052 is 42.
  const std::string a = improve::sample_id(133000000000000000ull, 42, 0);
  EXPECT_TRUE(improve::is_sample_id(a)) << a;
  // SHA-256 of "133000000000000000" || 2a 00 00 00 || 00 x 8.
  const std::string expected = test::command_output(
      "printf '133000000000000000\\052\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000' | sha256sum | cut -c1-32");
  // The newline is the one cut prints. Its 32 characters are the first 16 bytes of the hash in
  // hex.
  EXPECT_EQ(a + "\n", expected);
  // The third argument alone is enough to change the id, with the time and the second argument
  // unchanged.
  EXPECT_NE(a, improve::sample_id(133000000000000000ull, 42, 1));
  // An empty string, 31 digits, capitals, a letter beyond f, and a path. Ids are joined to the
  // queue folder to form file names, so a path must not pass as one.
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
                          "0123456789abcdef0123456789abcdeg", "../../../../../../../../../../etc"})
    EXPECT_FALSE(improve::is_sample_id(bad)) << bad;
}

// Needs no fixture, as the function works on the name alone and the files need not exist.
TEST(ImproveQueueNames, EntryNamesAreTheJsonFilesWithoutTheirEnding) {
  struct Case {
    const char* entry;
    std::optional<std::string> name;
  };
  // The ending is matched with its case. ".json" gives an empty name, which is not the same as no
  // name: the sweep still sees such an entry, finds that it is no sample id and removes it.
  const Case cases[] = {
      {"a.json", "a"},
      {"a.JSON", std::nullopt},
      {"json", std::nullopt},
      {".json", ""},
      {"x.json.tmp", std::nullopt},
      {"a.jso", std::nullopt},
      {"abcd", std::nullopt},
      {"a.b.json", "a.b"},
      {"0123456789abcdef0123456789abcdef.json", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef.flac", std::nullopt},
      {"/data/improve_queue/s.json", "s"},  // a whole path: its file name counts
      {"\xFF\xFE.json", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8: replacement characters
  };
  for (const auto& c : cases) EXPECT_EQ(improve::queue_entry_name(c.entry), c.name) << c.entry;
}

TEST_F(ImproveQueue, SampleFileReader) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t created_at = 0;
    std::size_t edits = 0;
  };
  // Two layouts are read: an object with its keys in any order, and an array of stamp, body and
  // optional edits. Unknown keys are ignored, but a repeated key, a missing stamp or body, a stamp
  // that is negative or written as 5.0, and trailing text all fail the file.
  const Case cases[] = {
      {R"({"created_at":5,"body":{"a":1},"edits":[["x","y"]]})", true, 5, 1},
      {R"({"body":{},"created_at":6})", true, 6, 0},
      {R"({"created_at":7,"body":null,"extra":[1,2]})", true, 7, 0},
      {R"([8,{"a":1},[["p","q"],["r","s"]]])", true, 8, 2},
      {R"([9,{}])", true, 9, 0},
      {R"({"created_at":5,"created_at":6,"body":{}})", false},
      {R"({"created_at":5,"body":{},"body":{}})", false},
      {R"({"created_at":5})", false},
      {R"({"body":{}})", false},
      {R"({"created_at":5.0,"body":{}})", false},
      {R"({"created_at":-5,"body":{}})", false},
      {R"({"created_at":5,"body":"text"})", false},
      {R"({"created_at":5,"body":{},"edits":[["only one"]]})", false},
      {R"({"created_at":5,"body":{}} x)", false},
      {R"([5])", false},
      {R"([5,{},[],1])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = improve::ImproveSample::from_json(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    // A refused text has no value to look into; its expected stamp and edits are just the
    // defaults.
    if (!s) continue;
    EXPECT_EQ(s->created_at, c.created_at) << c.text;
    EXPECT_EQ(s->edits.size(), c.edits) << c.text;
    // This holds for the null body too: it is read as an empty object, so users of a loaded sample
    // need not handle null.
    EXPECT_TRUE(s->body.is_object()) << c.text;
  }
  improve::ImproveSample s;
  s.created_at = 3;
  s.body.set("b", 1);
  s.body.set("a", "\n");
  s.edits = {{"w", "r"}};
  // The body's keys come out sorted although "b" was set first, while the outer three keep a fixed
  // order. In the raw string, \n is the two-character JSON escape.
  EXPECT_EQ(*improve::ImproveSample::to_json(s), R"({"created_at":3,"body":{"a":"\n","b":1},"edits":[["w","r"]]})");
  // A string that is not valid UTF-8 cannot be written as JSON, so the result is empty and nothing
  // half-written comes back.
  s.body.set("c", std::string("\xFF"));
  EXPECT_FALSE(improve::ImproveSample::to_json(s));
}

TEST_F(ImproveQueue, SweepRemovesBrokenOldAndStrayFiles) {
  const fs::path q = queue();
  const std::uint64_t t = now();
  put_sample(q, id_of(1), t - 604800000);       // exactly seven days: kept
  put_sample(q, id_of(2), t - 604800001);       // a millisecond older: removed
  put_sample(q, id_of(3), t - 120000);          // exactly the minimum age: ready
  put_sample(q, id_of(4), t - 119999);          // not ready yet, kept
  put_sample(q, id_of(5), t + 1000);            // ahead of the clock: kept, not ready
  put_sample(q, id_of(6), t + kDay + 1);        // more than a day ahead: unreadable
  put_sample(q, id_of(7), t - 200000, -1);      // no audio: removed
  test::TempDir scratch;
  std::ofstream(q / (id_of(8) + ".json")) << "{not json";  // undecodable: removed with its audio
  std::ofstream(q / (id_of(8) + ".flac")) << "audio";
  std::ofstream(q / (id_of(9) + ".flac")) << "audio";     // audio without its sample: removed
  std::ofstream(q / "notes.txt") << "x";                   // not a sample's file
  std::ofstream(q / ".json") << "{}";                      // entry names that are no sample ids
  std::ofstream(q / "a.json") << "{}";
  std::ofstream(q / "\xFF.json") << "{}";                  // a name that is not UTF-8 goes too
  std::ofstream(q / "0123456789ABCDEF0123456789ABCDEF.json") << "{}";
  std::ofstream(q / "0123456789ABCDEF0123456789ABCDEF.flac") << "a";
  // The link is made while its target does not exist yet; the target is written two lines further
  // down. By the time of the sweep it points at a real file, so it is refused for being a link and
  // not for dangling.
  fs::create_symlink(scratch.path() / "elsewhere", q / (id_of(10) + ".flac"));  // a link is no audio
  put_sample(q, id_of(10), t - 200000, -1);
  std::ofstream(scratch.path() / "elsewhere") << "kept";

  // The call does two jobs: it cleans the folder, and it returns the ids that are at least 120,000
  // ms old, oldest first.
  const auto ready = improve::list_ready_samples(q, t, 120000);
  EXPECT_EQ(ready, (std::vector<std::string>{id_of(1), id_of(3)}));
  // Samples 4 and 5 are missing from the result above but still have their files: not being ready
  // is no reason for removal.
  EXPECT_EQ(test::names_in(q),
            (std::vector<std::string>{id_of(1) + ".flac", id_of(1) + ".json", id_of(3) + ".flac", id_of(3) + ".json",
                                      id_of(4) + ".flac", id_of(4) + ".json", id_of(5) + ".flac", id_of(5) + ".json"}));
  // Removing the link must not reach through it to the file it points at.
  EXPECT_TRUE(fs::exists(scratch.path() / "elsewhere"));
  // The future sample is offered once it is old enough.
  EXPECT_EQ(improve::list_ready_samples(q, t + 121000, 120000),
            (std::vector<std::string>{id_of(3), id_of(4), id_of(5)}));
}

TEST_F(ImproveQueue, SweepKeepsTheNewestThreeHundredMebibytes) {
  const fs::path q = queue();
  const std::uint64_t t = now();
  constexpr long long kMiB = 1 << 20;
  struct Case {
    std::vector<long long> sizes;  // oldest first
    std::vector<unsigned> kept;
  };
  // Sizes are added up from the newest back, and what no longer fits is dropped. In the third case
  // 100 + 10 + 150 = 260 MiB fit, and the oldest 150 would make 410. The first case keeps
  // everything at exactly 300 MiB of audio, so the JSON files do not count.
  const Case cases[] = {
      {{100 * kMiB, 100 * kMiB, 100 * kMiB}, {0, 1, 2}},                  // exactly 314,572,800 bytes
      {{1, 100 * kMiB, 100 * kMiB, 100 * kMiB}, {1, 2, 3}},               // one byte more
      {{150 * kMiB, 150 * kMiB, 10 * kMiB, 100 * kMiB}, {1, 2, 3}},
      {{301 * kMiB, 5}, {1}},
  };
  for (const auto& c : cases) {
    fs::remove_all(q);
    // Each stamp is a millisecond newer than the one before, so the index gives the order of age.
    // All are about 300 s old, so readiness plays no part in the result.
    for (unsigned i = 0; i < c.sizes.size(); ++i)
      put_sample(q, id_of(100 + i), t - 300000 + i, c.sizes[i], "hello", true);
    std::vector<std::string> want;
    for (unsigned k : c.kept) want.push_back(id_of(100 + k));
    EXPECT_EQ(improve::list_ready_samples(q, t, 120000), want);
    EXPECT_EQ(test::names_in(q).size(), 2 * want.size());
  }
}

TEST_F(ImproveQueue, EditsGoToTheNewestMatchingSampleOfTheLastTenMinutes) {
  test::join_programme();
  const fs::path q = queue();
  const std::uint64_t t = now();
  put_sample(q, id_of(1), t - 600001, 4, "the text");  // just outside the window
  // Lies exactly on the edge of the window and matches, but gets nothing because sample 3 is
  // newer.
  put_sample(q, id_of(2), t - 600000, 4, "the text");
  put_sample(q, id_of(3), t - 1000, 4, "the text");    // the newest match
  put_sample(q, id_of(4), t, 4, "the  text");          // differs in a space
  // Reads the file anew on each call, so the checks see what is on disk.
  auto edits_of = [&](unsigned n) { return improve::ImproveSample::load(q, id_of(n))->edits; };

  improve::attach_edits(env_.app(), "the text", {{"teh", "the"}});
  EXPECT_EQ(edits_of(3), (improve::Edits{{"teh", "the"}}));
  EXPECT_TRUE(edits_of(1).empty());
  EXPECT_TRUE(edits_of(2).empty());
  EXPECT_TRUE(edits_of(4).empty());
  // The file is compact and keeps its body.
  EXPECT_TRUE(test::read_file(q / (id_of(3) + ".json")).ends_with(R"(,"edits":[["teh","the"]]})"));

  // A second list replaces the first; long pairs are left out, 200 kept.
  improve::Edits many{{std::string(201, 'a'), "b"}};
  // The overlong pair is dropped before the limit is applied, so the 200 kept are w0 to w199 and
  // not w0 to w198.
  for (int i = 0; i < 250; ++i) many.push_back({"w" + std::to_string(i), "r"});
  improve::attach_edits(env_.app(), "the text", many);
  auto kept = edits_of(3);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().first, "w0");
  EXPECT_EQ(kept.back().first, "w199");

  // Equal stamps: the one listed last wins.
  put_sample(q, id_of(5), t - 1000, 4, "the text");
  // Samples 3 and 5 now share a stamp. Only 5 changes; 3 keeps its 200 pairs.
  improve::attach_edits(env_.app(), "the text", {{"x", "y"}});
  EXPECT_EQ(edits_of(5), (improve::Edits{{"x", "y"}}));
  EXPECT_EQ(edits_of(3).size(), 200u);

  // Nothing matches: nothing changes; out of the programme: nothing changes.
  const std::string before = test::read_file(q / (id_of(4) + ".json"));
  improve::attach_edits(env_.app(), "other", {{"a", "b"}});
  test::leave_programme();
  // This text does match sample 4, which is still inside the window, so only the membership check
  // keeps the file unchanged.
  improve::attach_edits(env_.app(), "the  text", {{"a", "b"}});
  EXPECT_EQ(test::read_file(q / (id_of(4) + ".json")), before);
}

TEST_F(ImproveQueue, DroppingTheQueue) {
  log::Capture logs;
  improve::drop_queue();  // no folder: no record
  // No record of any kind is wanted here, so the user is not told of a removal that did not
  // happen.
  EXPECT_TRUE(logs.records().empty());
  put_sample(queue(), id_of(1), now());
  improve::drop_queue();
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Improvement program: removed samples not yet uploaded"));
  // Before the cloud start-up has handed over the application, nothing.
  put_sample(queue(), id_of(1), now());
  // Without the application drop_queue does nothing, and the folder made above stays.
  quib_cloud::reset_app_for_tests();
  improve::drop_queue();
  EXPECT_TRUE(fs::exists(queue()));
}

TEST_F(ImproveQueue, IdleTestMeasuresAcrossTheTickCountersWrap) {
  struct Case {
    std::uint32_t now, last;
    bool idle;
  };
  // The counters are 32-bit and the difference is taken modulo 2^32. For the third case that is
  // 100,000 + 65,536 = 165,536 ms; a plain comparison would place the last input in the future.
  const Case cases[] = {
      {200000, 80000, true},          // exactly 120,000 ms
      {200000, 80001, false},
      {100000, 0xFFFF0000u, true},    // wrapped: 165,536 ms
      {1000, 0xFFFFFF00u, false},     // wrapped: 1,256 ms
  };
  // Moves the clock far past the 120 s that follow a dictation, so that only the input times
  // decide below.
  clock_->advance(1h);
  for (const auto& c : cases) {
    // The case is captured by value because the source stays installed after the loop variable has
    // gone.
    platform::system::set_input_times_source([c] { return platform::system::InputTimes{c.now, c.last}; });
    EXPECT_EQ(improve::user_is_idle(env_.app()), c.idle) << c.now << " " << c.last;
  }
  // When the platform cannot say when the last input was, the user counts as active, so nothing is
  // started on a guess.
  platform::system::set_input_times_source([] { return std::nullopt; });
  EXPECT_FALSE(improve::user_is_idle(env_.app()));
}

}  // namespace
