// The PulseAudio backing of the endpoint layer against a real daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/audio_out/audio_out.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "pulse/pulse_helpers.hpp"

namespace {

namespace pw = velto::platform::wasapi;
namespace pp = velto::platform::wasapi::pulse;
namespace pt = velto::pulse_testing;

// Connects to the fixture's daemon and gives each test its own enumerator. A failure is recorded
// here and null is returned, so the caller can stop at its own assertion.
std::shared_ptr<pp::PulseEnumerator> connect() {
  pp::PulseOptions o;
  o.server = pt::server();
  auto e = pp::PulseEnumerator::connect(o);
  EXPECT_TRUE(e.has_value());
  return e ? *e : nullptr;
}

// Looks an endpoint up by id in a fresh listing, so a source added after connecting is found as
// well. Null stands for a failed listing as well as for no match, and an endpoint whose id cannot
// be read is passed over.
std::shared_ptr<pw::Endpoint> find(pw::DeviceEnumerator& e, const std::string& id) {
  auto list = e.endpoints();
  if (!list) return nullptr;
  for (auto& ep : *list)
    if (auto i = ep->id(); i && *i == id) return ep;
  return nullptr;
}

TEST(PulseBacking, ListsSourcesAsCaptureAndSinksAsLoopbackMonitors) {
  auto e = connect();
  ASSERT_TRUE(e);
  auto list = e->endpoints();
  ASSERT_TRUE(list.has_value());
  std::vector<std::tuple<std::string, std::string, pw::DataFlow, bool>> seen;
  for (auto& ep : *list) {
    // Whether an endpoint records from a monitor is asked of the Pulse type, so the general
    // pointer has to be cast down first.
    auto* p = dynamic_cast<pp::PulseEndpoint*>(ep.get());
    ASSERT_NE(p, nullptr);
    seen.emplace_back(*ep->id(), *ep->friendly_name(), *ep->data_flow(), p->is_monitor());
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::make_tuple(std::string("velto_pipe"), std::string("Pipe_Microphone"),
                                      pw::DataFlow::Capture, false)),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::make_tuple(std::string("velto_null"), std::string("Null_Output"), pw::DataFlow::Render,
                                      true)),
            seen.end());
  // A sink's monitor is itself a source on the server. It is reachable through the sink's
  // endpoint, so listing it again as a microphone would offer the same sound twice.
  for (auto& s : seen) EXPECT_NE(std::get<0>(s), "velto_null.monitor");
}

TEST(PulseBacking, DefaultEndpointIsTheServersDefaultSource) {
  auto e = connect();
  ASSERT_TRUE(e);
  auto d = e->default_endpoint(pw::DataFlow::Capture);
  ASSERT_TRUE(d.has_value());
  // Compared with what the server itself reports at this moment, since other tests move the
  // default source.
  EXPECT_EQ(*(*d)->id(), pt::pactl("get-default-source"));
  auto r = e->default_endpoint(pw::DataFlow::Render);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*(*r)->id(), "velto_null");
}

TEST(PulseBacking, MixFormatIsFloatAtTheSourceRate) {
  auto e = connect();
  auto ep = find(*e, "velto_pipe");
  ASSERT_TRUE(ep);
  auto c = ep->activate();
  ASSERT_TRUE(c.has_value());
  // The expected format is 32-bit float although the source may deliver something else; rate and
  // channel count are the source's own, 48000 and 2.
  auto f = (*c)->mix_format();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->is_float());
  EXPECT_EQ(f->bits_per_sample, 32);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->samples_per_sec, 48000u);
}

TEST(PulseBacking, CapturesWhatIsWrittenIntoThePipe) {
  auto e = connect();
  auto ep = find(*e, "velto_pipe");
  ASSERT_TRUE(ep);
  auto c = ep->activate();
  ASSERT_TRUE(c.has_value());
  auto client = *c;
  // Starts from the mix format and switches to 16-bit PCM. The dependent fields must follow: 2
  // channels of 2 bytes make a block of 4, and 48000 blocks a second make 192000 bytes.
  pw::WaveFormat f = *client->mix_format();
  f.format_tag = pw::WaveFormat::kTagPcm;
  f.bits_per_sample = 16;
  f.valid_bits_per_sample = 16;
  f.block_align = 4;
  f.avg_bytes_per_sec = 48000 * 4;
  f.cb_size = 0;
  f.sub_format = pw::WaveFormat::SubFormat::Pcm;
  // The duration is in units of 100 ns: 5000000 of them are 500 ms, which at 48000 frames a second
  // is the 24000 frames checked next.
  ASSERT_EQ(client->initialize(pw::kStreamFlagEventCallback, 5000000, 0, f), pw::kOk);
  EXPECT_EQ(*client->buffer_size(), 24000u);
  // The order matters: the stream is initialised for event callbacks first, gets its event next,
  // and is started last, so no data arrives without a way to signal it.
  auto ev = *pw::Event::create();
  ASSERT_EQ(client->set_event_handle(ev), pw::kOk);
  auto cap = *client->capture_client();
  ASSERT_EQ(client->start(), pw::kOk);

  // A ramp that cannot appear by chance: sample i is i mod 30000 + 1 on the
  // left and its negation on the right.
  std::vector<std::int16_t> ramp(48000 * 2);
  // One second of stereo. The values run from 1 to 30000 and fit 16 bits, and none is 0, so
  // silence cannot be taken for part of the ramp. The value 1 comes back at frame 30000, but the
  // first one found marks the start.
  for (std::size_t i = 0; i < ramp.size() / 2; ++i) {
    ramp[2 * i] = static_cast<std::int16_t>(i % 30000 + 1);
    ramp[2 * i + 1] = static_cast<std::int16_t>(-ramp[2 * i]);
  }
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 4.0);
  feeder.feed(ramp);

  std::vector<std::int16_t> got;
  pw::Event* handles[1] = {ev.get()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A wait of 200 ms that ends without a signal is no error; the loop simply looks again until the
  // deadline. One signal may stand for several packets, so the inner loop reads until the next
  // size is 0.
  while (std::chrono::steady_clock::now() < deadline) {
    auto w = pw::wait_any(std::span<pw::Event* const>(handles, 1), std::chrono::milliseconds(200));
    ASSERT_TRUE(w.has_value());
    for (;;) {
      auto n = cap->next_packet_size();
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      pw::CapturePacket p;
      ASSERT_EQ(cap->get_buffer(p), pw::kOk);
      auto* s = reinterpret_cast<const std::int16_t*>(p.data);
      // The samples are copied before the release, because the packet's memory is the client's
      // again after it. Two samples per frame.
      got.insert(got.end(), s, s + p.frames * 2);
      ASSERT_EQ(cap->release_buffer(p.frames), pw::kOk);
    }
    // The capture may begin with silence from before the feeder wrote. Reading can stop once 96000
    // samples, the ramp's length, follow the first 1.
    auto first = std::find(got.begin(), got.end(), std::int16_t{1});
    if (first != got.end() && got.end() - first >= static_cast<std::ptrdiff_t>(ramp.size())) break;
  }
  feeder.join();
  auto first = std::find(got.begin(), got.end(), std::int16_t{1});
  ASSERT_NE(first, got.end());
  // std::equal reads as many samples from `first` as the ramp has, so this length check has to
  // come before it.
  ASSERT_GE(got.end() - first, static_cast<std::ptrdiff_t>(ramp.size()));
  EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), first));
  EXPECT_EQ(client->stop(), pw::kOk);
}

TEST(PulseBacking, LoopbackOfASinkRecordsWhatIsPlayedOnIt) {
  auto e = connect();
  auto sink = find(*e, "velto_null");
  ASSERT_TRUE(sink);
  auto client = *sink->activate();
  auto f = *client->mix_format();
  // A sink is opened for recording with the loopback flag. The mix format is used unchanged, which
  // is why the packets are read as floats below.
  ASSERT_EQ(client->initialize(pw::kStreamFlagEventCallback | pw::kStreamFlagLoopback, 0, 0, f), pw::kOk);
  auto ev = *pw::Event::create();
  ASSERT_EQ(client->set_event_handle(ev), pw::kOk);
  auto cap = *client->capture_client();
  ASSERT_EQ(client->start(), pw::kOk);

  // Half a second of 440 Hz at half amplitude. The integer division i / channels gives the samples
  // of one frame the same time, so both channels carry the same tone.
  std::vector<float> tone(f.samples_per_sec / 2 * f.channels);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i / f.channels) * 2 * 3.14159265 * 440 /
                                                 f.samples_per_sec));
  // Playback runs beside the reading loop and starts after the capture has, so the beginning of
  // the tone is not missed.
  std::thread player([&] {
    (void)velto::platform::audio_out::system()->play(std::string("velto_null"), tone, f.samples_per_sec, f.channels);
  });
  double peak = 0;
  pw::Event* handles[1] = {ev.get()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends as soon as the tone is heard. The threshold 0.4 lies below the amplitude 0.5 to leave
  // room for conversion and far above silence.
  while (std::chrono::steady_clock::now() < deadline && peak < 0.4) {
    ASSERT_TRUE(pw::wait_any(std::span<pw::Event* const>(handles, 1), std::chrono::milliseconds(200)).has_value());
    for (;;) {
      auto n = cap->next_packet_size();
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      pw::CapturePacket p;
      ASSERT_EQ(cap->get_buffer(p), pw::kOk);
      auto* s = reinterpret_cast<const float*>(p.data);
      for (std::size_t i = 0; i < std::size_t{p.frames} * f.channels; ++i) peak = std::max(peak, double(std::fabs(s[i])));
      ASSERT_EQ(cap->release_buffer(p.frames), pw::kOk);
    }
  }
  // The thread uses `tone` and `f` by reference and must be joined before they go out of scope.
  player.join();
  EXPECT_GT(peak, 0.4);
}

TEST(PulseBacking, AReaderThatFallsBehindSeesADiscontinuity) {
  auto e = connect();
  auto ep = find(*e, "velto_pipe");
  ASSERT_TRUE(ep);
  auto client = *ep->activate();
  auto f = *client->mix_format();
  // 1000000 units of 100 ns hold 4800 frames, about a tenth of the second that is fed below
  // without a reader.
  ASSERT_EQ(client->initialize(pw::kStreamFlagEventCallback, 1000000, 0, f), pw::kOk);  // 100 ms
  auto ev = *pw::Event::create();
  ASSERT_EQ(client->set_event_handle(ev), pw::kOk);
  auto cap = *client->capture_client();
  ASSERT_EQ(client->start(), pw::kOk);
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 10.0);
  feeder.feed(std::vector<std::int16_t>(48000 * 2, 1000));  // one second, nobody reads
  feeder.join();
  pw::Event* handles[1] = {ev.get()};
  ASSERT_EQ(*pw::wait_any(std::span<pw::Event* const>(handles, 1), std::chrono::seconds(5)), 0);
  // Everything that arrived has been queued by now once a short pause passed
  // without new data.
  std::uint32_t frames = 0;
  bool discontinuity = false;
  // `quiet` counts waits of 100 ms without a signal, and three of them end the loop.
  for (int quiet = 0; quiet < 3;) {
    auto w = pw::wait_any(std::span<pw::Event* const>(handles, 1), std::chrono::milliseconds(100));
    ASSERT_TRUE(w.has_value());
    if (*w < 0) ++quiet;
    // Nothing is read until the first quiet wait. Draining earlier would make room while data is
    // still coming in and could hide the overflow this test is about.
    if (frames == 0 && quiet == 0) continue;
    for (;;) {
      auto n = cap->next_packet_size();
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      pw::CapturePacket p;
      ASSERT_EQ(cap->get_buffer(p), pw::kOk);
      discontinuity = discontinuity || (p.flags & pw::kBufferFlagDataDiscontinuity);
      frames += p.frames;
      ASSERT_EQ(cap->release_buffer(p.frames), pw::kOk);
    }
  }
  EXPECT_TRUE(discontinuity);
  // Fewer frames than the 48000 fed shows that some were dropped, and the next check shows that at
  // least a full buffer was kept for the reader.
  EXPECT_LT(frames, 48000u);
  EXPECT_GE(frames, *client->buffer_size());
}

// The flag and the kind of endpoint have to agree in both directions. Each attempt activates a new
// client, so a refused initialize has no effect on the next one.
TEST(PulseBacking, LoopbackFlagMustMatchTheEndpoint) {
  auto e = connect();
  auto mic = find(*e, "velto_pipe");
  auto sink = find(*e, "velto_null");
  ASSERT_TRUE(mic && sink);
  auto f = *(*mic->activate())->mix_format();
  EXPECT_EQ((*mic->activate())->initialize(pw::kStreamFlagEventCallback | pw::kStreamFlagLoopback, 0, 0, f),
            pw::kWrongEndpointType);
  auto sf = *(*sink->activate())->mix_format();
  EXPECT_EQ((*sink->activate())->initialize(pw::kStreamFlagEventCallback, 0, 0, sf), pw::kWrongEndpointType);
  EXPECT_EQ((*sink->activate())->initialize(pw::kStreamFlagEventCallback | pw::kStreamFlagLoopback, 0, 0, sf),
            pw::kOk);
}

TEST(PulseBacking, UnsupportedFormatsAreRefused) {
  auto e = connect();
  auto mic = find(*e, "velto_pipe");
  auto f = *(*mic->activate())->mix_format();
  // Just the sample width differs from a format the device offers, so the refusal must be about
  // that.
  f.bits_per_sample = 64;  // 64-bit float
  EXPECT_EQ((*mic->activate())->initialize(pw::kStreamFlagEventCallback, 0, 0, f), pw::kUnsupportedFormat);
}

TEST(PulseBacking, AGoneSourceAndAMovedDefaultAreReportedAsTheirCodes) {
  auto e = connect();
  const std::string fifo = pt::fixture_dir() + "/run/gone_pipe";
  // pactl prints the index of the loaded module. It is kept as text, because unloading by that
  // index is how the source is made to vanish later.
  const std::string module = pt::pactl("load-module module-pipe-source source_name=velto_gone file=" + fifo +
                                       " format=s16le rate=48000 channels=2");
  ASSERT_FALSE(module.empty());
  auto gone = find(*e, "velto_gone");
  ASSERT_TRUE(gone);
  auto client = *gone->activate();
  auto f = *client->mix_format();

  // A change of the server's default signals the watches of that flow; a
  // stream opened on the default endpoint keeps its device.
  auto watch = *pw::Event::create();
  auto render_watch = *pw::Event::create();
  // Both flows are watched, but the change concerns the capture side, so the wait must answer 0,
  // the position of the capture watch in the array.
  ASSERT_EQ(e->register_default_change(pw::DataFlow::Capture, watch), pw::kOk);
  ASSERT_EQ(e->register_default_change(pw::DataFlow::Render, render_watch), pw::kOk);
  pt::pactl("set-default-source velto_gone");
  pw::Event* wh[2] = {watch.get(), render_watch.get()};
  EXPECT_EQ(*pw::wait_any(std::span<pw::Event* const>(wh, 2), std::chrono::seconds(5)), 0);
  auto def = e->default_endpoint(pw::DataFlow::Capture);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*(*def)->id(), "velto_gone");
  // Opened while velto_gone is the default. After the default moves to velto_pipe this stream must
  // go on answering without an error, as checked below.
  auto dclient = *(*def)->activate();
  ASSERT_EQ(dclient->initialize(pw::kStreamFlagEventCallback, 0, 0, f), pw::kOk);
  auto dev = *pw::Event::create();
  ASSERT_EQ(dclient->set_event_handle(dev), pw::kOk);
  auto dcap = *dclient->capture_client();
  ASSERT_EQ(dclient->start(), pw::kOk);
  pt::pactl("set-default-source velto_pipe");
  EXPECT_EQ(*pw::wait_any(std::span<pw::Event* const>(wh, 2), std::chrono::seconds(5)), 0);
  EXPECT_TRUE(dcap->next_packet_size().has_value());
  e->unregister_default_change(watch.get());
  e->unregister_default_change(render_watch.get());
  pt::pactl("set-default-source velto_gone");
  // -1 means that the wait ran out: once unregistered, neither event is signalled by a further
  // change.
  EXPECT_EQ(*pw::wait_any(std::span<pw::Event* const>(wh, 2), std::chrono::milliseconds(300)), -1);
  // Moves the default back to velto_pipe before the module is unloaded, so the server is not left
  // with a default that disappears.
  pt::pactl("set-default-source velto_pipe");

  // A fixed endpoint's stream ends when its source goes away.
  ASSERT_EQ(client->initialize(pw::kStreamFlagEventCallback, 0, 0, f), pw::kOk);
  auto ev = *pw::Event::create();
  ASSERT_EQ(client->set_event_handle(ev), pw::kOk);
  auto cap = *client->capture_client();
  ASSERT_EQ(client->start(), pw::kOk);
  pt::pactl("unload-module " + module);
  pw::Event* h[1] = {ev.get()};
  // The loss of the device signals the stream's event too. A reader asleep in a wait would
  // otherwise not wake up to see the error.
  EXPECT_EQ(*pw::wait_any(std::span<pw::Event* const>(h, 1), std::chrono::seconds(5)), 0);
  ASSERT_FALSE(cap->next_packet_size().has_value());
  // Asked a second time, the stream gives the same error: it stays invalid after the first report.
  EXPECT_EQ(cap->next_packet_size().error(), pw::kDeviceInvalidated);

  // A gone device cannot be opened again.
  auto again = *gone->activate();
  // The stale endpoint still hands out a client; the loss shows at the first call that needs the
  // device.
  EXPECT_EQ(again->mix_format().error(), pw::kDeviceInvalidated);
  EXPECT_EQ(again->initialize(pw::kStreamFlagEventCallback, 0, 0, f), pw::kDeviceInvalidated);
}

TEST(PulseBacking, NoServerMeansServiceNotRunningOrNoEndpoints) {
  pp::PulseOptions o;
  // A socket path in the fixture folder where nobody listens. The bound of 500 ms keeps the
  // failing attempt short.
  o.server = "unix:" + pt::fixture_dir() + "/no-such-socket";
  o.connect_bound = std::chrono::milliseconds(500);
  auto e = pp::PulseEnumerator::connect(o);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), pw::kServiceNotRunning);
  // The same unreachable server, seen through the lazy enumerator with this option: the listing
  // succeeds with no endpoints, so a caller can treat it like a machine without audio devices.
  // Asking for a default still fails, with kNotFound rather than kServiceNotRunning.
  o.empty_when_unreachable = true;
  auto lazy = pp::PulseEnumerator::lazy(o);
  auto list = lazy->endpoints();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(lazy->default_endpoint(pw::DataFlow::Capture).error(), pw::kNotFound);
}

}  // namespace
