/*
 * Undoes the registration of an unfinished download; does nothing once disarmed or when the
 * manager pointer is null.
 */
#include "managers/model/download/download_guard.hpp"

namespace velto::model {

DownloadGuard::~DownloadGuard() {
  if (disarmed_ || !models_) return;
  models_->update_model(model_id_, [](ModelInfo& m) { m.is_downloading = false; });
  models_->remove_download_token(model_id_);
}

}  // namespace velto::model
