// The application rules: the built-in copy, the strict document reader, the
// cache file and its staleness, the fetch throttle, against the loopback
// cloud service in virtual time.
#include <gtest/gtest.h>

#include <fstream>

#include "actions/focused_app.hpp"
#include "logging/log.hpp"
#include "platform/input/focus/fake/fake_focus.hpp"
#include "support/eventually.hpp"
#include "sync_env.hpp"

using namespace velto;
using namespace std::chrono_literals;
using Category = actions::AppCategory;
namespace fs = std::filesystem;

namespace {

// Exercises the application rules from the built-in set through the fetched document to the
// category of a focused window. This small document serves as cache content and as the service's
// reply. Tests either write a cache file of a chosen age or let fetch_rules produce one, and then
// look at the file, the log or the number of requests. refresh_rules_if_stale decides on the spot
// but fetches in the background, so tests wait for its request, while fetch_rules has finished
// when it returns.
const char* kRulesV1 = R"({"version":1,"apps":{"mail.exe":"email"},"browsers":["web.exe"],"titles":[{"contains":"Board","category":"document"}]})";

// Writes the cache file directly, so a test can choose an age or a rules version that a fetch
// would not produce. The folder is created first because opening the file doesn't create it.
void write_cache(test::SyncEnv& env, std::int64_t fetched_at, const std::string& rules = kRulesV1) {
  fs::create_directories(env.data(""));
  std::ofstream(env.data("app_rules.json")) << R"({"fetched_at":)" << fetched_at << R"(,"rules":)" << rules << "}";
}

// Uses the environment's virtual clock, the one that stamps fetched_at, so ages come out exact to
// the second.
std::int64_t now_seconds(test::SyncEnv& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.clock().system_now().time_since_epoch()).count();
}

std::size_t rule_fetches(test::SyncEnv& env) { return env.service().count("GET", "/v1/app-rules"); }

}  // namespace

TEST(AppRules, BuiltInCategoriesIncludingTheExecutableWithoutExe) {
  // A known program is placed by its name, with or without ".exe", and a browser by its title.
  // "Notion – Slack" gives Chat although Notion alone gives Document, so the order of the title
  // rules matters. Anything unmatched is Other.
  const struct {
    const char* exe;
    const char* title;
    Category category;
  } cases[] = {
      {"outlook.exe", "", Category::Email},
      {"thunderbird", "Inbox", Category::Email},
      {"chrome.exe", "Inbox - Gmail - Google Chrome", Category::Email},
      {"chrome", "Inbox - Gmail - Google Chrome", Category::Email},
      {"firefox", "Notion – Slack", Category::Chat},
      {"firefox", "My page - Notion", Category::Document},
      {"msedge.exe", "Weather", Category::Other},
      {"gedit", "notes.txt", Category::Other},
      {"slack", "", Category::Chat},
  };
  for (const auto& c : cases)
    EXPECT_EQ(actions::categorize(actions::builtin_rules(), c.exe, c.title), c.category) << c.exe << " " << c.title;
}

TEST(AppRules, DocumentReaderIsStrict) {
  // Strict about what it needs, not about extras: an unknown member is ignored and the positional
  // array form is read, but a repeated member, a missing one or an unknown category rejects the
  // whole document.
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {kRulesV1, true},
      {R"([1,{"a.exe":"chat"},["b.exe"],[["x","email"]]])", true},
      {R"({"version":1,"apps":{},"browsers":[],"titles":[],"extra":0})", true},
      {R"({"version":1,"version":1,"apps":{},"browsers":[],"titles":[]})", false},
      {R"({"version":1,"apps":{},"browsers":[]})", false},
      {R"({"version":1,"apps":{},"browsers":[],"titles":[{"contains":"x","category":"game"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_context::decode_rules(c.text).has_value(), c.reads) << c.text;
}

TEST(AppRules, CacheAgeDecidesTheFetch) {
  // The limit is one day, inclusive: 86,399 seconds is still fresh and 86,400 is stale. A cache
  // stamped 500 seconds in the future counts as fresh.
  const struct {
    std::int64_t age;
    bool fetches;
  } cases[] = {{86'399, false}, {86'400, true}, {-500, false}};
  for (const auto& c : cases) {
    test::SyncEnv env;
    write_cache(env, now_seconds(env) - c.age);
    quib_context::refresh_rules_if_stale();
    if (c.fetches) {
      EXPECT_TRUE(env.service().wait_for_request("GET", "/v1/app-rules")) << c.age;
    } else {
      // Nothing was started: the refresh decides before it starts a task.
      EXPECT_EQ(rule_fetches(env), 0u) << c.age;
    }
  }
}

TEST(AppRules, AVersionTwoCacheIsIgnoredAndCountsAsStale) {
  test::SyncEnv env;
  // Stamped with the current time, so its version is the one thing that can make it stale.
  write_cache(env, now_seconds(env), R"({"version":2,"apps":{},"browsers":[],"titles":[]})");
  EXPECT_FALSE(quib_context::load_cached_rules().has_value());
  quib_context::refresh_rules_if_stale();
  EXPECT_TRUE(env.service().wait_for_request("GET", "/v1/app-rules"));
}

TEST(AppRules, FetchesAreThrottledToOnePerHour) {
  test::SyncEnv env;
  env.service().with_state([](auto& st) { st.app_rules = json::Value::parse(kRulesV1).value(); });
  // The fetch writes no cache here: the served document is refused.
  env.service().script("GET", "/v1/app-rules", test::Reply::json(200, R"({"version":3})"), 3);
  // No cache exists at any point in this test, so each call would fetch if the throttle didn't
  // hold it back.
  quib_context::refresh_rules_if_stale();
  ASSERT_TRUE(env.service().wait_for_request("GET", "/v1/app-rules", 1));
  env.clock().advance(10min);
  // Ten minutes after the first fetch this call must start nothing; a request from here would make
  // the final count three.
  quib_context::refresh_rules_if_stale();
  env.clock().advance(51min);  // 61 minutes after the first
  quib_context::refresh_rules_if_stale();
  ASSERT_TRUE(env.service().wait_for_request("GET", "/v1/app-rules", 2));
  EXPECT_EQ(rule_fetches(env), 2u);
}

TEST(AppRules, AFetchCachesTheRulesPrettyAndTheNextCaptureUsesThem) {
  test::SyncEnv env;
  // The focused application is state shared between tests, so it is reset before and after.
  actions::reset_focus_state();
  env.service().with_state([](auto& st) { st.app_rules = json::Value::parse(kRulesV1).value(); });
  log::Capture logs;
  quib_context::fetch_rules();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "App rules updated"));
  std::ifstream in(env.data("app_rules.json"));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The file is indented by two spaces, fetched_at holds the virtual time, and the rules keep
  // "version" as their first member.
  EXPECT_NE(text.find("{\n  \"fetched_at\": " + std::to_string(now_seconds(env)) + ",\n  \"rules\": {\n    \"version\": 1,"),
            std::string::npos)
      << text;
  platform::input::FakeFocus focus;
  // Window 7 belongs to process 77, whose image name "web" matches the browser entry "web.exe".
  // That makes the title count, and "Project Board" contains "Board", which gives Document.
  focus.windows[7] = {77, "Project Board", {}};
  focus.processes[77].image = "/opt/web/web";
  focus.active = 7;
  actions::capture_focused_app(&focus, [] { return quib_context::cached_rules_for_capture(); });
  EXPECT_EQ(actions::current_focused_app().category, Category::Document);
  actions::reset_focus_state();
}

TEST(AppRules, AReplyWithAnUnknownCategoryLeavesTheRulesInForce) {
  test::SyncEnv env;
  // The stamp 0 serves as a marker: an accepted fetch would replace it with the virtual time.
  write_cache(env, 0);
  env.service().script("GET", "/v1/app-rules",
                       test::Reply::json(200, R"({"version":1,"apps":{},"browsers":[],"titles":[{"contains":"x","category":"game"}]})"));
  log::Capture logs;
  quib_context::fetch_rules();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "App rules from the server are in a format this version doesn't know"));
  auto cached = quib_context::load_cached_rules();
  ASSERT_TRUE(cached);
  // Still 0, so the refused reply changed neither the rules nor their stamp.
  EXPECT_EQ(cached->fetched_at, 0);
}

TEST(AppRules, ADamagedCacheIsMovedAsideBeforeAFetchWritesANewOne) {
  test::SyncEnv env;
  fs::create_directories(env.data(""));
  std::ofstream(env.data("app_rules.json")) << "{broken";
  env.service().with_state([](auto& st) { st.app_rules = json::Value::parse(kRulesV1).value(); });
  quib_context::fetch_rules();
  std::ifstream aside(env.data("app_rules.json.bak"));
  std::string text((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  // The damaged content is kept byte for byte in the .bak file, while the new cache takes the
  // original name.
  EXPECT_EQ(text, "{broken");
  EXPECT_TRUE(quib_context::load_cached_rules().has_value());
}
