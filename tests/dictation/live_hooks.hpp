// Live-stream hooks for tests that drive the stream without a transcription
// manager: nothing loads, the model is `model_id`, long-form chunking is on
// and yields no run, nothing is reported lost, and the stream text goes to
// `emit`. Tests replace the members they look at.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/events/emitter.hpp"
#include "live_streaming/live.hpp"

namespace velto::actions::testing {

inline live_streaming::LiveHooks quiet_live_hooks(std::string model_id,
                                                  std::function<void(std::string_view, const std::string&)> emit) {
  return live_streaming::LiveHooks{
      .wait_while_loading = [] {},
      .current_model_id = [model_id] { return model_id; },
      .long_form_chunking = [] { return true; },
      .plan = [](const engine::LoadedInfo&) { return live_streaming::StreamPlan{}; },
      .long_form = [](const engine::LoadedInfo&, std::uint64_t) -> std::unique_ptr<live_streaming::LongFormRun> {
        return nullptr;
      },
      .model_lost = [](const std::string&, const std::string&) {},
      .events = ipc::callback_emitter(
          [emit = std::move(emit)](std::string_view e, const std::string& p) -> std::expected<void, std::string> {
            if (emit) emit(e, p);
            return {};
          }),
      .touch = [] {},
  };
}

}  // namespace velto::actions::testing
