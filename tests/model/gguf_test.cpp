/*
 * Checks the GGUF reader at two levels, on bytes made by GgufBuilder. parse_header works on a span
 * in memory and tells in a typed error what went wrong, while read_model_metadata works on a file
 * and gives either metadata or nothing. The file reader loads a prefix, and when an item runs past
 * its end it reads again with a larger one. A hook records the size of each read, so the tests can
 * check how much was asked for as well as what was found.
 */
#include "managers/model/gguf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "model/fixtures.hpp"

namespace velto {
namespace {

using gguf::Error;
using testing::GgufBuilder;
using testing::TempDir;

// The hook captures this, so the log must stay alive and in place for as long as the hook can be
// called.
struct ReadLog {
  std::vector<std::size_t> sizes;
  gguf::ReadHook hook() {
    return [this](std::size_t n) { sizes.push_back(n); };
  }
};

// Every call overwrites the same m.gguf, so loops can share one folder. Without a log the reader
// gets an empty hook.
std::optional<gguf::ModelFileMetadata> read_bytes(const TempDir& dir, const GgufBuilder& b,
                                                  ReadLog* log = nullptr) {
  const auto p = dir / "m.gguf";
  b.write(p);
  return gguf::read_model_metadata(p, log ? log->hook() : gguf::ReadHook{});
}

gguf::Result<gguf::ValueMap> parse(const GgufBuilder& b, std::vector<std::string_view> wanted) {
  return gguf::parse_header(b.bytes(), wanted);
}

TEST(Gguf, ReadsNameArchitectureLanguagesAndFlags) {
  TempDir dir;
  GgufBuilder b;
  b.kv_string("general.architecture", "whisper")
      .kv_string("general.name", "  Tiny Whisper ")
      .kv_string("stt.variant", "tiny")
      .kv_strings("general.languages", {"en", "de"})
      .kv_bool("stt.capability.streaming", true)
      .kv_u32("stt.capability.translate", 0)
      .key("stt.capability.lang_detect", 1).u8(1);
  // The builder's count field starts at 0, so without this call the header would claim no pairs.
  // Pairs begun with key() are counted as well.
  b.finish_count();
  auto md = read_bytes(dir, b);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->architecture, "whisper");
  EXPECT_EQ(md->name, "  Tiny Whisper ");  // callers trim
  EXPECT_EQ(md->variant, "tiny");
  EXPECT_EQ(md->languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(md->streaming, true);
  EXPECT_EQ(md->translate, false);
  EXPECT_EQ(md->lang_detect, true);
  EXPECT_FALSE(md->unknown_architecture);
}

TEST(Gguf, OnlyVersionsTwoAndThreeAreRead) {
  TempDir dir;
  for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
    GgufBuilder b(v);
    b.kv_string("general.architecture", "whisper").finish_count();
    EXPECT_EQ(read_bytes(dir, b).has_value(), v == 2 || v == 3) << v;
  }
  // The file reader only says that there is no metadata, so the reason is checked on the parser
  // itself.
  GgufBuilder b(1);
  auto r = parse(b, {"general.name"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::UnsupportedVersion);
  EXPECT_EQ(r.error().version, 1u);
}

TEST(Gguf, HeaderNeedsAndMagic) {
  const std::vector<std::uint8_t> full = GgufBuilder().bytes();
  struct Case {
    std::size_t len;
    std::uint64_t needed;
  };
  // The header is 24 bytes: magic to 4, version to 8, tensor count to 16 and pair count to 24. The
  // needed size is the end of the field that was cut, so 5 bytes stop inside the version and ask
  // for 8.
  for (Case c : {Case{0, 4}, Case{3, 4}, Case{5, 8}, Case{12, 16}, Case{20, 24}}) {
    auto r = gguf::parse_header(std::span(full.data(), c.len), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::NeedMore);
    EXPECT_EQ(r.error().needed, c.needed) << c.len;
  }
  GgufBuilder bad(3, 0, "GGUX");
  auto r = gguf::parse_header(bad.bytes(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::NotGguf);

  TempDir dir;
  testing::write_file(dir / "tiny.gguf", "GGU");
  ReadLog log;
  EXPECT_FALSE(gguf::read_model_metadata(dir / "tiny.gguf", log.hook()));
  // The hook gets the size asked for, not the 3 bytes the file holds. The file has then ended, so
  // there is no second read.
  EXPECT_EQ(log.sizes, (std::vector<std::size_t>{65536}));
}

TEST(Gguf, KeyValueCountLimitIsInclusive) {
  auto ok = parse(GgufBuilder(3, 1'000'000), {"x"});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind, Error::Kind::NeedMore);  // accepted; pairs are missing
  // One pair over the limit is refused as invalid from the header alone, instead of asking for
  // more bytes.
  auto bad = parse(GgufBuilder(3, 1'000'001), {"x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(bad.error().message, "absurd metadata kv count");
}

// Bool and the 8-bit and 32-bit integers used here count as flags, and any nonzero value is true:
// -1 as an i32, or a bool byte of 2. A u16, u64 or string leaves the flag unset, but the read as a
// whole still succeeds.
TEST(Gguf, FlagRule) {
  struct Case {
    const char* label;
    std::function<void(GgufBuilder&)> value;
    std::optional<bool> expected;
  };
  const std::string k = "stt.capability.streaming";
  std::vector<Case> cases = {
      {"u16 1", [&](GgufBuilder& b) { b.key(k, 2).u16(1); }, std::nullopt},
      {"u8 1", [&](GgufBuilder& b) { b.key(k, 0).u8(1); }, true},
      {"i8 0", [&](GgufBuilder& b) { b.key(k, 1).u8(0); }, false},
      {"i32 -1", [&](GgufBuilder& b) { b.key(k, 5).u32(0xFFFFFFFFu); }, true},
      {"bool true", [&](GgufBuilder& b) { b.key(k, 7).u8(2); }, true},
      {"u32 0", [&](GgufBuilder& b) { b.key(k, 4).u32(0); }, false},
      {"u64 1", [&](GgufBuilder& b) { b.key(k, 10).u64(1); }, std::nullopt},
      {"string", [&](GgufBuilder& b) { b.key(k, 8).str("true"); }, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    GgufBuilder b;
    c.value(b);
    b.finish_count();
    auto md = read_bytes(dir, b);
    ASSERT_TRUE(md) << c.label;
    EXPECT_EQ(md->streaming, c.expected) << c.label;
  }
}

TEST(Gguf, LanguageArrays) {
  TempDir dir;
  {
    GgufBuilder b;
    // An empty array gives an empty list, which is not the same as having no list.
    b.kv_strings("general.languages", {}).finish_count();
    auto md = read_bytes(dir, b);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->languages, std::vector<std::string>{});
  }
  {
    GgufBuilder b;
    // An array of two u32 values instead of strings: the list stays unset, but the file is still
    // accepted.
    b.key("general.languages", 9).u32(4).u64(2).u32(1).u32(2).finish_count();
    auto md = read_bytes(dir, b);
    ASSERT_TRUE(md);
    EXPECT_FALSE(md->languages);
  }
  std::vector<std::string> many(4097, "en");
  {
    GgufBuilder b;
    // 4097 entries are too many for an array whose values are kept, and under this key that fails
    // the whole read. The same array under an unwanted key is only skipped, as the next block
    // shows.
    b.kv_strings("general.languages", many).finish_count();
    EXPECT_FALSE(read_bytes(dir, b));
    auto r = parse(b, {"general.languages"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "stored array length too large");
  }
  {
    GgufBuilder b;
    b.kv_strings("tokenizer.tokens", many).kv_string("general.name", "n").finish_count();
    auto md = read_bytes(dir, b);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->name, "n");
  }
  // Our own language key past its bound is skipped; the name survives.
  {
    GgufBuilder b;
    b.kv_strings("velto.languages", many).kv_string("general.name", "n").kv_bool("velto.streaming", true)
        .finish_count();
    auto md = read_bytes(dir, b);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->name, "n");
    EXPECT_FALSE(md->languages);
    EXPECT_EQ(md->streaming, true);
  }
}

TEST(Gguf, StructuralFaultsFailTheRead) {
  struct Case {
    const char* label;
    std::function<void(GgufBuilder&)> body;
    std::string message;
  };
  // Type 8 is a string and 9 an array; 13 is not a known type. Two lengths are one past a power of
  // two: 16,777,217 is 2^24 + 1 and 67,108,865 is 2^26 + 1. They must fail as invalid rather than
  // ask for more bytes.
  std::vector<Case> cases = {
      {"nested unwanted array", [](GgufBuilder& b) { b.key("x", 9).u32(9).u64(1); },
       "nested arrays are not allowed"},
      {"unknown type", [](GgufBuilder& b) { b.key("x", 13); }, "unknown value type"},
      {"unknown element type", [](GgufBuilder& b) { b.key("x", 9).u32(13).u64(1); },
       "unknown array element type"},
      {"array too long", [](GgufBuilder& b) { b.key("x", 9).u32(0).u64(16'777'217); },
       "array length too large"},
      {"huge string", [](GgufBuilder& b) { b.key("x", 8).u64(67'108'865); },
       "string length too large"},
      {"huge key", [](GgufBuilder& b) { b.u64(1ull << 62); }, "string length too large"},
      {"wanted unknown element", [](GgufBuilder& b) { b.key("general.languages", 9).u32(13).u64(1); },
       "unknown value type"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The count is set to 1 up front, because the huge key case writes a bare length without
    // key(), and finish_count would then store 0 and the fault would not be reached.
    GgufBuilder b(3, 1);
    c.body(b);
    auto r = parse(b, {"general.name", "general.languages"});
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid) << c.label;
    EXPECT_EQ(r.error().message, c.message) << c.label;
    EXPECT_FALSE(read_bytes(dir, b)) << c.label;
  }
  // An empty stored array is accepted whatever its element type.
  GgufBuilder b(3, 1);
  b.key("general.languages", 9).u32(13).u64(0);
  EXPECT_TRUE(parse(b, {"general.languages"}));
}

TEST(Gguf, LyingCountsAndTruncationGiveNoMetadata) {
  TempDir dir;
  GgufBuilder more_pairs_claimed;
  more_pairs_claimed.kv_string("general.architecture", "whisper").set_count(5);
  EXPECT_FALSE(read_bytes(dir, more_pairs_claimed));

  GgufBuilder long_array;  // claims 16M u64 elements that are not there
  // The elements would take 128 MiB. Since the file ends within the first buffer, the reader must
  // give up at once and not grow its buffer towards that size.
  long_array.key("x", 9).u32(10).u64(16'777'216).finish_count();
  ReadLog log;
  EXPECT_FALSE(read_bytes(dir, long_array, &log));
  EXPECT_EQ(log.sizes.size(), 1u);  // the file is shorter than the first buffer

  GgufBuilder cut;
  cut.kv_string("general.architecture", "whisper").kv_string("general.name", "abcdef").finish_count();
  auto bytes = cut.bytes();
  // 10 bytes end inside the tensor count, 30 inside the length of the first key, and the last case
  // is one byte short of the final string.
  for (std::size_t len : {std::size_t{10}, std::size_t{30}, bytes.size() - 1}) {
    testing::write_file(dir / "cut.gguf",
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), len));
    EXPECT_FALSE(gguf::read_model_metadata(dir / "cut.gguf")) << len;
  }
}

TEST(Gguf, StopsAfterTheSevenKeysWithOneRead) {
  GgufBuilder b;
  b.kv_string("general.architecture", "parakeet")
      .kv_string("general.name", "P")
      .kv_string("stt.variant", "v")
      .kv_strings("general.languages", {"en"})
      .kv_bool("stt.capability.streaming", true)
      .kv_bool("stt.capability.translate", false)
      .kv_bool("stt.capability.lang_detect", false);
  // The count promises far more pairs than the seven present, so the read succeeds only if parsing
  // stops once the last wanted key is found.
  b.set_count(1'000'000);
  // What follows is not even valid GGUF; it is never looked at.
  std::string junk(1 << 20, '\xEE');
  TempDir dir;
  const auto p = dir / "big.gguf";
  b.write(p);
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << junk;
  }
  ReadLog log;
  auto md = gguf::read_model_metadata(p, log.hook());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "P");
  EXPECT_EQ(log.sizes, (std::vector<std::size_t>{65536}));
}

TEST(Gguf, GrowsThePrefixByDoubling) {
  // 200 KiB file, key/value section ending near 150 KiB, one wanted key
  // missing, no item longer than 64 KiB: reads of 64, 128 and 256 KiB.
  GgufBuilder b;
  b.kv_string("general.architecture", "whisper");
  // Three fillers bring the size to 138,389 bytes, and the name follows. The first read ends
  // inside the second filler, which needs 92,283 bytes, and the second read inside the third,
  // which needs 138,389. Doubling gives more each time, so it sets the next size.
  const std::string filler(45 * 1024, 'x');
  while (b.size() < 150 * 1024 - filler.size()) b.kv_string("filler", filler);
  b.kv_string("general.name", "late name");
  b.finish_count();
  ASSERT_LT(b.size(), 150u * 1024);
  ASSERT_GT(b.size(), 128u * 1024);
  TempDir dir;
  const auto p = dir / "grow.gguf";
  b.write(p);
  std::filesystem::resize_file(p, 200 * 1024);
  ReadLog log;
  auto md = gguf::read_model_metadata(p, log.hook());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "late name");
  EXPECT_EQ(log.sizes, (std::vector<std::size_t>{65536, 131072, 262144}));
}

TEST(Gguf, GrowsToTheNeededSizeWhenThatIsLarger) {
  GgufBuilder b;
  b.kv_string("general.architecture", "whisper");
  // The padding ends at byte 61,433, so the big string starts inside the first read and ends at
  // 163,856. That is more than twice 65,536, so the second read takes the needed size instead of
  // doubling. The name comes after that end and costs a third read.
  b.kv_string("pad", std::string(60 * 1024 - b.size() - 30, 'p'));
  const std::size_t string_start = b.size();
  b.kv_string("big", std::string(100 * 1024, 'b'));
  const std::size_t string_end = b.size();
  b.kv_string("general.name", "after big");
  b.finish_count();
  ASSERT_LT(string_start, 65536u);
  ASSERT_GT(string_end, 131072u);
  TempDir dir;
  ReadLog log;
  auto md = read_bytes(dir, b, &log);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "after big");
  ASSERT_EQ(log.sizes.size(), 3u);
  EXPECT_EQ(log.sizes[0], 65536u);
  EXPECT_EQ(log.sizes[1], string_end);  // the end offset of the crossing item
}

TEST(Gguf, MetadataBeyondSixteenMebibytesIsRefused) {
  GgufBuilder b;
  b.kv_string("general.architecture", "whisper");
  // The 17 MiB length is below the string limit, so it is the limit on the prefix that refuses the
  // file. The second read is held to 16,777,216 bytes, and the string still does not fit.
  b.key("blob", 8).u64(17u << 20);
  b.finish_count();
  TempDir dir;
  const auto p = dir / "huge.gguf";
  b.write(p);
  // The file is made long enough for the whole string, so the refusal cannot come from a truncated
  // file.
  std::filesystem::resize_file(p, b.size() + (17u << 20) + 64);
  ReadLog log;
  EXPECT_FALSE(gguf::read_model_metadata(p, log.hook()));
  EXPECT_EQ(log.sizes, (std::vector<std::size_t>{65536, 16777216}));
}

TEST(Gguf, RecognisesExactlyTheTwentyTwoArchitectures) {
  const std::vector<std::string> names = {
      "moss",        "cohere",       "canary",         "gigaam",           "medasr",
      "whisper",     "voxtral",      "granite",        "parakeet",         "qwen3_asr",
      "moonshine",   "cohere_asr",   "sensevoice",     "sortformer",       "canary_qwen",
      "granite_nar", "funasr_nano",  "granite5_ctc",   "granite_speech",   "voxtral_realtime",
      "granite_speech_nar", "moonshine_streaming"};
  // The size check together with the lookups below proves that the set holds these names and no
  // others.
  EXPECT_EQ(gguf::recognised_architectures().size(), 22u);
  for (const auto& n : names) EXPECT_TRUE(gguf::is_recognised_architecture(n)) << n;
  // Matching is exact: case and a trailing space both count, and our own engine's name is not in
  // the set.
  for (const char* n : {"Whisper", "whisper ", "", "pocketsphinx", "llama"}) {
    EXPECT_FALSE(gguf::is_recognised_architecture(n)) << n;
  }
  TempDir dir;
  auto md = read_bytes(dir, testing::speech_model("Whisper", "x"));
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->unknown_architecture);
  // A missing architecture is flagged in the same way as an unrecognised one, and neither fails
  // the read.
  GgufBuilder none;
  none.kv_string("general.name", "x").finish_count();
  md = read_bytes(dir, none);
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->unknown_architecture);
}

TEST(Gguf, InvalidUtf8IsReplacedAndNeverMatchesAKey) {
  TempDir dir;
  GgufBuilder b;
  // The bad byte in the key becomes a replacement character, so the key is not general.name and
  // the name stays unset. In the value, C3 starts a two-byte sequence that p cannot finish, so
  // only C3 is replaced.
  b.kv_string("general.nam\xFF", "wrong").kv_string("general.architecture", "whis\xC3per").finish_count();
  auto md = read_bytes(dir, b);
  ASSERT_TRUE(md);
  EXPECT_FALSE(md->name);
  EXPECT_EQ(md->architecture, "whis\xEF\xBF\xBDper");
  // A sequence cut short gives one replacement character for both of its bytes, while the encoded
  // surrogate in the last check gives one for each of its three.
  EXPECT_EQ(gguf::decode_utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(gguf::decode_utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(gguf::decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Gguf, OurEngineFileGivesNameDescriptionAndCapabilities) {
  TempDir dir;
  auto md = read_bytes(dir, testing::engine_model("PocketSphinx English (US)", "Offline English"));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "PocketSphinx English (US)");
  EXPECT_EQ(md->description, "Offline English");
  EXPECT_EQ(md->languages, std::vector<std::string>{"en"});
  EXPECT_EQ(md->streaming, true);
  EXPECT_EQ(md->translate, false);
  EXPECT_TRUE(md->unknown_architecture);
}

TEST(Gguf, MutatedHeadersNeverCrash) {
  GgufBuilder b;
  b.kv_string("general.architecture", "whisper")
      .kv_strings("general.languages", {"en", "de", "fr"})
      .kv_bool("stt.capability.streaming", true)
      .kv_string("general.name", "n");
  b.finish_count();
  const std::vector<std::uint8_t> base = b.bytes();
  // A fixed seed makes each run mutate the same bytes, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return seed >> 8;
  };
  const std::string_view wanted[] = {"general.architecture", "general.name", "general.languages",
                                     "stt.capability.streaming"};
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> bytes = base;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; ++i) {
      // Changes start at byte 24, after the header, so the magic stays intact. That is why an
      // error may be of another kind but not NotGguf.
      const std::size_t at = 24 + next() % (bytes.size() - 24);
      bytes[at] = static_cast<std::uint8_t>(next());
    }
    bytes.resize(bytes.size() - next() % 8);
    auto r = gguf::parse_header(bytes, wanted);
    if (!r) {
      EXPECT_NE(r.error().kind, Error::Kind::NotGguf);
    }
  }
}

TEST(Gguf, NonRegularFilesGiveNoMetadataWithoutBlocking) {
  TempDir dir;
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
  // that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.gguf").c_str(), 0600), 0);
  EXPECT_FALSE(gguf::read_model_metadata(dir / "pipe.gguf"));
  EXPECT_FALSE(gguf::read_model_metadata(dir.path()));
  EXPECT_FALSE(gguf::read_model_metadata(dir / "missing.gguf"));
}

}  // namespace
}  // namespace velto
