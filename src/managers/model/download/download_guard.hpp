#pragma once
// The clean-up guard of one model download. The download task creates it
// once the model is marked as downloading and its cancellation token is
// registered; unless the task disarms it after a successful download,
// dropping it clears the model's downloading flag and forgets the token
// (without cancelling it). No event, no log. Takes the registry lock and the
// token lock one after the other, never both.

#include <memory>
#include <string>

#include "managers/model/model_manager.hpp"

namespace velto::model {

class DownloadGuard {
 public:
  DownloadGuard(std::string model_id, std::shared_ptr<ModelManager> models)
      : model_id_(std::move(model_id)), models_(std::move(models)) {}
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard();

  // The download succeeded; the task does its own bookkeeping.
  void disarm() { disarmed_ = true; }
  bool disarmed() const { return disarmed_; }

 private:
  std::string model_id_;
  std::shared_ptr<ModelManager> models_;
  bool disarmed_ = false;
};

}  // namespace velto::model
