// A model hub on this machine that announces a 100 MiB file for every path
// and then sends it a kilobyte every 100 ms for as long as it runs, so that a
// download from it stays in progress until it is cancelled. Name it to the
// program through HF_ENDPOINT.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <httplib.h>

namespace velto::test {

class SlowHub {
 public:
  SlowHub() {
    // Four streams for each of several downloads, each held open.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowHub() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  SlowHub(const SlowHub&) = delete;
  SlowHub& operator=(const SlowHub&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Transfers in progress.
  int streaming() const { return streaming_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Repo-Commit", std::string(40, '0'));
    res.set_header("ETag", "\"" + std::string(64, 'a') + "\"");
    res.status = 206;
    if (req.get_header_value("Range") == "bytes=0-0") {
      res.set_header("Content-Range", "bytes 0-0/" + std::to_string(std::uint64_t{100} << 20));
      res.set_content("x", "application/octet-stream");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
      ++streaming_;
      const std::string piece(1024, 'x');
      while (!stopping_ && sink.is_writable() && sink.write(piece.data(), piece.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      --streaming_;
      return false;
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streaming_{0};
};

}  // namespace velto::test
