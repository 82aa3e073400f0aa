#pragma once
// A text-field reader that answers from a script: each call takes the next
// reading (nothing = no readable field); past the end the last one repeats.

#include <mutex>
#include <vector>

#include "platform/uia/uia.hpp"

namespace velto::platform::uia {

class FakeTextFieldReader final : public TextFieldReader {
 public:
  explicit FakeTextFieldReader(std::vector<std::optional<FocusedText>> script) : script_(std::move(script)) {}

  std::optional<FocusedText> read_focused_text() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    if (script_.empty()) return std::nullopt;
    std::size_t i = next_ < script_.size() ? next_++ : script_.size() - 1;
    return script_[i];
  }
  std::size_t reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<FocusedText>> script_;
  std::size_t next_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace velto::platform::uia
