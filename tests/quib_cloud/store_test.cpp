// The cloud store file, the sealed tokens and the machine identity, on real
// files in a private data folder with the keyring stand-in.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cloud_env.hpp"
#include "logging/log.hpp"
#include "platform/system/system.hpp"
#include "quib_cloud/commands.hpp"
#include "quib_cloud/identity.hpp"
#include "quib_cloud/init.hpp"
#include "quib_cloud/store.hpp"
#include "quib_cloud/token_store.hpp"

using namespace velto;
using quib_cloud::CloudStore;
namespace fs = std::filesystem;

namespace {

// The whole file as a first save must leave it: members in this fixed order, two-space indent,
// null for an absent text, 0.0 for an unset number, and no line break after the closing brace.
constexpr const char* kEmptyWithDeviceToken = R"({
  "device_token": "abc",
  "session_token": null,
  "email": null,
  "nickname": null,
  "words_synced_at": 0.0,
  "words_need_merge": false,
  "machine_seed": null,
  "consent_terms": null,
  "consent_improve": null,
  "consent_at": 0.0,
  "consent_synced": false
})";


}  // namespace

TEST(CloudStoreFile, AFirstChangeWritesAllElevenMembersPrettyWithTheTokenSealed) {
  test::CloudEnv env(false);
  CloudStore::set_device_token("abc");
  const std::string text = env.store_text();
  // The sealed hex is not known in advance, so it is swapped back to the clear token before the
  // whole text is compared. If the member were written in clear or as null, the comparison or the
  // next check would fail.
  const auto sealed = std::regex_replace(text, std::regex(R"("device_token": "dpapi:[0-9a-f]+")"),
                                         R"("device_token": "abc")");
  EXPECT_EQ(sealed, kEmptyWithDeviceToken);
  // The pattern above takes any run of hex digits; this one also demands whole bytes, two digits
  // each, up to the closing quote.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("device_token": "dpapi:([0-9a-f]{2})+",)")));
  // Read and write for the owner alone, since the file carries tokens.
  EXPECT_EQ(env.store_mode(), 0600u);
  // Nothing but the store is left in the folder.
  std::vector<std::string> names;
  // A temporary or lock file that a save forgot to remove would show up here as a second name.
  for (const auto& e : fs::directory_iterator(env.store_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quib_cloud.json"});
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("abc"));
}

TEST(CloudStoreFile, ATokenThatCannotBeSealedIsNeverWrittenAndLastsForTheRunWithOneWarning) {
  test::CloudEnv env(false);
  log::Capture logs;
  // From here each attempt to seal fails, so both saves below have to choose between losing the
  // token and writing it in clear. They write null and keep the value in memory.
  env.protector().fail_protect = true;
  CloudStore::set_device_token("abc");
  CloudStore::set_session("st-1", "a@b.c");
  const std::string text = env.store_text();
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("st-1"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("device_token": null)"), std::string::npos);
  // This run still has them.
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("abc"));
  EXPECT_EQ(CloudStore::load().session_token, std::optional<std::string>("st-1"));
  std::size_t warnings = 0;
  // Each match adds 1 and each other record 0. Two saves and two tokens hit the failure, yet the
  // count may not pass one.
  for (const auto& r : logs.records())
    warnings += r.message.find("cannot be protected") != std::string::npos;
  EXPECT_LE(warnings, 1u);
  // Once sealing works again the next save writes them sealed.
  env.protector().fail_protect = false;
  // The nickname has nothing to do with the tokens. A save writes the whole store, so the tokens
  // held in memory are sealed along with it.
  CloudStore::set_nickname("Zed");
  EXPECT_NE(env.store_text().find(R"("device_token": "dpapi:)"), std::string::npos);
  EXPECT_NE(env.store_text().find(R"("session_token": "dpapi:)"), std::string::npos);
}

// A row that expects {} is a file refused as a whole: it reads as a default store, never as the
// members that happened to parse. The other rows show what is tolerated.
TEST(CloudStoreFile, ReaderTable) {
  struct Case {
    const char* name;
    std::string file;
    CloudStore expected;
  };
  // An array is read by position, in the order the members are written: index 0 is the device
  // token, index 1 the session token (null here), index 2 the email. Members past the end of a
  // short array keep their defaults.
  CloudStore positional;
  positional.device_token = "t1";
  positional.email = "a@b.c";
  CloudStore extra;
  extra.nickname = "Zed";
  // The file has the integer 5, without a fraction; it is accepted for this floating-point member.
  extra.words_synced_at = 5;
  // A sealed token that cannot be decoded costs only that token. The email beside it survives,
  // unlike with a wrong type, where the whole file is refused.
  CloudStore bad_hex;
  bad_hex.email = "a@b.c";
  // A token without the "dpapi:" prefix is taken as it stands, so files that hold clear tokens
  // still work until they are sealed.
  CloudStore clear;
  clear.session_token = "clear-session";
  // Unknown members are ignored, but a known member given twice, a null or text where a number or
  // boolean belongs, or text after the closing brace refuses the file. The array that is too long
  // has twelve entries for eleven members.
  const std::vector<Case> cases = {
      {"extra member", R"({"nickname":"Zed","words_synced_at":5,"future":[1,{"x":2}]})", extra},
      {"email twice", R"({"email":"a@b.c","email":"a@b.c"})", {}},
      {"number member null", R"({"words_synced_at":null})", {}},
      {"boolean member a string", R"({"consent_synced":"yes"})", {}},
      {"text member a number", R"({"email":5})", {}},
      {"not JSON", R"({"email":)", {}},
      {"trailing text", R"({} x)", {}},
      {"positional", R"(["t1", null, "a@b.c"])", positional},
      {"positional too long", R"([null,null,null,null,0,false,null,null,null,0,false,1])", {}},
      {"sealed token with letters beyond f", R"({"device_token":"dpapi:zz00","email":"a@b.c"})", bad_hex},
      {"clear token", R"({"session_token":"clear-session"})", clear},
      {"token with a line break", R"({"device_token":"a\r\nx: y"})", {}},
  };
  test::CloudEnv env(false);
  // One environment serves all the rows, so load has to follow the file as it now is and carry
  // nothing over from the row before.
  for (const auto& c : cases) {
    env.write_store(c.file);
    EXPECT_EQ(CloudStore::load(), c.expected) << c.name;
  }
}

TEST(CloudStoreFile, AnExtraMemberIsDroppedAtTheNextSave) {
  test::CloudEnv env(false);
  env.write_store(R"({"nickname":"Zed","future":1})");
  // A value this large must be written out in full with ".0", not in exponent form; the text check
  // below depends on it.
  CloudStore::set_words_synced_at(1700000000000.0);
  const std::string text = env.store_text();
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.find(R"("words_synced_at": 1700000000000.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nickname": "Zed",)"), std::string::npos);
}

TEST(CloudStoreFile, ADamagedFileIsKeptAsideBeforeAChangeReplacesIt) {
  test::CloudEnv env(false);
  // The second email is the damage: a repeated member makes the whole file unreadable, as in
  // ReaderTable.
  const std::string damaged = R"({"device_token":"dpapi:00","email":"a@b.c","email":"x"})";
  env.write_store(damaged);
  EXPECT_EQ(CloudStore::load(), CloudStore{});
  // A read alone changes nothing.
  EXPECT_EQ(env.store_text(), damaged);
  // The change starts from an empty store, because nothing could be read. Without the copy made
  // first, this save would destroy the only record of the old content.
  CloudStore::set_nickname("Zed");
  std::ifstream aside(env.store_file().string() + ".bak");
  std::stringstream ss;
  ss << aside.rdbuf();
  EXPECT_EQ(ss.str(), damaged);
  EXPECT_EQ(CloudStore::load().nickname, std::optional<std::string>("Zed"));
}

// A store of a user who had agreed, damaged in each way a file gets
// damaged: at start it is kept aside with a warning, and until the user
// answers again the consent state names the copy, so that the question
// comes with its reason. Answering replaces the file; the copy stays.
TEST(CloudStoreFile, ADamagedStoreIsKeptAsideAtStartAndTheConsentQuestionNamesIt) {
  // Both consent members carry the current version, so this store needs no question while it is
  // intact. That makes the damage the only cause of the question later on.
  const std::string agreed = R"({
  "device_token": null,
  "session_token": null,
  "email": "a@b.c",
  "nickname": "Zed",
  "words_synced_at": 0.0,
  "words_need_merge": false,
  "machine_seed": null,
  "consent_terms": "2026-12-06",
  "consent_improve": "2026-12-06",
  "consent_at": 1.0,
  "consent_synced": true
})";
  // Three kinds of damage: half the text is no longer JSON; \xC3 opens a two-byte UTF-8 sequence
  // that "(" cannot continue; and the only true in the text, that of consent_synced, becomes a
  // string.
  const std::pair<const char*, std::string> cases[] = {
      {"cut", agreed.substr(0, agreed.size() / 2)},
      {"bad UTF-8", std::string(agreed).replace(agreed.find("Zed"), 3, "Z\xC3(d")},
      {"wrong types", std::string(agreed).replace(agreed.find("true"), 4, "\"yes\"")},
  };
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    test::CloudEnv env(false);
    env.write_store(agreed);
    // The intact store is checked first: no question, a false result and no copy. Otherwise the
    // results after the damage would prove nothing.
    ASSERT_FALSE(quib_cloud::quib_consent_state().needed);
    ASSERT_FALSE(CloudStore::keep_damaged_aside());
    EXPECT_FALSE(fs::exists(env.store_file().string() + ".bak"));
    env.write_store(damaged);
    const fs::path aside = env.store_file().string() + ".bak";
    log::Capture logs;
    // True means that the store on disk is damaged, not that a copy was made just now; the second
    // call below returns true as well although the copy already exists.
    EXPECT_TRUE(CloudStore::keep_damaged_aside());
    EXPECT_EQ(test::read_file(aside), damaged);
    EXPECT_EQ(env.store_text(), damaged) << "kept aside, not replaced";
    EXPECT_TRUE(logs.contains(log::Level::Warn, "The cloud store " + env.store_file().string() +
                                                    " could not be read; a copy was kept as " + aside.string() +
                                                    ". The consent and the sign-in it held are asked for again"));
    // The next start finds the copy in place: no second warning.
    logs.clear();
    EXPECT_TRUE(CloudStore::keep_damaged_aside());
    EXPECT_FALSE(logs.contains("could not be read"));
    auto state = quib_cloud::quib_consent_state();
    EXPECT_TRUE(state.needed);
    EXPECT_EQ(state.damaged_store, std::optional<std::string>(aside.string()));
    // Another change replaces the damaged file: the reason stays until the
    // user answers.
    CloudStore::set_words_synced_at(5.0);
    EXPECT_EQ(quib_cloud::quib_consent_state().damaged_store, std::optional<std::string>(aside.string()));
    EXPECT_FALSE(logs.contains("could not be read")) << "the copy was made once";
    // No value means that the terms are accepted without joining the improvement programme. That
    // is a full answer, so the question and its reason both end, even though the copy is still on
    // disk.
    CloudStore::record_consent(std::nullopt);
    state = quib_cloud::quib_consent_state();
    EXPECT_FALSE(state.needed);
    EXPECT_EQ(state.damaged_store, std::nullopt);
    EXPECT_EQ(test::read_file(aside), damaged);
  }
}

// Where no copy can be made (its place is taken by a folder), the damaged
// store itself is named, and it is not replaced.
TEST(CloudStoreFile, ADamagedStoreThatCannotBeKeptAsideIsNamedAndLeftAlone) {
  test::CloudEnv env(false);
  // The version has to be text; the number 7 makes the file unreadable while it is still valid
  // JSON.
  const std::string damaged = R"({"consent_terms": 7})";
  env.write_store(damaged);
  // A folder in the copy's place makes the copy fail without touching permissions.
  fs::create_directories(env.store_file().string() + ".bak");
  log::Capture logs;
  EXPECT_TRUE(CloudStore::keep_damaged_aside());
  EXPECT_TRUE(logs.contains(log::Level::Error, "could not be kept aside"));
  EXPECT_EQ(quib_cloud::quib_consent_state().damaged_store, std::optional<std::string>(env.store_file().string()));
  // With no copy in place, a save would wipe out the only remaining data, so the change must leave
  // the file as it is, byte for byte.
  CloudStore::set_nickname("Zed");
  EXPECT_EQ(env.store_text(), damaged);
}

TEST(CloudStoreFile, AFileThatCannotBeReadIsNeverReplaced) {
  test::CloudEnv env(false);
  // A folder where the file should be: every read fails with an I/O error.
  fs::create_directories(env.store_file());
  log::Capture logs;
  // The returned store carries the change even when the save fails. Callers cannot tell from it
  // that nothing reached the disk; the error in the log does that.
  auto r = CloudStore::set_nickname("Zed");
  EXPECT_EQ(r.nickname, std::optional<std::string>("Zed"));
  EXPECT_TRUE(fs::is_directory(env.store_file()));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to save cloud store"));
}

TEST(CloudStoreFile, ASealedTokenThatCannotBeOpenedNowIsKeptInTheFile) {
  // A locked keyring, or a file from another user: the token reads as absent
  // but is written back unchanged, so it is not lost.
  test::CloudEnv env(false);
  CloudStore::set_device_token("abc");
  CloudStore::set_session("st-1", "a@b.c");
  const std::string before = env.store_text();
  // Sealing still works here and only opening fails, so a save is possible while the stored tokens
  // are unreadable.
  env.protector().fail_unprotect = true;
  EXPECT_FALSE(CloudStore::load().device_token);
  EXPECT_FALSE(CloudStore::load().session_token);
  // This is the risky step: the tokens read as absent, and a plain save of what was loaded would
  // write null over them. The sealed texts have to be carried through to the new file.
  CloudStore::set_nickname("Zed");
  env.protector().fail_unprotect = false;
  const auto after = CloudStore::load();
  EXPECT_EQ(after.device_token, std::optional<std::string>("abc"));
  EXPECT_EQ(after.session_token, std::optional<std::string>("st-1"));
  EXPECT_EQ(after.nickname, std::optional<std::string>("Zed"));
  // A sign-out while it could not be opened does forget the session.
  env.protector().fail_unprotect = true;
  // The carrying over must not apply to a token that was cleared on purpose, or the session would
  // come back once the keyring opens. The device token was not cleared and stays.
  CloudStore::sign_out(false);
  env.protector().fail_unprotect = false;
  EXPECT_FALSE(CloudStore::load().session_token);
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("abc"));
}

TEST(CloudStoreFile, AccessorsChangeOnlyTheirFields) {
  test::CloudEnv env(false);
  CloudStore::set_device_token("dev");
  CloudStore::ensure_machine_seed(std::string(64, 'a'));
  // The argument is only the improvement consent; the terms are recorded at the current version
  // whatever is passed, as the check of consent_terms after the later call with no value shows.
  CloudStore::record_consent(std::string(quib_cloud::kConsentVersion));
  // Kept to show that repeating the same consent neither stamps a new time nor clears the synced
  // flag, which would make it look unsent.
  const double consent_at = CloudStore::load().consent_at;
  EXPECT_GT(consent_at, 0.0);
  // The same consent again changes nothing.
  CloudStore::mark_consent_synced(quib_cloud::kConsentVersion, std::string(quib_cloud::kConsentVersion));
  EXPECT_TRUE(CloudStore::load().consent_synced);
  CloudStore::record_consent(std::string(quib_cloud::kConsentVersion));
  EXPECT_TRUE(CloudStore::load().consent_synced);
  EXPECT_EQ(CloudStore::load().consent_at, consent_at);
  // Leaving the programme is a new consent, not yet sent.
  CloudStore::record_consent(std::nullopt);
  EXPECT_FALSE(CloudStore::load().consent_synced);
  EXPECT_FALSE(CloudStore::load().consent_improve);
  // An acknowledgement of another version changes nothing.
  CloudStore::mark_consent_synced("2020-01-01", std::nullopt);
  EXPECT_FALSE(CloudStore::load().consent_synced);

  // A new session asks for a merge of the words; finish_words_merge clears that request and stores
  // the sync time in one change.
  CloudStore::set_session("st", "a@b.c");
  EXPECT_TRUE(CloudStore::load().words_need_merge);
  CloudStore::finish_words_merge(42.5);
  EXPECT_FALSE(CloudStore::load().words_need_merge);
  EXPECT_EQ(CloudStore::load().words_synced_at, 42.5);
  CloudStore::set_nickname("Zed");
  // With false, the nickname stays. What belongs to the session goes: token, email and the sync
  // time, which returns to 0. The device token, seed and consent belong to the machine and remain.
  CloudStore::sign_out(false);
  auto s = CloudStore::load();
  EXPECT_FALSE(s.session_token);
  EXPECT_FALSE(s.email);
  EXPECT_EQ(s.nickname, std::optional<std::string>("Zed"));
  EXPECT_EQ(s.words_synced_at, 0.0);
  EXPECT_EQ(s.device_token, std::optional<std::string>("dev"));
  EXPECT_EQ(s.machine_seed, std::optional<std::string>(std::string(64, 'a')));
  EXPECT_EQ(s.consent_terms, std::optional<std::string>("2026-12-06"));
  CloudStore::set_session("st2", std::nullopt);
  // The nickname was still "Zed" up to here, so its absence afterwards comes from passing true.
  CloudStore::sign_out(true);
  EXPECT_FALSE(CloudStore::load().nickname);
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("dev"));
  // A compare-and-forget of an older session leaves a newer one alone.
  CloudStore::set_session("new", "a@b.c");
  // The caller names the session it means. If a new sign-in has replaced it in the meantime, the
  // stored "new" differs from "old" and nothing is removed.
  CloudStore::forget_session_if(std::string("old"));
  EXPECT_EQ(CloudStore::load().session_token, std::optional<std::string>("new"));
  CloudStore::forget_session_if(std::string("new"));
  EXPECT_FALSE(CloudStore::load().session_token);
}

TEST(CloudStoreFile, ChangesFromTwoThreadsBothLand) {
  test::CloudEnv env(false);
  // Each change loads the store, alters its field and saves the whole. If both threads loaded
  // before either saved, the later save would undo the other's field. Fresh values in each round,
  // such as "N7" and 7, keep a result of the round before from passing as this one's.
  for (int round = 0; round < 50; ++round) {
    std::thread a([&] { CloudStore::set_nickname("N" + std::to_string(round)); });
    std::thread b([&] { CloudStore::finish_words_merge(round); });
    a.join();
    b.join();
    const auto s = CloudStore::load();
    ASSERT_EQ(s.nickname, std::optional<std::string>("N" + std::to_string(round)));
    ASSERT_EQ(s.words_synced_at, round);
  }
}

TEST(CloudStoreFile, BeforeStartUpThereIsNoPathAndNothingIsWritten) {
  test::CloudEnv env(false);
  // Takes away the start-up state, so the store has no place to write to.
  quib_cloud::reset_app_for_tests();
  EXPECT_FALSE(CloudStore::path());
  auto r = CloudStore::set_nickname("Zed");
  EXPECT_EQ(r.nickname, std::optional<std::string>("Zed"));
  EXPECT_FALSE(fs::exists(env.store_file()));
  // Unlike a token that could not be sealed, this change is not remembered: the next load gives a
  // default store.
  EXPECT_EQ(CloudStore::load(), CloudStore{});
}

TEST(TokenStore, UnprotectTable) {
  test::CloudEnv env(false);
  const auto sealed = quib_cloud::token_store::protect("tok");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(std::regex_match(*sealed, std::regex("dpapi:([0-9a-f]{2})+")));
  std::string upper = *sealed;
  // Starts at 6, the length of "dpapi:", so that only the hex digits change case and the prefix is
  // still recognised.
  for (std::size_t i = 6; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string stored;
    std::optional<std::string> token;
  };
  // "dpapi:abc" has an odd number of digits and "dpapi:ZZ00" has letters that are not hex, so
  // neither decodes. "dpapi" lacks the colon and counts as a clear token. In the damaged row,
  // substr(8) skips the prefix and the first two digits, which puts 00 in place of the first byte.
  const std::vector<Case> cases = {
      {*sealed, "tok"},        {upper, "tok"},          {"dpapi:abc", std::nullopt}, {"dpapi:ZZ00", std::nullopt},
      {"dpapi", "dpapi"},      {"plain", "plain"},      {"", ""},
      {"dpapi:00" + sealed->substr(8), std::nullopt},  // damaged
  };
  for (const auto& c : cases) EXPECT_EQ(quib_cloud::token_store::unprotect(c.stored), c.token) << c.stored;
}

TEST(TokenStore, ABlobSealedUnderAnotherKeyDoesNotOpen) {
  test::CloudEnv env(false);
  dpapi::Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  // Replaces the default protector, which token_store uses, with one on a known key. The token
  // must open under k1 first, so that the failure under k2 can only come from the key.
  dpapi::set_default_protector(
      std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::FixedKeySource>(k1)));
  const auto sealed = quib_cloud::token_store::protect("tok");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(quib_cloud::token_store::unprotect(*sealed), std::optional<std::string>("tok"));
  dpapi::set_default_protector(
      std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::FixedKeySource>(k2)));
  // AES-GCM authenticates what it decrypts, so a wrong key gives no token at all rather than
  // garbled bytes.
  EXPECT_FALSE(quib_cloud::token_store::unprotect(*sealed));
}

// ---- Start-up: re-sealing and the provider -------------------------------------------

TEST(CloudStartUp, ClearTokensAreSealedOnceAndLogged) {
  test::CloudEnv env(false);
  env.write_store(R"({"device_token":"clear-dev","session_token":null,"email":null})");
  log::Capture logs;
  quib_cloud::reprotect_saved_tokens();
  EXPECT_NE(env.store_text().find(R"("device_token": "dpapi:)"), std::string::npos);
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("clear-dev"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Encrypted the saved cloud tokens"));
  // Sealing again could give other bytes or a new file; the second run must find nothing in clear
  // and leave the text exactly alone.
  const std::string sealed = env.store_text();
  logs.clear();
  quib_cloud::reprotect_saved_tokens();
  EXPECT_EQ(env.store_text(), sealed);
  EXPECT_FALSE(logs.contains("Encrypted the saved cloud tokens"));

  // Both sealed, or both null: nothing to do. A five-byte "dpapi" counts as clear.
  for (const std::string& file : {std::string(R"({"device_token":null,"session_token":null})")}) {
    // This text is compact, while a save writes it pretty with all its members, so equal text
    // proves that no save took place.
    env.write_store(file);
    quib_cloud::reprotect_saved_tokens();
    EXPECT_EQ(env.store_text(), file);
  }
  env.write_store(R"({"session_token":"dpapi"})");
  quib_cloud::reprotect_saved_tokens();
  EXPECT_NE(env.store_text().find(R"("session_token": "dpapi:)"), std::string::npos) << env.store_text();
}

TEST(CloudStartUp, WhenSealingIsImpossibleNothingIsReportedAsEncrypted) {
  test::CloudEnv env(false);
  env.write_store(R"({"device_token":"clear-dev"})");
  env.protector().fail_protect = true;
  log::Capture logs;
  // The clear token is taken out of the file even though no sealed one can replace it. It lives on
  // in memory for this run, which is why the load below still finds it.
  quib_cloud::reprotect_saved_tokens();
  EXPECT_FALSE(logs.contains("Encrypted the saved cloud tokens"));
  EXPECT_EQ(env.store_text().find("clear-dev"), std::string::npos);
  EXPECT_EQ(CloudStore::load().device_token, std::optional<std::string>("clear-dev"));
}

// ---- Identity ------------------------------------------------------------------------

namespace {

// A firmware table: header, then the given structures, each a formatted
// area followed by an empty string set (two zero bytes).
std::vector<std::uint8_t> firmware(const std::vector<std::vector<std::uint8_t>>& structures) {
  std::vector<std::uint8_t> table;
  for (const auto& s : structures) {
    table.insert(table.end(), s.begin(), s.end());
    table.push_back(0);
    table.push_back(0);
  }
  // The length counts the structures only, without the eight header bytes.
  const auto n = static_cast<std::uint32_t>(table.size());
  std::vector<std::uint8_t> out(8 + table.size());
  out[1] = 3;
  out[2] = 4;
  // Little-endian at bytes 4 to 7. One 27-byte structure with its two zero bytes gives 29, stored
  // as 29, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(table.begin(), table.end(), out.begin() + 8);
  return out;
}

std::vector<std::uint8_t> system_info(const std::vector<std::uint8_t>& uuid, std::uint8_t length = 27) {
  // The formatted area of an SMBIOS type 1 structure: type, length, a two-byte handle and four
  // string numbers. The UUID therefore starts at offset 8.
  std::vector<std::uint8_t> s = {1, length, 0x01, 0x00, 1, 2, 3, 4};
  s.insert(s.end(), uuid.begin(), uuid.end());
  while (s.size() < length) s.push_back(0);
  // Cuts as well as pads: with a length of 8 the UUID is dropped entirely, which gives the short
  // structure that must be skipped.
  s.resize(length);
  return s;
}

// Sixteen different bytes, so a swap or shift would show. The expected text has them in stored
// order, without the swapped first three fields that the usual printed form of a UUID has.
const std::vector<std::uint8_t> kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

}  // namespace

TEST(MachineIdentity, KnownAnswer) {
  test::CloudEnv env(false);
  quib_cloud::IdentitySources s;
  s.machine_guid = [] { return std::optional<std::string>("guid-1"); };
  s.firmware_table = [] { return std::optional(firmware({system_info(kUuid)})); };
  const std::string with_board = quib_cloud::machine_id(s);
  // printf 'velto-device-ident-1:guid-1|board:00112233445566778899aabbccddeeff' | sha256sum
  EXPECT_EQ(with_board, quib_cloud::sha256_hex("velto-device-ident-1:guid-1|board:00112233445566778899aabbccddeeff"));
  // The digest is spelled out so that it does not lean on sha256_hex alone. A change to the
  // prefix, the separator or the "board:" label would give existing machines a new identifier, and
  // this line would catch it.
  EXPECT_EQ(with_board, "0f07254fa5d91b26b739652c143fd64e0eac7d174d6805038d9964a711508b62");
  // Without a firmware table and with the other board sources unset, the "|board:" part is left
  // out altogether, not added with nothing after it.
  s.firmware_table = [] { return std::optional<std::vector<std::uint8_t>>(); };
  EXPECT_EQ(quib_cloud::machine_id(s), quib_cloud::sha256_hex("velto-device-ident-1:guid-1"));
  // A GUID is hashed as it stands, trailing space included.
  s.machine_guid = [] { return std::optional<std::string>("guid-1 "); };
  EXPECT_EQ(quib_cloud::machine_id(s), quib_cloud::sha256_hex("velto-device-ident-1:guid-1 "));
}

TEST(MachineIdentity, FirmwareTable) {
  const std::vector<std::uint8_t> ff(16, 0xFF), zero(16, 0), sevens(16, 0x77);
  // A known filler value that is neither all one byte nor zero, so the repeated-byte rule does not
  // catch it; it has to be refused by itself.
  const std::vector<std::uint8_t> placeholder = {0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05,
                                                 0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09};
  const std::vector<std::uint8_t> other_type = {2, 8, 0, 0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    std::optional<std::string> uuid;
  };
  auto big = firmware({system_info(kUuid)});
  // One byte over the limit. The front still holds a usable structure, so only the size can be the
  // reason for refusing it.
  big.resize((1u << 20) + 1, 0);
  std::vector<std::uint8_t> no_end = firmware({other_type});
  no_end.resize(no_end.size() - 2);  // the string set never ends
  // The header is brought into line with the shortened data: 18 bytes less 2 leaves 16, less the 8
  // of the header gives 8. Only the missing end of the strings is then wrong, not the length.
  no_end[4] = static_cast<std::uint8_t>(no_end.size() - 8);
  // The walk stops at type 127 even when a usable structure follows, but it passes over a type 1
  // structure too short to hold a UUID. In the last row the header promises 99 bytes and two
  // follow.
  const std::vector<Case> cases = {
      {"usable", firmware({system_info(kUuid)}), "00112233445566778899aabbccddeeff"},
      {"all FF", firmware({system_info(ff)}), std::nullopt},
      {"all zero", firmware({system_info(zero)}), std::nullopt},
      {"one repeated byte", firmware({system_info(sevens)}), std::nullopt},
      {"placeholder", firmware({system_info(placeholder)}), std::nullopt},
      {"after another structure", firmware({other_type, system_info(kUuid)}), "00112233445566778899aabbccddeeff"},
      {"short type 1 skipped", firmware({system_info(zero, 8), system_info(kUuid)}), "00112233445566778899aabbccddeeff"},
      {"end of table first", firmware({{127, 4, 0, 0}, system_info(kUuid)}), std::nullopt},
      {"more than 1 MiB", big, std::nullopt},
      {"string set never ends", no_end, std::nullopt},
      {"header only", {0, 3, 4, 0, 0, 0, 0, 0}, std::nullopt},
      {"length beyond the data", {0, 3, 4, 0, 99, 0, 0, 0, 1, 24}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_cloud::system_uuid(c.raw), c.uuid) << c.name;
}

TEST(MachineIdentity, BoardIdentifierFallsBackToTheKernelsTextsThenTheSerial) {
  quib_cloud::IdentitySources s;
  // Dashes, capitals and the line break go, so the kernel's text gives the same identifier as the
  // firmware table would for these bytes.
  s.product_uuid = [] { return std::optional<std::string>("00112233-4455-6677-8899-AABBCCDDEEFF\n"); };
  EXPECT_EQ(quib_cloud::board_identifier(s), std::optional<std::string>("00112233445566778899aabbccddeeff"));
  // The filler rules hold for the text form too. The UUID is dropped and the serial is tried next,
  // where a vendor's filler text is refused in turn.
  s.product_uuid = [] { return std::optional<std::string>("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"); };
  s.board_serial = [] { return std::optional<std::string>("To be filled by O.E.M."); };
  EXPECT_FALSE(quib_cloud::board_identifier(s));
  s.board_serial = [] { return std::optional<std::string>(" PF2ABC12 "); };
  // The serial is trimmed before hashing, and the digest is cut to 32 digits, the same length as a
  // UUID in hex.
  EXPECT_EQ(quib_cloud::board_identifier(s), quib_cloud::sha256_hex("board-serial:PF2ABC12").substr(0, 32));
}

TEST(MachineIdentity, WithoutAMachineIdAStoredSeedKeepsTheIdentifierStable) {
  test::CloudEnv env(false);
  quib_cloud::IdentitySources s;
  // A machine id of nothing but spaces counts as missing, so a seed is made and stored on the
  // first call and read back on the second.
  s.machine_guid = [] { return std::optional<std::string>("   "); };
  const std::string first = quib_cloud::machine_id(s);
  const std::string second = quib_cloud::machine_id(s);
  EXPECT_EQ(first, second);
  const auto seed = CloudStore::load().machine_seed;
  ASSERT_TRUE(seed);
  EXPECT_TRUE(std::regex_match(*seed, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(first, quib_cloud::sha256_hex("velto-device-ident-1:" + *seed));
  // The seed lives only in the store. With the file gone a new one is made, and the machine gets
  // another identifier.
  fs::remove(env.store_file());
  EXPECT_NE(quib_cloud::machine_id(s), first);
}

TEST(MachineIdentity, ReadsTheSystemsFilesUnderARoot) {
  test::TempDir root("sysroot");
  fs::create_directories(root / "etc");
  root.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(platform::system::machine_id_text(root.path()), std::optional<std::string>("0123456789abcdef0123456789abcdef"));
  fs::create_directories(root / "sys/firmware/dmi/tables");
  const auto raw = firmware({system_info(kUuid)});
  // The kernel's DMI file has the bare structures, so the eight header bytes from firmware() are
  // left off.
  root.write("sys/firmware/dmi/tables/DMI", std::string(raw.begin() + 8, raw.end()));
  // The start of an SMBIOS 3 entry point: anchor, checksum, length, then version 3 and 4. The
  // explicit length of 10 is needed because the text has zero bytes, at which a plain literal
  // would end.
  root.write("sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM3_\x00\x18\x03\x04\x00", 10));
  const auto table = platform::system::smbios_table(root.path());
  ASSERT_TRUE(table);
  // The reader puts a header in front of the bare table and fills in the version from the entry
  // point, so system_uuid can take the result as it takes any raw table.
  EXPECT_EQ((*table)[1], 3);
  EXPECT_EQ((*table)[2], 4);
  EXPECT_EQ(quib_cloud::system_uuid(*table), std::optional<std::string>("00112233445566778899aabbccddeeff"));
  fs::create_directories(root / "sys/class/dmi/id");
  root.write("sys/class/dmi/id/board_serial", "PF2ABC12\n");
  EXPECT_EQ(platform::system::dmi_id_value("board_serial", root.path()), std::optional<std::string>("PF2ABC12"));
  EXPECT_FALSE(platform::system::dmi_id_value("../../etc/machine-id", root.path()));
}

TEST(DeviceName, Table) {
  struct Case {
    std::optional<std::string> computer_name, host_variable;
    std::string host;
    std::optional<std::string> name;
  };
  const std::string seventy(70, 'x');
  // The first source that is present decides, even when it gives no usable name: a computer name
  // of only spaces yields nothing although the host is known. Names are trimmed and cut to 64
  // characters.
  const std::vector<Case> cases = {
      {"  box  ", std::nullopt, "host", "box"},
      {"b\xC3\xB3x", "fallback", "host", std::nullopt},  // accented: nothing, HOSTNAME not tried
      {std::nullopt, "hostvar", "host", "hostvar"},
      {std::nullopt, std::nullopt, "myhost", "myhost"},
      {seventy, std::nullopt, "host", std::string(64, 'x')},
      {"   ", std::nullopt, "host", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quib_cloud::device_name_from(c.computer_name, c.host_variable, c.host), c.name)
        << c.computer_name.value_or("(unset)");
}

TEST(ConsentState, Table) {
  test::CloudEnv env(false);
  struct Case {
    std::string file;
    bool needed, improve;
  };
  // Leaving out the improvement consent is a valid answer, so the second row needs no question. An
  // outdated one does need it, yet still counts as given until the user answers: the fourth row
  // has both flags true.
  const std::vector<Case> cases = {
      {"", true, false},
      {R"({"consent_terms":"2026-12-06"})", false, false},
      {R"({"consent_terms":"2026-12-06","consent_improve":"2026-12-06"})", false, true},
      {R"({"consent_terms":"2026-12-06","consent_improve":"2025-01-01"})", true, true},
      {R"({"consent_terms":"2025-01-01"})", true, false},
  };
  for (const auto& c : cases) {
    if (c.file.empty())
      fs::remove(env.store_file());
    else
      env.write_store(c.file);
    const auto s = quib_cloud::quib_consent_state();
    EXPECT_EQ(s.needed, c.needed) << c.file;
    EXPECT_EQ(s.improve, c.improve) << c.file;
    // Neither a missing file nor an outdated consent is damage, so the question comes without a
    // reason.
    EXPECT_EQ(s.damaged_store, std::nullopt) << c.file;
  }
}
