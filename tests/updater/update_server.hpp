// A loopback update server: "/latest.json" (the manifest), "/latest.json.sig"
// (its detached signature) and "/package" (the package), each answered from
// what the test put there; a path with nothing answers 404. Built on the
// loopback peer, which also records the requests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/http_peer.hpp"

namespace velto::test {

class UpdateServer {
 public:
  UpdateServer() {
    peer_.then([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
  }

  // What `path` answers: `status` with `body`.
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> g(mu_);
    files_[path] = {status, std::move(body)};
  }
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    files_.erase(path);
  }

  std::string url(const std::string& path) const { return peer_.base() + path; }
  std::vector<Captured> requests() const { return peer_.requests(); }

  // A manifest offering `version` for `target` at this server's "/package".
  std::string manifest(const std::string& version, const std::string& target, const std::string& package_signature,
                       const std::string& notes = "Fixes") const {
    return std::string("{\n  \"version\": \"") + version + "\",\n  \"notes\": \"" + notes +
           "\",\n  \"pub_date\": \"2026-12-01T10:00:00Z\",\n  \"platforms\": {\n    \"" + target +
           "\": {\n      \"signature\": " + json_string(package_signature) + ",\n      \"url\": \"" + url("/package") +
           "\"\n    }\n  }\n}\n";
  }

 private:
  static std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\n')
        out += "\\n";
      else if (c == '"' || c == '\\')
        out += std::string("\\") + c;
      else
        out += c;
    }
    return out + "\"";
  }

  Peer peer_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
};

}  // namespace velto::test
