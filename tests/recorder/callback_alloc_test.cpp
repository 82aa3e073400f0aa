// The audio callback path neither allocates nor takes a lock: every
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// allocation (and, outside ThreadSanitizer builds, every mutex lock) made on
// the capture thread between borrowing a packet and releasing it is counted.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rig.hpp"

namespace {
// Being thread-local, the flag limits the counting to the thread that runs the packet hooks.
// Allocations and locks of the test and delivery threads are not counted.
thread_local bool t_in_callback = false;
std::atomic<int> g_allocations{0};
std::atomic<int> g_locks{0};
}  // namespace

// Replaces the global operator for the whole program. A size of 0 is raised to 1 because malloc(0)
// may return null, while operator new must return a pointer or throw.
void* operator new(std::size_t n) {
  if (t_in_callback) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (t_in_callback) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Memory now comes from malloc, so the delete forms are replaced along with new and release it
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Takes the place of the library's function and forwards to it; RTLD_NEXT finds the next
// definition, so the call does not come back here. Uncontended locks count too.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_in_callback) g_locks.fetch_add(1);
  return real(m);
}
#endif

namespace velto::recorder {
namespace {

TEST(AudioCallback, NeitherAllocatesNorLocks) {
  testing::Rig rig(platform::wasapi::fake::float_format(48000, 2));
  std::atomic<int> callbacks{0};
  rig.mic->set_packet_hooks(
      [&] {
        callbacks.fetch_add(1);
        t_in_callback = true;
      },
      [] { t_in_callback = false; });
  CaptureConfig config;
  config.sample_rate = 16000;
  config.channels = ChannelMode::average();
  auto rec = rig.open(config);
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->start(std::make_unique<testing::CollectingSink>()));
  // 960 floats are 480 stereo frames, 10 ms at 48 kHz.
  std::vector<float> packet(960, 0.25f);
  for (int i = 0; i < 200; ++i) {
    rig.push(packet);
    if (i % 50 == 49) {
      ASSERT_TRUE(rig.mic->wait_consumed());
    }
  }
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = testing::stop_with_last_packet(rig, **rec, packet);
  ASSERT_TRUE(report);
  // 200 pushed packets and the last one at the stop make 201. Without this check, hooks that did
  // not run would leave both counters at zero and let the test pass.
  EXPECT_GE(callbacks.load(), 201);
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(g_locks.load(), 0);
}

}  // namespace
}  // namespace velto::recorder
