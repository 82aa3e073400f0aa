#include "utils/in_flight.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "utils/clock.hpp"

namespace velto::utils {
namespace {

using namespace std::chrono_literals;

TEST(InFlight, AnEndWaitsForWhatIsHeldAndSaysWhatWasLeft) {
  VirtualClock clock;
  auto copy = in_flight::hold("an import's copy");
  auto sample = in_flight::hold("an improvement sample");
  auto shared = sample;  // a copy shares the hold
  EXPECT_EQ(in_flight::held(), (std::vector<std::string>{"an import's copy", "an improvement sample"}));

  // The copy ends on another thread while the end waits.
  std::thread worker([&clock, copy]() mutable {
    clock.wait_for_waiters(1);
    copy.release();
  });
  copy = {};
  sample = {};
  std::vector<std::string> left;
  std::thread end([&] { left = in_flight::wait_until(clock, clock.now() + 5s); });
  worker.join();
  EXPECT_EQ(in_flight::held(), std::vector<std::string>{"an improvement sample"});
  clock.advance(5s);
  end.join();
  EXPECT_EQ(left, std::vector<std::string>{"an improvement sample"}) << "the end says what it left";

  shared.release();  // a copy ends the hold it shares
  shared.release();  // twice is no error
  EXPECT_TRUE(in_flight::held().empty());
  EXPECT_TRUE(in_flight::wait_until(clock, clock.now()).empty()) << "nothing held: no wait";
}

TEST(InFlight, TheLastCopyGoingEndsTheHold) {
  {
    auto a = in_flight::hold("a dictation");
    {
      auto b = a;
      a = {};
      EXPECT_EQ(in_flight::held().size(), 1u);
    }
  }
  EXPECT_TRUE(in_flight::held().empty());
  in_flight::Hold().release();  // an empty handle holds nothing
  EXPECT_TRUE(in_flight::held().empty());
}

}  // namespace
}  // namespace velto::utils
