// The PulseAudio backing of the endpoint layer against a real daemon.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/wasapi/linux/pulse_backing.hpp"
#include "pulse/pulse_helpers.hpp"

namespace {

namespace pw = velto::platform::wasapi;
namespace pp = velto::platform::wasapi::pulse;
namespace pt = velto::pulse_testing;

std::shared_ptr<pp::PulseEnumerator> connect() {
  pp::PulseOptions o;
  o.server = pt::server();
  auto e = pp::PulseEnumerator::connect(o);
  EXPECT_TRUE(e.has_value());
  return e ? *e : nullptr;
}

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
  for (auto& s : seen) EXPECT_NE(std::get<0>(s), "velto_null.monitor");
}

TEST(PulseBacking, DefaultEndpointIsTheServersDefaultSource) {
  auto e = connect();
  ASSERT_TRUE(e);
  auto d = e->default_endpoint(pw::DataFlow::Capture);
  ASSERT_TRUE(d.has_value());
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
  pw::WaveFormat f = *client->mix_format();
  f.format_tag = pw::WaveFormat::kTagPcm;
  f.bits_per_sample = 16;
  f.valid_bits_per_sample = 16;
  f.block_align = 4;
  f.avg_bytes_per_sec = 48000 * 4;
  f.cb_size = 0;
  f.sub_format = pw::WaveFormat::SubFormat::Pcm;
  ASSERT_EQ(client->initialize(pw::kStreamFlagEventCallback, 5000000, 0, f), pw::kOk);
  EXPECT_EQ(*client->buffer_size(), 24000u);
  auto ev = *pw::Event::create();
  ASSERT_EQ(client->set_event_handle(ev), pw::kOk);
  auto cap = *client->capture_client();
  ASSERT_EQ(client->start(), pw::kOk);

  // A ramp that cannot appear by chance: sample i is i mod 30000 + 1 on the
  // left and its negation on the right.
  std::vector<std::int16_t> ramp(48000 * 2);
  for (std::size_t i = 0; i < ramp.size() / 2; ++i) {
    ramp[2 * i] = static_cast<std::int16_t>(i % 30000 + 1);
    ramp[2 * i + 1] = static_cast<std::int16_t>(-ramp[2 * i]);
  }
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 4.0);
  feeder.feed(ramp);

  std::vector<std::int16_t> got;
  pw::Event* handles[1] = {ev.get()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
      got.insert(got.end(), s, s + p.frames * 2);
      ASSERT_EQ(cap->release_buffer(p.frames), pw::kOk);
    }
    auto first = std::find(got.begin(), got.end(), std::int16_t{1});
    if (first != got.end() && got.end() - first >= static_cast<std::ptrdiff_t>(ramp.size())) break;
  }
  feeder.join();
  auto first = std::find(got.begin(), got.end(), std::int16_t{1});
  ASSERT_NE(first, got.end());
  ASSERT_GE(got.end() - first, static_cast<std::ptrdiff_t>(ramp.size()));
  EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), first));
  EXPECT_EQ(client->stop(), pw::kOk);
}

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
  f.bits_per_sample = 64;  // 64-bit float
  EXPECT_EQ((*mic->activate())->initialize(pw::kStreamFlagEventCallback, 0, 0, f), pw::kUnsupportedFormat);
}

TEST(PulseBacking, NoServerMeansServiceNotRunningOrNoEndpoints) {
  pp::PulseOptions o;
  o.server = "unix:" + pt::fixture_dir() + "/no-such-socket";
  o.connect_bound = std::chrono::milliseconds(500);
  auto e = pp::PulseEnumerator::connect(o);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), pw::kServiceNotRunning);
  o.empty_when_unreachable = true;
  auto lazy = pp::PulseEnumerator::lazy(o);
  auto list = lazy->endpoints();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(lazy->default_endpoint(pw::DataFlow::Capture).error(), pw::kNotFound);
}

}  // namespace
