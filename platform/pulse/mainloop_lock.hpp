#pragma once
// Scoped lock of a PulseAudio threaded mainloop, shared by the capture and the
// playback backings.

#include "platform/pulse/libpulse.hpp"

namespace velto::platform::pulse {

// Holds the mainloop lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { libpulse().pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { libpulse().pa_threaded_mainloop_unlock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

}  // namespace velto::platform::pulse
