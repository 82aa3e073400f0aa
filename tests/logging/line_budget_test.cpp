// The budget of lines for messages a peer can cause at will.
#include "logging/line_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velto;
using namespace std::chrono_literals;

// Drives one budget of three lines per 60-second window on a virtual clock, so no real time
// passes. The steps build on each other: 997 lines held back from the first thousand and 10 more
// at 59 seconds are reported as 1007 on the next line admitted.
TEST(LineBudget, AFloodGivesTheBurstThenOneLineAWindowSayingHowManyWereHeldBack) {
  auto clock = std::make_shared<utils::VirtualClock>();
  log::LineBudget budget(3, 60s, clock);
  std::vector<std::string> logged;
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (auto line = budget.admit("dropped " + std::to_string(i))) logged.push_back(*line);
  };
  offer(1000);
  EXPECT_EQ(logged, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2"}));
  clock->advance(59s);
  offer(10);
  EXPECT_EQ(logged.size(), 3u) << "the window has not passed";
  clock->advance(1s);
  logged.clear();
  offer(5);
  EXPECT_EQ(logged, (std::vector<std::string>{"dropped 0 (1007 similar lines were not logged)", "dropped 1",
                                              "dropped 2"}));
  clock->advance(60s);
  logged.clear();
  offer(1);
  EXPECT_EQ(logged, (std::vector<std::string>{"dropped 0 (2 similar lines were not logged)"}));
  // A quiet peer is logged in full.
  clock->advance(60s);
  logged.clear();
  offer(1);
  EXPECT_EQ(logged, (std::vector<std::string>{"dropped 0"}));
  // This window has already used one of its three lines, so two of these pass and the third is
  // held back, which gives the singular wording below.
  for (int i = 0; i < 3; ++i) budget.admit("x");
  clock->advance(60s);
  EXPECT_EQ(budget.admit("y"), std::optional<std::string>("y (1 similar line was not logged)"));
}
