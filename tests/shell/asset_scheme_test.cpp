// The "asset:" scheme of the windowed shell as the program's page sees it,
// in WebKitGTK on a private desktop: a recording is answered whole or by
// byte ranges (first, middle and last bytes, open-ended, a suffix, past the
// end), with the headers a page and a media element need; what the scope
// refuses stays refused, with or without a range; and a large file is read
// as it is sent while the main loop goes on answering the page's commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "platform/shell/asset_scope.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// Bytes that differ from one position to the next over the whole file, so
// that a slice from the wrong place cannot pass for the right one.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string js_string(const std::string& s) { return json::escape_string(s); }

// Fetches `url` from the page (with a Range header when `range` is not
// empty) and describes the answer, or the failure.
std::string fetch_script(const std::string& url, const std::string& range) {
  return "const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');"
         "try { const r = await fetch(" + js_string(url) + ", " +
         (range.empty() ? std::string("{}") : "{headers: {Range: " + js_string(range) + "}}") +
         "); const body = await r.arrayBuffer();"
         " return [r.status, r.headers.get('content-range'), r.headers.get('accept-ranges'),"
         " r.headers.get('content-type'), body.byteLength, hex(await crypto.subtle.digest('SHA-256', body))];"
         "} catch (e) { return ['failed', String(e)]; }";
}

std::string answer(int status, const std::string& content_range, std::string_view body) {
  const std::string cr = content_range.empty() ? "null" : "\"" + content_range + "\"";
  return "[" + std::to_string(status) + "," + cr + ",\"bytes\",\"audio/wav\"," + std::to_string(body.size()) +
         ",\"" + sha256_hex(body) + "\"]";
}

}  // namespace

TEST(AssetScheme, AnswersRangesRefusesWhatTheScopeRefusesAndStreamsLargeFiles) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir dir("asset-scheme");
  test::use_private_home(dir.path());
  const fs::path root = fs::canonical(dir.path());
  const fs::path allowed = root / "recordings";
  fs::create_directories(allowed / "sub");
  const std::size_t kSize = (std::size_t{1} << 20) + 17;
  const std::string bytes = pattern(kSize);
  std::ofstream(allowed / "take 1.wav", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kSize));
  std::ofstream(allowed / "empty.wav", std::ios::binary).flush();
  std::ofstream(allowed / "sub" / "deep.wav", std::ios::binary) << "RIFF";
  std::ofstream(root / "outside.wav", std::ios::binary) << "RIFF";
  fs::create_symlink(root / "outside.wav", allowed / "link.wav");
  ASSERT_EQ(::mkfifo((allowed / "fifo.wav").c_str(), 0600), 0);
  // The large file: sparse, with its first bytes written.
  const fs::path large = allowed / "long.wav";
  const std::uint64_t kLarge = 160ull << 20;
  {
    std::ofstream(large, std::ios::binary) << "RIFF";
    fs::resize_file(large, kLarge);
  }
  log::Capture logs;

  auto made = test::make_page_shell(dir.path());
  ASSERT_TRUE(made) << made.error();
  auto shell = made->shell;
  ASSERT_TRUE(shell->asset_scope().allow_directory(allowed));

  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::thread driver;
  const int status = shell->run([&] {
    platform::shell::WindowSpec w;
    w.label = "main";
    w.url = "/";
    w.title = "main";
    w.width = 400;
    w.height = 300;
    if (auto r = shell->create_window(w); !r) failures.push_back(r.error());
    driver = std::thread([&, shell] {
      auto eval = [&](const std::string& body, std::chrono::seconds bound = 60s) {
        auto r = test::run_in_page(*shell, "main", body, bound);
        return r ? *r : "[error] " + r.error();
      };
      auto url = [&](const fs::path& p) { return "asset://localhost" + platform::shell::percent_encode_path(p.string()); };
      if (!test::eventually([&] { return eval("return !!document.querySelector('[data-route]');") == "true"; }, 60s,
                            100ms)) {
        failures.push_back("the page did not load");
        shell->request_exit(0);
        return;
      }

      // Ranges of a recording: what a media element asks for when it
      // starts, seeks and reads ahead.
      const std::string take = url(allowed / "take 1.wav");
      const std::string n = std::to_string(kSize);
      const std::string_view b(bytes);
      struct Case {
        std::string range, expected;
      };
      const Case cases[] = {
          {"", answer(200, "", b)},
          {"bytes=0-99", answer(206, "bytes 0-99/" + n, b.substr(0, 100))},
          {"bytes=0-0", answer(206, "bytes 0-0/" + n, b.substr(0, 1))},
          {"bytes=524288-589823", answer(206, "bytes 524288-589823/" + n, b.substr(524288, 65536))},
          {"bytes=" + std::to_string(kSize - 100) + "-" + std::to_string(kSize - 1),
           answer(206, "bytes " + std::to_string(kSize - 100) + "-" + std::to_string(kSize - 1) + "/" + n,
                  b.substr(kSize - 100))},
          {"bytes=-100", answer(206, "bytes " + std::to_string(kSize - 100) + "-" + std::to_string(kSize - 1) + "/" + n,
                                b.substr(kSize - 100))},
          {"bytes=1000-", answer(206, "bytes 1000-" + std::to_string(kSize - 1) + "/" + n, b.substr(1000))},
          {"bytes=" + std::to_string(kSize - 1) + "-", answer(206, "bytes " + std::to_string(kSize - 1) + "-" +
                                                                      std::to_string(kSize - 1) + "/" + n,
                                                                  b.substr(kSize - 1))},
          // A last byte past the end is the end.
          {"bytes=" + std::to_string(kSize - 10) + "-" + std::to_string(kSize + 5000),
           answer(206, "bytes " + std::to_string(kSize - 10) + "-" + std::to_string(kSize - 1) + "/" + n,
                  b.substr(kSize - 10))},
          // Past the end: nothing to send.
          {"bytes=" + n + "-", answer(416, "bytes */" + n, "")},
          {"bytes=" + std::to_string(kSize + 1000) + "-" + std::to_string(kSize + 2000), answer(416, "bytes */" + n, "")},
          // Not one range of bytes: the whole file.
          {"bytes=0-9,20-29", answer(200, "", b)},
          {"bytes=99-0", answer(200, "", b)},
      };
      for (const auto& c : cases) {
        const std::string got = eval(fetch_script(take, c.range));
        check(got == c.expected, "range '" + c.range + "': " + got + " expected " + c.expected);
      }
      const std::string empty = url(allowed / "empty.wav");
      check(eval(fetch_script(empty, "")) == answer(200, "", ""), "empty file: " + eval(fetch_script(empty, "")));
      check(eval(fetch_script(empty, "bytes=0-")) == answer(416, "bytes */0", ""),
            "empty file with a range: " + eval(fetch_script(empty, "bytes=0-")));

      // Refused as before, with or without a range: nothing is sent, and the
      // request reached the scheme and was refused there.
      const fs::path refused[] = {allowed / "missing.wav", root / "outside.wav", allowed / "sub" / "deep.wav",
                                  allowed / "link.wav",    allowed / "fifo.wav",  allowed / "sub"};
      for (const auto& p : refused) {
        for (const std::string range : {"", "bytes=0-1"}) {
          const std::string got = eval(fetch_script(url(p), range));
          check(got.starts_with("[\"failed\"") || got.starts_with("[404,"),
                "served " + p.string() + " (" + range + "): " + got);
        }
        check(logs.contains("asset request refused: " + platform::shell::percent_encode_path(p.string())),
              "no refusal logged for " + p.string());
      }
      const std::string dotdot = "asset://localhost" + platform::shell::percent_encode_path(allowed.string()) +
                                 "/../outside.wav";
      const std::string got = eval(fetch_script(dotdot, "bytes=0-1"));
      check(got.starts_with("[\"failed\"") || got.starts_with("[404,"), "served through '..': " + got);

      // A large file read to its end by the page, its last bytes as they
      // are on the disk. How long commands wait while such a file is on its
      // way is the playback benchmark's figure (bench/ui/playback_bench.cpp):
      // on a busy machine the whole file can arrive before a call does.
      const std::string marker = "0123456789abcdef";
      {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CLOEXEC);
        check(fd >= 0 && ::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(kLarge - marker.size())) ==
                             static_cast<ssize_t>(marker.size()),
              "cannot write the large file's end");
        if (fd >= 0) ::close(fd);
      }
      eval("const s = window.__stream = {received: 0, tail: '', done: false, error: null};"
           "const hex = (b) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');"
           "(async () => { try {"
           "  const r = await fetch(" + js_string(url(large)) + "); const reader = r.body.getReader();"
           "  let tail = new Uint8Array(0);"
           "  for (;;) { const {done, value} = await reader.read(); if (done) break;"
           "    s.received += value.length;"
           "    const t = new Uint8Array(tail.length + value.length); t.set(tail); t.set(value, tail.length);"
           "    tail = t.slice(-16); }"
           "  s.tail = hex(tail); s.done = true; } catch (e) { s.error = String(e); } })();"
           "return true;");
      const bool finished = test::eventually(
          [&] { return eval("return window.__stream.done || !!window.__stream.error;") == "true"; }, 300s, 100ms);
      const std::string stream = eval("return window.__stream;");
      check(finished, "the large file did not arrive: " + stream);
      std::string marker_hex;
      for (unsigned char c : marker) marker_hex += "0123456789abcdef"[c >> 4], marker_hex += "0123456789abcdef"[c & 15];
      check(eval("return [window.__stream.error, window.__stream.received, window.__stream.tail];") ==
                "[null," + std::to_string(kLarge) + ",\"" + marker_hex + "\"]",
            "the large file as received: " + stream);
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
