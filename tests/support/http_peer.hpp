// A loopback HTTP peer for client tests: it records every request it gets
// (method, target, headers, body) and answers each with the next scripted
// reply (when the script runs out, the last reply repeats). Replies can stall until the peer is told to
// let go (or the peer goes away), so no test waits on a real time limit.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {

struct Captured {
  std::string method;
  std::string target;  // path and query
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Peer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  Peer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // Pooled client connections would hold the peer open on shutdown.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening would leave it running.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Appends a reply to the script.
  void then(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back(std::move(r));
  }
  // A reply with this status, body and content type.
  void then_status(int status, std::string body, std::string type = "application/json") {
    then([status, body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  // A reply that holds the connection without answering until released.
  void then_stall() {
    then([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> g(mu_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(30), [&] { return released_; });
      res.status = 200;
      res.set_content("[]", "application/json");
    });
  }
  // A 200 reply whose body ends early: the chunked body stops after `body`
  // without its last chunk and the connection closes.
  void then_truncated(std::string body) {
    then([body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset != 0) return false;
        sink.write(body.data(), body.size());
        return true;
      });
    });
  }

  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `n` replies are stalled.
  bool wait_stalled(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return stalled_ >= n; });
  }

  std::vector<Captured> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::size_t count() const { return requests().size(); }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard<std::mutex> g(mu_);
      Captured c;
      c.method = req.method;
      c.target = req.target;
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.headers.emplace(lower, v);
      }
      c.body = req.body;
      requests_.push_back(std::move(c));
      if (!script_.empty()) {
        last_ = std::move(script_.front());
        script_.pop_front();
      }
      reply = last_;
    }
    if (reply) {
      reply(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  Reply last_;
  std::vector<Captured> requests_;
  int stalled_ = 0;
  bool released_ = false;
};

}  // namespace velto::test
