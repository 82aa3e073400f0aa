#pragma once
// The watch of the field that received a paste: waits 500 ms, looks for a
// readable, non-blank text (5 attempts, 300 ms apart) as the baseline, then
// reads the field every 500 ms for at most 60 s, handing each text to the
// watch session. The watch stops early when a newer watch, a new dictation
// or switching auto-learn off advances the watch counter, when the field can
// no longer be read, or when the foreground window changes; what it found so
// far is returned either way. Runs on the watch thread; every pause goes
// through the clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auto_learn/learner.hpp"
#include "platform/uia/uia.hpp"
#include "utils/clock.hpp"

namespace velto::auto_learn::monitor {

inline constexpr std::chrono::milliseconds kInitialDelay{500};
inline constexpr int kFirstReadAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstReadPause{300};
inline constexpr std::chrono::milliseconds kPollInterval{500};
inline constexpr std::chrono::seconds kWatchLength{60};

using ReaderFactory =
    std::function<std::expected<std::unique_ptr<platform::uia::TextFieldReader>, std::string>()>;

std::vector<ObservedCorrection> run_session(const std::string& pasted, std::uint64_t watch_number,
                                            const std::atomic<std::uint64_t>& counter, utils::Clock& clock,
                                            const ReaderFactory& open_reader);

}  // namespace velto::auto_learn::monitor
