// The cloud sync service's surroundings for one test: the cloud client's
// environment (private data folder, keyring stand-in, loopback service),
// the sync hooks in place, a virtual clock at a chosen local time (TZ is
// fixed to Asia/Taipei, UTC+8 without daylight saving).
#pragma once

#include <cstdlib>
#include <ctime>

#include "quib_cloud/cloud_env.hpp"
#include "quib_sync/install.hpp"
#include "quib_sync/rules.hpp"
#include "utils/clock.hpp"

namespace velto::test {

// 2026-12-13 09:15:00 in Asia/Taipei.
inline std::chrono::system_clock::time_point taipei(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour - 8;  // Taipei is UTC+8
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class SyncEnv : public CloudEnv {
 public:
  explicit SyncEnv(bool with_service = true) : CloudEnv(with_service) {
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    clock_ = std::make_shared<utils::VirtualClock>(taipei(2026, 12, 13, 9, 15, 0));
    quib_cloud::set_clock(clock_);
    quib_cloud::sync::install_hooks();
    quib_context::reset_for_tests();
    quib_context::init(app());
  }
  ~SyncEnv() { quib_context::reset_for_tests(); }

  utils::VirtualClock& clock() { return *clock_; }
  std::filesystem::path data(const std::string& name) const { return home().path() / "data" / name; }

 private:
  std::shared_ptr<utils::VirtualClock> clock_;
};

}  // namespace velto::test
