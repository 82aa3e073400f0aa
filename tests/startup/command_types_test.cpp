/*
 * Checks how the types used by commands are described and gathered in a TypeRegistry. A call to
 * command_type_reference or generic_type_reference returns the description of one command, and
 * named types in it are references whose full definition sits in the registry under a TypeKey.
 * Each test builds its own registry, so the entry counts are exact and the order of tests does not
 * matter.
 */
#include <gtest/gtest.h>

#include "commands/catalog/command_types.hpp"
#include "ipc/records/type_descriptions.hpp"

using namespace velto::app::bindings;
using velto::ipc::AudioDevice;
using velto::ipc::types::FieldType;
using velto::ipc::types::TypeKey;
using velto::ipc::types::TypeRegistry;

TEST(CommandTypes, TwoCommandsShareOneRegistration) {
  TypeRegistry types;
  auto mics = command_type_reference<AudioDevice>("get_available_microphones", true, {}, "", std::nullopt,
                                                  types, /*as_list=*/true);
  auto outs = command_type_reference<AudioDevice>("get_available_output_devices", true, {}, "", std::nullopt,
                                                  types, true);
  // Both commands return the same type, so the second call must find the first entry instead of
  // adding another.
  EXPECT_EQ(types.size(), 1u);
  EXPECT_EQ(mics.result, outs.result);
  ASSERT_EQ(mics.result.value.kind, DataType::Kind::List);
  EXPECT_EQ(mics.result.value.element[0].reference->name, "AudioDevice");
  EXPECT_EQ(mics.result.error, DataType::text());
  EXPECT_TRUE(mics.asynchronous);
  EXPECT_TRUE(mics.arguments.empty());
  const auto* reg = types.find(velto::ipc::type_key("AudioDevice"));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->location, velto::ipc::type_location("AudioDevice"));
  EXPECT_EQ(reg->key, mics.result.value.element[0].reference->key);
}

TEST(CommandTypes, FreshCollectionsGiveIdenticalRegistrations) {
  TypeRegistry a, b;
  command_type_reference<AudioDevice>("x", true, {}, "", std::nullopt, a, true);
  command_type_reference<AudioDevice>("x", true, {}, "", std::nullopt, b, true);
  const TypeKey key = velto::ipc::type_key("AudioDevice");
  ASSERT_NE(a.find(key), nullptr);
  // The entries are compared by value across two registries: a definition must not depend on which
  // registry it was built in.
  EXPECT_EQ(*a.find(key), *b.find(key));
}

TEST(CommandTypes, AnAlreadyRegisteredTypeIsLeftAsItIs) {
  TypeRegistry types;
  velto::ipc::type_reference<velto::settings::AppSettings>(types);
  const std::size_t before = types.size();
  // This is a copy, not a pointer into the registry, so the comparison below would notice a
  // changed entry.
  const auto entry = *types.find(velto::ipc::type_key("AppSettings"));
  auto d = command_type_reference<velto::settings::AppSettings>("get_default_settings", false, {}, "",
                                                                 std::nullopt, types, /*as_list=*/false);
  EXPECT_EQ(types.size(), before);
  EXPECT_EQ(*types.find(velto::ipc::type_key("AppSettings")), entry);
  ASSERT_EQ(d.result.value.kind, DataType::Kind::Reference);
  EXPECT_EQ(d.result.value.reference->key, entry.key);
}

TEST(CommandTypes, SelfReferenceEndsAtThePlaceholder) {
  TypeRegistry types;
  const TypeKey node{"Node", 0x77ull};
  int builds = 0;
  // The lambda calls itself by name, so it needs a declared std::function, captured by reference,
  // that lives as long as the registration.
  std::function<FieldType(TypeRegistry&)> definition = [&](TypeRegistry& t) {
    ++builds;
    // The field leads back to Node itself: it finds the placeholder.
    return FieldType::list(t.register_type(node, "a tree node", "tree:1:1", definition));
  };
  FieldType ref = types.register_type(node, "a tree node", "tree:1:1", definition);
  ASSERT_TRUE(ref.reference);
  EXPECT_EQ(ref.reference->name, "Node");
  // The inner call must return a reference without running the definition again, otherwise the
  // recursion would not end.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(types.size(), 1u);
  const auto* entry = types.find(node);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->definition.types.size(), 1u);
  EXPECT_EQ(entry->definition.types[0].reference->name, "Node");
}

TEST(CommandTypes, GenericListOfText) {
  TypeRegistry types;
  auto d = generic_type_reference("get_available_typing_tools", false, {}, "", std::nullopt, types);
  EXPECT_EQ(d.result.value, DataType::list(DataType::text()));
  EXPECT_FALSE(d.result.error.has_value());
  EXPECT_FALSE(d.asynchronous);
  // Text and lists of text are described in place and leave no entry in the registry.
  EXPECT_EQ(types.size(), 0u);
}
