// Cloud client costs against the loopback cloud service.
//
//   BM_RawStatus     - GET /v1/status written by hand on one open socket and
//                      the reply read back: the service's own time and the
//                      loopback transport, the reference.
//   BM_CloudRequest  - the same request through the cloud request (headers,
//                      pooled connection, 40 s limit, body cap, decoding).
//   BM_CloudCall     - the same through the authenticated call (the store
//                      read and its tokens unsealed before the request).
//   BM_RawTidy       - POST /v1/tidy with a dictation's body, by hand.
//   BM_Tidy          - the cloud tidy of post-processing (body built from the
//                      settings, the call, the reply decoded, the change
//                      announced).
//
// Request overhead = median(BM_CloudRequest) - median(BM_RawStatus);
// tidy round trip beyond the service = median(BM_Tidy) - median(BM_RawTidy).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cloud_service/cloud_service.hpp"
#include "cloud_service/raw_connection.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/request.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_cloud/tidy.hpp"
#include "support/temp_dir.hpp"

namespace qc = velto::quib_cloud;

namespace {

struct World {
  velto::test::TempDir home{"cloud-bench"};
  std::shared_ptr<velto::platform::shell::FakeShell> shell = std::make_shared<velto::platform::shell::FakeShell>();
  std::unique_ptr<velto::test::CloudService> service = velto::test::CloudService::start();
  std::string device, session;
  World() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv(qc::kServiceOriginVariable, service->base_url().c_str(), 1);
    shell->set_data_dir(home.path() / "app");
    qc::set_app(velto::platform::shell::AppHandle(shell));
    device = service->add_device();
    session = service->add_session("a@b.c", device);
    qc::CloudStore::set_device_token(device);
    qc::CloudStore::set_session(session, "a@b.c");
  }
};

World& world() {
  static World w;
  return w;
}

std::string head(const std::string& line, const std::string& body = {}) {
  const World& w = world();
  std::string r = line + "\r\nHost: 127.0.0.1\r\nUser-Agent: " + qc::user_agent() + "\r\nAuthorization: Bearer " +
                  w.device + "\r\nx-session-token: " + w.session + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

velto::settings::AppSettings tidy_settings() {
  velto::settings::AppSettings s;
  s.custom_words = {"Velto", "PocketSphinx", "Quibquibquib"};
  s.selected_language = "en";
  return s;
}
const std::string kText = "so the quick brown fox jumps over the lazy dog and then we ship it on friday";

void BM_RawStatus(benchmark::State& state) {
  velto::test::RawConnection c(world().service->port());
  const std::string req = head("GET /v1/status HTTP/1.1");
  for (auto _ : state)
    if (!c.ok() || !c.round_trip(req)) state.SkipWithError("raw exchange failed");
}
BENCHMARK(BM_RawStatus)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CloudRequest(benchmark::State& state) {
  qc::RequestSpec spec;
  spec.path = "/v1/status";
  spec.device_token = world().device;
  spec.session_token = world().session;
  for (auto _ : state) {
    auto r = qc::cloud_request<velto::ipc::StatusResponse>(spec);
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CloudRequest)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CloudCall(benchmark::State& state) {
  (void)world();
  for (auto _ : state) {
    auto r = qc::call<velto::ipc::StatusResponse>(qc::Method::Get, "/v1/status");
    if (!r) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CloudCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawTidy(benchmark::State& state) {
  velto::test::RawConnection c(world().service->port());
  const std::string body = qc::tidy_request_body(tidy_settings(), kText, {{"teh", "the"}}, {}).to_string();
  const std::string req = head("POST /v1/tidy HTTP/1.1", body);
  for (auto _ : state)
    if (!c.ok() || !c.round_trip(req)) state.SkipWithError("raw exchange failed");
}
BENCHMARK(BM_RawTidy)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Tidy(benchmark::State& state) {
  (void)world();
  const auto s = tidy_settings();
  for (auto _ : state) {
    auto r = qc::tidy_text(s, kText, {{"teh", "the"}}, {});
    if (!r) state.SkipWithError("tidy failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Tidy)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
