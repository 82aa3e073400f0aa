/*
 * Stands in for real audio output by answering from memory and recording what callers asked for.
 * Tests set it up with devices, a default and failure texts keyed by operation name, then drive it
 * through the AudioOutput calls and read back the recordings. Each operation takes the one mutex
 * and looks for a planted failure before it answers.
 */
#include "platform/audio_out/fake/fake_audio_out.hpp"

namespace velto::platform::audio_out::fake {

// The first device added becomes the default. The id is read before the move empties d.
void FakeAudioOutput::add(OutputDevice d, bool muted) {
  std::lock_guard lk(mu_);
  muted_[d.id] = muted;
  if (default_.empty()) default_ = d.id;
  devices_.push_back(std::move(d));
}

void FakeAudioOutput::set_default(std::string id) {
  std::lock_guard lk(mu_);
  default_ = std::move(id);
}

// An empty message removes the planted failure; otherwise it persists over repeated calls.
void FakeAudioOutput::fail(const std::string& operation, std::string message) {
  std::lock_guard lk(mu_);
  if (message.empty())
    failures_.erase(operation);
  else
    failures_[operation] = std::move(message);
}

// Takes no lock: callers already hold mu_.
std::optional<std::string> FakeAudioOutput::failure(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<OutputDevice>> FakeAudioOutput::devices() {
  std::lock_guard lk(mu_);
  if (auto f = failure("devices")) return std::unexpected(*f);
  return devices_;
}

Result<std::string> FakeAudioOutput::default_device() {
  std::lock_guard lk(mu_);
  if (auto f = failure("default_device")) return std::unexpected(*f);
  if (default_.empty()) return std::unexpected(std::string("No default output device"));
  return default_;
}

Result<bool> FakeAudioOutput::muted(const std::string& device) {
  std::lock_guard lk(mu_);
  if (auto f = failure("muted")) return std::unexpected(*f);
  auto it = muted_.find(device);
  if (it == muted_.end()) return std::unexpected("No output device " + device);
  return it->second;
}

Result<void> FakeAudioOutput::set_muted(const std::string& device, bool muted) {
  std::lock_guard lk(mu_);
  // Recorded before any failure check, so failed attempts show up in mute_calls() too.
  mute_calls_.emplace_back(device, muted);
  if (auto f = failure("set_muted")) return std::unexpected(*f);
  auto it = muted_.find(device);
  if (it == muted_.end()) return std::unexpected("No output device " + device);
  it->second = muted;
  return {};
}

Result<void> FakeAudioOutput::play(const std::optional<std::string>& device, std::span<const float> samples,
                                   std::uint32_t sample_rate, std::uint16_t channels) {
  std::lock_guard lk(mu_);
  if (auto f = failure("play")) return std::unexpected(*f);
  // Only successful plays are recorded. The samples are copied because the span merely borrows
  // them, and an absent device stays absent instead of becoming the default.
  played_.push_back(Played{device, std::vector<float>(samples.begin(), samples.end()), sample_rate, channels});
  return {};
}

// An unknown device reads as not muted here, whereas muted() reports an error.
bool FakeAudioOutput::is_muted(const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = muted_.find(device);
  return it != muted_.end() && it->second;
}

std::vector<FakeAudioOutput::Played> FakeAudioOutput::played() const {
  std::lock_guard lk(mu_);
  return played_;
}

std::vector<std::pair<std::string, bool>> FakeAudioOutput::mute_calls() const {
  std::lock_guard lk(mu_);
  return mute_calls_;
}

}  // namespace velto::platform::audio_out::fake
