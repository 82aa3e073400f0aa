#pragma once
// A scriptable audio output for tests: a list of devices, a default, mute
// switches, failures per operation, and a record of every sound played.

#include <map>
#include <mutex>

#include "platform/audio_out/audio_out.hpp"

namespace velto::platform::audio_out::fake {

class FakeAudioOutput final : public AudioOutput {
 public:
  struct Played {
    std::optional<std::string> device;
    std::vector<float> samples;
    std::uint32_t sample_rate;
    std::uint16_t channels;
  };

  void add(OutputDevice d, bool muted = false);
  void set_default(std::string id);
  // Operation names: "devices", "default_device", "muted", "set_muted",
  // "play". An empty text clears the failure.
  void fail(const std::string& operation, std::string message);

  Result<std::vector<OutputDevice>> devices() override;
  Result<std::string> default_device() override;
  Result<bool> muted(const std::string& device) override;
  Result<void> set_muted(const std::string& device, bool muted) override;
  Result<void> play(const std::optional<std::string>& device, std::span<const float> samples,
                    std::uint32_t sample_rate, std::uint16_t channels) override;

  bool is_muted(const std::string& device) const;
  std::vector<Played> played() const;
  // (device, muted) of every set_muted call, in order.
  std::vector<std::pair<std::string, bool>> mute_calls() const;

 private:
  std::optional<std::string> failure(const std::string& op) const;
  mutable std::mutex mu_;
  std::vector<OutputDevice> devices_;
  std::map<std::string, bool> muted_;
  std::string default_;
  std::map<std::string, std::string> failures_;
  std::vector<Played> played_;
  std::vector<std::pair<std::string, bool>> mute_calls_;
};

}  // namespace velto::platform::audio_out::fake
