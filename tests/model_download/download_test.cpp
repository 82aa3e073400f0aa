// Model downloads against loopback peers: resumable transfers, hub attempts
// with retries and the mirror fallback, progress events and the driver.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "catalog/catalog.hpp"
#include "json/json.hpp"
#include "support/http_peer.hpp"
#include "logging/log.hpp"
#include "managers/model/download/downloads.hpp"
#include "platform/hub/hub_cache.hpp"
#include "platform/hub/hub_download.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "support/memory_limit.hpp"
#include "support/syscall_trace.hpp"
#include "support/temp_dir.hpp"

namespace velto::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Peer;

// The sequence of mt19937 is fixed by the C++ standard, so the same length and seed give the same
// bytes in every run and process. The last test relies on this when it works out a digest made in
// another process. Each number is cut down to its low eight bits.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Calls OpenSSL directly, so the expected digests do not come from the code under test. Each byte
// gives two digits, high half first: 0xab becomes "ab".
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Creates the folder when needed and replaces earlier content, which lets one test set up the same
// partial file several times.
void write_file(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A body sent chunked, so that the server library leaves status and ranges
// as the handler set them.
void send_body(httplib::Response& res, std::string body) {
  // The body is moved into the provider because the server calls it after the handler has
  // returned, when the handler's locals are gone. The offset counts the bytes sent so far.
  res.set_chunked_content_provider("application/octet-stream",
                                   [body = std::move(body)](std::size_t offset, httplib::DataSink& sink) {
                                     // Also reached at once for an empty body, which then ends
                                     // without any data.
                                     if (offset >= body.size()) {
                                       sink.done();
                                       return true;
                                     }
                                     // At most 64 KiB at a time; a body of 100,000 bytes goes out
                                     // as 65,536 and then 34,464.
                                     const std::size_t n = std::min<std::size_t>(65536, body.size() - offset);
                                     return sink.write(body.data() + offset, n);
                                   });
}

// Serves `content` honouring "Range: bytes=N-" and "bytes=N-M".
void serve_ranges(const std::string& content, const httplib::Request& req, httplib::Response& res,
                  std::size_t content_range_shift = 0) {
  std::string range = req.get_header_value("Range");
  if (range.empty()) {
    res.status = 200;
    send_body(res, content);
    return;
  }
  // Skips the six characters of "bytes="; the conversion stops at the dash, so "bytes=300000-"
  // gives 300000.
  std::size_t from = std::stoull(range.substr(6));
  std::size_t dash = range.find('-');
  // Nothing after the dash means up to the last byte. "bytes=0-0" gives 0, while "bytes=300000-"
  // on a body of 1,048,576 bytes gives 1048575.
  std::size_t to = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : content.size() - 1;
  // Equality counts as beyond the end: the last valid start in 100,000 bytes is 99,999, so a
  // client that already holds the whole file lands here.
  if (from >= content.size()) {
    // As most servers do: a small page explaining the refusal.
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
    send_body(res, "<html><body><h1>416 Range Not Satisfiable</h1></body></html>");
    return;
  }
  res.status = 206;
  // The shift changes only what the header claims. With a request from 5000 and a shift of 5000 it
  // says 0, while the body still starts at 5000. The numbers are unsigned, so the shift must not
  // exceed the requested start.
  res.set_header("Content-Range", "bytes " + std::to_string(from - content_range_shift) + "-" + std::to_string(to) +
                                      "/" + std::to_string(content.size()));
  // Both ends of a range are inclusive, hence the added one: "bytes=0-0" sends a single byte.
  send_body(res, content.substr(from, to - from + 1));
}

// Collects events from whichever thread emits them. Tests poll the list while a download is still
// running, so access goes through the mutex and the readers return copies. The callback from
// emit() points at this object, which has to outlive the download environment.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  Emit emit() {
    return [this](std::string_view e, const std::string& p) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(std::string(e), p);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : list) out.push_back(e);
    return out;
  }
  // Keeps the order in which the events arrived, so the first and last payloads are the first and
  // last reports.
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : list) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
};

// Runs single transfers from one loopback peer into one partial file. The member order matters:
// the environment holds a callback into events_, so it is declared after it and destroyed before
// it.
class ResumableTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = default_env(events_.emit()); }
  // The size and digest may each be left out, to act as a caller that does not know them. The
  // address and the partial path stay the same, so a second request in one test resumes what the
  // first one left.
  ResumableRequest request(std::optional<std::uint64_t> size, std::optional<std::string> sha) {
    return {size, ProgressContext{std::nullopt, "m", 0}, peer_.base() + "/file.bin", dir_.path() / "file.bin.partial",
            std::move(sha)};
  }
  test::TempDir dir_{"velto-download"};
  Peer peer_;
  Events events_;
  DownloadEnv env_;
  model::CancelToken cancel_;
};

TEST_F(ResumableTest, ResumesAPartialFileAndVerifiesIt) {
  // 1,048,576 bytes, of which the first 300,000 are already on disk, so 748,576 are left to fetch.
  const std::string content = random_bytes(1 << 20, 1);
  write_file(dir_.path() / "file.bin.partial", content.substr(0, 300000));
  peer_.then([&](const httplib::Request& req, httplib::Response& res) { serve_ranges(content, req, res); });
  auto r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, TransferOutcome::Completed);
  EXPECT_EQ(peer_.requests().at(0).header("range"), "bytes=300000-");
  // The digest covers the kept part as well as the new bytes, so a resume that repeated or skipped
  // a byte would show here.
  EXPECT_EQ(sha256_hex(read_file(dir_.path() / "file.bin.partial")), sha256_hex(content));
  auto names = events_.names();
  ASSERT_GE(names.size(), 3u);
  // Verification comes after the transfer, so its two events are the last ones.
  EXPECT_EQ(names[names.size() - 2], "model-verification-started");
  EXPECT_EQ(names.back(), "model-verification-completed");
  // Progress: member order, never decreasing, no speed at first.
  auto progress = events_.payloads("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // The kept part counts as downloaded from the first report: 300,000, not 0.
  EXPECT_TRUE(progress.front().starts_with(R"({"model_id":"m","downloaded":300000,"total":1048576,"percentage":)"));
  EXPECT_TRUE(progress.front().ends_with(R"(,"bytes_per_sec":null})"));
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    auto v = json::Value::parse(p);
    ASSERT_TRUE(v);
    std::uint64_t d = *v->find("downloaded")->as_number()->as_u64();
    // Equal values are allowed, since a report may come without new bytes having arrived.
    EXPECT_GE(d, last);
    last = d;
  }
  // The last report has to show the full size, or a progress bar would stop short of the end.
  EXPECT_EQ(last, content.size());
}

// Four answers in turn, each followed by what it does to the partial file. It goes when its bytes
// are wrong or cannot be matched to the server's, and stays when the answer says nothing about
// them.
TEST_F(ResumableTest, ServerAnswersTheRangeBadly) {
  const std::string content = random_bytes(200000, 2);
  const fs::path partial = dir_.path() / "file.bin.partial";
  // A 200 answer replaces the partial file with the whole body.
  write_file(partial, std::string(1000, 'x'));
  peer_.then([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    send_body(res, content);
  });
  auto r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(partial), content);

  // A Content-Range that starts elsewhere deletes the partial file.
  write_file(partial, content.substr(0, 5000));
  // The request asks from 5000 and the shift makes the header say 0. Appending such a body could
  // put bytes in the wrong place.
  peer_.then([&](const httplib::Request& req, httplib::Response& res) { serve_ranges(content, req, res, 5000); });
  r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server returned Content-Range starting at Some(0), expected 5000");
  EXPECT_FALSE(fs::exists(partial));

  // Wrong bytes: the checksum fails and nothing is left.
  peer_.then([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The right length from another seed, so a size check would pass and only the digest can tell.
    send_body(res, random_bytes(content.size(), 3));
  });
  r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(partial));

  // A server error keeps the partial file.
  write_file(partial, content.substr(0, 5000));
  // An error status carries no file data, so the 5,000 bytes on disk are still good for a later
  // try.
  peer_.then([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    send_body(res, "no");
  });
  r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server returned HTTP 500");
  EXPECT_TRUE(fs::exists(partial));
}

TEST_F(ResumableTest, ARangeBeyondTheEndIsAnsweredWith416AndABody) {
  const std::string content = random_bytes(100000, 12);
  const fs::path partial = dir_.path() / "file.bin.partial";
  peer_.then([&](const httplib::Request& req, httplib::Response& res) { serve_ranges(content, req, res); });

  // Size unknown, digest known: the partial file already holds the whole
  // object, and the check decides.
  write_file(partial, content);
  // Without a size the client cannot tell that the file is complete, so it asks for what follows
  // byte 100,000 and is answered 416.
  auto r = download_resumable(env_, request(std::nullopt, sha256_hex(content)), cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, TransferOutcome::Completed);
  EXPECT_EQ(peer_.requests().back().header("range"), "bytes=100000-");
  // The small page sent with the 416 must not be appended to the file.
  EXPECT_EQ(read_file(partial), content);
  EXPECT_EQ(events_.names().back(), "model-verification-completed");

  // The catalog expects more than the server has: the partial file goes.
  write_file(partial, content);
  // 105,000 bytes are expected and the server has 100,000, so resuming could never reach the end.
  // Here the 416 is an error, where without a known size it led to the check.
  r = download_resumable(env_, request(content.size() + 5000, sha256_hex(content)), cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server object ends before the expected size (HTTP 416)");
  EXPECT_FALSE(fs::exists(partial));
}

// The mirror's address answers with a redirect to where the bytes are: the
// request, its Range header included, goes on to the next address while it
// is one a download may follow, at most ten times.
TEST_F(ResumableTest, RedirectsAreFollowedOnlyToAllowedAddressesAndOnlyTenTimes) {
  const std::string content = random_bytes(400000, 21);
  const fs::path partial = dir_.path() / "file.bin.partial";
  // A second server with its own port, so its request list shows whether a redirect was really
  // followed.
  Peer store;
  store.then([&](const httplib::Request& req, httplib::Response& res) { serve_ranges(content, req, res); });
  // Builds a handler. The address is moved into it because the peer calls it long after this
  // function has returned.
  auto redirect_to = [](std::string location, int status = 302) {
    return [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
      // Streamed, as serve_ranges does: the test server would otherwise
      // apply the request's Range to this short body and answer 416.
      send_body(res, "moved");
    };
  };

  // 302 to another loopback address that serves ranges: the kept part is
  // asked for there, and the whole file verifies.
  write_file(partial, content.substr(0, 100000));
  peer_.then(redirect_to(store.base() + "/blobs/file.bin"));
  auto r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, TransferOutcome::Completed);
  EXPECT_EQ(peer_.requests().back().header("range"), "bytes=100000-");
  // One request in all: the kept 100,000 bytes were not fetched a second time.
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests().back().target, "/blobs/file.bin");
  EXPECT_EQ(store.requests().back().header("range"), "bytes=100000-");
  EXPECT_EQ(read_file(partial), content);

  // Addresses a download never follows, and one redirect too many.
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string error;
  };
  // The scripts only run inside the loop below, so each refusal sets up the peer just before its
  // own request.
  const std::vector<Case> refused = {
      {"plain http off this computer", [&] { peer_.then(redirect_to("http://downloads.example.com/file.bin", 307)); },
       "refusing a redirect to http://downloads.example.com/file.bin: downloads follow only https addresses "
       "(plain http only on this computer)"},
      {"another scheme", [&] { peer_.then(redirect_to("ftp://127.0.0.1/file.bin", 301)); },
       "refusing a redirect to ftp://127.0.0.1/file.bin: downloads follow only https addresses (plain http only on "
       "this computer)"},
      {"no Location", [&] { peer_.then_status(302, ""); }, "server returned HTTP 302 without a Location"},
      {"an eleventh hop",
       [&] {
         // Each answer sends the request back to the same address, relative.
         peer_.then(redirect_to("/again/file.bin", 308));
       },
       "too many redirects: more than 10 from " + peer_.base() + "/file.bin"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    write_file(partial, content.substr(0, 5000));
    // The peer's request list goes on growing through the test, so this case's share is the
    // difference.
    const std::size_t asked = peer_.requests().size();
    c.script();
    r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The kept part stays for a later try.
    EXPECT_EQ(read_file(partial), content.substr(0, 5000));
    if (c.error.starts_with("too many")) {
      // The first request and ten followed redirects make eleven; the answer to the eleventh is
      // one redirect too many.
      EXPECT_EQ(peer_.requests().size() - asked, 11u);
    }
  }
  // Still the one request from the first step: no refused case reached the second server.
  EXPECT_EQ(store.requests().size(), 1u);
}

// Sixty seconds of silence pass on a virtual clock while the sockets and threads run in real time.
// The test therefore moves the clock in small steps and waits for the download to react to each.
TEST_F(ResumableTest, StalledTransferEndsAfterSixtySecondsOfSilence) {
  auto clock = std::make_shared<utils::VirtualClock>();
  env_.clock = clock;
  const std::string first = random_bytes(4096, 4);
  std::atomic<bool> release{false};
  peer_.then([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Length", "100000");
    // Promises 100,000 bytes and sends 4,096. The connection is then held open, since closing it
    // would look like a broken transfer and not a silent one.
    res.set_content_provider(100000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               // Gives up after 3,000 waits of 10 ms, about 30 s, so a failing
                               // test cannot hold the server thread for good.
                               for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
                               return false;
                             });
  });
  std::expected<TransferOutcome, std::string> r;
  // Runs on its own thread because this one has to move the clock meanwhile.
  std::thread t([&] { r = download_resumable(env_, request(std::nullopt, std::nullopt), cancel_); });
  // Wait until the first bytes are on disk, then let 61 s of silence pass.
  for (int i = 0; i < 500 && (!fs::exists(dir_.path() / "file.bin.partial") ||
                               fs::file_size(dir_.path() / "file.bin.partial") < first.size());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // One virtual second at a time, each answered by a progress event, until
  // the download gives up.
  std::atomic<bool> finished{false};
  // Joins the transfer and then raises the flag, so the loop below can ask whether it has ended
  // without blocking. The result is read only after this thread has been joined.
  std::thread watch([&] {
    t.join();
    finished = true;
  });
  // Eighty steps leave room beyond the sixty seconds, as some may pass before the silence is
  // counted.
  for (int i = 0; i < 80 && !finished; ++i) {
    const auto before = events_.payloads("model-download-progress").size();
    // Time moved before anyone waits on the clock could be lost to the download, so a waiter is
    // required first.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(1s);
    // Up to one real second for the progress event that answers this step.
    for (int k = 0; k < 200 && !finished && events_.payloads("model-download-progress").size() == before; ++k) {
      std::this_thread::sleep_for(5ms);
    }
  }
  watch.join();
  // Released only after the download has ended, so it was the silence and not a closed connection
  // that ended it.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transfer stalled: no data for 60s");
  // What arrived before the silence stays on disk for a resume.
  EXPECT_EQ(fs::file_size(dir_.path() / "file.bin.partial"), first.size());
  // Progress kept coming once a second while stalled.
  EXPECT_GE(events_.payloads("model-download-progress").size(), 30u);
}

// The cancellation comes from the server's side of the transfer, at a known point, instead of
// depending on a timer.
TEST_F(ResumableTest, CancelKeepsThePartialFile) {
  const std::string content = random_bytes(1 << 20, 5);
  peer_.then([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // A quarter of the 1 MiB body has been sent by now, and the wait
                               // below makes sure that some of it has reached the disk.
                               if (offset >= 262144) {
                                 // Cancel once the client has written some of it.
                                 const auto partial = dir_.path() / "file.bin.partial";
                                 for (int i = 0; i < 200 && (!fs::exists(partial) || fs::file_size(partial) == 0); ++i) {
                                   std::this_thread::sleep_for(5ms);
                                 }
                                 cancel_.cancel();
                                 // Gives the client a moment to notice before more data arrives;
                                 // without it a quick transfer might finish first.
                                 std::this_thread::sleep_for(20ms);
                               }
                               return sink.write(content.data() + offset, std::min<std::size_t>(16384, content.size() - offset));
                             });
  });
  auto r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  // A cancelled transfer is an outcome and not an error, so the result holds a value.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, TransferOutcome::Cancelled);
  EXPECT_TRUE(fs::exists(dir_.path() / "file.bin.partial"));
}

// The first download runs in a process of its own and is killed, so no destructor or clean-up code
// gets to run. What is on disk at that moment must be enough to carry on from.
TEST_F(ResumableTest, AKilledDownloadResumesFromItsPartialFile) {
  const std::string content = random_bytes(4 << 20, 11);
  const fs::path partial = dir_.path() / "file.bin.partial";
  std::atomic<bool> slow{true};
  peer_.then([&](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    const std::size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
    res.status = range.empty() ? 200 : 206;
    if (!range.empty()) {
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                          std::to_string(content.size()));
    }
    // The start is captured by value because it is a local of the handler, which has returned by
    // the time the provider runs.
    res.set_chunked_content_provider("application/octet-stream", [&, from](std::size_t offset, httplib::DataSink& sink) {
      // The offset counts from the start of this answer, so the position in the file is the
      // range's start plus the offset.
      const std::size_t at = from + offset;
      if (at >= content.size()) {
        sink.done();
        return true;
      }
      // 4 MiB in pieces of 32,768 bytes is 128 pieces, at 20 ms each more than two and a half
      // seconds. That leaves time to kill the child half-way.
      if (slow) std::this_thread::sleep_for(20ms);
      return sink.write(content.data() + at, std::min<std::size_t>(32768, content.size() - at));
    });
  });
  platform::process::SpawnOptions o;
  o.program = VELTO_TEST_FETCH;
  // The child takes these by position: address, partial file, size, digest.
  o.args = {peer_.base() + "/file.bin", partial.string(), std::to_string(content.size()), sha256_hex(content)};
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  auto child = platform::process::Child::spawn(o);
  ASSERT_TRUE(child);
  for (int i = 0; i < 1000 && (!fs::exists(partial) || fs::file_size(partial) < 200000); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(child->kill());
  // Waiting until the child is gone makes sure that nothing is still being written when the size
  // is taken.
  ASSERT_TRUE(child->wait());
  // How much was written depends on timing, so the expected range below is built from the size
  // found here.
  const auto left = fs::file_size(partial);
  ASSERT_GT(left, 0u);
  ASSERT_LT(left, content.size());
  slow = false;
  auto r = download_resumable(env_, request(content.size(), sha256_hex(content)), cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(peer_.requests().back().header("range"), "bytes=" + std::to_string(left) + "-");
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
}

// ---- Hub attempts, mirrors and the driver ----------------------------------------------

constexpr const char* kRepo = "org/test-model";
// Forty hex digits, the form of a git commit id. It serves as the pinned revision in the request
// path, as the commit the hub reports, and as the name of the snapshot folder.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// Wires a catalog of one model, a manager and the download driver to two loopback peers, one as
// the hub and one as the mirror. The back-off waits run on a virtual clock, so a test passes them
// by hand. The tests script the peers and look at the files, the events and the log.
class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    // The last test in this document rebuilds these bytes from the same length and seed to work
    // out the blob's name, so both places have to change together.
    content_ = random_bytes(300000, 7);
    catalog::Catalog c;
    c.schema = 2;
    catalog::CatalogModel m;
    m.id = "test-model";
    m.name = "Test Model";
    m.repository = kRepo;
    m.revision = kRevision;
    m.family = "test";
    m.languages = {"en"};
    m.quant = "q8";
    m.role = "asr";
    // The size and digest are those of the bytes the peers serve; the wrong-bytes test fails only
    // because its body no longer matches them.
    m.files = {{"q8", catalog::CatalogFile{"model-q8.bin", content_.size(), sha256_hex(content_)}}};
    c.models.push_back(m);
    view_ = std::make_unique<catalog::CatalogView>(std::move(c));
    model::ModelManagerConfig cfg{.host = {.get_selected_model = [] { return std::string(); },
                 .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .onboarding_completed = [] { return true; },
                 .emit = events_.emit()}};
    cfg.app_data_dir = dir_.path() / "data";
    cfg.hub_cache.hf_home = dir_.path() / "hf";
    // A plain pointer: the view has to exist before this line and outlive the manager, which the
    // order of the members sees to.
    cfg.catalog = view_.get();
    auto mm = model::ModelManager::create(std::move(cfg));
    EXPECT_TRUE(mm) << (mm ? "" : mm.error());
    manager_ = *mm;
    clock_ = std::make_shared<utils::VirtualClock>();
    DownloadConfig dc;
    dc.env = default_env(events_.emit());
    // Replaces the clock of the default environment, so retries and the stall watch wait until a
    // test moves the time.
    dc.env.clock = clock_;
    dc.hub_endpoint = hub_.base();
    // The mirror's base has a path of its own. Repository, revision and file name are added after
    // it, as in /m1/org/test-model/ and so on.
    dc.mirror_bases = std::vector<std::string>{mirror_.base() + "/m1"};
    downloads_ = std::make_unique<ModelDownloads>(manager_, std::move(dc));
  }

  // The hub's resolve endpoint.
  void hub_serves(int failing_first = 0) {
    // The first failing_first requests are answered with 500 and later ones are served. Tests pass
    // 1000 to keep the hub failing throughout, more than four attempts ask for.
    hub_.then([this, failing_first](const httplib::Request& req, httplib::Response& res) {
      // Counted before comparing, so 0 serves the very first request. The counter is atomic
      // because several streams may ask at the same time.
      if (served_++ < failing_first) {
        res.status = 500;
        res.set_content("busy", "text/plain");
        return;
      }
      if (req.path != std::string("/") + kRepo + "/resolve/" + kRevision + "/model-q8.bin") {
        res.status = 404;
        return;
      }
      // The cache is laid out from these two headers: the commit names the snapshot folder, and
      // the ETag without its quotes names the blob.
      res.set_header("X-Repo-Commit", kRevision);
      res.set_header("ETag", "\"" + sha256_hex(content_) + "\"");
      serve_ranges(content_, req, res);
    });
  }

  // Lets the back-off waits of 2, 4 and 8 s pass on the virtual clock, each
  // once its retry line is logged.
  // Downloads the hub file on a thread of its own while the test clock
  // passes the three back-offs, and returns how it ended.
  std::expected<void, std::string> download_past_back_offs(log::Capture& capture) {
    std::expected<void, std::string> r;
    std::thread t([&] { r = downloads_->download_model_command(std::string(kRepo) + "/model-q8.bin"); });
    pass_back_offs(capture);
    // The result is written by the thread, so it may only be read after the join.
    t.join();
    return r;
  }

  // Passes the waits between four attempts. The log line shows which back-off has been reached,
  // and only then is the clock moved by that many seconds.
  void pass_back_offs(log::Capture& capture) {
    for (int wait : {2, 4, 8}) {
      const std::string line = "retrying with 1 stream(s) in " + std::to_string(wait) + "s";
      // Up to ten real seconds for each line, since the failing requests before it run in real
      // time.
      for (int i = 0; i < 1000 && !capture.contains(line); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(capture.contains(line)) << line;
      // The line may be logged shortly before the wait begins. Moving the clock too early would
      // leave the download waiting for time that has already passed.
      ASSERT_TRUE(clock_->wait_for_waiters(1));
      clock_->advance(std::chrono::seconds(wait));
    }
  }

  test::TempDir dir_{"velto-hub"};
  std::string content_;
  Peer hub_, mirror_;
  std::atomic<int> served_{0};
  Events events_;
  std::unique_ptr<catalog::CatalogView> view_;
  std::shared_ptr<model::ModelManager> manager_;
  std::shared_ptr<utils::VirtualClock> clock_;
  // Declared last and so destroyed first, while the manager, the clock, the events and the peers
  // it uses still exist.
  std::unique_ptr<ModelDownloads> downloads_;
};

TEST_F(HubTest, HubFileLandsInTheCacheLayout) {
  hub_serves();
  auto r = downloads_->download_model_command(std::string(kRepo) + "/model-q8.bin");
  ASSERT_TRUE(r) << r.error();
  auto found = hub::hub_cache_lookup(manager_->hub_cache_dirs(), kRepo, kRevision, "model-q8.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(read_file(*found), content_);
  EXPECT_TRUE(fs::is_symlink(*found));
  // The link is relative: from snapshots/ and the commit folder it goes up two levels to blobs/,
  // so the cache still works when its folder is moved.
  EXPECT_EQ(fs::read_symlink(*found).string(), "../../blobs/" + sha256_hex(content_));
  // The payload is a JSON string, so the quotes belong to it.
  EXPECT_EQ(events_.payloads("model-download-complete"),
            std::vector<std::string>{"\"org/test-model/model-q8.bin\""});
  auto info = manager_->get_model_info(std::string(kRepo) + "/model-q8.bin");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_downloaded);
  EXPECT_FALSE(info->is_downloading);
}

// A branch name as the revision: the cache records which commit it named,
// and a second download of a newer commit replaces that record and the link.
TEST_F(HubTest, ABranchNameIsRecordedInRefs) {
  const std::string newer = "fedcba9876543210fedcba9876543210fedcba98";
  // Chooses which commit the branch stands for, the first one in round 0 and the newer one
  // afterwards.
  std::atomic<int> round{0};
  hub_.then([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != std::string("/") + kRepo + "/resolve/main/model-q8.bin") {
      res.status = 404;
      return;
    }
    res.set_header("X-Repo-Commit", round.load() == 0 ? kRevision : newer.c_str());
    res.set_header("ETag", "\"" + sha256_hex(content_) + "\"");
    serve_ranges(content_, req, res);
  });
  auto client = platform::http::make_client(platform::http::ClientOptions{});
  ASSERT_TRUE(client);
  const fs::path cache = dir_.path() / "hub-cache";
  // In order: server, cache folder, repository, revision, file, and the number of streams.
  const hub::HubFileRequest req{hub_.base(), cache, kRepo, "main", "model-q8.bin", 1};
  const fs::path repo = cache / "models--org--test-model";
  for (const std::string& commit : {std::string(kRevision), newer}) {
    SCOPED_TRACE(commit);
    // Both rounds serve the same bytes under the same ETag, so the blob keeps its name while the
    // branch record and the snapshot folder change.
    auto got = hub::download_file(**client, req, {}, nullptr);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, repo / "snapshots" / commit / "model-q8.bin");
    EXPECT_EQ(read_file(*got), content_);
    EXPECT_EQ(read_file(repo / "refs" / "main"), commit);
    ++round;
  }
  // Looking the file up by branch goes through the record in refs, so it has to find the newer
  // snapshot although the older one was made first.
  auto found = hub::hub_cache_lookup({cache}, kRepo, "main", "model-q8.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, repo / "snapshots" / newer / "model-q8.bin");
}

// The first attempt uses four streams and the retries one each. After 2, 4 and 8 seconds of
// back-off the fourth failure ends the hub's turn and the mirror is asked.
TEST_F(HubTest, FourAttemptsWithBackOffThenTheMirror) {
  hub_serves(1000);
  mirror_.then([this](const httplib::Request& req, httplib::Response& res) { serve_ranges(content_, req, res); });
  log::Capture capture;
  const auto r = download_past_back_offs(capture);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(capture.contains("HF download attempt 1/4 for org/test-model/model-q8.bin using 4 concurrent stream(s)"));
  EXPECT_TRUE(capture.contains("HF download attempt 2/4 for org/test-model/model-q8.bin using 1 concurrent stream(s)"));
  EXPECT_TRUE(capture.contains("HF download attempt 4/4 for org/test-model/model-q8.bin using 1 concurrent stream(s)"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "HF download failed for org/test-model/model-q8.bin after 4 attempt(s)"));
  EXPECT_TRUE(capture.contains("Falling back to mirror for org/test-model/model-q8.bin: " + mirror_.base() +
                               "/m1/org/test-model/" + kRevision + "/model-q8.bin"));
  // A mirror's file goes into the models folder under its plain name, not into the hub's cache
  // layout.
  EXPECT_EQ(read_file(manager_->models_dir() / "model-q8.bin"), content_);
}

// The hub gives up and the mirror's address answers 302 to another
// loopback address that serves the file: it completes and verifies.
TEST_F(HubTest, AMirrorThatRedirectsStillDelivers) {
  hub_serves(1000);
  Peer store;
  store.then([this](const httplib::Request& req, httplib::Response& res) { serve_ranges(content_, req, res); });
  mirror_.then([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    // Keeps the path that was asked for and puts /cdn before it. A request that arrives under
    // /cdn/m1/ must therefore have come by way of the mirror.
    res.set_header("Location", store.base() + "/cdn" + req.path);
  });
  log::Capture capture;
  const auto r = download_past_back_offs(capture);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(manager_->models_dir() / "model-q8.bin"), content_);
  EXPECT_TRUE(capture.contains("Mirror download of model-q8.bin completed and verified"));
  ASSERT_FALSE(store.requests().empty());
  EXPECT_TRUE(store.requests().front().target.starts_with("/cdn/m1/")) << store.requests().front().target;
  // The redirect itself must not be verified as if it were the file, so there is exactly one
  // completed check.
  EXPECT_EQ(events_.payloads("model-verification-completed").size(), 1u);
}

TEST_F(HubTest, WrongMirrorBytesFailWithTheFailedEvent) {
  hub_serves(1000);
  mirror_.then([this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The right length from another seed, so only the digest can turn the file down.
    send_body(res, random_bytes(content_.size(), 9));
  });
  log::Capture capture;
  const auto r = download_past_back_offs(capture);
  ASSERT_FALSE(r);
  // Only the start is compared, since the hub's reason follows inside the brackets. The message
  // opens with the hub even though the mirror failed last.
  EXPECT_TRUE(r.error().starts_with("Download failed from Hugging Face (")) << r.error();
  auto failed = events_.payloads("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The raw string ends at the bracket and quote that follow, so the compared text stops right
  // after the opening bracket of the message.
  EXPECT_TRUE(failed[0].starts_with(R"({"error":"Download failed from Hugging Face ()")) << failed[0];
  EXPECT_TRUE(failed[0].ends_with(R"(","model_id":"org/test-model/model-q8.bin"})")) << failed[0];
  // Neither the final name nor the partial file may remain, or a later try could build on wrong
  // bytes.
  EXPECT_FALSE(fs::exists(manager_->models_dir() / "model-q8.bin"));
  EXPECT_FALSE(fs::exists(manager_->models_dir() / "model-q8.bin.partial"));
}

TEST_F(HubTest, ASecondRequestIsRefusedAndCancelEndsTheDownload) {
  std::atomic<bool> release{false};
  hub_.then([this, &release](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kRevision);
    res.set_header("ETag", "\"" + sha256_hex(content_) + "\"");
    // The one-byte request that asks for size and headers is answered properly, so the download
    // gets as far as its data streams, which are the ones that hang.
    if (req.get_header_value("Range") == "bytes=0-0") {
      serve_ranges(content_, req, res);
      return;
    }
    res.status = 206;
    res.set_chunked_content_provider("application/octet-stream", [this, &release](std::size_t offset, httplib::DataSink& sink) {
      // 64 KiB are enough for a progress event; after that the stream stays silent until the test
      // lets it go.
      if (offset == 0) return sink.write(content_.data(), 65536);
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  const std::string id = std::string(kRepo) + "/model-q8.bin";
  std::expected<void, std::string> first;
  std::thread t([&] { first = downloads_->download_model_command(id); });
  // First wait until the driver knows the download, then until data flows. Asking a second time
  // before that might start a download instead of being refused.
  for (int i = 0; i < 500 && !downloads_->is_downloading(id); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && events_.payloads("model-download-progress").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(manager_->get_model_info(id)->is_downloading);
  auto second = downloads_->download_model_command(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Model is currently downloading: " + id);
  manager_->cancel_download(id);
  // The watchdog passes the cancellation on at its next tick.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // The transfer is stuck on a silent socket, so it is the clock's next second and not new data
  // that makes it see the cancellation.
  clock_->advance(1s);
  t.join();
  release = true;
  // The command counts a cancelled download as success; the cancelled event is what tells the two
  // apart.
  EXPECT_TRUE(first) << first.error();
  EXPECT_EQ(events_.payloads("model-download-cancelled"), std::vector<std::string>{"\"" + id + "\""});
  EXPECT_TRUE(events_.payloads("model-download-complete").empty());
  EXPECT_FALSE(manager_->get_model_info(id)->is_downloading);
  // Manager and driver each keep track of a running download, and both have to have let go of it.
  EXPECT_FALSE(downloads_->is_downloading(id));
}

// Refusals that come before any transfer still emit the failed event, so a listener hears of them
// as it would of a broken download.
TEST_F(HubTest, DriverRefusals) {
  auto r = downloads_->download_model_command("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model not found: nope");
  EXPECT_EQ(events_.payloads("model-download-failed"),
            std::vector<std::string>{R"({"error":"Model not found: nope","model_id":"nope"})"});
  // The test catalog names no language detector.
  r = downloads_->download_language_detector_command();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The catalog names no language detector");
  // The last entry is looked at because the refusal above has already put one in the list.
  EXPECT_EQ(events_.payloads("model-download-failed").back(),
            R"({"error":"The catalog names no language detector","model_id":"language-detector"})");
}

TEST(HubMetadata, AServerThatIgnoresTheRangeIsNotHeldInMemory) {
  // The first request asks for byte 0 only; this server sends the whole
  // 256 MiB file anyway. The download runs in a child that may grow by
  // 64 MiB at most, and stops as soon as the size is known.
  constexpr std::uint64_t kSize = 256u << 20;
  Peer hub;
  hub.then([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("X-Repo-Commit", kRevision);
    res.set_header("ETag", "\"0123abcd\"");
    // The length is announced in full while the body repeats one 64 KiB block, so the server does
    // not hold 256 MiB either.
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block(65536, 'z');
                               return sink.write(block.data(), std::min(block.size(), length));
                             });
  });
  test::TempDir dir("velto-hub-meta");
  // Only an exit status comes back from the child, so it uses return codes and no test macros: 0
  // for the expected end, 2 for no client, 3 for a download that was not cancelled, 4 for a wrong
  // size.
  const int status = test::run_with_memory_headroom(64u << 20, [&] {
    auto client = platform::http::make_client(platform::http::ClientOptions{});
    if (!client) return 2;
    hub::HubFileRequest req{hub.base(), dir.path() / "hf", kRepo, kRevision, "model.bin", 1};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t announced = 0;
    hub::HubProgressSink progress;
    progress.init = [&](std::uint64_t size) {
      announced = size;
      cancel->store(true);  // the size is all this test needs
    };
    auto r = hub::download_file(**client, req, progress, cancel);
    // In the hub's own function a cancellation comes back as an error with the cancelled mark set,
    // unlike the transfers above, where it is an outcome.
    if (r || !r.error().cancelled) return 3;
    return announced == kSize ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "99: the body was kept in memory; 3/4: the download went wrong";
}

// A try with several streams that ends early keeps the part of the file
// written without gaps (here what the first stream wrote before it broke
// off; the pieces the other streams wrote further on are dropped), so the
// next try asks only for the rest; a partial file left while streams were
// writing pieces (the program ended) is started afresh.
TEST(HubPartialFile, TheGaplessStartIsKeptForTheNextTry) {
  const std::string content = random_bytes(4u << 20, 13);
  const std::string etag = sha256_hex(content);
  constexpr std::size_t kFirst = 100000;
  std::atomic<int> round{0};
  Peer hub;
  hub.then([&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kRevision);
    res.set_header("ETag", "\"" + etag + "\"");
    const std::string range = req.get_header_value("Range");
    // Round 0 breaks only the data streams; the one-byte request for the headers is answered in
    // both rounds, as the streams cannot be laid out without the size.
    if (round != 0 || range == "bytes=0-0") {
      serve_ranges(content, req, res);
      return;
    }
    // First round: the first stream breaks off after kFirst bytes; the
    // others send 50,000 bytes each and are then held.
    const std::size_t from = std::stoull(range.substr(6));
    // The streams ask for ranges with both ends given, so there is a number after the dash to
    // read.
    const std::size_t to = std::stoull(range.substr(range.find('-') + 1));
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(content.size()));
    res.set_chunked_content_provider("application/octet-stream", [&, from](std::size_t offset, httplib::DataSink& sink) {
      // The stream that starts at byte 0 is the one whose end decides how much is kept; the others
      // leave 50,000 bytes further on, behind a gap.
      const std::size_t part = from == 0 ? kFirst : 50000;
      if (offset < part) return sink.write(content.data() + from + offset, part - offset);
      // The first stream skips this wait and breaks off at once, while the others are held for up
      // to five seconds so that they do not end by themselves before it.
      for (int i = 0; i < 500 && from != 0 && round == 0; ++i) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  test::TempDir dir("velto-hub-partial");
  auto client = platform::http::make_client(platform::http::ClientOptions{});
  ASSERT_TRUE(client);
  // The unfinished blob is named after the ETag, here the digest. That is how the next try finds
  // it again.
  const fs::path incomplete = dir.path() / "hf" / "models--org--test-model" / "blobs" / (etag + ".incomplete");
  auto fetch = [&](unsigned streams) {
    hub::HubFileRequest req{hub.base(), dir.path() / "hf", kRepo, kRevision, "model.bin", streams};
    return hub::download_file(**client, req, hub::HubProgressSink{}, std::make_shared<std::atomic<bool>>(false));
  };
  auto r = fetch(4);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().cancelled) << r.error().text;
  // The file is cut back to 100,000 bytes. Had it kept its full length, the size would count the
  // gaps as downloaded data.
  ASSERT_EQ(fs::file_size(incomplete), kFirst);
  EXPECT_EQ(read_file(incomplete), content.substr(0, kFirst));
  // This marker goes once the file holds nothing but its gapless start; while it exists, the
  // file's size says nothing about its content.
  EXPECT_FALSE(fs::exists(incomplete.string() + ".pieces"));

  round = 1;
  const std::size_t asked = hub.requests().size();
  r = fetch(1);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(*r), content);
  // One request for the headers and one for the remaining bytes.
  ASSERT_EQ(hub.requests().size(), asked + 2);
  EXPECT_EQ(hub.requests().back().header("range"),
            "bytes=" + std::to_string(kFirst) + "-" + std::to_string(content.size() - 1));

  // Pieces were being written when the program ended: nothing is trusted.
  fs::remove_all(dir.path() / "hf");
  fs::create_directories(incomplete.parent_path());
  // 200,000 bytes that are not the file's. With the marker beside it the file has to be dropped,
  // and the range asked for below starts at 0 and not at 200,000.
  std::ofstream(incomplete, std::ios::binary) << std::string(200000, 'x');
  std::ofstream(incomplete.string() + ".pieces");
  r = fetch(1);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(*r), content);
  EXPECT_EQ(hub.requests().back().header("range"), "bytes=0-" + std::to_string(content.size() - 1));
  EXPECT_FALSE(fs::exists(incomplete.string() + ".pieces"));
}

}  // namespace
// Every file a download gives its final name (the hub's blob, its refs
// record and snapshot link, a mirror's model file) reaches the disk before the
// name, and the name itself is flushed: watched from outside with strace.
TEST(DownloadOnDisk, FinishedFilesAreMovedIntoPlaceDurably) {
  const std::string blob = "blobs/" + sha256_hex(random_bytes(300000, 7));  // the fixture's content
  const std::string snapshot = std::string(kRevision) + "/model-q8.bin";
  struct Case {
    const char* test;
    // A set, so a name that is moved into place twice counts once.
    std::set<std::string> names;  // "<folder>/<name>" of every name given
  } cases[] = {
      {"HubTest.ABranchNameIsRecordedInRefs",
       {blob, snapshot, "fedcba9876543210fedcba9876543210fedcba98/model-q8.bin", "refs/main"}},
      {"HubTest.FourAttemptsWithBackOffThenTheMirror", {"models/model-q8.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    // Runs the named test on its own under the trace. The names in the table therefore have to
    // follow when one of those tests is renamed.
    const auto trace = test::SyscallTrace::of_test(c.test);
    ASSERT_TRUE(trace.ok()) << trace.output();
    std::set<std::string> names;
    // Looks only at moves inside the temporary folder, where the tests keep their files.
    for (const auto& m : trace.moves_under(fs::temp_directory_path())) {
      // An empty answer means that no fault was found; otherwise the text shows up in the failure
      // message.
      EXPECT_EQ(trace.durability_fault(m), "");
      const fs::path to(m.to);
      // Keeps the last folder and the file name, since the temporary folder above them differs
      // from run to run. A snapshot link becomes the commit, a slash and model-q8.bin.
      names.insert((to.parent_path().filename() / to.filename()).string());
    }
    // Compared as a whole: a name that was written without a move fails here, and so does a move
    // nobody expected.
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace velto::download
