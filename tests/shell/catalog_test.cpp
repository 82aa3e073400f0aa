// The command catalog: one description per command in catalog order, named
// types registered once, and the three result forms kept apart.
#include <gtest/gtest.h>

#include <set>

#include "commands/catalog/catalog.hpp"

using namespace velto::app;
using velto::app::bindings::DataType;
using velto::ipc::types::TypeRegistry;
using Kind = DataType::Kind;

namespace {
// Returns a reference into `all`, so the vector must outlive the result. The first match wins. An
// unknown name throws, which fails the test with the name in the message.
const bindings::CommandDescriptor& find(const std::vector<bindings::CommandDescriptor>& all, std::string_view name) {
  for (const auto& d : all)
    if (d.name == name) return d;
  throw std::runtime_error("no command " + std::string(name));
}
}  // namespace

TEST(Catalog, DescribesEveryCommandOnceInOrder) {
  TypeRegistry types;
  const auto all = command_catalog(types);
  // An assertion that stops the test, because `front()` and `back()` on an empty vector are
  // undefined. A command added to the catalog changes this count and the one for the names below.
  ASSERT_EQ(all.size(), 154u);
  EXPECT_EQ(all.front().name, "change_binding");
  EXPECT_EQ(all.back().name, "dismiss_overlay_notice");
  // A set drops repeats, so its size reaches 154 only if no two descriptors share a name.
  std::set<std::string> names;
  for (const auto& d : all) names.insert(d.name);
  EXPECT_EQ(names.size(), 154u);
  std::size_t async = 0, absent = 0;
  for (const auto& d : all) {
    // Each flag adds 0 or 1, which makes these sums counts of the commands that have it set.
    async += d.asynchronous;
    absent += d.result.absent;
  }
  EXPECT_EQ(async, 42u);
  EXPECT_EQ(absent, 8u);
}

TEST(Catalog, ResultFormsAndArgumentsFollowTheDeclarations) {
  TypeRegistry types;
  const auto all = command_catalog(types);
  const auto& dismiss = find(all, "dismiss_notice");
  EXPECT_TRUE(dismiss.result.absent);
  EXPECT_EQ(dismiss.arguments.size(), 2u);
  const auto& clear = find(all, "clear_auto_learn_records");
  // Success carries nothing here, yet the result is not absent: it has the unit value and a text
  // error, unlike `dismiss_notice` above.
  EXPECT_FALSE(clear.result.absent);
  EXPECT_EQ(clear.result.value, DataType::unit());
  EXPECT_EQ(clear.result.error, DataType::text());
  EXPECT_TRUE(find(all, "get_app_settings").arguments.empty());
  const auto& update = find(all, "update_post_process_prompt");
  // The size is asserted first because indexing past the end of the list is undefined.
  ASSERT_EQ(update.arguments.size(), 3u);
  EXPECT_EQ(update.arguments[0].first, "id");
  EXPECT_EQ(update.arguments[1].first, "name");
  EXPECT_EQ(update.arguments[2].first, "prompt");
  const auto& history = find(all, "get_history_entries");
  ASSERT_EQ(history.arguments.size(), 2u);
  // Optional arguments appear as nullable types, and the integer kinds stay distinct: I64 for the
  // first, Size for the second.
  EXPECT_EQ(history.arguments[0].second, DataType::nullable(DataType::primitive(Kind::I64)));
  EXPECT_EQ(history.arguments[1].second, DataType::nullable(DataType::primitive(Kind::Size)));
  EXPECT_TRUE(history.asynchronous);
  EXPECT_EQ(find(all, "quib_cloud_set_nickname").result.value, DataType::nullable(DataType::text()));
  EXPECT_EQ(find(all, "get_microphone_channels").result.value, DataType::primitive(Kind::U16));
  const auto& stats = find(all, "get_quib_stats");
  EXPECT_TRUE(stats.asynchronous);
  // The third form: a result with a value but no error type.
  EXPECT_FALSE(stats.result.error.has_value());
  EXPECT_EQ(find(all, "change_post_process_api_key_setting").arguments[0].first, "provider_id");
}

TEST(Catalog, NamedTypesAreRegisteredOnceAndStableAcrossBuilds) {
  // Two separate registries, so that the comparisons between `a` and `b` show whether a type's
  // description depends on the registry it was built in.
  TypeRegistry first, second;
  const auto a = command_catalog(first);
  const auto b = command_catalog(second);
  const auto& settings = find(a, "get_app_settings").result.value;
  // `reference` is dereferenced further down, so a value of another kind has to end the test here.
  ASSERT_EQ(settings.kind, Kind::Reference);
  EXPECT_EQ(settings, find(a, "get_default_settings").result.value);
  EXPECT_EQ(settings, find(b, "get_app_settings").result.value);
  EXPECT_EQ(first.size(), second.size());
  const auto mic = find(a, "get_available_microphones").result.value;
  EXPECT_EQ(mic, find(a, "get_available_output_devices").result.value);
  EXPECT_EQ(mic.kind, Kind::List);
  // Different named types need different hashes. The microphone type is the element of the list,
  // not the list itself.
  EXPECT_NE(settings.reference->key.hash, mic.element[0].reference->key.hash);
  // Every reference names a finished entry of the collection.
  for (const auto* value : {&settings, &mic.element[0]}) {
    const auto* entry = first.find(value->reference->key);
    ASSERT_NE(entry, nullptr) << value->reference->name;
    EXPECT_EQ(entry->name, value->reference->name);
    // The key comes from the first registry and is looked up in the second, so this also requires
    // equal keys in both builds.
    EXPECT_EQ(*entry, *second.find(value->reference->key));
  }
}

TEST(DescribeCommand, ShellFilledParametersUseNamesAndAShortNameListDropsTrailingArguments) {
  TypeRegistry types;
  // Names pair with parameters by position. A shell parameter uses up its name but gives no
  // argument, so four names leave two arguments, `cursor` and `limit`.
  const std::vector<DeclaredParameter> params{DeclaredParameter::shell(), DeclaredParameter::shell(),
                                              DeclaredParameter::typed(DataType::nullable(DataType::primitive(Kind::I64))),
                                              DeclaredParameter::typed(DataType::nullable(DataType::primitive(Kind::Size)))};
  DeclaredResult r{DataType::text(), true};
  auto full = describe_command(true, "get_history_entries", params, {"_app", "history_manager", "cursor", "limit"},
                               "", std::nullopt, false, r);
  ASSERT_EQ(full.arguments.size(), 2u);
  EXPECT_EQ(full.arguments[0].first, "cursor");
  auto shorter = describe_command(true, "get_history_entries", params, {"_app", "history_manager", "cursor"}, "",
                                  std::nullopt, false, r);
  // Three names: two go to the shell parameters, the third to the I64 one, and the Size parameter
  // has no name left and is dropped.
  ASSERT_EQ(shorter.arguments.size(), 1u);
  // With no names there are no arguments. The flag before `r` is now true, and the result comes
  // out absent and without an error although `r` is the same as above.
  auto none = describe_command(false, "x", params, {}, "", std::nullopt, true, r);
  EXPECT_TRUE(none.arguments.empty());
  EXPECT_TRUE(none.result.absent);
  EXPECT_FALSE(none.result.error);
}

TEST(Catalog, IpcKeysAreTheCamelCaseForms) {
  // An underscore goes and the letter after it becomes a capital, so `duration_secs` gives
  // `durationSecs`; `id` has none and stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"provider_id", "providerId"}, {"api_key", "apiKey"}, {"id", "id"}, {"duration_secs", "durationSecs"}};
  for (const auto& [declared, key] : cases) EXPECT_EQ(ipc_key(declared), key);
}
