// A model downloaded through the built `velto`'s models page from a model
// hub of the test's own: a loopback HTTP server that the program reaches
// through HF_ENDPOINT and that answers in the hub's layout (the metadata
// request for byte 0 with the commit and blob id, then ranges of the file).
// It sends every range slowly and holds each one after its first part, so
// the download can be watched: the page shows its percentage, the stop
// button ends the transfers (the server sees its connections close) and
// leaves the model not downloaded, and starting it again asks the server
// for the rest from where the kept part ends, then places the file in the
// hub cache with the server's exact bytes. The page is reached and pressed
// through the accessibility bus; nothing inside the program is set up by
// the test. The served file is a stand-in of a few megabytes for the
// catalog model's large file.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// The catalog model downloaded, as the page names it.
constexpr const char* kModel = "Parakeet Unified English 0.6B";
constexpr const char* kBlobId = "0f3c9a1e5b7d2c4f6a8e0b1d3f5a7c9e2b4d6f8a";

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

// The hub: any file of any repository is the same content.
class HoldingHub {
 public:
  // Bytes of each range sent at a watchable pace before it is held.
  static constexpr std::size_t kBeforeHold = 256 * 1024;

  explicit HoldingHub(std::string content) : content_(std::move(content)) {
    server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    });
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~HoldingHub() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // From now on ranges are sent at full speed.
  void release() { released_ = true; }
  // The ranges asked for the file's content (not the metadata requests), in
  // order: their first byte.
  std::vector<std::size_t> range_starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  // Transfers of content that are running; ones the client closed.
  int open_transfers() const { return open_; }
  int closed_by_client() const { return closed_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    res.set_header("X-Repo-Commit", req.matches[2].str());
    res.set_header("ETag", std::string("\"") + kBlobId + "\"");
    std::smatch m;
    if (!std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d*))"))) {
      res.status = 200;
      res.set_content(content_, "application/octet-stream");
      return;
    }
    const std::size_t from = std::stoull(m[1]);
    const std::size_t to = m[2].length() ? std::min<std::size_t>(std::stoull(m[2]), content_.size() - 1) : content_.size() - 1;
    if (from >= content_.size() || from > to) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(content_.size()));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(content_.size()));
    if (from == 0 && to == 0) {
      res.set_content(content_.substr(0, 1), "application/octet-stream");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(from);
      paths_.push_back(req.path);
    }
    ++open_;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, from, to](std::size_t offset, httplib::DataSink& sink) {
          const std::size_t at = from + offset;
          if (at > to) {
            sink.done();
            return true;
          }
          std::size_t n = std::min<std::size_t>(16 * 1024, to + 1 - at);
          if (!released_) {
            // A steady trickle once held: a closed connection shows at the
            // next write.
            if (offset >= kBeforeHold) n = 1;
            std::this_thread::sleep_for(offset >= kBeforeHold ? 200ms : 50ms);
          }
          if (!sink.write(content_.data() + at, n)) {
            ++closed_;
            return false;
          }
          return true;
        },
        [this](bool) { --open_; });
  }

  const std::string content_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  std::atomic<int> open_{0}, closed_{0};
  mutable std::mutex mu_;
  std::vector<std::size_t> starts_;
  std::vector<std::string> paths_;
};

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files under `dir` whose name ends with `suffix`.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

// The percentage a downloading row shows ("25% of ..."), or -1.
int shown_percent(const std::string& texts) {
  std::smatch m;
  if (std::regex_search(texts, m, std::regex(R"((\d+)% of )"))) return std::stoi(m[1]);
  return -1;
}

}  // namespace

TEST(ModelDownloadEndToEnd, TheModelsPageShowsProgressStopsAndResumesFromTheKeptPart) {
  test::TempDir home("model-download-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  // Three streams' worth: the first try fetches it in parallel pieces.
  const std::string content = random_bytes(3 * 1024 * 1024 + 12345);
  HoldingHub hub(content);
  ::setenv("HF_ENDPOINT", hub.base().c_str(), 1);
  ::unsetenv("HF_HOME");

  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  const test::AccessibleApp app(**desktop, velto);
  std::string main;
  ASSERT_TRUE(test::eventually([&] { return !(main = test::window_id(**desktop, "main")).empty(); }, 60s));
  // The program's log lines about downloads, for failure messages.
  auto download_log = [&] {
    std::string out;
    std::istringstream in(test::program_log(home.path()));
    for (std::string line; std::getline(in, line);)
      if (line.find("ownload") != std::string::npos) out += line + "\n";
    return out;
  };
  auto screenshot = [&](const std::string& name) {
    const auto g = test::geometry(**desktop, main);
    if (auto shot = test::capture_screen((*desktop)->display(), g.x, g.y, g.width, g.height))
      test::save_artefact(*shot, name);
  };

  // The models page, from the account menu at the sidebar's foot.
  const std::string path = app.press_in_turn(
      {{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}, {"push button", "Manage models"}},
      60s);
  ASSERT_EQ(path, "");
  // The model's row: a radio button whose name holds what the row shows;
  // its Stop and Delete buttons stand beside it, each a push button of its
  // own on the accessibility bus.
  auto row_name = [&] {
    for (const auto& n : app.names("radio button"))
      if (n.starts_with(kModel)) return n;
    return std::string();
  };
  std::string row;
  ASSERT_TRUE(test::eventually([&] { return !(row = row_name()).empty(); }, 30s, 250ms))
      << "no row for " << kModel << ": " << joined(app.names("radio button"));
  const std::string stop = std::string("Stop downloading ") + kModel;
  const std::string remove = std::string("Delete ") + kModel;
  auto shows = [&](const std::string& button) { return app.count("push button", button) > 0; };
  EXPECT_FALSE(shows(remove)) << "the model is on this computer already: " << row;
  auto diagnosis = [&] {
    return "row: " + row_name() + "\nbuttons: " + joined(app.names("push button")) + "\nhub: " + joined(hub.paths()) +
           "\nlog: " + download_log();
  };

  // Pressing the row downloads the model; its percentage grows while the
  // hub sends the first part of each range.
  ASSERT_TRUE(app.press("radio button", row)) << row;
  ASSERT_TRUE(test::eventually([&] { return shows(stop); }, 30s, 250ms)) << diagnosis();
  EXPECT_EQ(row_name().find(stop), std::string::npos) << "the row holds its button: " << row_name();
  int percent = -1;
  ASSERT_TRUE(test::eventually(
      [&] {
        percent = shown_percent(row_name());
        return percent >= 10;
      },
      60s, 250ms))
      << diagnosis();
  EXPECT_LT(percent, 100);
  screenshot("models-page-downloading-real.png");
  const std::size_t streams = hub.range_starts().size();
  ASSERT_GE(streams, 2u) << "the first try fetches in parallel";
  for (const auto& p : hub.paths())
    EXPECT_TRUE(p.starts_with("/velto-computer/parakeet-unified-en-0.6b-gguf/resolve/")) << p;

  // The stop button, laid over the row's end, clicked with the pointer:
  // every transfer ends and the model stays not downloaded.
  const auto at = app.find("push button", stop);
  ASSERT_TRUE(at) << "the stop button is not on the screen";
  ASSERT_EQ((*desktop)->run({"xdotool", "mousemove", "--sync", std::to_string(at->x + at->w / 2),
                             std::to_string(at->y + at->h / 2), "click", "1"})
                .exit_code,
            0);
  EXPECT_TRUE(test::eventually([&] { return hub.open_transfers() == 0; }, 20s, 100ms))
      << hub.open_transfers() << " transfer(s) still open; " << diagnosis();
  EXPECT_EQ(hub.closed_by_client(), static_cast<int>(streams));
  EXPECT_TRUE(test::eventually([&] { return !shows(stop); }, 20s, 250ms)) << diagnosis();
  EXPECT_FALSE(shows(remove)) << diagnosis();
  EXPECT_EQ(shown_percent(row_name()), -1) << diagnosis();
  screenshot("models-page-download-stopped-real.png");
  // The part written without gaps stays for the next try.
  const auto partial = files_ending(home.path(), ".incomplete");
  ASSERT_EQ(partial.size(), 1u) << "no partial file kept";
  const std::string kept = read_file(partial[0]);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size())) << "the kept part differs from the served bytes";

  // Started again, it asks for the rest from there and completes.
  hub.release();
  ASSERT_TRUE(app.press("radio button", row_name())) << row_name();
  EXPECT_TRUE(test::eventually([&] { return shows(remove); }, 60s, 250ms)) << diagnosis();
  screenshot("models-page-download-complete-real.png");
  {
    // The second try's streams ask in any order; the first begins where the
    // kept part ends.
    const auto starts = hub.range_starts();
    ASSERT_GT(starts.size(), streams);
    EXPECT_EQ(*std::min_element(starts.begin() + static_cast<std::ptrdiff_t>(streams), starts.end()), kept.size())
        << "the second try did not resume from the kept part";
  }
  const auto placed = files_ending(home.path(), "parakeet-unified-en-0.6b-Q8_0.gguf");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(placed[0].string().find("/snapshots/") != std::string::npos) << placed[0];
  EXPECT_TRUE(read_file(placed[0]) == content) << "the placed file differs from the served bytes";
  EXPECT_TRUE(files_ending(home.path(), ".incomplete").empty());

  // Deleting it asks first; the buttons that answer are push buttons of
  // their own too, beside the row.
  ASSERT_TRUE(app.press("push button", remove)) << diagnosis();
  ASSERT_TRUE(test::eventually([&] { return shows("Delete") && shows("Cancel"); }, 20s, 250ms)) << diagnosis();
  EXPECT_EQ(row_name().find("Cancel"), std::string::npos) << "the row holds its buttons: " << row_name();
  ASSERT_TRUE(app.press("push button", "Delete")) << diagnosis();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(placed[0]); }, 20s, 250ms)) << placed[0];
  EXPECT_TRUE(test::eventually([&] { return !shows(remove); }, 20s, 250ms)) << diagnosis();
  (*desktop)->stop(velto, 10s);
}
