// The worker's log level from its environment variable.
#include <gtest/gtest.h>

#include "engine_supervisor/worker/worker_main.hpp"

namespace velto::worker {
namespace {

// Runs a table of variable values through the level lookup: names match in the upper, lower and
// mixed case tried here; absent, empty, unknown and non-UTF-8 values fall back to Info; OFF yields
// no level at all.
TEST(WorkerEntry, LogLevelNames) {
  using L = log::Level;
  struct Row {
    std::optional<std::string> value;
    std::optional<L> level;
  };
  for (const auto& row : std::vector<Row>{{std::nullopt, L::Info}, {"DEBUG", L::Debug}, {"Trace", L::Trace},
                                          {"warn", L::Warn}, {"error", L::Error}, {"", L::Info},
                                          {"loud", L::Info}, {"\xff", L::Info}, {"OFF", std::nullopt}}) {
    EXPECT_EQ(worker_log_level(row.value), row.level) << row.value.value_or("(absent)");
  }
}

}  // namespace
}  // namespace velto::worker
