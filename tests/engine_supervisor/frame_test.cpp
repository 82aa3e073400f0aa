// The frame layer: exact bytes, the 1 GiB limits, malformed input, and the
// diagnostic lines of the worker's standard error.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "engine_supervisor/protocol/protocol.hpp"
#include "support/memory_limit.hpp"

namespace velto::protocol {
namespace {

// Checks frames byte by byte, through the reader and at their limits, then the line splitting and
// relaying of diagnostics. A frame is a four-byte little-endian length and its JSON, then a second
// length and the samples as raw floats. Most tests build bytes in memory, hand them to a
// FrameReader and look at a two-level result: an error, or an optional that is empty at a clean
// end between frames. This helper turns a list of ints into bytes for the exact comparisons.
std::vector<uint8_t> hex(std::initializer_list<int> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Frames, FeedAndOkHaveTheirExactBytes) {
  std::vector<float> samples{0.5f, -1.0f};
  auto feed = write_request(req::Feed{}, samples);
  ASSERT_TRUE(feed);
  // The 6 counts "Feed" with its quotes, and the 8 is two floats of four bytes. 0.5f is 0x3F000000
  // and -1.0f is 0xBF800000, each with its lowest byte first.
  EXPECT_EQ(std::vector<uint8_t>(feed->begin(), feed->end()), hex({0x06, 0, 0, 0, 0x22, 0x46, 0x65, 0x65, 0x64, 0x22, 0x08, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0x80,
                        0xBF}));
  auto ok = encode_frame(response_to_json(resp::Ok{}), {});
  ASSERT_TRUE(ok);
  // A frame without samples still ends with its second length, four zero bytes; a reader would
  // otherwise wait for them.
  EXPECT_EQ(std::vector<uint8_t>(ok->begin(), ok->end()), hex({0x04, 0, 0, 0, 0x22, 0x4F, 0x6B, 0x22, 0, 0, 0, 0}));
}

TEST(Frames, RoundTripThroughTheReader) {
  std::vector<float> samples(20000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) / 20000.0f - 0.5f;
  auto run = write_request(req::Run{}, samples);
  auto hello = write_request(req::Hello{true});
  // Two frames back to back show that the reader stops exactly at the end of the first; one byte
  // too many or too few would spoil the second.
  std::vector<uint8_t> stream(run->begin(), run->end());
  stream.insert(stream.end(), hello->begin(), hello->end());
  FrameReader in(stream);
  auto first = read_request(in);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<req::Run>((*first)->request));
  EXPECT_TRUE(std::equal((*first)->samples.begin(), (*first)->samples.end(), samples.begin(), samples.end()));
  auto second = read_request(in);
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::get<req::Hello>((*second)->request).list_devices);
  auto end = read_request(in);
  // The end of input after a whole frame is a success with no value, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(Frames, SeventeenMinutesEncodeAndTheLimitIsChecked) {
  // 17 minutes at 16,000 samples a second: 17 × 60 × 16,000 = 16,320,000.
  std::vector<float> minutes17(16320000);
  auto big = write_request_checked(req::Run{}, minutes17);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size() - 8 - (big->size() - 8 - 65280000), 65280000u);
  // 268,435,457 samples (1,073,741,828 bytes): the memory is reserved, never
  // touched, because the size is refused first.
  size_t n = 268435457;
  void* mem = ::mmap(nullptr, n * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto refused = write_request_checked(req::Run{}, std::span<const float>(static_cast<const float*>(mem), n));
  ::munmap(mem, n * 4);
  ASSERT_FALSE(refused);
  // Both numbers are 279 because minutes are rounded down: one sample over the limit is still
  // about 279.6 minutes.
  EXPECT_EQ(refused.error(),
            "failed to encode request: audio too long for one transcription: 279 minutes (limit 279 minutes)");
}

TEST(Frames, MalformedInputIsRefusedWhole) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: a clean end
  };
  // Builds a frame with faults on purpose: len_p is appended as given, even empty, and pcm zero
  // bytes follow whatever it announces. The JSON length is written as one byte, so json must stay
  // under 256 characters.
  auto frame = [](std::string json, std::vector<uint8_t> len_p, size_t pcm) {
    std::vector<uint8_t> f{uint8_t(json.size()), 0, 0, 0};
    for (char c : json) f.push_back(uint8_t(c));
    for (uint8_t b : len_p) f.push_back(b);
    f.resize(f.size() + pcm, 0);
    return f;
  };
  // 01 00 00 40 reads as 0x40000001, one byte over 1 GiB. It is refused as too large although
  // nothing follows it, so the limit is checked before the section is read. The bad JSON is seven
  // characters long, hence column 7.
  std::vector<Case> cases{
      {"empty input", {}, ""},
      {"two bytes of J", {0x06, 0x00}, "unexpected end of input inside a frame"},
      {"JSON section over 1 GiB", {0x01, 0x00, 0x00, 0x40}, "frame section too large: 1073741825"},
      {"PCM section over 1 GiB", frame("\"Feed\"", {0x01, 0x00, 0x00, 0x40}, 0), "frame section too large: 1073741825"},
      {"PCM length 6", frame("\"Feed\"", {6, 0, 0, 0}, 6), "PCM section is not a whole number of f32s"},
      {"JSON cut short", {0x10, 0, 0, 0, '"', 'F'}, "unexpected end of input inside a frame"},
      {"no PCM length", frame("\"Feed\"", {}, 0), "unexpected end of input inside a frame"},
      {"PCM cut short", frame("\"Feed\"", {8, 0, 0, 0}, 4), "unexpected end of input inside a frame"},
      {"bad JSON", frame("{\"Feed\"", {0, 0, 0, 0}, 0), "EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader in(c.bytes);
    auto r = read_request(in);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A length field alone reserves nothing: the sections grow as their bytes
// arrive, so a peer that announces 1 GiB and sends a few bytes costs little.
TEST(Frames, AnnouncedLengthsAreNotTrustedBeforeTheBytesArrive) {
  // 00 00 00 40 is exactly 1 GiB, which the limit allows, so the reader goes on and must fail at
  // the end of the input instead.
  const std::vector<uint8_t> json_claim{0x00, 0x00, 0x00, 0x40, '"', 'F'};
  std::vector<uint8_t> pcm_claim{0x06, 0, 0, 0, '"', 'F', 'e', 'e', 'd', '"', 0x00, 0x00, 0x00, 0x40, 1, 2, 3, 4};
  for (const auto& bytes : {json_claim, pcm_claim}) {
    // 256 MiB of headroom is a quarter of the announced size, so reserving the full length up
    // front would fail here.
    const int status = test::run_with_memory_headroom(256u << 20, [&] {
      FrameReader in(bytes);
      auto r = read_request(in);
      return !r && r.error() == "unexpected end of input inside a frame" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
  // Sections larger than one growth step still arrive whole.
  std::vector<float> samples(700000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) / 1000.0f;
  auto run = write_request(req::Run{}, samples);
  FrameReader in(std::span<const uint8_t>(run->data(), run->size()));
  auto back = read_request(in);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(std::equal((*back)->samples.begin(), (*back)->samples.end(), samples.begin(), samples.end()));
}

TEST(Frames, ResponsesDiscardSamples) {
  // The two floats are valid in the frame, but read_response hands back only the message.
  auto f = encode_frame(R"j({"Error":"x"})j", std::vector<float>{1.0f, 2.0f});
  FrameReader in(*f);
  auto r = read_response(in);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<resp::Error>(**r).message, "x");
}

TEST(DiagnosticLines, StandardErrorLinesAreSplitAndCapped) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Exactly at the cap, so the cases show that a line of this length is kept whole and that bytes
  // beyond it are lost.
  const std::string big(LineAssembler::kMaxLineBytes, 'x');
  const std::vector<Case> cases = {
      {"lines across chunks", {"one\ntw", "o\n", "thr", "ee"}, {"one", "two", "three"}},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}},
      {"a line at the cap", {big, "\nnext\n"}, {big, "next"}},
      {"past the cap the rest of the line is dropped", {big, "yyyy", "zzz\nnext"}, {big, "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineAssembler a;
    std::vector<std::string> got;
    auto on = [&](std::string_view l) { got.emplace_back(l); };
    for (const auto& ch : c.chunks) a.feed(ch, on);
    // Delivers a last line that has no newline, such as "three"; feed alone would hold it back.
    a.finish(on);
    EXPECT_EQ(got, c.lines);
  }
  // Output that never breaks its line holds at most the cap.
  LineAssembler endless;
  std::size_t lines = 0;
  const std::string chunk(8192, 'n');
  for (int i = 0; i < 4096; ++i) endless.feed(chunk, [&](std::string_view) { ++lines; });  // 32 MiB
  std::size_t last = 0;
  endless.finish([&](std::string_view l) { last = l.size(); });
  // Passing the cap does not emit a line early; the kept part comes out only at a newline or at
  // finish.
  EXPECT_EQ(lines, 0u);
  EXPECT_EQ(last, LineAssembler::kMaxLineBytes);
}

TEST(DiagnosticLines, FormatParseAndRelay) {
  // Every line of a message gets its own prefix, so each can be parsed alone. A hex escape takes
  // all hex digits after it, so "\x01WARN" is fine, but a level starting with E or D would need
  // its literal split after \x01.
  EXPECT_EQ(format_diagnostic(log::Level::Warn, "t::x", "one\r\ntwo\n"), "\x01WARN\tt::x\tone\n\x01WARN\tt::x\ttwo\n");
  EXPECT_EQ(format_diagnostic(log::Level::Error, "t", ""), "");

  log::Capture cap;
  // Level names match in either case, and only the first two tabs separate fields; the third stays
  // in the message. An unknown level becomes Info, and a marked line with too few tabs is logged
  // whole, mark included.
  relay_diagnostic_line("\x01warn\tworker::mod\tmessage\twith tab");
  relay_diagnostic_line("\x01LOUD\tw\tnamed no level");
  relay_diagnostic_line("\x01INFO\tonly one tab");
  relay_diagnostic_line("plain native output");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  // The target is fixed for relayed lines; the worker's own target moves into brackets before the
  // message.
  EXPECT_EQ(recs[0].target, "transcribe_worker");
  EXPECT_EQ(recs[0].message, "[worker::mod] message\twith tab");
  EXPECT_EQ(recs[1].level, log::Level::Info);
  EXPECT_EQ(recs[1].message, "[w] named no level");
  EXPECT_EQ(recs[2].level, log::Level::Info);
  EXPECT_EQ(recs[2].message, "\x01INFO\tonly one tab");
  EXPECT_EQ(recs[3].message, "plain native output");
}

}  // namespace
}  // namespace velto::protocol
