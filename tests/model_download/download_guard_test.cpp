// The download clean-up guard.
#include <gtest/gtest.h>

#include "managers/model/download/download_guard.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

// The guard lives in a block of its own, so its destructor has run before the checks that follow.
TEST(DownloadGuard, ArmedGuardClearsTheFlagAndForgetsTheTokenWithoutCancellingIt) {
  Registry r({{"test-model.gguf", scripted()}});
  // The test keeps its own handle, which lets it tell a token that was merely forgotten from one
  // that was cancelled.
  model::CancelToken token;
  r.models->update_model("test-model", [](model::ModelInfo& m) { m.is_downloading = true; });
  r.models->insert_download_token("test-model", token);
  { model::DownloadGuard guard("test-model", r.models); }
  EXPECT_FALSE(r.models->get_model_info("test-model")->is_downloading);
  EXPECT_FALSE(token.is_cancelled());
  // The token is gone: cancelling the download now finds nothing to cancel.
  r.models->cancel_download("test-model");
  EXPECT_FALSE(token.is_cancelled());
}

TEST(DownloadGuard, DisarmedGuardChangesNothingAndUnknownIdsStillLoseTheirToken) {
  Registry r({{"test-model.gguf", scripted()}});
  model::CancelToken token;
  r.models->update_model("test-model", [](model::ModelInfo& m) { m.is_downloading = true; });
  r.models->insert_download_token("test-model", token);
  {
    model::DownloadGuard guard("test-model", r.models);
    // Once disarmed, the guard leaves the block without clearing the downloading flag.
    guard.disarm();
  }
  EXPECT_TRUE(r.models->get_model_info("test-model")->is_downloading);
  model::CancelToken other;
  // There is no model under this id and so no flag to clear, yet the guard must still drop the
  // token.
  r.models->insert_download_token("not-registered", other);
  { model::DownloadGuard guard("not-registered", r.models); }
  r.models->cancel_download("not-registered");
  EXPECT_FALSE(other.is_cancelled());
}

}  // namespace
}  // namespace velto::test
