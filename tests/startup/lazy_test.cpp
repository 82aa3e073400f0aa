/*
 * Checks the start-up values that are worked out once per process and then served from memory, so
 * the order of calls within a process matters here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/lazy.hpp"
#include "platform/system/system.hpp"

using namespace velto;

TEST(LazyValues, Arm64Rule) {
  EXPECT_FALSE(app::arm64_from_native_machine(std::nullopt));
  EXPECT_FALSE(app::arm64_from_native_machine(0x8664));
  EXPECT_TRUE(app::arm64_from_native_machine(0xAA64));
}

TEST(LazyValues, Arm64ProbeIsAskedOnce) {
  // The cell lives for the whole process: only the first run sees it empty.
  static bool first_run = true;
  if (!first_run) GTEST_SKIP() << "process-wide cell already filled";
  first_run = false;
  int asked = 0;
  platform::system::set_native_machine_probe([&]() -> std::optional<std::uint16_t> {
    ++asked;
    return 0xAA64;
  });
  EXPECT_TRUE(app::is_arm64_host());
  // With the probe removed, the second call can only answer from the stored value.
  platform::system::set_native_machine_probe({});
  EXPECT_TRUE(app::is_arm64_host());
  EXPECT_EQ(asked, 1);
}

TEST(LazyValues, UpdaterSwitchIsReadOnce) {
  ::setenv("VELTO_DISABLE_UPDATER", "1", 1);
  EXPECT_TRUE(app::updater_disabled_by_env());
  ::unsetenv("VELTO_DISABLE_UPDATER");
  // The first call fixed the answer, so the variable must be set before anything in the process
  // asks.
  EXPECT_TRUE(app::updater_disabled_by_env());
}
