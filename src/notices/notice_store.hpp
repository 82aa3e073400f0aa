#pragma once
// The list of active notices, behind its lock. Placed empty into the shared
// state at start-up, before any window exists.

#include <mutex>
#include <string>
#include <vector>

namespace velto::notices {

struct Notice {
  std::string id;
  std::string message;
};

class NoticeStore {
 public:
  std::vector<Notice> snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return notices_;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lk(mu_);
    return notices_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

}  // namespace velto::notices
