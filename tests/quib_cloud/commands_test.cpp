// The cloud account commands and browser sign-in against the loopback
// service, with a test browser that follows the addresses the program opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "cloud_env.hpp"
#include "support/eventually.hpp"
#include "logging/log.hpp"
#include "platform/http/http.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/commands.hpp"
#include "quib_cloud/init.hpp"
#include "quib_cloud/login.hpp"
#include "quib_cloud/loopback.hpp"

using namespace velto;
using namespace std::chrono_literals;
using quib_cloud::CloudStore;
using test::Reply;

namespace {

// Writes through the record table of the type, so the tests compare the field order and the nulls
// as well as the values.
std::string to_json(const ipc::CloudStatus& s) {
  json::Writer w;
  (void)json::write_record(w, json::Fields<ipc::CloudStatus>::table, s);
  return w.take();
}

std::size_t events_named(test::CloudEnv& env, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : env.shell().events()) n += e.name == name;
  return n;
}

using test::eventually;

// A browser tab: follows the opened address and its redirects.
class Browser {
 public:
  // Waits for the tabs, because their threads use this object's mutex and lists. A tab ends after
  // at most five requests of up to 30 s each.
  ~Browser() {
    for (auto& t : tabs_)
      if (t.joinable()) t.join();
  }
  // Reports success at once and loads the page on a thread of its own. Following the redirects
  // here would hold up the sign-in command that is opening the address.
  std::expected<void, std::string> open(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    tabs_.emplace_back([this, url] { follow(url); });
    return {};
  }
  std::vector<std::string> visited() const {
    std::lock_guard<std::mutex> lock(mu_);
    return visited_;
  }
  // Counts tabs that have ended for whatever reason, including a failed request, so it says
  // nothing about success. Tests check the visited addresses for that.
  bool finished(std::size_t tabs = 1) const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_ >= tabs;
  }

 private:
  // Takes the redirects one by one so that each address is recorded, which needs a client that
  // hands back the 3xx reply. Five hops bound a redirect loop. A complete sign-in takes three: the
  // sign-in page, the program's loopback listener and the result page.
  void follow(std::string url) {
    auto client = platform::http::make_client({});
    for (int hop = 0; hop < 5 && client; ++hop) {
      {
        // The lock covers just the list and is released before the request, which may take up to
        // 30 s. Holding it longer would block visited() and finished() for that time.
        std::lock_guard<std::mutex> lock(mu_);
        visited_.push_back(url);
      }
      platform::http::Request r;
      r.url = url;
      r.timeout = 30s;
      auto reply = (*client)->send(r);
      if (!reply) break;
      auto location = platform::http::find_header(reply->headers, "Location");
      // Integer division groups the statuses, so 302 / 100 is 3. Any other class of status, or a
      // redirect without a Location, is where the tab stops. The Location is used as it stands, so
      // it has to be a full address.
      if (reply->status / 100 != 3 || !location) break;
      url = std::string(*location);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Reached on each way out of the loop, also when no client could be made, so a test waiting
    // for the tab does not hang on a failure.
    ++done_;
  }
  mutable std::mutex mu_;
  std::vector<std::thread> tabs_;
  std::vector<std::string> visited_;
  std::size_t done_ = 0;
};

// Runs a virtual clock quickly while alive, so the program's waits (the
// listener's polls, the 2 s between sign-in polls, the 60 s poll bound) pass
// in moments of real time.
class FastTime {
 public:
  FastTime() : clock_(std::make_shared<utils::VirtualClock>()) {
    quib_cloud::set_clock(clock_);
    thread_ = std::thread([this] {
      // Time passes only while the code under test waits on the clock, so
      // that a loaded machine, slow to answer a request, does not make the
      // sign-in's deadline come sooner.
      while (!stop_) {
        // Each round moves the clock 100 ms for about 2 ms of real sleep, at most some fifty times
        // real speed. A 60 s bound thus takes 600 rounds, a little over a second.
        if (clock_->waiter_count() > 0) clock_->advance(100ms);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~FastTime() {
    // The thread is stopped and joined before the clock is taken away, so it does not advance a
    // clock that is no longer installed.
    stop_ = true;
    thread_.join();
    quib_cloud::set_clock(nullptr);
  }

 private:
  std::shared_ptr<utils::VirtualClock> clock_;
  // Written by the destructor and read by the loop on the other thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Needs an address that the program has already completed with "&port=". Without it the match is
// empty and std::stoi throws.
std::uint16_t port_of(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex("&port=(\\d+)"));
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

}  // namespace

// ---- Status ------------------------------------------------------------------------------

TEST(CloudStatusCommand, NotRegisteredAnswersWithoutAnyRequest) {
  test::CloudEnv env;
  // An email and a nickname but no device token: the computer was not registered. The answer gives
  // the nickname and leaves the email out, as there is no session for it to belong to.
  env.write_store(R"({"email":"a@b.c","nickname":"Zed"})");
  auto s = quib_cloud::quib_cloud_status(env.app());
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), R"({"started":false,"active":true,"email":null,"nickname":"Zed","login_available":false,"ai_enabled":true,"offline":false})");
  EXPECT_TRUE(env.service().exchanges().empty());
}

TEST(CloudStatusCommand, UnreachableAnswersFromTheStore) {
  test::CloudEnv env;
  env.register_device();
  CloudStore::set_session("st", "a@b.c");
  CloudStore::set_nickname("Zed");
  // Taken while everything is stored and compared at the end: an unreachable service must leave
  // the session, the email and the nickname in place. The answer comes from these values, with
  // offline true and active false.
  const std::string before = env.store_text();
  env.service().stop();
  auto s = quib_cloud::quib_cloud_status(env.app());
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), R"({"started":true,"active":false,"email":"a@b.c","nickname":"Zed","login_available":false,"ai_enabled":true,"offline":true})");
  EXPECT_EQ(env.store_text(), before);
}

TEST(CloudStatusCommand, ServiceAnswers) {
  // A row gives the local state, the service's scripted reply and what must be true afterwards.
  // The answer holds either the JSON for the page or the error code, and session_after stands for
  // the email too, since the two are kept and cleared together.
  struct Case {
    const char* name;
    std::optional<std::string> stored_nickname;
    bool signed_in;
    std::string reply;
    std::expected<std::string, std::string> answer;
    std::optional<std::string> nickname_after;
    bool session_after;
    std::size_t profile_puts;
  };
  // A missing nickname and an empty one are different answers. When the field is missing, the
  // stored "Zed" is kept and sent back to the service with one PUT. When it is an empty text, that
  // text replaces "Zed" and nothing is sent. A null user ends the local session, while a malformed
  // reply changes nothing in the store.
  const std::vector<Case> cases = {
      {"user with nickname", std::nullopt, true,
       R"({"user":{"email":"a@b.c","nickname":"Ann"},"ai_enabled":true,"login_available":true,"extra":1})",
       R"({"started":true,"active":true,"email":"a@b.c","nickname":"Ann","login_available":true,"ai_enabled":true,"offline":false})",
       "Ann", true, 0},
      {"nickname differs in case", "ann", true,
       R"({"user":{"email":"a@b.c","nickname":"Ann"},"ai_enabled":false,"login_available":true})",
       R"({"started":true,"active":false,"email":"a@b.c","nickname":"Ann","login_available":true,"ai_enabled":false,"offline":false})",
       "Ann", true, 0},
      {"service lost the nickname", "Zed", true, R"({"user":{"email":"a@b.c"},"ai_enabled":true,"login_available":true})",
       R"({"started":true,"active":true,"email":"a@b.c","nickname":"Zed","login_available":true,"ai_enabled":true,"offline":false})",
       "Zed", true, 1},
      {"empty nickname", "Zed", true, R"({"user":{"email":"a@b.c","nickname":""},"ai_enabled":true,"login_available":true})",
       R"({"started":true,"active":true,"email":"a@b.c","nickname":"","login_available":true,"ai_enabled":true,"offline":false})",
       "", true, 0},
      {"session no longer known", "Zed", true, R"({"user":null,"ai_enabled":true,"login_available":false})",
       R"({"started":true,"active":true,"email":null,"nickname":"Zed","login_available":false,"ai_enabled":true,"offline":false})",
       "Zed", false, 0},
      {"without login_available", std::nullopt, false, R"({"user":null,"ai_enabled":true})",
       std::unexpected(std::string("bad_response")), std::nullopt, false, 0},
      {"user without email", std::nullopt, true, R"({"user":{"nickname":"x"},"ai_enabled":true,"login_available":true})",
       std::unexpected(std::string("bad_response")), std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    // A new environment for each row, so that request and event counts start at zero and no stored
    // state carries over.
    test::CloudEnv env;
    env.register_device();
    // This session exists in the local store alone. The scripted status reply decides whether it
    // counts as known.
    if (c.signed_in) CloudStore::set_session("st-1", "a@b.c");
    if (c.stored_nickname) CloudStore::set_nickname(*c.stored_nickname);
    env.service().script("GET", "/v1/status", Reply::json(200, c.reply));
    auto s = quib_cloud::quib_cloud_status(env.app());
    if (c.answer) {
      ASSERT_TRUE(s) << c.name << ": " << s.error();
      EXPECT_EQ(to_json(*s), *c.answer) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.answer.error()) << c.name;
    }
    const auto after = CloudStore::load();
    EXPECT_EQ(after.nickname, c.nickname_after) << c.name;
    EXPECT_EQ(after.session_token.has_value(), c.session_after) << c.name;
    EXPECT_EQ(after.email.has_value(), c.session_after) << c.name;
    EXPECT_EQ(env.service().count("PUT", "/v1/profile"), c.profile_puts) << c.name;
    if (c.profile_puts) {
      EXPECT_EQ(env.service().exchanges("PUT", "/v1/profile")[0].body, R"({"nickname":"Zed"})");
    }
    // Asking for the status may change the store, but it announces nothing. The caller gets the
    // new state as its answer.
    EXPECT_EQ(events_named(env, "quib-cloud-changed"), 0u) << c.name;
  }
}

TEST(CloudStatusCommand, ASecondRefusalOfTheDeviceFailsWithUnauthorized) {
  test::CloudEnv env;
  env.register_device();
  // Scripted for two requests, so the retry after the new registration is refused as well.
  env.service().script("GET", "/v1/status", Reply::error(401, "unauthorized"), 2);
  auto s = quib_cloud::quib_cloud_status(env.app());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "unauthorized");
  // The first refusal leads to one new registration and one repeat. The second is reported, so a
  // service that keeps refusing cannot cause an endless loop.
  EXPECT_EQ(env.service().sequence(),
            (std::vector<std::string>{"GET /v1/status", "POST /v1/device/register", "GET /v1/status"}));
}

// A reply with a null user normally ends the stored session. It was asked for with st-old, though,
// so it must not clear st-new, which was stored while the request was under way.
TEST(CloudStatusCommand, ANewerSignInIsNotUndoneByAnOlderReply) {
  test::CloudEnv env;
  env.register_device();
  CloudStore::set_session("st-old", "a@b.c");
  env.service().script("GET", "/v1/status",
                       Reply::json(200, R"({"user":null,"ai_enabled":true,"login_available":true})").after_release());
  auto pending = std::async(std::launch::async, [&] { return quib_cloud::quib_cloud_status(env.app()); });
  // The request has to have reached the service before the new session is stored. Otherwise the
  // status call might be sent with st-new, and the reply would not be an older one.
  ASSERT_TRUE(env.service().wait_held(1));
  CloudStore::set_session("st-new", "b@c.d");
  env.service().release();
  // The overtaken request still succeeds for its caller; just its effect on the stored session is
  // dropped.
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(CloudStore::load().session_token, std::optional<std::string>("st-new"));
  EXPECT_EQ(CloudStore::load().email, std::optional<std::string>("b@c.d"));
}

// ---- Account and sessions ----------------------------------------------------------------

TEST(AccountCommands, WithoutASessionNothingIsSent) {
  test::CloudEnv env;
  auto a = quib_cloud::quib_cloud_account(env.app());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "unauthorized");
  // The "unauthorized" above was decided locally: the error is the same code the service uses, but
  // no request was made.
  EXPECT_TRUE(env.service().exchanges().empty());
}

TEST(AccountCommands, TheAccountWithItsSessions) {
  test::CloudEnv env;
  const std::string mine = env.sign_in("a@b.c", "Ann");
  const std::string other_device = env.service().add_device();
  env.service().add_session("a@b.c", other_device);
  auto a = quib_cloud::quib_cloud_account(env.app());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->email, "a@b.c");
  EXPECT_EQ(a->nickname, std::optional<std::string>("Ann"));
  ASSERT_EQ(a->sessions.size(), 2u);
  // The session that asked is the current one. The second belongs to another device of the same
  // account.
  EXPECT_TRUE(a->sessions[0].current);
  EXPECT_FALSE(a->sessions[1].current);
  // Sessions without client and device name reach the page with null.
  json::Writer w;
  (void)json::write_record(w, json::Fields<ipc::AccountSession>::table, a->sessions[1]);
  EXPECT_NE(w.str().find(R"("client":null,"device_name":null,"current":false})"), std::string::npos) << w.str();

  // This session lacks client, device_name and current. The whole reply is refused instead of
  // being shown with guessed values.
  env.service().script("GET", "/v1/account",
                       Reply::json(200, R"({"email":"a@b.c","created_at":1,"sessions":[{"id":"x","created_at":1,"last_used_at":2}]})"));
  auto bad = quib_cloud::quib_cloud_account(env.app());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad_response");
  env.service().stop();
  auto down = quib_cloud::quib_cloud_account(env.app());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "network");
  (void)mine;
}

TEST(AccountCommands, SigningOutComputersSendsTheirBodies) {
  test::CloudEnv env;
  env.sign_in();
  const std::string other = env.service().add_device();
  env.service().add_session("a@b.c", other);
  // The other device's session was added last, so back() is that one and not the session making
  // the request.
  const std::string id = env.service().with_state([](auto& st) { return st.sessions.back().id; });
  EXPECT_TRUE(quib_cloud::quib_cloud_logout_session(env.app(), id));
  EXPECT_EQ(env.service().exchanges("POST", "/v1/account/logout").back().body, "{\"id\":\"" + id + "\"}");
  // An empty id is not checked locally. It is sent as it is, and the service's not_found is passed
  // on.
  auto unknown = quib_cloud::quib_cloud_logout_session(env.app(), "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "not_found");
  EXPECT_EQ(env.service().exchanges("POST", "/v1/account/logout").back().body, R"({"id":""})");
  EXPECT_TRUE(quib_cloud::quib_cloud_logout_others(env.app()));
  EXPECT_EQ(env.service().exchanges("POST", "/v1/account/logout").back().body, R"({"others":true})");
  // Nothing local changes, no event.
  EXPECT_TRUE(CloudStore::load().session_token);
  // Signing out other computers leaves this one signed in, so the page has no change to be told
  // of.
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 0u);
}

TEST(AccountCommands, DeletingTheAccount) {
  test::CloudEnv env;
  env.sign_in("a@b.c", "Ann");
  CloudStore::set_nickname("Ann");
  // The typed text goes to the service, trimmed; the service refuses an
  // address that does not name the account and nothing local changes.
  auto wrong = quib_cloud::quib_cloud_delete_account(env.app(), " x@y.z ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "confirm_mismatch");
  EXPECT_EQ(env.service().exchanges("POST", "/v1/account/delete").back().body, R"({"confirm":"x@y.z"})");
  EXPECT_TRUE(CloudStore::load().session_token);
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 0u);

  // An address stored here that is stale does not stand in the way: the
  // service knows the account by the one the user types.
  CloudStore::set_session(*CloudStore::load().session_token, "old@b.c");
  ASSERT_TRUE(quib_cloud::quib_cloud_delete_account(env.app(), "  a@b.c\n"));
  EXPECT_EQ(env.service().exchanges("POST", "/v1/account/delete").back().body, R"({"confirm":"a@b.c"})");
  const auto s = CloudStore::load();
  // The account's data goes, but the registration of the computer stays. Unlike a logout, a
  // deletion also removes the nickname.
  EXPECT_TRUE(s.device_token);
  EXPECT_FALSE(s.session_token);
  EXPECT_FALSE(s.email);
  EXPECT_FALSE(s.nickname);
  // The refused attempt above added no event, so the count of one belongs to the successful
  // deletion.
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 1u);
  // Still registered.
  auto status = quib_cloud::quib_cloud_status(env.app());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->started);
}

// ---- Nickname, words, logout -----------------------------------------------------------------

TEST(NicknameCommand, Rules) {
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  // Runs of white space, Unicode spaces included, become one space and the ends are trimmed. The
  // result must begin with an ASCII letter and go on with letters, digits, spaces or the marks
  // shown as accepted. Twenty characters pass and twenty-one do not.
  const std::vector<Case> cases = {
      {"  Ann \t  Lee  ", "Ann Lee"},
      {std::string(20, 'a'), std::string(20, 'a')},
      {std::string(21, 'a'), std::nullopt},
      {"1abc", std::nullopt},
      {"_abc", std::nullopt},
      {"-abc", std::nullopt},
      {".abc", std::nullopt},
      {"a1-._Z", "a1-._Z"},
      {"Zo\xC3\xAB", std::nullopt},
      {"\xE5\xB0\x8F\xE6\x98\x8E", std::nullopt},
      {"Hi!", std::nullopt},
      {"Ann\xE3\x80\x80Lee", "Ann Lee"},  // ideographic space
      {"Ann\xC2\xA0\xC2\xA0Lee", "Ann Lee"},  // no-break spaces
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_cloud::validate_nickname(c.text), c.normal) << c.text;
}

TEST(NicknameCommand, NotSignedInItIsStoredAndAnnouncedWithoutARequest) {
  test::CloudEnv env;
  auto r = quib_cloud::quib_cloud_set_nickname(env.app(), "  Ann \t  Lee  ");
  ASSERT_TRUE(r);
  // The command answers with the normalized form, the same text it stores, so the page can show
  // what was kept.
  EXPECT_EQ(*r, std::optional<std::string>("Ann Lee"));
  EXPECT_EQ(CloudStore::load().nickname, std::optional<std::string>("Ann Lee"));
  EXPECT_TRUE(env.service().exchanges().empty());
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 1u);
  auto bad = quib_cloud::quib_cloud_set_nickname(env.app(), "1abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad_nickname");
  EXPECT_EQ(CloudStore::load().nickname, std::optional<std::string>("Ann Lee"));
  // Still the one event from the accepted name: a refused one neither replaces the stored nickname
  // nor announces anything.
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 1u);
}

TEST(NicknameCommand, SignedInItIsSentAndClearingSendsAnEmptyText) {
  test::CloudEnv env;
  env.sign_in();
  auto r = quib_cloud::quib_cloud_set_nickname(env.app(), "Ann");
  ASSERT_TRUE(r);
  EXPECT_EQ(env.service().exchanges("PUT", "/v1/profile").back().body, R"({"nickname":"Ann"})");
  // Blank text is a request to clear and succeeds with no nickname, although the validator refuses
  // an empty text. The service is told with an empty string, not by leaving the field out.
  auto cleared = quib_cloud::quib_cloud_set_nickname(env.app(), " \t ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_EQ(env.service().exchanges("PUT", "/v1/profile").back().body, R"({"nickname":""})");
  EXPECT_FALSE(CloudStore::load().nickname);
}

TEST(NicknameCommand, ARefusedSessionKeepsTheNicknameAndTheSession) {
  test::CloudEnv env;
  env.sign_in();
  env.service().script("PUT", "/v1/profile", Reply::error(401, "unauthorized"));
  auto r = quib_cloud::quib_cloud_set_nickname(env.app(), "Ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unauthorized");
  // A refused session is not treated as a refused device, so the computer does not register again
  // as it does for the status request.
  EXPECT_EQ(env.service().count("POST", "/v1/device/register"), 0u);
  // The new name stays in the store although sending it failed. The caller gets the error, and no
  // event goes out.
  EXPECT_EQ(CloudStore::load().nickname, std::optional<std::string>("Ann"));
  EXPECT_TRUE(CloudStore::load().session_token);
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 0u);
}

TEST(LogoutCommand, SignsOutHereWhateverTheServiceSays) {
  struct Case {
    const char* name;
    bool signed_in;
    bool service_up;
    std::size_t requests;
  };
  for (const Case& c : {Case{"signed in", true, true, 1}, Case{"service down", true, false, 0},
                        Case{"not signed in", false, true, 0}}) {
    test::CloudEnv env;
    // When the row also signs in, sign_in picks up this token, so each row has one device.
    env.register_device();
    if (c.signed_in) env.sign_in();
    CloudStore::set_nickname("Zed");
    // Leaves state of a words sync behind, which the logout has to reset along with the session.
    CloudStore::finish_words_merge(9);
    if (!c.service_up) env.service().stop();
    // Drops what the setup may have sent, so the count below covers the logout alone.
    env.service().clear_exchanges();
    EXPECT_TRUE(quib_cloud::quib_cloud_logout(env.app())) << c.name;
    // With the service down the request cannot arrive, yet the command succeeds and clears the
    // session. A user can sign out on this computer without a connection.
    EXPECT_EQ(env.service().count("POST", "/v1/logout"), c.requests) << c.name;
    const auto s = CloudStore::load();
    EXPECT_FALSE(s.session_token) << c.name;
    EXPECT_FALSE(s.email) << c.name;
    EXPECT_EQ(s.words_synced_at, 0.0) << c.name;
    EXPECT_FALSE(s.words_need_merge) << c.name;
    EXPECT_EQ(s.nickname, std::optional<std::string>("Zed")) << c.name;
    EXPECT_TRUE(s.device_token) << c.name;
    // Looks into the file itself, to show that the nickname outlives the logout on disk and not
    // just in the loaded value.
    EXPECT_NE(env.store_text().find(R"("nickname": "Zed")"), std::string::npos) << c.name;
    // One event in each row, also for the one that had no session to end.
    EXPECT_EQ(events_named(env, "quib-cloud-changed"), 1u) << c.name;
  }
}

TEST(RefreshWordsCommand, RunsTheWordsSyncAndNeverFails) {
  test::CloudEnv env;
  int syncs = 0;
  quib_cloud::Hooks h;
  h.sync_words = [&](const platform::shell::AppHandle&) { ++syncs; };
  quib_cloud::set_hooks(h);
  EXPECT_TRUE(quib_cloud::quib_cloud_refresh_words(env.app()));
  EXPECT_EQ(syncs, 1);
  // With no hook installed the command has nothing to run and still reports success.
  quib_cloud::set_hooks({});
  EXPECT_TRUE(quib_cloud::quib_cloud_refresh_words(env.app()));
}

// ---- Browser sign-in ---------------------------------------------------------------------------

TEST(BrowserSignIn, EndToEnd) {
  test::CloudEnv env;
  env.register_device();
  Browser browser;
  env.shell().set_browser([&](const std::string& url) { return browser.open(url); });
  std::vector<std::string> steps;
  // The steps are recorded by the sign-in's background work while the test runs on, so the list
  // needs a lock.
  std::mutex steps_mu;
  quib_cloud::Hooks h;
  // Makes a real request, so that the sync leaves a mark in the service's sequence. The order
  // check further down compares it with the browser's last page.
  h.sync_words = [&](const platform::shell::AppHandle&) {
    (void)quib_cloud::call<json::Value>(quib_cloud::Method::Get, "/v1/words");
    std::lock_guard lock(steps_mu);
    steps.push_back("sync_words");
  };
  h.mark_all_unsynced = [&](const platform::shell::AppHandle&) {
    std::lock_guard lock(steps_mu);
    steps.push_back("mark_all_unsynced");
  };
  h.upload_stats = [&](const platform::shell::AppHandle&) {
    std::lock_guard lock(steps_mu);
    steps.push_back("upload_stats");
  };
  quib_cloud::set_hooks(h);

  auto started = quib_cloud::quib_cloud_login(env.app());
  ASSERT_TRUE(started) << started.error();
  const std::string base = env.service().base_url();
  // The program adds the port of its listener and a state of 32 hex digits to the address the
  // service gave. The browser brings the grant back to that port.
  EXPECT_TRUE(std::regex_match(started->url, std::regex(base + R"(/login\?attempt=\d+&port=\d+&state=[0-9a-f]{32})")))
      << started->url;
  EXPECT_TRUE(started->code.starts_with("CODE-"));
  EXPECT_EQ(env.shell().opened_urls(), std::vector<std::string>{started->url});

  // The command returned once the browser was opened; the outcome comes later as an event.
  ASSERT_TRUE(eventually([&] { return events_named(env, "quib-cloud-login") == 1; }));
  for (const auto& e : env.shell().events())
    if (e.name == "quib-cloud-login") {
      EXPECT_EQ(e.payload, R"("done")");
    }
  // The event and the browser's last page come from different threads, so the test waits for each
  // by itself.
  ASSERT_TRUE(eventually([&] { return browser.finished(); }));
  const auto visited = browser.visited();
  // The sign-in page, the program's listener with the grant, and the service's result page.
  ASSERT_EQ(visited.size(), 3u);
  EXPECT_TRUE(visited[1].starts_with("http://127.0.0.1:" + std::to_string(port_of(started->url)) + "/quib-login?grant="));
  EXPECT_EQ(visited[2], base + "/login?done=1");

  const auto polls = env.service().exchanges("POST", "/v1/login/poll");
  // The service has the sign-in ready when the grant arrives, so the first poll settles it.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_TRUE(std::regex_match(polls[0].body, std::regex(R"(\{"grant":"g-\d+","poll_token":"pt-\d+"\})"))) << polls[0].body;
  // The words sync reached the service before the browser was sent on.
  const auto seq = env.service().sequence();
  const auto words_at = std::find(seq.begin(), seq.end(), "GET /v1/words");
  // The first "GET /login" is the sign-in page being opened. The search that starts one place
  // later finds the second, the result page, and the words request must stand before that one.
  const auto done_at = std::find(seq.begin(), seq.end(), "GET /login");
  ASSERT_NE(words_at, seq.end());
  EXPECT_LT(words_at - seq.begin(), std::find(done_at + 1, seq.end(), "GET /login") - seq.begin());
  // The words are synced first, then the statistics are marked as unsent, and then they are
  // uploaded. An upload before the marking would miss the days counted before the sign-in.
  EXPECT_EQ(steps, (std::vector<std::string>{"sync_words", "mark_all_unsynced", "upload_stats"}));
  const auto s = CloudStore::load();
  EXPECT_TRUE(s.session_token);
  EXPECT_EQ(s.email, std::optional<std::string>("user@example.com"));
  // The sign-in asks for a merge, and the hook used here does not complete one, so the flag is
  // still set.
  EXPECT_TRUE(s.words_need_merge);
  EXPECT_EQ(events_named(env, "quib-cloud-changed"), 1u);
  EXPECT_TRUE(env.service().has_session(*s.session_token));
}

TEST(BrowserSignIn, OnlyTheNewestAttemptReportsAndACancelledWaitEndsQuietly) {
  test::CloudEnv env;
  env.register_device();
  log::Capture logs;
  // The first attempt's browser never comes back; it is cancelled.
  auto first = quib_cloud::quib_cloud_login(env.app());
  ASSERT_TRUE(first);
  // Nothing follows the first address, so this wait would otherwise last until the attempt
  // expires. The log line is the sign that it has ended, as a cancelled attempt sends no event.
  quib_cloud::quib_cloud_cancel_login();
  ASSERT_TRUE(eventually([&] { return logs.contains("ended: expired (no longer current)"); }));
  // A second and a third: the second is superseded by the third, whose
  // browser completes.
  auto second = quib_cloud::quib_cloud_login(env.app());
  Browser browser;
  // Installed after the second attempt has opened its address, so the third is the one that gets
  // followed.
  env.shell().set_browser([&](const std::string& url) { return browser.open(url); });
  auto third = quib_cloud::quib_cloud_login(env.app());
  ASSERT_TRUE(second && third);
  ASSERT_TRUE(eventually([&] { return events_named(env, "quib-cloud-login") >= 1; }));
  // Waits for all three endings before counting the events. A late report from an older attempt
  // would otherwise arrive after the check and go unseen.
  ASSERT_TRUE(eventually([&] {
    std::size_t ended = 0;
    for (const auto& r : logs.records()) ended += r.message.find("ended:") != std::string::npos;
    return ended == 3;
  }));
  EXPECT_EQ(events_named(env, "quib-cloud-login"), 1u);
  // The cancelled and superseded listeners are closed.
  for (const auto& url : {first->url, second->url}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_of(url));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting must fail: a listener left open would hold its port and could still take a grant
    // for an attempt that is over.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
}

TEST(BrowserSignIn, ACancelAfterTheGrantStillSignsInButReportsNothing) {
  test::CloudEnv env;
  env.register_device();
  FastTime fast;
  log::Capture logs;
  Browser browser;
  env.shell().set_browser([&](const std::string& url) { return browser.open(url); });
  // The first poll is answered only after the cancel.
  env.service().script("POST", "/v1/login/poll", Reply::json(200, R"({"status":"pending"})").after_release());
  auto started = quib_cloud::quib_cloud_login(env.app());
  ASSERT_TRUE(started);
  // The poll carries the grant, so once it is held the browser has already come back. The cancel
  // below thus lands between the grant and the session.
  ASSERT_TRUE(env.service().wait_held(1));
  quib_cloud::quib_cloud_cancel_login();
  env.service().release();
  ASSERT_TRUE(eventually([&] { return logs.contains("ended: "); }, 30s));
  // The attempt goes on to the end, because the user did complete the sign-in in the browser.
  // Being no longer current just keeps it from sending its event, while the session is stored and
  // the browser sees the success page.
  EXPECT_TRUE(logs.contains("ended: done (no longer current)"));
  EXPECT_TRUE(CloudStore::load().session_token);
  ASSERT_TRUE(eventually([&] { return browser.finished(); }));
  EXPECT_EQ(browser.visited().back(), env.service().base_url() + "/login?done=1");
  EXPECT_EQ(events_named(env, "quib-cloud-login"), 0u);
}

TEST(BrowserSignIn, PollOutcomes) {
  struct Case {
    const char* name;
    // Replies are used up in order, and after them the service answers by itself. Two broken
    // connections are therefore followed by a real success on the third poll.
    std::vector<Reply> polls;  // then the service's own answers
    std::string outcome;
    bool session;
    std::size_t min_polls;
  };
  const Reply pending = Reply::json(200, R"({"status":"pending"})");
  // At one poll every 2 s within a bound of 60 s there are about 30 polls, so 200 pending replies
  // cannot run out first. A lost connection is tried again, while an error status ends the
  // attempt. A token with a line break is refused, since it could not be sent as a header value.
  const std::vector<Case> cases = {
      {"never done", std::vector<Reply>(200, pending), "failed", false, 25},
      {"network is retried", {Reply::broken(), Reply::broken()}, "done", true, 3},
      {"expired", {Reply::error(410, "login_expired")}, "expired", false, 1},
      {"other failure", {Reply::error(500, "boom")}, "failed", false, 1},
      {"done without a session", {Reply::json(200, R"({"status":"done","email":"a@b.c"})")}, "failed", false, 1},
      {"session with a line break", {Reply::json(200, R"({"status":"done","session_token":"s\r\nx"})")}, "failed", false, 1},
  };
  for (const auto& c : cases) {
    test::CloudEnv env;
    env.register_device();
    FastTime fast;
    Browser browser;
    env.shell().set_browser([&](const std::string& url) { return browser.open(url); });
    // Queued before the login starts, since the first poll may follow as soon as the browser
    // returns.
    for (const auto& r : c.polls) env.service().script("POST", "/v1/login/poll", r);
    auto started = quib_cloud::quib_cloud_login(env.app());
    ASSERT_TRUE(started) << c.name;
    ASSERT_TRUE(eventually([&] { return events_named(env, "quib-cloud-login") == 1; }, 30s)) << c.name;
    for (const auto& e : env.shell().events())
      if (e.name == "quib-cloud-login") {
        EXPECT_EQ(e.payload, "\"" + c.outcome + "\"") << c.name;
      }
    ASSERT_TRUE(eventually([&] { return browser.finished(); })) << c.name;
    // The result page has two forms, so "expired" and "failed" both end on failed=1. The event
    // carries the finer distinction.
    EXPECT_EQ(browser.visited().back(),
              env.service().base_url() + (c.outcome == "done" ? "/login?done=1" : "/login?failed=1"))
        << c.name;
    EXPECT_EQ(CloudStore::load().session_token.has_value(), c.session) << c.name;
    EXPECT_GE(env.service().count("POST", "/v1/login/poll"), c.min_polls) << c.name;
    if (std::string(c.name) == "never done") {
      // Bounds the polls from above as well: about 30 are expected, with a little room for the
      // first and last one.
      EXPECT_LE(env.service().count("POST", "/v1/login/poll"), 32u);
    }
  }
}

TEST(BrowserSignIn, AnAttemptThatExpiresAtOnceReportsExpired) {
  test::CloudEnv env;
  env.register_device();
  env.service().with_state([](auto& st) {
    // The attempt is out of time as soon as it starts, so the real clock is enough here. The
    // command itself still succeeds, and the expiry is reported by the event.
    st.login_expires_in = 0;
    return 0;
  });
  auto started = quib_cloud::quib_cloud_login(env.app());
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return events_named(env, "quib-cloud-login") == 1; }));
  for (const auto& e : env.shell().events())
    if (e.name == "quib-cloud-login") {
      EXPECT_EQ(e.payload, R"("expired")");
    }
}

TEST(BrowserSignIn, StartFailures) {
  {
    // A plain-http sign-in address off the service's origin is neither opened
    // nor shown.
    test::CloudEnv env;
    env.register_device();
    env.service().script("POST", "/v1/login/start",
                         Reply::json(200, R"({"code":"C","url":"http://evil.test/login?x","poll_token":"p","expires_in":30})"));
    auto r = quib_cloud::quib_cloud_login(env.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad_response");
    EXPECT_TRUE(env.shell().opened_urls().empty());
    const std::string base = env.service().base_url();
    // Line breaks, spaces and non-ASCII characters are refused, and so are an address without a
    // host and plain http elsewhere. The service's address followed directly by "evil.test" begins
    // with the right text but names another host, so comparing the beginning is not enough.
    for (const std::string& url : {base + "/login?x\r\nLocation: y", base + "/lo gin", base + "evil.test/login",
                                   std::string("javascript:alert(1)"), std::string("http://accounts.example.test/login"),
                                   std::string("https://"), std::string("https:///login"),
                                   std::string("https://accounts.example.test/l\xc3\xa9")})
      EXPECT_FALSE(quib_cloud::acceptable_sign_in_url(url)) << url;
    // Plain http is accepted on the service's own origin, which is what the loopback service uses.
    // Other hosts need https.
    for (const std::string& url : {base + "/login", std::string("https://accounts.example.test/login?flow=app")})
      EXPECT_TRUE(quib_cloud::acceptable_sign_in_url(url)) << url;
  }
  {
    // A secure sign-in page on another host than the API is opened.
    test::CloudEnv env;
    env.register_device();
    env.service().script("POST", "/v1/login/start",
                         Reply::json(200, R"({"code":"C","url":"https://accounts.example.test/login?x","poll_token":"p","expires_in":30})"));
    auto r = quib_cloud::quib_cloud_login(env.app());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->url.starts_with("https://accounts.example.test/login?x&port=")) << r->url;
    ASSERT_EQ(env.shell().opened_urls().size(), 1u);
    EXPECT_EQ(env.shell().opened_urls()[0], r->url);
    // Nothing answers this attempt, so it is cancelled to end its wait before the environment goes
    // away.
    quib_cloud::quib_cloud_cancel_login();
  }
  {
    // The address without a query still gets "&port=".
    test::CloudEnv env;
    env.register_device();
    const std::string base = env.service().base_url();
    env.service().script("POST", "/v1/login/start",
                         Reply::json(200, R"({"code":"C","url":")" + base + R"(/a/login/b/login","poll_token":"p","expires_in":30})"));
    auto r = quib_cloud::quib_cloud_login(env.app());
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_match(r->url, std::regex(base + R"(/a/login/b/login&port=\d+&state=[0-9a-f]{32})"))) << r->url;
    // Just the last "/login" is cut off, so an earlier one in the path stays. An address without
    // "/login" gives an empty text, which means there is no result page to send the browser to.
    EXPECT_EQ(quib_cloud::result_page_base(base + "/a/login/b/login"), base + "/a/login/b");
    EXPECT_EQ(quib_cloud::result_page_base("https://x.test/signin"), "");
    quib_cloud::quib_cloud_cancel_login();
  }
  {
    // The browser cannot be opened: the listener closes, the generation stays.
    test::CloudEnv env;
    env.register_device();
    env.shell().set_browser([](const std::string&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no browser"));
    });
    const auto generation = quib_cloud::login_generation().load();
    auto r = quib_cloud::quib_cloud_login(env.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open_browser: no browser");
    // The generation marks the current attempt. One that could not open a browser must not take
    // over that place, or it would silence an attempt still waiting.
    EXPECT_EQ(quib_cloud::login_generation().load(), generation);
  }
  {
    // The computer is not registered either, so the failure may come from the registration before
    // the login request. The caller sees the same code in both cases.
    test::CloudEnv env;
    env.service().stop();
    auto r = quib_cloud::quib_cloud_login(env.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "network");
  }
}

// ---- Start-up ------------------------------------------------------------------------------------

TEST(CloudStartUp, TheCloudProviderIsRestoredAndTheTasksStart) {
  test::CloudEnv env;
  struct Seen {
    int sync = 0, consent = 0, uploader = 0;
  } seen;
  quib_cloud::Hooks h;
  h.start_startup_sync = [&](const platform::shell::AppHandle&) { ++seen.sync; };
  h.spawn_consent_flush = [&] { ++seen.consent; };
  h.start_improvement_uploader = [&](const platform::shell::AppHandle&) { ++seen.uploader; };
  quib_cloud::set_hooks(h);

  // Already the cloud provider: the settings file is not written (a write
  // replaces the file, so its inode would change).
  settings::update([](settings::AppSettings& s) { s.post_process_provider_id = "quibquibquib"; });
  struct stat before {};
  ASSERT_EQ(::stat((env.home() / "settings_store.json").c_str(), &before), 0);
  quib_cloud::init(env.app());
  struct stat after {};
  ASSERT_EQ(::stat((env.home() / "settings_store.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The start-up sync needs a session, and nobody is signed in yet. The other two tasks start
  // without one.
  EXPECT_EQ(seen.sync, 0);
  EXPECT_EQ(seen.consent, 1);
  EXPECT_EQ(seen.uploader, 1);

  settings::update([](settings::AppSettings& s) {
    // Another provider with processing switched on: the start-up must change the first and leave
    // the second as the user set it.
    s.post_process_provider_id = "openai";
    s.post_process_enabled = true;
  });
  env.sign_in();
  // Begins after the setup, so the warning found below comes from the second init.
  log::Capture logs;
  quib_cloud::init(env.app());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "AI cleanup provider was 'openai'; switching back to quibquibquib"));
  EXPECT_EQ(settings::get_settings().post_process_provider_id, "quibquibquib");
  EXPECT_TRUE(settings::get_settings().post_process_enabled);
  // The first init did not count, so this one call comes from the init that found a session.
  EXPECT_EQ(seen.sync, 1);
}
