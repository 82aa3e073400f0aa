/*
 * Checks that the keyboard diagnostic answers with one fixed error, naming macOS as its only
 * platform, whether the duration is absent, five or zero.
 */
#include <gtest/gtest.h>

#include "secure_input/secure_input.hpp"

namespace velto::secure_input {
namespace {

TEST(KeyboardDiagnostic, AnswersTheSameErrorForEveryDuration) {
  for (std::optional<std::uint32_t> d : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{5},
                                         std::optional<std::uint32_t>{0}}) {
    auto r = run_keyboard_diagnostic(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The keyboard diagnostic is only supported on macOS");
  }
}

}  // namespace
}  // namespace velto::secure_input
