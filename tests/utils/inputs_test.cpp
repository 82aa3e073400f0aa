// The inputs a part takes: which values count as filled, and the refusal of
// a part built without a required one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "utils/inputs.hpp"

using namespace velto::utils;

namespace {

// An aggregate filled in declaration order by the braces in the tests; a trailing member left out,
// such as notify, stays empty.
struct Neighbours {
  Required<std::function<int()>> count;
  Required<std::shared_ptr<int>> store;
  Required<std::filesystem::path> folder;
  Optional<std::function<void()>> notify;

  // The order here fixes the indexes the tests use: 0 is count and 3 is notify.
  InputStates inputs() const {
    return {input("count", count), input("store", store), input("folder", folder), input("notify", notify)};
  }
};

}  // namespace

TEST(Inputs, EmptyValuesAreNotFilled) {
  struct Case {
    const char* name;
    Neighbours given;
    // In the second case the function is empty and notify is left out, so with a store and a
    // folder present the row reads false, true, true, false.
    std::vector<bool> filled;  // count, store, folder, notify
  };
  const Case cases[] = {
      {"everything", {[] { return 1; }, std::make_shared<int>(2), std::filesystem::path("/data"), [] {}},
       {true, true, true, true}},
      {"an empty function", {std::function<int()>{}, std::make_shared<int>(2), std::filesystem::path("/data")},
       {false, true, true, false}},
      {"a null pointer and an empty path", {[] { return 1; }, nullptr, std::filesystem::path()},
       {true, false, false, false}},
  };
  for (const auto& c : cases) {
    const auto states = c.given.inputs();
    // Stops the test on a size mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(states.size(), c.filled.size());
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i].filled, c.filled[i]) << c.name << " " << states[i].name;
    EXPECT_FALSE(states[3].required) << "notify is optional";
  }
}

TEST(Inputs, APartBuiltWithoutARequiredInputIsRefusedByName) {
  const Neighbours full{[] { return 1; }, std::make_shared<int>(2), std::filesystem::path("/data")};
  EXPECT_NO_THROW(require_inputs("Counter", full.inputs())) << "an empty optional input is fine";
  // Only the store is null, so the refusal can name no other required input.
  const Neighbours no_store{[] { return 1; }, nullptr, std::filesystem::path("/data")};
  try {
    require_inputs("Counter", no_store.inputs());
    // Reached only if require_inputs returns normally; without it a missing refusal would pass
    // unnoticed.
    FAIL() << "accepted";
  } catch (const MissingInput& e) {
    EXPECT_STREQ(e.what(), "Counter was built without its input `store`");
  }
}

TEST(Inputs, FilledInputsPassThroughToWhatTheyHold) {
  int calls = 0;
  // Both functions raise the same counter: count() makes it 1 and returns that, then notify()
  // makes it 2, which shows that each call reached the function it wraps.
  const Neighbours n{[&] { return ++calls; }, std::make_shared<int>(7), std::filesystem::path("/data"), [&] { ++calls; }};
  EXPECT_EQ(n.count(), 1);
  n.notify();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*n.store, 7);
  EXPECT_EQ(n.folder.value() / "x", std::filesystem::path("/data/x"));
}
