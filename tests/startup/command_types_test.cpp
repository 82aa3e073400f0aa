#include <gtest/gtest.h>

#include "commands/catalog/command_types.hpp"

using namespace velto::app::bindings;

namespace {

int device_builds = 0;

struct AudioDevice {
  static TypeReference type_reference(TypeCollection& types) {
    return register_named_type(types, {"AudioDevice", 0x5a1d3c2b7e9f0011ull}, [](TypeCollection&) {
      ++device_builds;
      return TypeRegistration{"AudioDevice", {}, "", {"commands::audio", 37, 48},
                              {{"index", "string", ""}, {"name", "string", ""}, {"is_default", "boolean", ""}}};
    });
  }
};

// A record whose field refers back to itself.
struct Node {
  static TypeReference type_reference(TypeCollection& types) {
    return register_named_type(types, {"Node", 0x77ull}, [](TypeCollection& t) {
      TypeReference child = Node::type_reference(t);  // ends at the placeholder
      return TypeRegistration{"Node", {}, "a tree node", {"tree", 1, 1}, {{"children", child.name + "[]", ""}}};
    });
  }
};

}  // namespace

TEST(CommandTypes, TwoCommandsShareOneRegistration) {
  TypeCollection types;
  device_builds = 0;
  auto mics = command_type_reference<AudioDevice>("get_available_microphones", true, {}, "", std::nullopt,
                                                  types, /*as_list=*/true);
  auto outs = command_type_reference<AudioDevice>("get_available_output_devices", true, {}, "", std::nullopt,
                                                  types, true);
  EXPECT_EQ(device_builds, 1);
  EXPECT_EQ(types.size(), 1u);
  EXPECT_EQ(mics.result, outs.result);
  ASSERT_EQ(mics.result.value.kind, DataType::Kind::List);
  EXPECT_EQ(mics.result.value.element[0].reference->name, "AudioDevice");
  EXPECT_EQ(mics.result.error, DataType::text());
  EXPECT_TRUE(mics.asynchronous);
  EXPECT_TRUE(mics.arguments.empty());
  const auto* reg = types.find({"AudioDevice", 0x5a1d3c2b7e9f0011ull});
  ASSERT_TRUE(reg && reg->has_value());
  EXPECT_EQ((*reg)->site, (DeclarationSite{"commands::audio", 37, 48}));
}

TEST(CommandTypes, FreshCollectionsGiveIdenticalRegistrations) {
  TypeCollection a, b;
  command_type_reference<AudioDevice>("x", true, {}, "", std::nullopt, a, true);
  command_type_reference<AudioDevice>("x", true, {}, "", std::nullopt, b, true);
  const TypeIdentity id{"AudioDevice", 0x5a1d3c2b7e9f0011ull};
  EXPECT_EQ(**a.find(id), **b.find(id));
}

TEST(CommandTypes, SelfReferenceEndsAtThePlaceholder) {
  TypeCollection types;
  auto ref = Node::type_reference(types);
  EXPECT_EQ(ref.name, "Node");
  EXPECT_EQ(types.size(), 1u);
  EXPECT_EQ((*types.find({"Node", 0x77ull}))->definition[0].type, "Node[]");
}

TEST(CommandTypes, GenericListOfText) {
  TypeCollection types;
  auto d = generic_type_reference("get_available_typing_tools", false, {}, "", std::nullopt, types);
  EXPECT_EQ(d.result.value, DataType::list(DataType::text()));
  EXPECT_FALSE(d.result.error.has_value());
  EXPECT_FALSE(d.asynchronous);
  EXPECT_EQ(types.size(), 0u);
}
