// Damaged and hostile store files: nothing crashes and no readable member is lost.

#include <sys/stat.h>

#include "settings_fixture.hpp"

using namespace velto;
using namespace velto::settings;
using velto::settings::testing::SettingsStoreTest;
namespace fs = std::filesystem;

namespace {
using Obj = json::Object;
}

TEST_F(SettingsStoreTest, TruncatedFileKeepsEveryCompleteMember) {
  write_store(v6_with([](Obj& o) {
    o["airpods_mode"] = true;
    o["custom_words"] = json::Array{json::Value("alpha"), json::Value("beta")};
    o["theme"] = "dark";
  }));
  std::string full = file_text();
  // Cut inside the "typing_tool" member (after "theme").
  auto cut = full.find("\"typing_tool\": \"au");
  ASSERT_NE(cut, std::string::npos);
  write_raw(full.substr(0, cut + 18));
  std::string truncated = file_text();
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_TRUE(s.airpods_mode);
  EXPECT_EQ(s.custom_words, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(s.typing_tool, TypingTool::Auto);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "The settings store file was damaged"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kept_aside_line()));
  // The damaged original is kept beside the repaired store.
  EXPECT_EQ(backup_text(), truncated);
  EXPECT_TRUE(AppSettings::from_json_value(stored()));
}

TEST_F(SettingsStoreTest, InvalidUtf8IsReplacedNotFatal) {
  std::string text = v6_with([](Obj& o) {
    o["selected_microphone"] = "Mic MARKER";
    o["theme"] = "light";
  });
  auto at = text.find("MARKER");
  text.replace(at, 6, "\xC3\x28\xFF");
  write_store(text);
  std::string original = file_text();
  AppSettings s = get_settings();
  EXPECT_EQ(s.selected_microphone, "Mic \xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(s.theme, Theme::Light);
  // Nothing changed, so nothing is written; the first write keeps a copy.
  EXPECT_EQ(file_text(), original);
  update([](AppSettings& t) { t.debug_mode = true; });
  EXPECT_EQ(backup_text(), original);
  EXPECT_EQ(get_settings().selected_microphone, "Mic \xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST_F(SettingsStoreTest, FiftyMegabyteStoreLoads) {
  std::string big = v6_with([](Obj& o) {
    json::Array words;
    words.reserve(1 << 20);
    const std::string word(44, 'w');
    for (int i = 0; i < (1 << 20) + 80000; ++i) words.emplace_back(word);
    o["custom_words"] = std::move(words);
    o["theme"] = "dark";
  });
  ASSERT_GT(big.size(), 50u * 1000 * 1000);
  write_store(big);
  AppSettings s = get_settings();
  EXPECT_EQ(s.custom_words.size(), (1u << 20) + 80000u);
  EXPECT_EQ(s.theme, Theme::Dark);
}

TEST_F(SettingsStoreTest, DeeplyNestedValueIsDroppedAlone) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  std::string text = v6_with([](Obj& o) {
    o["custom_words"] = "DEEP";
    o["zz_unknown"] = "DEEP2";
    o["theme"] = "dark";
  });
  text.replace(text.find("\"DEEP\""), 6, deep);
  text.replace(text.find("\"DEEP2\""), 7, deep);
  write_store(text);
  std::string original = file_text();
  AppSettings s = get_settings();
  EXPECT_TRUE(s.custom_words.empty());
  EXPECT_EQ(s.theme, Theme::Dark);
  update([](AppSettings& t) { t.custom_words = {"fresh"}; });
  EXPECT_EQ(backup_text(), original);
  EXPECT_EQ(get_settings().theme, Theme::Dark);
}

TEST_F(SettingsStoreTest, NumbersOutOfRange) {
  std::string text = v6_with([](Obj& o) {
    o["hold_threshold_ms"] = "HUGE";
    o["history_limit"] = "BIG";
    o["selected_channel"] = 70000;
    o["auto_learn_threshold"] = -4;
    o["theme"] = "dark";
  });
  text.replace(text.find("\"HUGE\""), 6, "1e400");
  text.replace(text.find("\"BIG\""), 5, "184467440737095516160");
  write_store(text);
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_EQ(s.hold_threshold_ms, 300u);
  EXPECT_EQ(s.history_limit, 5u);
  EXPECT_FALSE(s.selected_channel);
  EXPECT_EQ(s.auto_learn_threshold, 3u);
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_TRUE(cap.contains("Dropping invalid settings field 'history_limit', keeping its default"));
  EXPECT_TRUE(cap.contains("Dropping invalid settings field 'selected_channel', keeping its default"));
  EXPECT_TRUE(AppSettings::from_json_value(stored()));
}

// A store file that cannot be read is never touched: the program runs on
// the defaults, every change is refused with the reason (which names the
// file), and whoever listens is told that the settings cannot be saved.
TEST_F(SettingsStoreTest, AStoreThatCannotBeReadRefusesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  auto p_text = [&] { return path_.string(); };
  std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory"},
      {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "cannot read " + p_text() + ": it is a named pipe (FIFO), not a regular file"},
  };
  if (::geteuid() != 0)
    cases.push_back({"a file nobody may read",
                     [](const fs::path& p) {
                       std::ofstream(p) << "{}";
                       fs::permissions(p, fs::perms::none);
                     },
                     "Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    shell::Store::forget_all();
    c.make(path_);
    std::vector<std::optional<std::string>> told;
    log::Capture cap;
    AppSettings s = get_settings();
    set_save_state_listener([&](const std::optional<std::string>& problem) { told.push_back(problem); });
    EXPECT_EQ(s, get_default_settings());
    EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to initialize store"));
    auto changed = update([](AppSettings& t) { t.theme = Theme::Dark; });
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("The settings cannot be saved: ")) << changed.error();
    EXPECT_NE(changed.error().find(path_.string()), std::string::npos) << changed.error();
    EXPECT_NE(changed.error().find(c.reason), std::string::npos) << changed.error();
    EXPECT_EQ(get_settings().theme, get_default_settings().theme) << "the refused change is not in use either";
    ASSERT_EQ(told.size(), 1u) << "the state is told once";
    EXPECT_EQ(told[0], changed.error());
    EXPECT_FALSE(has_backup());
    set_save_state_listener({});
  }
  EXPECT_TRUE(fs::exists(path_ / "inside") || !fs::is_directory(path_));
}

// A store that cannot be written (here its folder turned into a file; in
// life a full disk) refuses the change and keeps the record in use; once it
// can be written again the next change goes through and the listener hears
// that the settings are saved again.
TEST_F(SettingsStoreTest, AChangeThatCannotBeWrittenIsRefusedUntilItCanBe) {
  ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Dark; }));
  std::vector<std::optional<std::string>> told;
  set_save_state_listener([&](const std::optional<std::string>& problem) { told.push_back(problem); });
  ASSERT_EQ(told, (std::vector<std::optional<std::string>>{std::nullopt}));
  const std::string kept = file_text();
  fs::rename(dir_, dir_.string() + "-away");
  std::ofstream(dir_) << "not a folder";
  auto changed = update([](AppSettings& t) { t.theme = Theme::Light; });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("The settings cannot be saved: ")) << changed.error();
  EXPECT_NE(changed.error().find(path_.string()), std::string::npos) << changed.error();
  EXPECT_EQ(get_settings().theme, Theme::Dark);
  fs::remove(dir_);
  fs::rename(dir_.string() + "-away", dir_);
  EXPECT_EQ(file_text(), kept);
  ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Light; }));
  EXPECT_EQ(get_settings().theme, Theme::Light);
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{std::nullopt, changed.error(), std::nullopt}));
  set_save_state_listener({});
}

TEST_F(SettingsStoreTest, RandomDamageNeverCrashes) {
  get_settings();
  const std::string good = file_text();
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 60; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 1 + round % 5; ++k) bytes[next() % bytes.size()] = static_cast<char>(next());
    if (round % 7 == 0) bytes.resize(next() % bytes.size());
    write_raw(bytes);
    AppSettings s = get_settings();
    EXPECT_EQ(s.bindings.size(), 3u);
    update([](AppSettings& t) { t.debug_mode = !t.debug_mode; });
    EXPECT_TRUE(AppSettings::from_json_value(stored())) << round;
    fs::remove(path_.string() + ".bak");
  }
}

namespace {

std::size_t count(const log::Capture& cap, log::Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == level && r.message.find(text) != std::string::npos;
  return n;
}

}  // namespace

// A repaired or migrated record that cannot be written back at start (a
// full disk; here the store's folder turned into a file) is tried once: the
// record in use is the repaired one, one line says why it was not written,
// and the reads after it neither try again nor log. A change tries again;
// once the folder is back, the change writes the whole record.
TEST_F(SettingsStoreTest, ARecordThatCannotBeWrittenBackIsTriedOnceThenOnlyWithAChange) {
  const fs::path away = dir_.string() + "-away";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a first start", [] {}},
      {"a store of an older version", [&] { write_store("{}"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove(path_);
    make();
    shell::Store::forget_all();
    set_store_path(path_);
    ASSERT_TRUE(shell::Store::open(path_));  // read while it could be
    fs::rename(dir_, away);
    std::ofstream(dir_) << "not a folder";
    log::Capture cap;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_settings().theme, Theme::System);
    EXPECT_EQ(count(cap, log::Level::Error, "Failed to write settings: "), 1u);
    EXPECT_FALSE(update([](AppSettings& t) { t.theme = Theme::Dark; }));
    EXPECT_EQ(count(cap, log::Level::Error, "Failed to write settings: "), 2u);
    for (int i = 0; i < 3; ++i) get_settings();
    EXPECT_EQ(count(cap, log::Level::Error, "Failed to write settings: "), 2u);
    fs::remove(dir_);
    fs::rename(away, dir_);
    get_settings();
    EXPECT_EQ(count(cap, log::Level::Error, "Failed to write settings: "), 2u);
    ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Dark; }));
    EXPECT_EQ(stored().find("theme")->to_string(), "\"dark\"");
    EXPECT_EQ(stored().find("settings_schema_version")->to_string(), "6");
    const std::string written = file_text();
    get_settings();
    EXPECT_EQ(file_text(), written);
  }
}

// While the program runs, a file that takes the settings file's place (a
// named pipe, a file its owner may not read or write) is replaced by the
// next change, and the log says so once.
TEST_F(SettingsStoreTest, AFileThatTookTheSettingsPlaceIsReplacedWithOneWarning) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] {
         fs::remove(path_);
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
       },
       "a named pipe (FIFO)"},
      {[&] { fs::permissions(path_, fs::perms::none); }, "a file its owner may not read and write (mode 000)"},
  };
  for (const auto& [make, what] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Dark; }));
    make();
    log::Capture cap;
    ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Light; }));
    ASSERT_TRUE(update([](AppSettings& t) { t.history_limit = 9; }));
    EXPECT_EQ(count(cap, log::Level::Warn,
                    "The settings file " + path_.string() + " became " + what +
                        " while the program ran; it is replaced with the settings in use"),
              1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
    EXPECT_EQ(stored().find("theme")->to_string(), "\"light\"");
    EXPECT_EQ(stored().find("history_limit")->to_string(), "9");
  }
}

// A symbolic link that takes the settings file's place while the program
// runs (to a file that is no store) is neither read nor written through:
// the next change writes the settings in use in its place, the link is kept
// aside as a link, and the log names it once.
TEST_F(SettingsStoreTest, ALinkThatTookTheSettingsPlaceIsKeptAsideAndTheSettingsInUseWritten) {
  ASSERT_TRUE(update([](AppSettings& t) {
    t.onboarding_completed = true;
    t.selected_model = "base";
    t.spoken_languages = {"en", "fr"};
  }));
  const fs::path elsewhere = tmp_.path() / "dotfiles" / "notes.txt";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere, std::ios::binary) << "someone else's notes";
  fs::remove(path_);
  fs::create_symlink(elsewhere, path_);
  log::Capture cap;
  ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Light; }));
  ASSERT_TRUE(update([](AppSettings& t) { t.history_limit = 9; }));
  EXPECT_EQ(warnings(cap), (std::vector<std::string>{"The settings file " + path_.string() + " is a symbolic link to " +
                                                     elsewhere.string() + "; the link is kept as " + path_.string() +
                                                     ".bak and the settings in use are written in its place"}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
  EXPECT_EQ(stored().find("onboarding_completed")->to_string(), "true");
  EXPECT_EQ(stored().find("selected_model")->to_string(), "\"base\"");
  EXPECT_EQ(stored().find("spoken_languages")->to_string(), R"(["en","fr"])");
  EXPECT_EQ(stored().find("theme")->to_string(), "\"light\"");
  EXPECT_EQ(stored().find("history_limit")->to_string(), "9");
  ASSERT_TRUE(fs::is_symlink(path_.string() + ".bak"));
  EXPECT_EQ(fs::read_symlink(path_.string() + ".bak"), elsewhere);
  std::ifstream in(elsewhere, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's notes");
}

// A settings file put in place while the program runs, as an editor saves a
// hand edit: a damaged one (a typo) is kept aside as it was, under a name of
// its own, and the log names the copy once, before the next change writes the
// settings in use in its place; a valid one is written over with no copy and
// no line.
TEST_F(SettingsStoreTest, ASettingsFileSavedByHandMeanwhileIsKeptAsideOnlyWhenDamaged) {
  ASSERT_TRUE(update([](AppSettings& t) { t.theme = Theme::Dark; }));
  struct Case {
    const char* what;
    const char* theme;  // what the hand edit gives the theme
    bool kept;
  };
  const Case cases[] = {{"a typo", "dakr\"", true}, {"valid", "\"light\"", false}};
  std::uint64_t limit = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_.string() + ".bak");
    std::string edited = file_text();
    const auto at = edited.find("\"dark\"");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 6, c.theme);
    const fs::path saved = dir_ / "settings_store.json.edit";
    std::ofstream(saved, std::ios::binary) << edited;
    fs::rename(saved, path_);
    log::Capture cap;
    ASSERT_TRUE(update([&](AppSettings& t) { t.history_limit = ++limit; }));
    ASSERT_TRUE(update([&](AppSettings& t) { t.history_limit = ++limit; }));
    EXPECT_EQ(stored().find("theme")->to_string(), "\"dark\"");
    EXPECT_EQ(stored().find("history_limit")->to_string(), std::to_string(limit));
    if (c.kept) {
      EXPECT_EQ(backup_text(), edited);
      EXPECT_EQ(warnings(cap), std::vector<std::string>{kept_aside_line()});
    } else {
      EXPECT_FALSE(has_backup());
      EXPECT_EQ(warnings(cap), std::vector<std::string>{});
    }
  }
}
