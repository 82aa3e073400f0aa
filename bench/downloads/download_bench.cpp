// Download throughput against a loopback server, in one run:
//   - the hub client with 4 parallel streams vs `curl -o` on the same file;
//   - SHA-256 verification speed;
//   - the share of the transfer time spent in progress reporting.
// Usage: velto_download_bench [megabytes] (default 512)
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "managers/model/download/progress.hpp"
#include "managers/model/verify.hpp"
#include "platform/hub/hub_download.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both downloads fetch the same in-memory bytes from a server running on a second thread of this
// process, one after the other, so they don't compete for the loopback or the disk. The hub's copy
// is then hashed.
int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  // Shifting by 20 turns MiB into bytes: 512 becomes 536870912. The size is thus a multiple of 8,
  // and the loop below fills it without a remainder.
  std::string content(mb << 20, '\0');
  // The fixed seed gives the same file content on every run of the same size.
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  httplib::Server server;
  // The pattern matches any path, so curl and the hub client get identical content whatever URL
  // they ask for.
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
    res.set_header("ETag", "\"blob\"");
    // The library answers Range requests itself for fixed-length content.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Hands over at most 1 MiB per call; the library calls again with
                               // an advanced offset until the requested range is sent.
                               return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  // Binding comes before the thread starts because the port is picked here and the URL needs it;
  // listening then blocks its thread until stop().
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const fs::path dir = fs::temp_directory_path() / ("velto-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // curl -o
  const auto c0 = Clock::now();
  const std::string cmd = "curl -s -o '" + (dir / "curl.bin").string() + "' " + base + "/org/m/resolve/main/f.bin";
  if (std::system(cmd.c_str()) != 0) std::cerr << "curl failed\n";
  const double curl_s = std::chrono::duration<double>(Clock::now() - c0).count();
  // The clock has been read by now, so the removal isn't counted in curl's time.
  fs::remove(dir / "curl.bin");

  // hub client, 4 streams, with progress reporting
  auto client = velto::platform::http::make_client({});
  // Atomic because the callbacks can come from several streams at once.
  std::atomic<std::uint64_t> progress_ns{0};
  std::atomic<std::uint64_t> events{0};
  auto clock = velto::utils::real_clock_ptr();
  auto reporter = std::make_shared<velto::download::ProgressReporter>(
      velto::download::ProgressContext{std::nullopt, "m", 0},
      [&](std::string_view, const std::string&) { ++events; }, clock);
  // Adds up the time spent inside callbacks across threads, so overlapping calls each count in
  // full.
  auto timed = [&](auto fn) {
    const auto a = Clock::now();
    fn();
    progress_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
  };
  velto::hub::HubProgressSink sink{[&](std::uint64_t n) { timed([&] { reporter->init(n); }); },
                                   [&](std::uint64_t n) { timed([&] { reporter->update(n); }); },
                                   [&] { timed([&] { reporter->finish(); }); }};
  velto::hub::HubFileRequest req{base, dir, "org/m", "main", "f.bin", 4};
  const auto h0 = Clock::now();
  auto path = velto::hub::download_file(**client, req, sink, velto::platform::http::make_cancel_token());
  const double hub_s = std::chrono::duration<double>(Clock::now() - h0).count();
  if (!path) {
    std::cerr << "hub download failed: " << path.error().text << "\n";
    return 1;
  }

  const auto s0 = Clock::now();
  auto digest = velto::download::sha256_file(*path);
  const double sha_s = std::chrono::duration<double>(Clock::now() - s0).count();

  const double mib = static_cast<double>(mb);
  // With curl at 0.5 s and the hub at 0.4 s the ratio prints 125%. Callback time is divided by
  // four streams' worth of transfer time: 16 ms over 4 * 0.4 s is 1%.
  std::cout << "file: " << mb << " MiB\n"
            << "curl -o:           " << curl_s << " s (" << mib / curl_s << " MiB/s)\n"
            << "hub, 4 streams:    " << hub_s << " s (" << mib / hub_s << " MiB/s) = " << 100.0 * curl_s / hub_s
            << "% of curl's throughput\n"
            << "sha-256:           " << sha_s << " s (" << (mib / 1024.0) / sha_s << " GiB/s)\n"
            << "progress reporting: " << progress_ns.load() / 1e6 << " ms of callback time over 4 streams, "
            << events.load() << " events = " << 100.0 * (progress_ns.load() / 1e9) / (4 * hub_s)
            << "% of the streams' time\n";
  // Stopping makes the listening call return; without it the join would wait forever.
  server.stop();
  t.join();
  fs::remove_all(dir);
  return 0;
}
