// The capture ring and the callback's ring writers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "velto-recorder/capture/ring.hpp"
#include "velto-recorder/capture/transport.hpp"

namespace velto::recorder {
namespace {

// The size of the process's address space (/proc/self/statm).
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // The first field of statm is the total program size in pages, hence the multiplication by the
  // page size. If the file can't be read, pages stays 0 and so does the result.
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One capture ring with both of its ends and the engine state that the writers update. Tests play
// the device callback through write() and the delivery side through read_all(), usually on one
// thread, so every step is deterministic.
struct Fixture {
  Channel<DeviceCommand>::Receiver rx;
  std::shared_ptr<EngineShared> shared;
  RingProducer producer;
  RingConsumer consumer;
  explicit Fixture(std::size_t capacity) {
    auto [tx, r] = Channel<DeviceCommand>::make();
    rx = std::move(r);
    shared = std::make_shared<EngineShared>(tx, EngineClocks::real());
    auto [p, c] = make_capture_ring(capacity);
    producer = std::move(p);
    consumer = std::move(c);
  }
  template <class T>
  void write(SampleFormat f, const std::vector<T>& v, std::uint16_t n, ChannelMode m) {
    // The size passed is a count of interleaved samples, neither bytes nor frames; n tells the
    // writer how many of them make a frame.
    transport::write_samples(InputSamples{f, v.data(), v.size()}, n, m, producer, *shared);
  }
  std::vector<float> read_all() {
    // The count is taken once, so that peek and consume cover the same samples. The copy comes
    // before consume, which hands the slots back to the producer.
    const auto n = consumer.readable();
    auto [a, b] = consumer.peek(n);
    std::vector<float> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    consumer.consume(n);
    return out;
  }
};

TEST(CaptureRing, StartsEmptyWithItsFullCapacity) {
  Fixture f(192000);
  EXPECT_EQ(f.consumer.readable(), 0u);
  EXPECT_EQ(f.producer.free_samples(), 192000u);
}

TEST(RingWriters, ConvertEachFormat) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> write;
    std::vector<float> expected;
  };
  // Unsigned formats are centred on half their range, so U8 255 gives (255 - 128) / 128 =
  // 0.9921875 and U16 49152 gives (49152 - 32768) / 32768 = 0.5. The 24-bit formats sit in 32-bit
  // integers but scale by 2^23: 4194304 / 8388608 = 0.5. Every expected value is exact in a float,
  // so the vectors can be compared with ==.
  const std::vector<Case> cases = {
      {"U8", [](Fixture& f) { f.write<std::uint8_t>(SampleFormat::U8, {0, 128, 255}, 1, ChannelMode::all()); },
       {-1.0f, 0.0f, 0.9921875f}},
      {"I8", [](Fixture& f) { f.write<std::int8_t>(SampleFormat::I8, {-128, 64}, 1, ChannelMode::all()); }, {-1.0f, 0.5f}},
      {"U16", [](Fixture& f) { f.write<std::uint16_t>(SampleFormat::U16, {0, 49152}, 1, ChannelMode::all()); }, {-1.0f, 0.5f}},
      {"I16", [](Fixture& f) { f.write<std::int16_t>(SampleFormat::I16, {16384, -32768}, 1, ChannelMode::all()); }, {0.5f, -1.0f}},
      {"U24", [](Fixture& f) { f.write<std::uint32_t>(SampleFormat::U24, {0, 12582912}, 1, ChannelMode::all()); }, {-1.0f, 0.5f}},
      {"I24", [](Fixture& f) { f.write<std::int32_t>(SampleFormat::I24, {4194304}, 1, ChannelMode::all()); }, {0.5f}},
      {"U32", [](Fixture& f) { f.write<std::uint32_t>(SampleFormat::U32, {0u, 3221225472u}, 1, ChannelMode::all()); }, {-1.0f, 0.5f}},
      {"I32", [](Fixture& f) { f.write<std::int32_t>(SampleFormat::I32, {1073741824}, 1, ChannelMode::all()); }, {0.5f}},
      {"U64", [](Fixture& f) { f.write<std::uint64_t>(SampleFormat::U64, {0ull}, 1, ChannelMode::all()); }, {-1.0f}},
      {"I64", [](Fixture& f) { f.write<std::int64_t>(SampleFormat::I64, {4611686018427387904ll}, 1, ChannelMode::all()); }, {0.5f}},
      {"F32", [](Fixture& f) { f.write<float>(SampleFormat::F32, {0.25f}, 1, ChannelMode::all()); }, {0.25f}},
      {"F64", [](Fixture& f) { f.write<double>(SampleFormat::F64, {0.125}, 1, ChannelMode::all()); }, {0.125f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(64);
    c.write(f);
    EXPECT_EQ(f.read_all(), c.expected);
  }
}

TEST(RingWriters, ChannelModes) {
  const std::vector<std::int16_t> stereo(960, 16384);  // 480 frames of 0.5 in both channels
  {
    Fixture f(96000);
    f.write(SampleFormat::I16, stereo, 2, ChannelMode::average());
    EXPECT_EQ(f.read_all(), std::vector<float>(480, 0.5f));
  }
  {
    Fixture f(192000);
    f.write(SampleFormat::I16, stereo, 2, ChannelMode::all());
    EXPECT_EQ(f.read_all(), std::vector<float>(960, 0.5f));
  }
  {
    Fixture f(64);
    // The channel index counts from zero: single(1) takes the second sample of each stereo frame,
    // here 0.2 and 0.4.
    f.write<float>(SampleFormat::F32, {0.1f, 0.2f, 0.3f, 0.4f}, 2, ChannelMode::single(1));
    EXPECT_EQ(f.read_all(), (std::vector<float>{0.2f, 0.4f}));
  }
}

TEST(RingWriters, PartialFramesAndCallbackCount) {
  Fixture f(64);
  // Seven samples in two channels are three whole frames; the seventh sample is left out.
  f.write<float>(SampleFormat::F32, {1, 2, 3, 4, 5, 6, 7}, 2, ChannelMode::all());
  EXPECT_EQ(f.read_all().size(), 6u);
  EXPECT_EQ(f.shared->callbacks.load(), 1u);
  // One sample is less than a stereo frame, so nothing is written and the callback count stays at
  // 1.
  f.write<float>(SampleFormat::F32, {1}, 2, ChannelMode::all());
  EXPECT_EQ(f.read_all().size(), 0u);
  EXPECT_EQ(f.shared->callbacks.load(), 1u);
}

TEST(RingWriters, FramesThatDoNotFitAreDropped) {
  Fixture f(400);
  f.write(SampleFormat::F32, std::vector<float>(300, 0.5f), 1, ChannelMode::all());
  // The first write leaves 100 of the 400 slots free, so this one stores 100 frames and drops 200.
  // In mono, frames and samples are the same number.
  f.write(SampleFormat::F32, std::vector<float>(300, 0.5f), 1, ChannelMode::all());
  EXPECT_EQ(f.consumer.readable(), 400u);
  EXPECT_EQ(f.shared->dropped_frames.load(), 200u);
}

TEST(RingWriters, PauseHandshake) {
  Fixture f(64);
  f.shared->pause_requested = true;
  f.write<float>(SampleFormat::F32, {1, 2}, 1, ChannelMode::all());  // still written, then acknowledged
  EXPECT_TRUE(f.shared->pause_acknowledged.load());
  // Only 62 slots are free here, so an attempt to write these 100 samples would count dropped
  // frames. The zero below therefore shows that the ring was not tried at all, while the callback
  // itself is still counted.
  f.write<float>(SampleFormat::F32, std::vector<float>(100, 1.0f), 1, ChannelMode::all());  // skipped
  EXPECT_EQ(f.read_all().size(), 2u);
  EXPECT_EQ(f.shared->dropped_frames.load(), 0u);
  EXPECT_EQ(f.shared->callbacks.load(), 2u);
}

TEST(CaptureRing, ReadsStraddleTheEndAsTwoSlices) {
  Fixture f(10);
  f.write(SampleFormat::F32, std::vector<float>(8, 1.0f), 1, ChannelMode::all());
  // Called only to move the read position to slot 8; the next five samples then take slots 8 and 9
  // and go on in slots 0 to 2, which gives slices of 2 and 3.
  f.read_all();
  f.write<float>(SampleFormat::F32, {1, 2, 3, 4, 5}, 1, ChannelMode::all());
  auto [a, b] = f.consumer.peek(f.consumer.readable());
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(b[0], 3.0f);
}

TEST(CaptureRing, OneProducerOneConsumerKeepOrder) {
  // Runs under ThreadSanitizer too.
  Fixture f(1024);
  // A multiple of the 64-sample block (3125 blocks), so the producer ends exactly on the count the
  // consumer waits for.
  constexpr std::size_t kTotal = 200000;
  std::thread producer([&] {
    std::size_t next = 0;
    std::vector<float> block(64);
    while (next < kTotal) {
      // Only this thread fills the ring, so the free space can't shrink between this check and the
      // write. That is why no frame may be dropped in this test.
      if (f.producer.free_samples() < block.size()) {
        std::this_thread::yield();
        continue;
      }
      for (auto& v : block) v = static_cast<float>(next++ % 100000);
      transport::write_samples(InputSamples{SampleFormat::F32, block.data(), block.size()}, 1, ChannelMode::all(),
                               f.producer, *f.shared);
    }
  });
  std::size_t seen = 0;
  bool ordered = true;
  while (seen < kTotal) {
    const auto n = f.consumer.readable();
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    auto [a, b] = f.consumer.peek(n);
    // The first slice holds the older samples, so the order of the two matters. The results are
    // gathered in one flag instead of an expectation for each of the 200000 samples.
    for (auto s : {a, b})
      for (float v : s) ordered &= v == static_cast<float>(seen++ % 100000);
    f.consumer.consume(n);
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(f.shared->dropped_frames.load(), 0u);
}

// The ring's memory belongs to both ends: the end that stays keeps working
// on it, and it is given back once, when the last end goes. A ring this
// large is a mapping of its own, so the process's address space shows it
// come and go.
TEST(CaptureRing, ItsMemoryIsReleasedOnceTheLastEndGoes) {
  constexpr std::size_t kSamples = std::size_t{9} << 20;  // 36 MiB
  constexpr std::size_t kBytes = kSamples * sizeof(float);
  const std::vector<float> written = {0.25f, 0.5f, 0.75f};
  for (bool producer_first : {true, false}) {
    SCOPED_TRACE(producer_first ? "the producer goes first" : "the consumer goes first");
    // Measured afresh in each round, before the ring exists, so that the second round does not
    // depend on what the first left mapped.
    const std::size_t before = mapped_bytes();
    auto [p, c] = make_capture_ring(kSamples);
    ASSERT_GE(mapped_bytes(), before + kBytes);
    // Samples go straight into the slots, and the consumer can see them only after commit.
    std::copy(written.begin(), written.end(), p.slots() + p.write_slot());
    p.commit(written.size());
    if (producer_first) {
      p.reset();
      ASSERT_EQ(c.readable(), written.size());
      auto [a, b] = c.peek(written.size());
      EXPECT_EQ(std::vector<float>(a.begin(), a.end()), written);
      EXPECT_TRUE(b.empty());
      c.consume(written.size());
    } else {
      c.reset();
      // With the consumer gone nothing frees slots any more, so the three written samples still
      // count as taken.
      EXPECT_EQ(p.free_samples(), kSamples - written.size());
      // Writes to the memory after the other end has gone, which would touch an unmapped range if
      // that end had released it.
      std::fill_n(p.slots() + p.write_slot(), 5, 1.0f);
      p.commit(5);
    }
    EXPECT_GE(mapped_bytes(), before + kBytes) << "released while one end still holds it";
    if (producer_first)
      c.reset();
    else
      p.reset();
    // Half the ring's size is left as a margin, so up to 18 MiB of unrelated growth in the process
    // does not fail the check.
    EXPECT_LT(mapped_bytes(), before + kBytes / 2) << "not released after the last end went";
  }
}

}  // namespace
}  // namespace velto::recorder
