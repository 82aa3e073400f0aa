// A whole dictation delivered through text delivery instead of the
// recording fake.

#include <gtest/gtest.h>

#include "actions/wiring/delivery_adapter.hpp"
#include "clipboard/rig.hpp"
#include "dictation/fakes.hpp"

namespace velto::test {
namespace {

TEST(DictationDelivery, FinishedTextIsTypedIntoTheFocusedApplication) {
  DeliveryRig rig;
  rig.settings.paste_method = PasteMethod::Direct;
  actions::testing::World w("delivered");
  w.outlets = std::make_shared<actions::wiring::DeliveringOutlets>(w.out, rig.app);
  ClockPump pump(rig.clock);
  w.start();
  w.toggle();
  ASSERT_TRUE(actions::testing::eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(actions::testing::eventually([&] { return w.completes() == 1; }));
  auto typed = rig.sim->actions();
  ASSERT_EQ(typed.size(), 1u);
  std::u32string chars;
  for (const auto& step : typed[0].batch) chars += step.character;
  EXPECT_EQ(chars, U"hello world");
  EXPECT_TRUE(w.out->pasted_texts().empty());     // the recording fake was not asked
  EXPECT_EQ(w.j.with_prefix("history:").size(), 1u);  // the other outlets still are
}

}  // namespace
}  // namespace velto::test
