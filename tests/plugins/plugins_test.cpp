// The plugins' own logic on real files: scope patterns and their folder
// variables, links that lead out of a folder, the reading commands, page
// store paths and operations, path texts and event subscriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "json/json.hpp"
#include "plugins/events.hpp"
#include "plugins/files.hpp"
#include "plugins/paths.hpp"
#include "plugins/resources.hpp"
#include "plugins/scope.hpp"
#include "plugins/stores.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using namespace velto::plugins;
namespace fs = std::filesystem;

namespace {

// Flattens a result into one string so that success and failure can sit in the same expectation
// column: a value comes back as it is, a failure "x" as "error: x".
std::string outcome(const std::expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

// Creates the missing parent folders, then replaces whatever the file held. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the next line of a test
// can already read the file.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Scopes, PathPatternsMatchWholeComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/d", "/d", true},
      {"/d", "/d/x", false},
      {"/d/*", "/d/x", true},
      {"/d/*", "/d/x/y", false},
      {"/d/**", "/d", true},
      {"/d/**", "/d/x/y/z", true},
      {"/d/**/*", "/d", false},
      {"/d/**/*", "/d/x", true},
      {"/d/**/*", "/d/x/y", true},
      {"/d/**/*", "/dx/y", false},
      {"/d/*.json", "/d/a.json", true},
      {"/d/*.json", "/d/a.json.bak", false},
      {"/d/dpapi.key*", "/d/dpapi.key.tmp-1", true},
      {"/d/?.txt", "/d/ab.txt", false},
      {"/d/\\*", "/d/*", true},
      {"/d/\\*", "/d/x", false},
  };
  for (const auto& k : cases) EXPECT_EQ(path_glob_match(k.pattern, k.path), k.match) << k.pattern << " " << k.path;
  const std::pair<const char*, bool> urls[] = {
      {"https://example.com/a/b?c", true}, {"HTTPS://example.com", true}, {"mailto:me@example.com", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"ftp://example.com", false},
      {"httpx://example.com", false},
  };
  UrlScope opener({{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  for (const auto& [url, ok] : urls) EXPECT_EQ(opener.admits(url), ok) << url;
}

// The check follows links and ".." before it matches, on the asked path as well as on the folder
// behind the variable. That is why a name that looks inside can be refused and a detour that ends
// inside is admitted.
TEST(Scopes, TheFileSystemScopeJudgesWhereAPathReallyLeads) {
  test::TempDir t("fs-scope");
  // The data folder is one level below the temporary folder, so outside.txt can be a real,
  // readable file that is still out of scope. Its refusal then comes from the scope and not from a
  // missing file.
  const fs::path data = t.path() / "data";
  write(data / "notes.txt", "n");
  write(data / "dpapi.key", "k");
  write(t.path() / "outside.txt", "o");
  // Both links lie in the data folder and differ just in their target, so a check of the name
  // alone could not tell them apart.
  fs::create_symlink(t.path() / "outside.txt", data / "link-out");
  fs::create_symlink(data / "notes.txt", data / "link-in");
  // A data folder reached through a link is the same folder.
  fs::create_symlink(data, t.path() / "via");
  FsScope scope({{"$APPDATA", "$APPDATA/**/*"}, {"$APPDATA/dpapi.key*"}}, {{"$APPDATA", t.path() / "via"}});

  struct Case {
    fs::path path;
    bool admitted;
  };
  // "sub" does not exist, yet paths through it are judged: "sub/not-yet.txt" is admitted so that a
  // new file can be named, and "sub/../../outside.txt" climbs from sub to data to the temporary
  // folder and is refused. In the last case the explicit length 16 keeps the NUL byte (10
  // characters, the NUL, 5 more). A system call would stop reading at the NUL and see notes.txt,
  // so such a path is refused.
  const Case cases[] = {
      {data, true},
      {data / "notes.txt", true},
      {t.path() / "via" / "notes.txt", true},
      {data / "sub" / "not-yet.txt", true},
      {data / "link-in", true},
      {data / "link-out", false},
      {data / ".." / "outside.txt", false},
      {data / "sub" / ".." / ".." / "outside.txt", false},
      {data / "dpapi.key", false},
      {t.path() / "outside.txt", false},
      {"/etc/passwd", false},
      {"relative/notes.txt", false},
      {fs::path(data.string() + std::string("/notes.txt\0/../x", 16)), false},
  };
  for (const auto& k : cases) {
    auto r = scope.check(k.path);
    EXPECT_EQ(r.has_value(), k.admitted) << k.path;
    if (!r) {
      // The message quotes the path as it was asked for, not the place it resolved to, so a
      // refusal does not tell the caller where a link leads.
      EXPECT_EQ(r.error(), forbidden_path_text(k.path.native())) << k.path;
    }
  }
  // A pattern whose folder is unknown admits nothing.
  FsScope empty({{"$APPDATA/**"}, {}}, {});
  // The variable has no entry in the empty folder map.
  EXPECT_FALSE(empty.check(data / "notes.txt"));
}

// Each row holds the finished answer of one command, since the calls run while the table is being
// built; the loop afterwards just compares.
TEST(Files, ReadingCommandsAnswerInsideTheScopeOnly) {
  test::TempDir t("fs-files");
  const fs::path data = t.path() / "data";
  // Four bytes: an ASCII letter, a two-byte UTF-8 character and a lone 0xff that is not valid
  // UTF-8. read_file must give all four as numbers, while read_text_file puts the replacement
  // character (ef bf bd) in place of the last. The explicit length states the byte count that the
  // cap case below relies on.
  write(data / "a.txt", std::string("h\xc3\xa9\xff", 4));
  write(data / "dir" / "b.bin", "xy");
  write(t.path() / "secret.txt", "s");
  ::mkfifo((data / "pipe").c_str(), 0600);
  FsScope scope({{"$APPDATA", "$APPDATA/**/*"}, {}}, {{"$APPDATA", data}});

  struct Case {
    const char* what;
    std::expected<std::string, std::string> got;
    std::string want;
  };
  // Inside the scope a missing file is the plain answer "false", but outside it exists gives an
  // error even for a file that is there, so a page cannot probe for files elsewhere. The pipe has
  // no writer, and an ordinary blocking open for reading would hang on it; the expected error
  // shows that it is turned away instead. The cap row reads a 4-byte file with a limit of 3, and
  // its message names both numbers.
  const Case cases[] = {
      {"read_file", files::read_file(scope, data / "a.txt"), "[104,195,169,255]"},
      {"read_text_file", files::read_text_file(scope, data / "a.txt"), "\"h\xc3\xa9\xef\xbf\xbd\""},
      {"exists", files::exists(scope, data / "dir" / "b.bin"), "true"},
      {"exists, missing", files::exists(scope, data / "nope"), "false"},
      {"read_dir", files::read_dir(scope, data / "dir"),
       R"([{"name":"b.bin","isDirectory":false,"isFile":true,"isSymlink":false}])"},
      {"read_file outside", files::read_file(scope, t.path() / "secret.txt"),
       "error: " + forbidden_path_text((t.path() / "secret.txt").string())},
      {"exists outside", files::exists(scope, t.path() / "secret.txt"),
       "error: " + forbidden_path_text((t.path() / "secret.txt").string())},
      {"read_file of a folder", files::read_file(scope, data / "dir"),
       "error: failed to read file at path: " + (data / "dir").string() + ": Is a directory"},
      {"read_file of a pipe (never waits)", files::read_file(scope, data / "pipe"),
       "error: failed to read file at path: " + (data / "pipe").string() + ": Invalid argument"},
      {"read_file, missing", files::read_file(scope, data / "nope"),
       "error: failed to open file at path: " + (data / "nope").string() + ": No such file or directory"},
      {"read_bytes over the cap", files::read_bytes(scope, data / "a.txt", 3),
       "error: file is too large to read through a command: " + (data / "a.txt").string() + " (4 bytes; at most 3)"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.got), k.want) << k.what;

  auto st = files::stat(scope, data / "dir" / "b.bin", true);
  ASSERT_TRUE(st) << st.error();
  // The answer is JSON text. It is parsed rather than compared whole because the times in it
  // differ from run to run; mtime is therefore checked by type alone. The size 2 is the length of
  // "xy".
  auto v = json::Value::parse(*st);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("size")->as_number(), json::Number::from_unsigned(2));
  EXPECT_TRUE(*v->find("isFile")->as_bool());
  EXPECT_TRUE(v->find("mtime")->is_number());

  Folders folders;
  // AppData is the one folder that gets a value here, and the page names it by the number 14.
  // Number 7 is a known base directory without a folder in this map, 99 is no base directory at
  // all, and the two get different messages. A relative path without a base is refused rather than
  // taken against the working directory.
  folders.set(BaseDirectory::AppData, data);
  EXPECT_EQ(files::full_path("a.txt", 14, folders).value_or(""), data / "a.txt");
  EXPECT_EQ(files::full_path("a.txt", std::nullopt, folders).error(),
            "path must be absolute or come with a base directory: a.txt");
  EXPECT_EQ(files::full_path("a.txt", 7, folders).error(), "base directory 7 is not known on this system");
  EXPECT_EQ(files::full_path("a.txt", 99, folders).error(), "unknown base directory 99");
}

// The expected values follow from the text of the paths; the test creates none of these folders.
TEST(Paths, TextOperationsAsThePagesCallThem) {
  struct Case {
    const char* what;
    std::expected<std::string, std::string> got;
    const char* want;
  };
  // "/a", "b", "../c", "d/" join to "/a/b/../c/d/", where ".." cancels "b" and the last separator
  // drops out: "/a/c/d". An absolute part discards what came before it, and ".." at the root stays
  // at the root. An empty result is written as ".". The extension is what follows the last dot,
  // but a leading dot does not start one, and basename keeps ".txt" whole because removing the
  // suffix would leave no name.
  const Case cases[] = {
      {"join", join_paths({"/a", "b", "../c", "d/"}), "/a/c/d"},
      {"join, absolute part restarts", join_paths({"/a", "/b", "c"}), "/b/c"},
      {"join, nothing", join_paths({}), "."},
      {"normalize", normalize_path("/a//b/./c/.."), "/a/b"},
      {"normalize, empty", normalize_path(""), "."},
      {"normalize, root", normalize_path("/../.."), "/"},
      {"resolve", resolve_paths("/home/u", {"x", "../y"}), "/home/u/y"},
      {"resolve, absolute", resolve_paths("/home/u", {"/etc", "z"}), "/etc/z"},
      {"dirname", dirname_of("/a/b/c.txt"), "/a/b"},
      {"dirname, trailing separator", dirname_of("/a/b/"), "/a"},
      {"dirname, plain name", dirname_of("c.txt"), "."},
      {"dirname, root", dirname_of("/"), "error: Couldn't get the parent directory"},
      {"extname", extname_of("/a/b.tar.gz"), "gz"},
      {"extname, none", extname_of("/a/README"), "error: Couldn't get the extension of the file"},
      {"extname, dot file", extname_of("/a/.profile"), "error: Couldn't get the extension of the file"},
      {"basename", basename_of("/a/b.txt", std::nullopt), "b.txt"},
      {"basename, ext", basename_of("/a/b.txt", ".txt"), "b"},
      {"basename, ext is the whole name", basename_of("/a/.txt", ".txt"), ".txt"},
      {"basename, root", basename_of("/", std::nullopt), "error: Couldn't get the base name"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.got), k.want) << k.what;
  EXPECT_TRUE(is_absolute_path("/x"));
  EXPECT_FALSE(is_absolute_path("x/y"));

  // One entry relative to $HOME, one absolute and one that is neither. The lookup gets the text
  // and the home folder as arguments, so the test does not depend on the account it runs under.
  const std::string user_dirs =
      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_VIDEOS_DIR=\"relative\"\n";
  EXPECT_EQ(user_dir_entry(user_dirs, "XDG_DOWNLOAD_DIR", "/home/u").value_or(""), fs::path("/home/u/Downloads"));
  EXPECT_EQ(user_dir_entry(user_dirs, "XDG_MUSIC_DIR", "/home/u").value_or(""), fs::path("/srv/music"));
  // No value comes back for an entry that is present but relative, nor for one that is absent, so
  // a caller has a single case to handle.
  EXPECT_FALSE(user_dir_entry(user_dirs, "XDG_VIDEOS_DIR", "/home/u"));
  EXPECT_FALSE(user_dir_entry(user_dirs, "XDG_DESKTOP_DIR", "/home/u"));
}

// A page gives a relative name and gets back a full path under the data folder, or one of two
// refusals: the name leads outside, or it belongs to the program.
TEST(Stores, PagesNameStoresInsideTheDataFolderButNotTheProgramsOwn) {
  test::TempDir t("page-stores");
  const fs::path data = t.path() / "data";
  fs::create_directories(data / "ui");
  // The link points at the parent of the data folder. "escape/x.json" has no ".." and is relative,
  // so its refusal depends on following the link.
  fs::create_symlink(t.path(), data / "escape");
  struct Case {
    const char* path;
    std::string outcome;
  };
  // The refused name is appended to this text, so the row with the empty name expects it with
  // nothing after the colon.
  const std::string outside = "error: store path must be a relative path inside the application data folder: ";
  // "./x.json" would end up inside the folder and is refused all the same: a name must be made of
  // plain components, which leaves one spelling for each store.
  const Case cases[] = {
      {"prefs.json", (data / "prefs.json").string()},
      {"ui/state.json", (data / "ui/state.json").string()},
      {"", outside},
      {"/tmp/x.json", outside + "/tmp/x.json"},
      {"../x.json", outside + "../x.json"},
      {"ui/../../x.json", outside + "ui/../../x.json"},
      {"./x.json", outside + "./x.json"},
      {"escape/x.json", outside + "escape/x.json"},
      {"settings_store.json", "error: store settings_store.json belongs to the program and cannot be opened from a page"},
      {"settings_store.json.bak",
       "error: store settings_store.json.bak belongs to the program and cannot be opened from a page"},
      {"recordings/x.json", "error: store recordings/x.json belongs to the program and cannot be opened from a page"},
  };
  for (const auto& k : cases) {
    auto r = stores::page_store_path(data, k.path);
    EXPECT_EQ(r ? r->string() : "error: " + r.error(), k.outcome) << k.path;
  }
}

// Every file and folder the program keeps in its data folder is refused to a
// page, with whatever lies inside a folder and every sibling its writers
// make: temporary files of a write, copies kept aside, SQLite's journal, log,
// index and super-journal. A name that merely begins with the same letters,
// or one of the names inside a page's own folder, stays the page's.
TEST(Stores, NoPageStoreOpensAFileOrFolderOfTheProgram) {
  test::TempDir t("page-store-names");
  const fs::path data = t.path() / "data";
  fs::create_directories(data);
  // None of these exists in the fresh data folder, so the refusal has to come from the name and
  // not from what is on disk.
  const char* const names[] = {
      "settings_store.json", "history.db", "recordings", "models", "logs", "improve_queue",
      "quib_cloud.json", "quib_stats.json", "app_rules.json", "quib_words_sync.json", "auto_learn_records.json",
      "dpapi.key", "webview", "hooks", "custom_start.wav", "custom_stop.wav", "huggingface",
      "tw.ornel.quibquibquib.sock", "tw.ornel.quibquibquib.lock",
  };
  // Inside a folder; copies kept aside; temporary files of writes; SQLite's
  // journal, log, index and super-journal; any other extension.
  const char* const siblings[] = {"", "/x.json", "/a/b.json", ".bak", ".3.bak", ".tmp-a1B2c3", ".bak.tmp-Zz9y8X",
                                  "-journal", "-wal", "-shm", "-mj0A1B2C3D", ".json"};
  auto opened = [&](const std::string& path) {
    auto r = stores::page_store_path(data, path);
    return r ? r->string() : "error: " + r.error();
  };
  // Crosses 19 names with 12 endings, 228 paths in all. Files are tried as folders too, for
  // example "history.db/x.json", so the rule needs no knowledge of which name is which.
  for (const char* name : names)
    for (const char* sibling : siblings) {
      const std::string path = std::string(name) + sibling;
      EXPECT_EQ(opened(path), "error: store " + path + " belongs to the program and cannot be opened from a page");
    }

  // Near misses that mark the edges of the rule. A reserved name has to be followed by the end,
  // "/", "." or "-", so "history.db_old.json" and "dpapi.keys" pass. Case counts ("History.db"),
  // and just the first component is compared ("ui/history.db").
  const char* const pages_own[] = {
      "history.dbx", "history.db_old.json", "historydb", "History.db", ".history.db",
      "models2/x.json", "my_settings_store.json", "recordingsnotes.json", "logs_page.json", "webviews.json",
      "hooks2", "dpapi.keys", "tw.ornel.quibquibquib",
      "ui/history.db", "ui/settings_store.json", "ui/recordings/x.json",
  };
  for (const char* path : pages_own) EXPECT_EQ(opened(path), (data / path).string());
}

TEST(Stores, OperationsWriteTheFileAndSeeTheDefaults) {
  test::TempDir t("page-store-ops");
  const fs::path file = t.path() / "prefs.json";
  json::Object defaults;
  defaults["theme"] = json::Value("light");
  // The file does not exist yet and opening still succeeds. `**s` goes through the result and then
  // the pointer it holds, so `st` is valid for as long as `s` lives.
  auto s = stores::StoreResource::open(file, "prefs.json", defaults);
  ASSERT_TRUE(s) << s.error();
  auto& st = **s;
  struct Step {
    const char* what;
    std::expected<std::string, std::string> got;
    const char* want;
  };
  // The elements of a braced list are evaluated from left to right, so the table itself is the
  // script: each call sees the state left by the rows above it, and moving a row changes the
  // expected values. get answers [value, found], which tells a missing key from a stored null.
  // After clear, has still says true for "theme" because the defaults are consulted behind the
  // stored values.
  const Step steps[] = {
      {"get of a default", st.get("theme"), R"(["light",true])"},
      {"get of nothing", st.get("size"), "[null,false]"},
      {"set", st.set("size", json::Value(3)), "null"},
      {"set over a default", st.set("theme", json::Value("dark")), "null"},
      {"keys", st.keys(), R"(["size","theme"])"},
      {"entries", st.entries(), R"([["size",3],["theme","dark"]])"},
      {"length", st.length(), "2"},
      {"has", st.has("size"), "true"},
      {"delete", st.remove("size"), "true"},
      {"delete again", st.remove("size"), "false"},
      {"reset to the defaults", st.reset(), "null"},
      {"values after reset", st.values(), R"(["light"])"},
      {"clear", st.clear(), "null"},
      {"has a default after clear", st.has("theme"), "true"},
  };
  for (const auto& k : steps) EXPECT_EQ(outcome(k.got), k.want) << k.what;
  // Every change reached the file (written whole, through a temporary file).
  ASSERT_TRUE(st.set("kept", json::Value(true)));
  // Read straight from disk, past the store. The text has "kept" alone, so the default "theme" is
  // not written out.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"kept\": true\n}");
  // Another writer changes the file: reload sees it.
  write(file, R"({"other":1})");
  EXPECT_EQ(outcome(st.reload()), "null");
  EXPECT_EQ(outcome(st.get("other")), "[1,true]");
  // A damaged file put in its place meanwhile is kept aside before the next
  // change replaces it.
  write(file, R"({"other": 1, "typo": ture})");
  // The misspelt literal makes the file invalid JSON. The change still succeeds, since it works
  // from the values in memory, and the damaged text must turn up unchanged under the file name
  // with ".bak" added.
  EXPECT_EQ(outcome(st.set("after", json::Value(1))), "null");
  std::ifstream kept(t.path() / "prefs.json.bak");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            R"({"other": 1, "typo": ture})");
}

TEST(Events, SubscriptionsBelongToTheirWindow) {
  // Both windows listen to the same event with the same handler number 7, so the ids have to come
  // from the registry to tell the two apart.
  EventRegistry r;
  auto a = r.listen("main", "model-state-changed", 7, "");
  auto b = r.listen("recording_overlay", "model-state-changed", 7, "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  // Another window cannot drop it; the wrong event name neither.
  EXPECT_FALSE(r.unlisten("recording_overlay", "model-state-changed", a->id));
  // Window, event name and id must all match. The failed attempts leave the subscription in place,
  // which is why the correct call still succeeds, and a repeat of it finds nothing to drop.
  EXPECT_FALSE(r.unlisten("main", "other", a->id));
  EXPECT_TRUE(r.unlisten("main", "model-state-changed", a->id));
  EXPECT_FALSE(r.unlisten("main", "model-state-changed", a->id));
  // The other window's subscription has survived all of this; forget then removes what that window
  // holds without needing its ids.
  EXPECT_EQ(r.of("recording_overlay").size(), 1u);
  r.forget("recording_overlay");
  EXPECT_TRUE(r.of("recording_overlay").empty());

  const std::string bad = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  // Empty, a space, a dot, a letter outside ASCII and a trailing newline: each breaks the
  // character rule in its own way.
  for (const char* name : {"", "a b", "a.b", "évent", "x\n"}) {
    auto e = r.listen("main", name, 1, "");
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error(), bad);
  }
  EXPECT_FALSE(invalid_page_event_name("tauri://focus"));
  EXPECT_EQ(invalid_page_event_name("velto://channel").value_or(""),
            "Event name `velto://channel` is reserved for the shell's own messages.");

  Resources res;
  // Resources are bound to the window that added them. Another window can neither fetch nor close
  // one by guessing its id, and its failed close must leave the resource for the owner.
  struct Thing : Resource {};
  const auto id = res.add("main", std::make_shared<Thing>());
  EXPECT_TRUE(res.get<Thing>("main", id));
  EXPECT_FALSE(res.get<Thing>("recording_overlay", id));
  EXPECT_FALSE(res.close("recording_overlay", id));
  EXPECT_TRUE(res.close("main", id));
  EXPECT_FALSE(res.get<Thing>("main", id));
}
