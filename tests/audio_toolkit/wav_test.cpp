/*
 * Checks the WAV writer and reader against each other and against bytes laid out by hand. Most
 * tests put a file in a temporary directory, with write_wav or with raw bytes, then read it back
 * through open_reader for its samples or read_wav_checked for its count and length. Failures are
 * compared by their message text, so the wording of an error is part of what is fixed here. Later
 * tests hold the block and memory readers to the results of the plain file reader, and the last
 * one runs another test under a system call trace.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <limits>

#include "audio_toolkit/audio/wav.hpp"
#include "logging/log.hpp"
#include "support/syscall_trace.hpp"
#include "temp_dir.hpp"

namespace {

namespace wav = velto::audio_toolkit::wav;
using velto::test::make_wav;
using velto::test::read_bytes;
using velto::test::TempDir;
using velto::test::write_bytes;

// Reads a little-endian field; the caller must leave four bytes from off on. The casts come before
// the shifts because a byte is promoted to a signed int, which 0x80 << 24 would not fit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) |
         (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
// The two bytes are joined as an int and then wrapped to 16 bits, so 0x01 0x80 becomes 0x8001,
// which is -32767.
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::int16_t>(b[off] | (b[off + 1] << 8));
}

TEST(Wav, EmptyRecordingIsTheExact44ByteHeader) {
  TempDir dir;
  const auto path = dir.file("velto-1.wav");
  // The capture has to exist before write_wav runs, or the message checked below would be missed.
  velto::log::Capture cap;
  ASSERT_TRUE(wav::write_wav(path, {}));
  // The RIFF size is 36, the 44 bytes less the first 8. 0x3E80 is 16000 Hz and 0x7D00 is 32000
  // bytes per second, from one channel of 2-byte samples.
  const std::vector<std::uint8_t> want = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
      2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(read_bytes(path), want);
  EXPECT_TRUE(cap.contains("Saved WAV file: \"" + path + "\""));
  EXPECT_TRUE(wav::read_wav_checked(path, 0));
}

TEST(Wav, SampleConversionTable) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // The results fit scaling by 32767, cutting towards zero and clamping to the 16-bit range:
  // 0.99999 gives 32766.67 and so 32766, and -0.5 gives -16383.5 and so -16383. That makes -32768
  // reachable only from input below -1, and NaN becomes silence.
  const Row rows[] = {
      {1.0f, 32767},  {-1.0f, -32767}, {0.99999f, 32766}, {2.0f, 32767},
      {-2.0f, -32768}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.0f, 0},      {-0.5f, -16383}, {std::numeric_limits<float>::infinity(), 32767},
  };
  TempDir dir;
  std::vector<float> in;
  for (const Row& r : rows) {
    EXPECT_EQ(wav::to_pcm16(r.in), r.out) << r.in;
    in.push_back(r.in);
  }
  const auto path = dir.file("t.wav");
  ASSERT_TRUE(wav::write_wav(path, in));
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
  // The stored samples must agree with the same table, which ties the writer to the conversion
  // tested alone above.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(s16_at(bytes, 44 + 2 * i), rows[i].out);
}

TEST(Wav, SizeFieldsArePatchedAndOverwriteReplaces) {
  TempDir dir;
  const auto path = dir.file("t.wav");
  // The old content is longer than the new file of 44 + 24690 = 24734 bytes, so a writer that did
  // not truncate would leave a tail and fail the size check.
  write_bytes(path, std::vector<std::uint8_t>(100000, 0xAB));
  // More than one 8 KiB buffer of samples.
  const std::size_t n = 12345;
  // 0.25 * 32767 is 8191.75, cut to the 8191 expected when reading back.
  std::vector<float> s(n, 0.25f);
  ASSERT_TRUE(wav::write_wav(path, s));
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44 + 2 * n);
  // The RIFF size counts what follows its own field, 36 header bytes plus the samples; the field
  // at offset 40 counts the samples' bytes alone.
  EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * n);
  EXPECT_EQ(u32_at(bytes, 40), 2 * n);
  EXPECT_TRUE(wav::read_wav_checked(path, n));

  auto reader = wav::open_reader(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->spec().sample_rate, 16000u);
  EXPECT_EQ(reader->spec().channels, 1);
  EXPECT_EQ(reader->spec().bits_per_sample, 16);
  EXPECT_EQ(reader->len(), n);
  std::size_t read = 0;
  for (;;) {
    // The result has two layers: the outer one fails on a read error, the inner one is empty at
    // the regular end of the data.
    auto v = reader->read_sample_i16();
    ASSERT_TRUE(v);
    if (!*v) break;
    EXPECT_EQ(**v, 8191);
    ++read;
  }
  EXPECT_EQ(read, n);
}

TEST(Wav, CheckComparesCountsAndRequiresTheBytes) {
  TempDir dir;
  const auto path = dir.file("t.wav");
  ASSERT_TRUE(wav::write_wav(path, std::vector<float>(100, 0.1f)));
  auto off_by_one = wav::read_wav_checked(path, 101);
  ASSERT_FALSE(off_by_one);
  EXPECT_EQ(off_by_one.error().message, "WAV sample count mismatch: expected 101, got 100");
  // Cut the last sample off: the header still announces 100.
  ASSERT_EQ(::truncate(path.c_str(), 44 + 198), 0);
  // The count asked for equals the header's, so the count comparison passes and the missing 2
  // bytes have to be found by comparing with the file's length.
  auto cut = wav::read_wav_checked(path, 100);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "WAV file is truncated: header announces 200 data bytes, file holds 198");
}

TEST(Wav, TooMuchAudioIsRefusedBeforeTheFileIsTouched) {
  TempDir dir;
  const auto path = dir.file("t.wav");
  write_bytes(path, {1, 2, 3});
  // A view over reserved, never-touched address space: one sample more than
  // the size fields can describe.
  const std::size_t n = wav::kMaxWavSamples + 1;
  // PROT_NONE makes any read of the samples crash, so the writer must refuse by the count alone.
  // The mapping spans about 8 GiB of addresses without taking that much memory.
  void* p = ::mmap(nullptr, n * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = wav::write_wav(path, std::span<const float>(static_cast<const float*>(p), n));
  ::munmap(p, n * sizeof(float));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too much audio for a WAV file: 2147483630 samples (at most 2147483629)");
  // The three old bytes prove that the refusal came before the file was opened for truncation.
  EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Wav, WriteErrorsCarryTheSystemText) {
  TempDir dir;
  auto r = wav::write_wav(dir.file("missing/t.wav"), std::vector<float>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  // Opening a FIFO for writing normally waits for a reader, and there is none here; the call has
  // to come back with an error instead of hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto f = wav::write_wav(dir.file("fifo"), std::vector<float>(3));
  ASSERT_FALSE(f);
}

TEST(Wav, ReaderRefusesBadFiles) {
  TempDir dir;
  // Eight data bytes are four 16-bit samples, the count asked of read_wav_checked below, so a row
  // cannot fail merely because of a wrong count.
  std::vector<std::uint8_t> ok = make_wav(1, 1, 16000, 16, std::vector<std::uint8_t>(8));
  struct Row {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Copies the good file and overwrites bytes from off on. The patch must fit inside the file, as
  // the copy does not grow it.
  auto with = [&](std::size_t off, std::vector<std::uint8_t> patch) {
    auto b = ok;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return b;
  };
  std::vector<std::uint8_t> no_fmt = {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E',
                                      'd', 'a', 't', 'a', 0,  0, 0, 0};
  // Thirty bytes end inside the fmt chunk, whose body runs from offset 20 to 36.
  std::vector<std::uint8_t> truncated_header(ok.begin(), ok.begin() + 30);
  const std::vector<Row> rows = {
      {"empty", {}, "Ill-formed WAVE file: no RIFF tag found"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'},
       "Ill-formed WAVE file: no RIFF tag found"},
      {"no wave", with(8, {'A', 'V', 'I', ' '}), "Ill-formed WAVE file: no WAVE tag found"},
      {"no fmt", no_fmt, "Ill-formed WAVE file: missing fmt chunk"},
      {"odd data", make_wav(1, 1, 16000, 16, std::vector<std::uint8_t>(7)),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"stereo half frame", make_wav(1, 2, 16000, 16, std::vector<std::uint8_t>(6)),
       "Ill-formed WAVE file: invalid data chunk length"},
      {"zero channels", with(22, {0, 0}), "Ill-formed WAVE file: file contains zero channels"},
      {"rate 0", with(24, {0, 0, 0, 0}), "Ill-formed WAVE file: sample rate is 0"},
      {"bits 0", with(34, {0, 0}), "Ill-formed WAVE file: bits per sample is 0"},
      {"cut header", truncated_header, "unexpected end of file"},
  };
  for (const Row& r : rows) {
    const auto path = dir.file(r.name + ".wav");
    write_bytes(path, r.bytes);
    auto reader = wav::open_reader(path);
    ASSERT_FALSE(reader) << r.name;
    EXPECT_EQ(reader.error().message, r.error) << r.name;
    // The checked read must pass on the reader's own message unchanged.
    auto checked = wav::read_wav_checked(path, 4);
    ASSERT_FALSE(checked) << r.name;
    EXPECT_EQ(checked.error().message, r.error) << r.name;
  }
}

TEST(Wav, HugeRateIsReadAsDeclared) {
  TempDir dir;
  const auto path = dir.file("r.wav");
  write_bytes(path, make_wav(1, 1, 1000000000, 16, std::vector<std::uint8_t>(8)));
  auto reader = wav::open_reader(path);
  ASSERT_TRUE(reader);
  // The rate is handed on without a plausibility limit, so callers must not assume that it is a
  // usual audio rate.
  EXPECT_EQ(reader->spec().sample_rate, 1000000000u);
  EXPECT_EQ(reader->len(), 4u);
}

// A 44-byte file whose header claims 2 GiB of samples.
TEST(Wav, AnnouncedLengthIsBoundedByTheFileForReservations) {
  TempDir dir;
  const auto path = dir.file("liar.wav");
  auto b = make_wav(1, 1, 16000, 16, {});
  // The little-endian data size becomes 0x80000000 bytes, which is 2^30 samples of 2 bytes.
  b[40] = 0x00; b[41] = 0x00; b[42] = 0x00; b[43] = 0x80;
  write_bytes(path, b);
  auto reader = wav::open_reader(path);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->len(), 1u << 30);
  // len repeats the header's claim while len_on_disk goes by the bytes present, so the latter is
  // the one to size a buffer with.
  EXPECT_EQ(reader->len_on_disk(), 0u);
  std::vector<std::int16_t> block(64);
  // Running out of bytes before the announced length is an error, not a normal end with zero
  // samples.
  auto r = reader->read_i16(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unexpected end of file");
}

TEST(Wav, BlockReadsMatchSampleReads) {
  TempDir dir;
  struct Case {
    std::uint16_t bits;
    std::vector<std::uint8_t> data;
  };
  // Both rows hold five samples. The 16-bit one includes -32768 and 32767, and the 8-bit one
  // includes 0, 128 and 255, so the extremes of each width pass through both ways of reading.
  const std::vector<Case> cases = {
      {16, {1, 0, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 5, 0}},
      {8, {0, 128, 255, 1, 127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto path = dir.file("b" + std::to_string(c.bits) + ".wav");
    write_bytes(path, make_wav(1, 1, 16000, c.bits, c.data));
    auto one = wav::open_reader(path);
    auto blocks = wav::open_reader(path);
    ASSERT_TRUE(one && blocks);
    EXPECT_EQ(blocks->len_on_disk(), blocks->len());
    std::vector<std::int16_t> a, b;
    // A read error also ends this loop; the size check below then notices the samples that are
    // missing.
    while (auto s = one->read_sample_i16()) {
      if (!*s) break;
      a.push_back(**s);
    }
    std::vector<std::int16_t> block(2);  // smaller than the file: several blocks
    for (;;) {
      auto got = blocks->read_i16(block);
      ASSERT_TRUE(got);
      // Zero marks the end. Five samples do not divide evenly by two, so a block can come back
      // partly filled and just its first *got entries are valid.
      if (*got == 0) break;
      b.insert(b.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    // The expected count comes from the raw data, 10 * 8 / 16 = 5 and 5 * 8 / 8 = 5, so two
    // equally short results cannot pass as a match.
    EXPECT_EQ(a.size(), c.data.size() * 8 / c.bits);
    EXPECT_EQ(a, b);
  }
}

TEST(Wav, DirectoryAndFifoAreRefusedWithoutBlocking) {
  TempDir dir;
  auto d = wav::read_wav_checked(dir.path().string(), 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Is a directory");
  const auto fifo = dir.file("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would normally wait for a writer; since none ever comes, a blocking
  // open would hang the test.
  auto f = wav::read_wav_checked(fifo, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "not a regular file");
  auto m = wav::open_reader(dir.file("none.wav"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "No such file or directory");
}

TEST(Wav, ReaderSkipsOtherChunks) {
  TempDir dir;
  auto b = make_wav(1, 1, 16000, 16, {1, 0, 2, 0});
  // Insert an odd-sized LIST chunk (padded to even) between fmt and data.
  std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // Offset 36 is where the fmt chunk ends. The chunk's size says 3 and leaves out the pad byte, so
  // a reader skipping just 3 bytes would look for the next chunk one byte early. The RIFF size is
  // left as it was, and the reader must still find the data.
  b.insert(b.begin() + 36, list.begin(), list.end());
  const auto path = dir.file("l.wav");
  write_bytes(path, b);
  auto reader = wav::open_reader(path);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->len(), 2u);
  EXPECT_EQ(**reader->read_sample_i16(), 1);
  EXPECT_EQ(**reader->read_sample_i16(), 2);
  EXPECT_FALSE(*reader->read_sample_i16());
}

// Everything a reader tells about a file: the header's values, then every
// sample to the end or the first error.
std::string describe(std::expected<wav::WavReader, wav::WavError> reader) {
  if (!reader) return "error: " + reader.error().message;
  const wav::WavSpec& s = reader->spec();
  // The offsets and sizes are part of the text, so two readers that return the same samples but
  // place the data differently still compare as different.
  std::string out = std::to_string(s.channels) + "ch " + std::to_string(s.sample_rate) + "Hz " +
                    std::to_string(s.bits_per_sample) + "bit " +
                    (s.sample_format == wav::SampleFormat::Int ? "int" : "float") +
                    " len " + std::to_string(reader->len()) + " bytes " +
                    std::to_string(reader->data_bytes()) + " at " +
                    std::to_string(reader->data_offset()) + " of " +
                    std::to_string(reader->file_size()) + " held " +
                    std::to_string(reader->len_on_disk()) + ":";
  for (;;) {
    auto sample = reader->read_sample_i16();
    // The samples read so far stay in the text, so a comparison also shows where the error came,
    // not just that it did.
    if (!sample) return out + " error: " + sample.error().message;
    if (!*sample) return out + " end";
    out += " " + std::to_string(**sample);
  }
}

// The memory source is the file reader's parser over other bytes: for every
// file, good or bad, it tells exactly what the file reader tells.
TEST(Wav, MemorySourceReadsAsTheFileDoes) {
  TempDir dir;
  auto with_list = make_wav(1, 1, 16000, 16, {1, 0, 2, 0});
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  with_list.insert(with_list.begin() + 36, list.begin(), list.end());
  auto liar = make_wav(1, 1, 16000, 16, {5, 0});
  // The size becomes 0x10000002 bytes, with 2 of them present.
  liar[43] = 0x10;  // announces far more than it holds
  auto skip_past_end = make_wav(1, 1, 16000, 16, {1, 0});
  // The JUNK chunk announces 256 bytes, but 10 remain after its header, so skipping it runs past
  // the end of the file.
  skip_past_end.insert(skip_past_end.begin() + 36, {'J', 'U', 'N', 'K', 0, 1, 0, 0});
  auto long_file = make_wav(1, 1, 16000, 16, std::vector<std::uint8_t>(20000, 0x7F));
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows = {
      {"s16", make_wav(1, 1, 16000, 16, {1, 0, 0xFF, 0xFF, 0x00, 0x80})},
      {"u8 stereo", make_wav(1, 2, 8000, 8, {0, 255, 128, 1})},
      {"float", make_wav(3, 1, 16000, 32, std::vector<std::uint8_t>(8))},
      {"list chunk", with_list},
      {"liar", liar},
      {"skip past end", skip_past_end},
      {"longer than a buffer", long_file},
      {"empty", {}},
      {"riff only", {'R', 'I', 'F', 'F', 4, 0, 0, 0}},
      {"cut header", std::vector<std::uint8_t>(with_list.begin(), with_list.begin() + 30)},
  };
  for (const auto& [name, bytes] : rows) {
    const auto path = dir.file("m.wav");
    write_bytes(path, bytes);
    EXPECT_EQ(describe(wav::WavReader::open_memory(bytes)), describe(wav::open_reader(path))) << name;
    // The s16 row holds 3 samples and the long file 10000, so matching counts are compared as well
    // as mismatches.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{10000}}) {
      auto from_file = wav::read_wav_checked(path, count);
      auto from_memory = wav::read_wav_checked(bytes, count);
      // Both must agree on success before error() is called, which is not allowed on a result that
      // holds a value.
      ASSERT_EQ(from_memory.has_value(), from_file.has_value()) << name << " " << count;
      if (!from_file) {
        EXPECT_EQ(from_memory.error().message, from_file.error().message) << name;
      }
    }
  }
  // The long file is read through more than one buffer's worth from disk.
  EXPECT_NE(describe(wav::WavReader::open_memory(long_file)).find(" end"), std::string::npos);
}

// A recording as the dictation saves it: created exclusively, then written.
// Run on its own it is a plain test; the test below watches it under strace.
TEST(WavOnDisk, ARecordingIsWritten) {
  std::optional<TempDir> own;
  const char* given = std::getenv("VELTO_TRACE_DIR");
  // A directory given from outside belongs to the test that started this one and must outlive this
  // process, so a temporary one is made just when none is given.
  if (given == nullptr) own.emplace();
  const std::string path = (given != nullptr ? std::string(given) : own->path().string()) + "/velto-1.wav";
  // The empty file stands for the exclusive creation, so write_wav meets a path that already
  // exists.
  write_bytes(path, {});
  ASSERT_TRUE(wav::write_wav(path, std::vector<float>(16000, 0.25f)));
  ASSERT_TRUE(wav::read_wav_checked(path, 16000));
}

// A history entry may point at the file as soon as write_wav returns: by
// then its bytes and its name are on the disk.
TEST(WavOnDisk, TheRecordingAndItsNameAreFlushedBeforeTheWriterReturns) {
  TempDir dir("velto-wav-durable");
  ::setenv("VELTO_TRACE_DIR", dir.path().c_str(), 1);
  // The test is picked by its full name in this string, so renaming it means changing this too.
  // The variable has to be set before the run to reach the traced process, and is removed
  // afterwards so that it does not affect later tests here.
  const auto trace = velto::test::SyscallTrace::of_test("WavOnDisk.ARecordingIsWritten");
  ::unsetenv("VELTO_TRACE_DIR");
  ASSERT_TRUE(trace.ok()) << trace.output();
  // This has to be the same path that the traced test builds from the directory it was given, as
  // the trace is searched by file name.
  const std::string path = dir.file("velto-1.wav");
  EXPECT_EQ(trace.written_file_fault(path), "");
}

}  // namespace
