// The cloud sync against the loopback cloud service in virtual time:
// registration, custom words (merge, adopt, debounce, two computers),
// statistics upload and the statistics command, the local sign-out and the
// start-up sync.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <regex>

#include <fmt/chrono.h>

#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/identity.hpp"
#include "quib_cloud/request.hpp"
#include "quib_sync/stats.hpp"
#include "quib_sync/sync.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/unwritable_folder.hpp"
#include "sync_env.hpp"

using namespace velto;
using namespace std::chrono_literals;
using quib_cloud::CloudStore;
using test::Reply;
namespace qs = quib_cloud::sync;
namespace fs = std::filesystem;

namespace {

// Replaces the list in the settings. Tests that want the debounced upload call spawn_words_upload
// after this.
void set_words(std::vector<std::string> words) {
  settings::update([&](settings::AppSettings& s) { s.custom_words = std::move(words); });
}

std::vector<std::string> words() { return settings::get_settings().custom_words; }

std::vector<std::string> account_words(test::SyncEnv& env, const std::string& email = "a@b.c") {
  return env.service().with_state([&](auto& st) { return st.accounts[email].words; });
}

// Counts the events of that name. `payload` receives the payload of the last match and is left
// untouched when there is none, so tests check the count along with it.
std::size_t events_named(test::SyncEnv& env, const std::string& name, std::string* payload = nullptr) {
  std::size_t n = 0;
  for (const auto& e : env.shell().events())
    if (e.name == name) {
      ++n;
      if (payload) *payload = e.payload;
    }
  return n;
}

// `n` days of statistics from 2024-01-01 on, all unsynced.
void write_days(test::SyncEnv& env, std::size_t n) {
  // Saves the file directly instead of calling record_dictation, so no delayed upload is started
  // and no timer waits on the virtual clock. 950 days run from 2024-01-01 to 2026-08-07, all
  // before the clock's 2026-12-13.
  quib_stats::Stats stats;
  auto day = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  for (std::size_t i = 0; i < n; ++i, day += std::chrono::days(1)) {
    const std::string key = fmt::format("{:%F}", day);
    ipc::DayStats d;
    d.chars = 1;
    d.count = 1;
    d.hours[3] = 1;
    stats.days[key] = d;
    stats.unsynced.insert(key);
  }
  ASSERT_TRUE(quib_stats::save(env.data("quib_stats.json"), stats));
}

}  // namespace

TEST(DeviceRegistration, BodyHeadersAndARefusedReply) {
  test::SyncEnv env;
  auto token = quib_cloud::ensure_device(false);
  ASSERT_TRUE(token);
  auto reg = env.service().exchanges("POST", "/v1/device/register");
  ASSERT_EQ(reg.size(), 1u);
  // The body must consist of the machine id alone, as 64 lower-case hexadecimal digits; any
  // further member would break the match.
  EXPECT_TRUE(std::regex_match(reg[0].body, std::regex(R"(\{"machine_id":"[0-9a-f]{64}"\})"))) << reg[0].body;
  EXPECT_EQ(reg[0].header("User-Agent"), "Quibquibquib/0.3.0 (Windows)");
  EXPECT_FALSE(reg[0].has_header("Authorization"));
  // A stored token is used without a request; a forced one replaces it, and
  // a reply without a token changes nothing.
  EXPECT_EQ(quib_cloud::ensure_device(false), token);
  // A 200 whose body lacks the token has to count as a failure. The error keeps the HTTP status,
  // hence "bad_response" together with 200, and the stored token must survive the refused
  // replacement.
  env.service().script("POST", "/v1/device/register", Reply::json(200, "{}"));
  auto refused = quib_cloud::ensure_device(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (quib_cloud::CloudError{"bad_response", 200}));
  EXPECT_EQ(CloudStore::load().device_token, *token);
}

TEST(DeviceRegistration, ConcurrentForcedRegistrationsRegisterOnce) {
  test::SyncEnv env;
  env.register_device();
  // The reply is held back until release() is called, which keeps the first registration open
  // while the other three callers arrive.
  env.service().script("POST", "/v1/device/register", Reply::json(200, R"({"device_token":"dev-x"})").after_release());
  std::vector<std::thread> callers;
  // Sized before the threads start, so every thread writes its own element and the vector does not
  // move under them.
  std::vector<std::expected<std::string, quib_cloud::CloudError>> got(4);
  std::latch running(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      running.count_down();
      got[i] = quib_cloud::ensure_device(true);
    });
  ASSERT_TRUE(env.service().wait_held(1));
  // A caller that arrives once the first registration has ended asks anew,
  // as it should: every caller is under way before the reply comes.
  running.wait();
  // The latch shows that the threads run, not that they are already inside ensure_device. The
  // pause gives them time to get there and join the registration in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  env.service().release();
  for (auto& t : callers) t.join();
  // One request serves all four callers, and each of them must receive its token, not just the
  // caller that sent it.
  EXPECT_EQ(env.service().count("POST", "/v1/device/register"), 1u);
  for (const auto& g : got) EXPECT_EQ(g, std::string("dev-x"));
}

TEST(WordsSync, FirstSyncAfterSignInMergesAndUploads) {
  test::SyncEnv env;
  env.sign_in();
  env.service().with_state([](auto& st) { st.accounts["a@b.c"].words = {"BETA", "gamma", ""}; });
  // Local words come first and in their own spelling, trimmed: " beta " becomes "beta". The
  // account's "BETA" is then a duplicate, "gamma" is added and the empty word is dropped, which
  // gives Alpha, beta, gamma.
  set_words({"Alpha", " beta "});
  // The scripted stamp 77 makes the check below exact: words_synced_at has to come from the
  // upload's reply, not from the local clock.
  env.service().script("PUT", "/v1/words", Reply::json(200, R"({"updated_at":77})"));
  qs::sync_words(env.app());
  auto puts = env.service().exchanges("PUT", "/v1/words");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"words":["Alpha","beta","gamma"]})");
  EXPECT_EQ(words(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  const CloudStore s = CloudStore::load();
  EXPECT_EQ(s.words_synced_at, 77.0);
  EXPECT_FALSE(s.words_need_merge);
  std::string payload;
  EXPECT_EQ(events_named(env, "settings-changed", &payload), 1u);
  EXPECT_EQ(payload, R"({"setting":"custom_words","value":null})");
}

// A merged list the settings cannot keep (a full disk) is not announced,
// and the words stay to be merged: the next sync, with room again, merges
// once more and keeps them.
TEST(WordsSync, AMergeThatCannotBeSavedStaysToBeMerged) {
  test::SyncEnv env;
  // The settings get a folder of their own, apart from the data folder, so making it unwritable
  // hits the saving of the words and not the files kept in the data folder.
  const fs::path folder = env.home().path() / "settings";
  fs::create_directories(folder);
  settings::set_store_path(folder / "settings_store.json");
  env.sign_in();
  env.service().with_state([](auto& st) { st.accounts["a@b.c"].words = {"cloud"}; });
  set_words({"local"});
  {
    test::UnwritableFolder full(folder);
    log::Capture logs;
    qs::sync_words(env.app());
    // The upload has already succeeded by the time the settings refuse the list. The account
    // therefore holds the merge while this computer still has its old words, and the dirty mark is
    // what brings the words here later.
    EXPECT_EQ(account_words(env), (std::vector<std::string>{"local", "cloud"}));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "The custom words from the cloud cannot be saved: The settings cannot be saved: "));
    EXPECT_EQ(words(), (std::vector<std::string>{"local"}));
    EXPECT_EQ(events_named(env, "settings-changed"), 0u);
    EXPECT_TRUE(qs::words_dirty());
  }
  // Merging "local" with the account's "local" and "cloud" finds the duplicate, so repeating the
  // merge adds nothing twice.
  qs::sync_words(env.app());
  EXPECT_EQ(words(), (std::vector<std::string>{"local", "cloud"}));
  EXPECT_EQ(events_named(env, "settings-changed"), 1u);
  EXPECT_FALSE(qs::words_dirty());
  EXPECT_FALSE(CloudStore::load().words_need_merge);
}

TEST(WordsSync, MergeUsesFullLowerCasing) {
  // Words are compared after lower-casing, not after case folding. "ΟΔΟΣ" lowers to "οδος" with
  // the final sigma, so that word is a duplicate while "οδοσ" is a new one. "STRASSE" lowers to
  // "strasse", which differs from "straße", so both spellings stay.
  EXPECT_EQ(qs::merge_word_lists({"ΟΔΟΣ", "Straße"}, {"οδος", "οδοσ", "STRASSE", "straße"}),
            (std::vector<std::string>{"ΟΔΟΣ", "Straße", "οδοσ", "STRASSE"}));
}

TEST(WordsSync, AdoptOnlyANewerStampAndWriteOnlyWhatChanged) {
  test::SyncEnv env;
  env.sign_in();
  // Clears the pending sign-in merge and sets the stamp to 0. Without this the sync would merge
  // and upload; with it the account's stamp 5 is newer and its list replaces the local one.
  CloudStore::finish_words_merge(0);
  env.service().with_state([](auto& st) {
    st.accounts["a@b.c"].words = {"x", "x", " y"};
    st.accounts["a@b.c"].words_updated_at = 5;
  });
  set_words({"local"});
  qs::sync_words(env.app());
  EXPECT_EQ(words(), (std::vector<std::string>{"x", "x", " y"}));  // as the service holds it
  EXPECT_EQ(CloudStore::load().words_synced_at, 5.0);
  // The same stamp again changes nothing, whatever the lists hold.
  set_words({"local"});
  // The account's stamp 5 equals the stored one, so the download is not adopted: "local" stays,
  // and nothing is uploaded either.
  qs::sync_words(env.app());
  EXPECT_EQ(words(), (std::vector<std::string>{"local"}));
  EXPECT_TRUE(env.service().exchanges("PUT", "/v1/words").empty());
}

TEST(WordsSync, AnUnauthorizedDownloadSignsOutLocally) {
  test::SyncEnv env;
  env.sign_in();
  // The service forgets its sessions while the client keeps its token, so the client learns of it
  // from the refused download.
  env.service().with_state([](auto& st) { st.sessions.clear(); });
  // Signing in may already have registered the device, so the check at the end compares with this
  // count rather than with zero.
  const auto registrations = env.service().count("POST", "/v1/device/register");
  log::Capture logs;
  qs::sync_words(env.app());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Downloading custom words failed: unauthorized (401)"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Cloud session is no longer valid; signing out locally"));
  EXPECT_FALSE(CloudStore::load().session_token.has_value());
  std::string payload;
  EXPECT_EQ(events_named(env, "quib-cloud-changed", &payload), 1u);
  EXPECT_EQ(payload, "null");
  // The 401 of an account path ends the session at once: no new device
  // registration and no second request.
  EXPECT_EQ(env.service().count("GET", "/v1/words"), 1u);
  EXPECT_EQ(env.service().count("POST", "/v1/device/register"), registrations);
}

// The edits fall at 0, 0.5, 1, 1.5 and 2 s. Each one restarts the two-second wait, so the one
// upload is due at 4 s; the deadlines at 2, 2.5, 3 and 3.5 s pass without a request.
TEST(WordsSync, FiveEditsHalfASecondApartGiveOnePutTwoSecondsAfterTheLast) {
  test::SyncEnv env;
  env.sign_in();
  qs::sync_words(env.app());  // the sign-in merge
  // Drops the requests of the sign-in merge, which include a PUT, so that the counts below start
  // from zero.
  env.service().clear_exchanges();
  for (int i = 1; i <= 5; ++i) {
    std::vector<std::string> list;
    for (int k = 1; k <= i; ++k) list.push_back("w" + std::to_string(k));
    set_words(list);
    qs::spawn_words_upload(env.app());
    // The clock may move only after the new upload has started to wait. If it moved sooner, the
    // upload would compute its deadline from the later time and the millisecond checks below would
    // not hold.
    ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 2s));
    if (i < 5) env.clock().advance(500ms);
  }
  env.clock().advance(1999ms);
  // Only the newest upload still waits; the superseded ones have ended.
  ASSERT_TRUE(test::eventually([&] { return env.clock().waiter_count() == 1; }));
  EXPECT_EQ(env.service().count("PUT", "/v1/words"), 0u);
  env.clock().advance(1ms);
  ASSERT_TRUE(env.service().wait_for_request("PUT", "/v1/words"));
  // The service sees the request before the client has dealt with the reply, so the end of the
  // upload is taken from the dirty mark.
  ASSERT_TRUE(test::eventually([] { return !qs::words_dirty(); }));
  auto puts = env.service().exchanges("PUT", "/v1/words");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"words":["w1","w2","w3","w4","w5"]})");
}

TEST(WordsSync, TheDebouncedUploadSendsTheListAsItStands) {
  test::SyncEnv env;
  env.sign_in();
  qs::sync_words(env.app());
  // Unlike the sign-in merge, this upload neither trims nor removes duplicates: "a", "A" and " b "
  // all go out unchanged.
  set_words({"a", "A", " b "});
  qs::spawn_words_upload(env.app());
  ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 2s));
  env.clock().advance(2s);
  // The second PUT is awaited because the merge in sync_words above already sent the first.
  ASSERT_TRUE(env.service().wait_for_request("PUT", "/v1/words", 2));
  EXPECT_EQ(env.service().exchanges("PUT", "/v1/words").back().body, R"({"words":["a","A"," b "]})");
}

TEST(WordsSync, SignedOutEditsStartNothingAndAreMergedAfterTheNextSignIn) {
  test::SyncEnv env;
  set_words({"offline"});
  qs::spawn_words_upload(env.app());
  // Without a session no delayed upload is started at all. The word is not lost, because the first
  // sync after signing in merges the settings' list with the account's, local words first.
  EXPECT_EQ(env.clock().waiter_count(), 0u);
  env.sign_in();
  env.service().with_state([](auto& st) { st.accounts["a@b.c"].words = {"cloud"}; });
  qs::sync_words(env.app());
  EXPECT_EQ(account_words(env), (std::vector<std::string>{"offline", "cloud"}));
}

// Two computers on one account, each with its own data folder and settings.
class Computer {
 public:
  // Prepares the folder but does not switch to it; use() has to be called before acting as this
  // computer.
  Computer(test::SyncEnv& env, std::string name) : env_(env), dir_(env.home().path() / name) {
    fs::create_directories(dir_);
  }
  // Points the process at this computer's data folder and settings file. The service and the
  // virtual clock stay shared, so requests are counted for both computers together.
  void use() {
    env_.shell().set_data_dir(dir_ / "data");
    settings::set_store_path(dir_ / "settings_store.json");
  }

 private:
  test::SyncEnv& env_;
  fs::path dir_;
};

// A signs in first, which makes the account a-old, base. B merges its own word in front, b-old,
// a-old, base, and A adopts that list. From here on the computers diverge: A's new word reaches
// the account, B's does not.
TEST(WordsSync, NoWordIsLostBetweenTwoComputersWhenAnUploadFails) {
  test::SyncEnv env;
  Computer a(env, "a"), b(env, "b");
  env.service().with_state([](auto& st) { st.accounts["a@b.c"].words = {"base"}; });
  a.use();
  set_words({"a-old"});
  env.sign_in();
  qs::sync_words(env.app());
  b.use();
  set_words({"b-old"});
  env.sign_in();
  qs::sync_words(env.app());
  a.use();
  qs::sync_words(env.app());  // adopts b's merge

  // A adds a word and uploads it.
  set_words({"a-old", "base", "b-old", "a-new"});
  qs::spawn_words_upload(env.app());
  ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 2s));
  const auto puts = env.service().count("PUT", "/v1/words");
  env.clock().advance(2s);
  ASSERT_TRUE(env.service().wait_for_request("PUT", "/v1/words", puts + 1));
  // A's upload has to be finished before the switch to B, because words_dirty and the stores it
  // depends on follow the folder in use.
  ASSERT_TRUE(test::eventually([] { return !qs::words_dirty(); }));

  // B adds a word, its upload fails, and it closes.
  b.use();
  set_words({"b-old", "a-old", "base", "b-new"});
  env.service().script("PUT", "/v1/words", Reply::error(500, "oops"));
  log::Capture logs;
  qs::spawn_words_upload(env.app());
  ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 2s));
  env.clock().advance(2s);
  ASSERT_TRUE(env.service().wait_for_request("PUT", "/v1/words", puts + 2));
  // The dirty mark is set before the upload as well as after it fails, so it cannot show that the
  // attempt is over. The warning can.
  ASSERT_TRUE(test::eventually([&] { return logs.contains(log::Level::Warn, "custom words failed: oops (500)"); }));
  EXPECT_TRUE(qs::words_dirty());

  // Both start again.
  qs::run_startup_sync(env.app());
  const auto b_words = words();
  a.use();
  qs::run_startup_sync(env.app());
  const auto a_words = words();
  for (const std::string w : {"base", "a-old", "b-old", "a-new", "b-new"}) {
    EXPECT_NE(std::find(a_words.begin(), a_words.end(), w), a_words.end()) << w;
    EXPECT_NE(std::find(b_words.begin(), b_words.end(), w), b_words.end()) << w;
    const auto acc = account_words(env);
    EXPECT_NE(std::find(acc.begin(), acc.end(), w), acc.end()) << w;
  }
}

// 950 days split into full batches of 400 and a remainder: 400 + 400 + 150. The log line counts
// the whole upload, not a batch.
TEST(StatsSync, NineHundredFiftyDaysGoInBatchesOf400And400And150) {
  test::SyncEnv env;
  env.sign_in();
  write_days(env, 950);
  log::Capture logs;
  qs::upload_stats(env.app());
  const auto puts = env.service().exchanges("PUT", "/v1/stats");
  ASSERT_EQ(puts.size(), 3u);
  const std::size_t sizes[] = {400, 400, 150};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(puts[i].json().find("days")->as_array()->size(), sizes[i]);
  // Each day goes as the statistics record writes it, member for member.
  EXPECT_TRUE(puts[0].body.starts_with(
      R"({"days":[{"day":"2024-01-01","ms":0,"chars":1,"count":1,"ai_chars":0,"hours":[0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},{"day":)"))
      << puts[0].body.substr(0, 200);
  EXPECT_TRUE(puts[2].body.ends_with("]}")) << puts[2].body.substr(puts[2].body.size() - 100);
  EXPECT_TRUE(quib_stats::unsynced_days(env.app()).empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Dictation stats uploaded (950 days)"));
}

TEST(StatsSync, AFailedSecondBatchKeepsTheRestUnsynced) {
  test::SyncEnv env;
  env.sign_in();
  write_days(env, 950);
  // Replies are used in the order they are scripted: the first batch succeeds and the second
  // fails.
  env.service().script("PUT", "/v1/stats", Reply::json(200, "{}"));
  env.service().script("PUT", "/v1/stats", Reply::text(500, "down"));
  log::Capture logs;
  qs::upload_stats(env.app());
  EXPECT_EQ(env.service().count("PUT", "/v1/stats"), 2u);
  // 950 - 400 = 550 days stay: the 400 of the failed batch and the 150 that were not sent. Days
  // are marked after their own batch, so the first 400 are not sent again.
  EXPECT_EQ(quib_stats::unsynced_days(env.app()).size(), 550u);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message == "Uploading dictation stats failed: unknown (500)";
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(logs.contains("Dictation stats uploaded"));
}

// record_dictation starts the delayed upload itself. The first would be due at 10 s; the second
// dictation at 3 s moves that to 13 s. The clock is taken to 12.999 s, past the first deadline,
// and then on by the last millisecond.
TEST(StatsSync, DictationsThreeSecondsApartUploadOnceTenSecondsAfterTheLast) {
  test::SyncEnv env;
  env.sign_in();
  quib_stats::record_dictation(env.app(), 16000, "one", false);
  ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 10s));
  env.clock().advance(3s);
  quib_stats::record_dictation(env.app(), 16000, "two", false);
  ASSERT_TRUE(env.clock().wait_for_deadline(env.clock().now() + 10s));
  env.clock().advance(9999ms);
  // Only the newest upload still waits; the superseded ones have ended.
  ASSERT_TRUE(test::eventually([&] { return env.clock().waiter_count() == 1; }));
  EXPECT_EQ(env.service().count("PUT", "/v1/stats"), 0u);
  env.clock().advance(1ms);
  ASSERT_TRUE(env.service().wait_for_request("PUT", "/v1/stats"));
  // The day leaves the unsynced set after the reply has been handled, which is later than the
  // request's arrival, so this polls instead of checking once.
  ASSERT_TRUE(test::eventually([&] { return quib_stats::unsynced_days(env.app()).empty(); }));
  EXPECT_EQ(env.service().count("PUT", "/v1/stats"), 1u);
}

TEST(StatsSync, BeforeStartUpKeptTheHandleADictationStartsNoUpload) {
  test::SyncEnv env;
  env.sign_in();
  // Removes the application handle that the delayed upload depends on. The dictation must still be
  // saved and its day stay unsynced, so that a later upload can send it.
  quib_cloud::reset_app_for_tests();
  quib_stats::record_dictation(env.app(), 16000, "one", false);
  EXPECT_EQ(env.clock().waiter_count(), 0u);
  EXPECT_EQ(quib_stats::unsynced_days(env.app()).size(), 1u);
}

TEST(StatsCommand, SignedOutLocalSignedInMergedAndAFailedFetchFallsBack) {
  test::SyncEnv env;
  quib_stats::record_dictation(env.app(), 32000, "hello world", false);
  auto local = qs::get_quib_stats(env.app());
  ASSERT_EQ(local.size(), 1u);
  EXPECT_TRUE(env.service().exchanges().empty());

  env.sign_in();
  env.service().with_state([](auto& st) {
    // This account day has no hours, and the merged result must keep them absent rather than fill
    // in 24 zeros.
    st.accounts["a@b.c"].stats_days["2026-12-01"] =
        json::Value::parse(R"({"day":"2026-12-01","ms":5,"chars":9,"count":1})").value();
  });
  auto merged = qs::get_quib_stats(env.app());
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].day, "2026-12-01");
  EXPECT_FALSE(merged[0].hours.has_value());
  EXPECT_EQ(merged[1].day, "2026-12-13");
  EXPECT_EQ(merged[1].chars, 2u);

  env.service().script("GET", "/v1/stats", Reply::error(401, "unauthorized"), 2);
  auto fallback = qs::get_quib_stats(env.app());
  // Equality with the signed-out answer also shows that the earlier merge was not written to the
  // local file: the account's 2026-12-01 is gone again. The 401 ends the session too.
  EXPECT_EQ(fallback, local);
  EXPECT_FALSE(CloudStore::load().session_token.has_value());
}

TEST(StartupSync, WordsThenStatsAndARejectedSessionSendsNoStats) {
  {
    test::SyncEnv env;
    env.sign_in();
    quib_stats::record_dictation(env.app(), 16000, "one", false);
    env.service().clear_exchanges();
    // The words go first. This is the first sync after signing in, so it merges, which explains
    // the PUT after the GET; the statistics follow.
    qs::run_startup_sync(env.app());
    const auto seq = env.service().sequence();
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq[0], "GET /v1/words");
    EXPECT_EQ(seq[1], "PUT /v1/words");
    EXPECT_EQ(seq[2], "PUT /v1/stats");
  }
  {
    test::SyncEnv env;
    env.sign_in();
    quib_stats::record_dictation(env.app(), 16000, "one", false);
    // The words request meets the refusal and signs out locally. The statistics step then finds no
    // session and must send nothing, although a day is waiting.
    env.service().with_state([](auto& st) { st.sessions.clear(); });
    env.service().clear_exchanges();
    qs::run_startup_sync(env.app());
    EXPECT_EQ(env.service().count("PUT", "/v1/stats"), 0u);
    EXPECT_FALSE(CloudStore::load().session_token.has_value());
  }
}
