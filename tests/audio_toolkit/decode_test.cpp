// Decoding real files: PCM WAV files written here byte by byte, and every
// other container and codec made by the ffmpeg command at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "audio_toolkit/audio/decode.hpp"
#include "logging/log.hpp"
#include "temp_dir.hpp"

namespace {

namespace decode = velto::audio_toolkit::decode;
using velto::test::f32_bytes;
using velto::test::make_wav;
using velto::test::read_bytes;
using velto::test::s16_bytes;
using velto::test::sine_wave;
using velto::test::TempDir;
using velto::test::write_bytes;

// Sample for sample, bit for bit (corrupt float files decode to NaNs).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Covers [from, to). The caller must keep from below to, or the division is by zero, and to within
// v.size(), as v[i] is unchecked.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

// One second of a 440 Hz sine at amplitude 0.125 in each container/codec.
struct Made {
  std::string name;
  // The extension picks ffmpeg's output container unless args give -f, and the same name is handed
  // to the in-memory decoder.
  std::string file;
  std::string args;  // ffmpeg output options
};

const std::vector<Made>& made_files() {
  // The commands run through a shell, so the pan filter needs its single quotes: a bare | would
  // start a pipeline. The filter copies the mono tone to both channels, so averaging them keeps
  // the 0.125 peak.
  static const std::vector<Made> files = {
      {"wav_s16", "a.wav", "-c:a pcm_s16le"},
      {"wav_s24_stereo", "b.wav", "-af 'pan=stereo|c0=c0|c1=c0' -c:a pcm_s24le"},
      {"wav_f64", "c.wav", "-c:a pcm_f64le"},
      {"wav_mulaw", "d.wav", "-ar 8000 -c:a pcm_mulaw"},
      {"wav_alaw", "e.wav", "-ar 8000 -c:a pcm_alaw"},
      {"wav_u8", "f.wav", "-c:a pcm_u8"},
      {"wav_adpcm_ms", "g.wav", "-c:a adpcm_ms"},
      {"wav_adpcm_ima", "h.wav", "-c:a adpcm_ima_wav"},
      {"aiff", "a.aiff", "-c:a pcm_s16be"},
      {"flac", "a.flac", "-c:a flac"},
      {"mp3", "a.mp3", "-c:a libmp3lame -b:a 64k"},
      {"ogg_vorbis", "a.ogg", "-c:a libvorbis"},
      {"ogg_opus", "a.opus", "-c:a libopus -b:a 32k"},
      {"mp4_aac", "a.m4a", "-c:a aac -b:a 64k"},
      {"adts_aac", "a.aac", "-c:a aac -b:a 64k -f adts"},
      {"m4a_alac", "b.m4a", "-c:a alac"},
      {"mov_s24", "a.mov", "-c:a pcm_s24be"},
      {"mkv_flac", "a.mkv", "-c:a flac"},
      {"webm_opus", "a.webm", "-c:a libopus -b:a 32k"},
  };
  return files;
}

class Decode : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share this one directory, so a test
  // that writes a file needs a name that no other test relies on.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const Made& m : made_files()) {
      const std::string cmd =
          "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:"
          "duration=1 " +
          m.args + " '" + dir_->file(m.file) + "'";
      // A failed encode is only recorded, so a missing encoder fails the tests that check this
      // entry and not the whole suite.
      ok_[m.name] = std::system(cmd.c_str()) == 0;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& file) { return dir_->file(file); }

  static TempDir* dir_;
  static std::map<std::string, bool> ok_;
};
TempDir* Decode::dir_ = nullptr;
std::map<std::string, bool> Decode::ok_;

TEST_F(Decode, OneSecondAt44100GivesExactly16000) {
  const auto p = path("sine44100.wav");
  write_bytes(p, make_wav(1, 1, 44100, 16, s16_bytes(sine_wave(44100, 1000.0, 44100))));
  velto::log::Capture cap;
  auto out = decode::decode_audio_file(p);
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_EQ(out->size(), 16000u);
  // The delay is removed: the output starts in phase with the input.
  const auto want = sine_wave(16000, 1000.0, 16000);
  double worst = 0;
  // The first and last 1000 samples are left out, because a resampling filter reaches past the
  // signal there. The tone has 16 samples per period, so a shift of one sample would give errors
  // up to about 0.39 of the peak; a small limit therefore also pins the alignment.
  for (std::size_t i = 1000; i < 15000; ++i) {
    worst = std::max(worst, static_cast<double>(std::abs((*out)[i] - want[i])));
  }
  EXPECT_LT(worst, 0.01);
  EXPECT_TRUE(cap.contains(velto::log::Level::Debug,
                           "Decoded 1.0s of audio at 44100 Hz from " + p));
}

TEST_F(Decode, DotFileIsProbedByContent) {
  // ".wav" has no extension hint; an MP3 named "x.wav" is still found by
  // its content.
  const auto dot = path(".wav");
  write_bytes(dot, make_wav(1, 1, 16000, 16, s16_bytes(std::vector<float>(800, 0.25f))));
  auto a = decode::decode_audio_file(dot);
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->size(), 800u);
  const auto misnamed = path("really_mp3.wav");
  write_bytes(misnamed, read_bytes(path("a.mp3")));
  auto b = decode::decode_audio_file(misnamed);
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_NEAR(static_cast<double>(b->size()), 16000.0, 1600.0);
}

// 1000 * 16000 / 48000 = 333.3, and the expected count is that value rounded up.
TEST_F(Decode, ThousandFramesAt48kGive334) {
  const auto p = path("short48.wav");
  write_bytes(p, make_wav(3, 1, 48000, 32, f32_bytes(std::vector<float>(1000, 0.1f))));
  auto out = decode::decode_audio_file(p);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->size(), 334u);
}

TEST_F(Decode, StereoAt16kIsAveragedWithoutResampling) {
  std::vector<float> inter;
  // A constant on the left and a ramp on the right give each frame its own average, so using one
  // channel only, or mixing up frames, would show.
  for (int i = 0; i < 500; ++i) {
    inter.push_back(0.5f);
    inter.push_back(static_cast<float>(i) / 1000.0f);
  }
  const auto p = path("stereo16k.wav");
  write_bytes(p, make_wav(3, 2, 16000, 32, f32_bytes(inter)));
  auto out = decode::decode_audio_file(p);
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_EQ(out->size(), 500u);
  for (int i = 0; i < 500; ++i) {
    // Exact equality is possible because 16 kHz input is not resampled. Starting the sum at -0.0f
    // changes nothing; for i = 250 the result is (0.5 + 0.25) / 2 = 0.375.
    EXPECT_EQ((*out)[static_cast<std::size_t>(i)], (-0.0f + 0.5f + static_cast<float>(i) / 1000.0f) / 2.0f);
  }
}

TEST_F(Decode, EveryContainerAndCodecDecodes) {
  for (const Made& m : made_files()) {
    ASSERT_TRUE(ok_[m.name]) << "ffmpeg could not make " << m.name;
    auto out = decode::decode_audio_file(path(m.file));
    ASSERT_TRUE(out) << m.name << ": " << out.error().full();
    // Lossy encoders may pad a little; the length stays about one second.
    EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 1600.0) << m.name;
    // Fatal, because rms() below reads up to index 11999 and the length check above does not stop
    // the test.
    ASSERT_GT(out->size(), 12000u) << m.name;
    // 0.125 peak sine: RMS 0.0884.
    EXPECT_NEAR(rms(*out, 4000, 12000), 0.0884, 0.012) << m.name;
    // The same bytes from memory, under the file's name, decode the same.
    const auto bytes = read_bytes(path(m.file));
    auto mem = decode::decode_audio_memory(bytes, m.file);
    ASSERT_TRUE(mem) << m.name << ": " << mem.error().full();
    EXPECT_TRUE(same_bits(*mem, *out)) << m.name;
  }
}

// ffmpeg has to succeed first, so the file is well formed and the expected error is about the
// codec, not about a damaged or missing file.
TEST_F(Decode, MpegLayer2IsRefused) {
  const auto p = path("a.mp2");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=1 -c:a mp2 '" +
                         p + "'")
                            .c_str()),
            0);
  auto out = decode::decode_audio_file(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "The file's audio format is not supported: unsupported feature: core "
            "(codec):unsupported codec");
}

// Mapping 0:v before 1:a makes the video stream 0, so a decoder that took the first stream would
// find no audio. 48000 Hz to 16000 Hz is exactly 3 to 1 and FLAC adds no padding, so the length is
// checked exactly.
TEST_F(Decode, AudioTrackAfterAVideoTrack) {
  const auto p = path("video_first.mkv");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "color=size=32x32:rate=5:duration=1 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000:duration=1 -map 0:v -map 1:a "
                         "-c:v mpeg4 -c:a flac '" +
                         p + "'")
                            .c_str()),
            0);
  auto out = decode::decode_audio_file(p);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->size(), 16000u);
}

TEST_F(Decode, NonAudioInputs) {
  const auto text = path("notes.txt");
  write_bytes(text, std::vector<std::uint8_t>(
                        {'T', 'h', 'i', 's', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'a', 'u', 'd',
                         'i', 'o', '.', '\n', 'J', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '.', '\n'}));
  auto t = decode::decode_audio_file(text);
  ASSERT_FALSE(t);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the detail
  // after the colon is left open.
  EXPECT_EQ(t.error().message.rfind("Not a supported audio or video file: ", 0), 0u)
      << t.error().message;

  const auto empty = path("empty.mp3");
  write_bytes(empty, {});
  auto e = decode::decode_audio_file(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message.rfind("Not a supported audio or video file: ", 0), 0u)
      << e.error().message;

  auto d = decode::decode_audio_file(dir_->path().string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Failed to open " + dir_->path().string());
  EXPECT_EQ(d.error().cause, "Is a directory");

  const auto fifo = path("pipe.wav");
  // A plain open of a FIFO for reading waits for a writer, so a blocking decoder would hang the
  // run here instead of failing the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = decode::decode_audio_file(fifo);  // no writer: must not block
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().full(), "Failed to open " + fifo + ": not a regular file");

  auto m = decode::decode_audio_file(path("missing.wav"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().cause, "No such file or directory");
}

// The two rates fail at different stages. Zero is rejected as invalid data while the file is being
// recognised; 1000000000 Hz gets past that and is stopped when resampling to 16000 Hz is set up,
// being above the 768000 Hz limit.
TEST_F(Decode, HeaderSampleRatesZeroAndHuge) {
  const auto zero = path("rate0.wav");
  write_bytes(zero, make_wav(1, 1, 0, 16, std::vector<std::uint8_t>(64)));
  auto z = decode::decode_audio_file(zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message,
            "Not a supported audio or video file: Invalid data found when processing input");

  const auto huge = path("rate1e9.wav");
  write_bytes(huge, make_wav(1, 1, 1000000000, 16, std::vector<std::uint8_t>(64)));
  auto h = decode::decode_audio_file(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message,
            "Failed to set up resampling from 1000000000 Hz: Sample rates above 768000 Hz are not "
            "supported. Provided input: 1000000000, provided output: 16000");
}

TEST_F(Decode, LongerThan279MinutesIsRefused) {
  // A sparse 16 kHz 8-bit file of 280 minutes: refused from its header,
  // without reading it.
  const auto p = path("long.wav");
  // 280 * 60 * 16000 = 268800000 frames, one minute above the limit. In 8-bit mono a frame is one
  // byte, so this is also the data size in bytes, and it fits the 32-bit size field of a WAV
  // header.
  const std::uint64_t frames = 280ull * 60 * 16000;
  write_bytes(p, make_wav(1, 1, 16000, 8, {}, static_cast<std::int64_t>(frames)));
  // Extends the file with a hole to 44 header bytes plus the data, so the length on disk is that
  // of a complete file and the refusal cannot come from missing data.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(44 + frames)), 0);
  auto out = decode::decode_audio_file(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "The file is longer than 279 minutes, which is more than can be transcribed");
}

TEST_F(Decode, TruncatedAndCorruptFilesNeverCrash) {
  const std::vector<std::string> allowed = {
      "Not a supported audio or video file: ", "The file has no audio track",
      "The file's audio format is not supported: ", "Failed to read the file: ",
      "Failed to decode the file: ", "The file has no audio"};
  // The fixed seed gives the same noise sequence on each run, which helps to reproduce a failing
  // variant.
  std::mt19937 rng(7);
  for (const Made& m : made_files()) {
    ASSERT_TRUE(ok_[m.name]);
    const auto bytes = read_bytes(path(m.file));
    std::vector<std::vector<std::uint8_t>> variants;
    // The cuts range from half the file down to 13 bytes; std::min keeps the end iterator in range
    // when a file is shorter than the cut.
    for (std::size_t cut : {bytes.size() / 2, bytes.size() / 10, std::size_t{200}, std::size_t{13}}) {
      variants.emplace_back(bytes.begin(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(cut, bytes.size())));
    }
    auto corrupt = bytes;
    // Puts noise over a tenth of the file, starting a third of the way in: a 9000-byte file is
    // overwritten from byte 3000 to 3899.
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + bytes.size() / 10; ++i) {
      corrupt[i] = static_cast<std::uint8_t>(rng());
    }
    variants.push_back(corrupt);
    auto header_noise = bytes;
    // Hits every third byte from 4 to 61, at most 20 bytes. The first four, where RIFF or OggS
    // stands, survive, so probing can still get as far as the damaged header.
    for (std::size_t i = 4; i < std::min<std::size_t>(64, bytes.size()); i += 3) {
      header_noise[i] = static_cast<std::uint8_t>(rng());
    }
    variants.push_back(header_noise);
    // Variants 0 to 3 are the cuts, 4 is the noise in the middle and 5 the noise in the header;
    // failure messages give this number.
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const auto p = path("bad_" + std::to_string(v) + "_" + m.file);
      write_bytes(p, variants[v]);
      auto out = decode::decode_audio_file(p);
      auto mem = decode::decode_audio_memory(variants[v], m.file);
      // Fatal, because the lines below look at out alone to choose between *mem and mem.error(),
      // and each is valid only if both decodes ended the same way.
      ASSERT_EQ(mem.has_value(), out.has_value()) << m.name << " variant " << v;
      if (out) {
        EXPECT_LE(out->size(), 20000u) << m.name << " variant " << v;
        EXPECT_TRUE(same_bits(*mem, *out)) << m.name << " variant " << v;
        continue;
      }
      EXPECT_EQ(mem.error().message, out.error().message) << m.name << " variant " << v;
      bool known = false;
      for (const auto& prefix : allowed) known |= out.error().message.rfind(prefix, 0) == 0;
      EXPECT_TRUE(known) << m.name << " variant " << v << ": " << out.error().message;
    }
  }
}

TEST_F(Decode, TruncatedFileEndsAtTheLastReadablePacket) {
  // Half the bytes of one second should give about 8000 samples, and the bounds allow 4000 either
  // way. These formats can be read front to back, so losing the tail does not lose an index needed
  // for the rest.
  for (const std::string file : {"a.mp3", "a.wav", "a.aac", "a.aiff"}) {
    const auto bytes = read_bytes(path(file));
    const auto p = path("half_" + file);
    write_bytes(p, std::vector<std::uint8_t>(
                       bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
    auto out = decode::decode_audio_file(p);
    ASSERT_TRUE(out) << file << ": " << out.error().full();
    EXPECT_GT(out->size(), 4000u) << file;
    EXPECT_LT(out->size(), 12000u) << file;
  }
}

TEST_F(Decode, RateChangePartwayIsRefused) {
  // Two chained Ogg Vorbis streams at different rates.
  const auto a = path("chain1.ogg");
  const auto b = path("chain2.ogg");
  const auto both = path("chained.ogg");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=2 -c:a libvorbis '" +
                         a + "'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "sine=frequency=440:sample_rate=22050:duration=1 -c:a libvorbis '" +
                         b + "'")
                            .c_str()),
            0);
  auto joined = read_bytes(a);
  const auto second = read_bytes(b);
  // Ogg allows streams to be chained by plain concatenation, so the joined file is valid. The two
  // seconds at 44100 Hz could be decoded alone, yet the whole file must be refused and not
  // returned in part.
  joined.insert(joined.end(), second.begin(), second.end());
  write_bytes(both, joined);
  auto out = decode::decode_audio_file(both);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "The file's sample rate changes partway through");
}

TEST_F(Decode, CorruptPacketsInTheMiddleAreSkipped) {
  auto bytes = read_bytes(path("a.mp3"));
  // Overwrite a stretch in the middle with a pattern that is no MPEG frame.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) bytes[i] = 0x55;
  const auto p = path("holes.mp3");
  write_bytes(p, bytes);
  velto::log::Capture cap;
  auto out = decode::decode_audio_file(p);
  ASSERT_TRUE(out) << out.error().full();
  // At 64 kbit/s and 44100 Hz an MP3 frame is about 209 bytes, so 300 overwritten bytes touch two
  // or three frames. Each holds 1152 samples, about 418 after resampling, so losing three still
  // leaves well over 12000. The upper bound is one second plus a tenth for encoder padding.
  EXPECT_GT(out->size(), 12000u);
  EXPECT_LE(out->size(), 17600u);
}

}  // namespace
