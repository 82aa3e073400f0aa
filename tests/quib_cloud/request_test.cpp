// Requests to the loopback cloud service: headers and their order, the
// error kinds, time limits on a virtual clock, the authenticated call with
// its one re-registration, device registration and the reply readers.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "cloud_env.hpp"
#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/replies.hpp"
#include "quib_cloud/request.hpp"

using namespace velto;
using namespace std::chrono_literals;
using quib_cloud::CloudError;
using quib_cloud::CloudStore;
using quib_cloud::Method;
using test::Reply;

namespace {

// Builds the plain status request with just the tokens given. A token left out leaves its header
// out too, so a test decides exactly what goes on the wire.
quib_cloud::RequestSpec get_status(std::optional<std::string> device = std::nullopt,
                                   std::optional<std::string> session = std::nullopt) {
  quib_cloud::RequestSpec s;
  s.method = Method::Get;
  s.path = "/v1/status";
  s.device_token = std::move(device);
  s.session_token = std::move(session);
  return s;
}

// Our headers among all the request carried, in their order.
std::vector<std::string> ours(const test::Exchange& e) {
  // Drops what the HTTP transport adds by itself, such as Host, and keeps order and repeats, so a
  // comparison also catches a header sent twice. The names are matched in lower case.
  std::vector<std::string> out;
  for (const auto& n : e.header_names())
    if (n == "user-agent" || n == "x-device-name" || n == "authorization" || n == "x-session-token" ||
        n == "content-type")
      out.push_back(n);
  return out;
}

}  // namespace

TEST(CloudRequest, HeadersGoInTheirOrderWithTheBodysKeysSorted) {
  test::CloudEnv env;
  ::setenv("COMPUTERNAME", "box", 1);
  auto r = quib_cloud::cloud_request<json::Value>(get_status("dt", "st"));
  ::unsetenv("COMPUTERNAME");
  // The outcome of the request is not checked here; the test looks at what reached the service.
  ASSERT_EQ(env.service().exchanges().size(), 1u);
  const auto e = env.service().exchanges()[0];
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, "/v1/status");
  // The device name comes from COMPUTERNAME, set just before the request. No content type appears,
  // since this request has no body.
  EXPECT_EQ(ours(e), (std::vector<std::string>{"user-agent", "x-device-name", "authorization", "x-session-token"}));
  EXPECT_EQ(e.header("User-Agent"), std::optional<std::string>("Quibquibquib/0.3.0 (Windows)"));
  EXPECT_EQ(e.header("x-device-name"), std::optional<std::string>("box"));
  EXPECT_EQ(e.header("Authorization"), std::optional<std::string>("Bearer dt"));
  EXPECT_EQ(e.header("x-session-token"), std::optional<std::string>("st"));
  EXPECT_FALSE(e.has_header("Content-Type"));
  EXPECT_EQ(e.body, "");
  EXPECT_NE(e.raw.find("GET /v1/status HTTP/1.1\r\n"), std::string::npos);

  // A body built as {"b":1,"a":2}, no tokens, a name with a tab.
  ::setenv("COMPUTERNAME", "bad\tname", 1);
  quib_cloud::RequestSpec post;
  post.method = Method::Post;
  post.path = "/v1/consent";
  json::Value body;
  // The keys are set in the order b, a so that the sorted text expected below cannot come from
  // insertion order.
  body.set("b", 1);
  body.set("a", 2);
  post.body = body;
  (void)quib_cloud::cloud_request<json::Value>(post);
  ::unsetenv("COMPUTERNAME");
  const auto p = env.service().exchanges().back();
  EXPECT_EQ(p.body, R"({"a":2,"b":1})");
  // The tab makes the name unfit for a header, and the request goes out without x-device-name
  // instead of failing. With no tokens either, two of our headers remain.
  EXPECT_EQ(ours(p), (std::vector<std::string>{"user-agent", "content-type"}));
  EXPECT_EQ(p.header("Content-Type"), std::optional<std::string>("application/json"));

  // A POST without a body carries no body and no type.
  quib_cloud::RequestSpec empty;
  // The body is left unset, which differs from an empty JSON value: nothing is sent and no type is
  // announced.
  empty.method = Method::Post;
  empty.path = "/v1/logout";
  (void)quib_cloud::cloud_request<json::Value>(empty);
  const auto q = env.service().exchanges().back();
  EXPECT_EQ(q.body, "");
  EXPECT_FALSE(q.has_header("Content-Type"));
  EXPECT_EQ(q.method, "POST");
  // PUT exists and carries its body.
  quib_cloud::RequestSpec put;
  put.method = Method::Put;
  put.path = "/v1/profile";
  put.body = body;
  (void)quib_cloud::cloud_request<json::Value>(put);
  EXPECT_EQ(env.service().exchanges().back().method, "PUT");
  EXPECT_EQ(env.service().exchanges().back().body, R"({"a":2,"b":1})");
}

// Runs each reply through two readers, one that takes any JSON and one that wants the status
// record, because a reply can be good for the first and bad for the second.
TEST(CloudRequest, ErrorTable) {
  test::CloudEnv env;
  struct Case {
    const char* name;
    Reply reply;
    std::expected<std::string, CloudError> plain;  // the plain-JSON request
    std::optional<CloudError> typed;               // the status record (nothing: success)
  };
  const std::string status_ok = R"({"user":null,"ai_enabled":true,"login_available":false})";
  // Statuses 200 to 299 count as success: 299 is read, while 300 with the same good body is an
  // error. A failing status takes its kind from a text member named error, and anything else, such
  // as a number or HTML, gives unknown. A success that cannot be read gives bad_response with its
  // status. A reply broken before its status is known gives network with status 0.
  const std::vector<Case> cases = {
      {"200 empty", Reply::json(200, ""), std::unexpected(CloudError{"bad_response", 200}), CloudError{"bad_response", 200}},
      {"204", Reply::json(204, ""), std::unexpected(CloudError{"bad_response", 204}), CloudError{"bad_response", 204}},
      {"299", Reply::json(299, status_ok), status_ok, std::nullopt},
      {"300", Reply::json(300, status_ok), std::unexpected(CloudError{"unknown", 300}), CloudError{"unknown", 300}},
      {"404 with error", Reply::json(404, R"({"error":"nope"})"), std::unexpected(CloudError{"nope", 404}), CloudError{"nope", 404}},
      {"500 html", Reply::text(500, "<html>down</html>", "text/html"), std::unexpected(CloudError{"unknown", 500}), CloudError{"unknown", 500}},
      {"401 numeric error", Reply::json(401, R"({"error":5})"), std::unexpected(CloudError{"unknown", 401}), CloudError{"unknown", 401}},
      {"200 not the record", Reply::json(200, R"({"ai_enabled":true})"), R"({"ai_enabled":true})", CloudError{"bad_response", 200}},
      {"200 trailing text", Reply::json(200, status_ok + " x"), std::unexpected(CloudError{"bad_response", 200}), CloudError{"bad_response", 200}},
      {"broken reply", Reply::broken(), std::unexpected(CloudError{"network", 0}), CloudError{"network", 0}},
  };
  for (const auto& c : cases) {
    // Scripted twice, once for the plain request and once for the typed one below.
    env.service().script("GET", "/v1/status", c.reply, 2);
    auto plain = quib_cloud::cloud_request<json::Value>(get_status());
    if (c.plain) {
      ASSERT_TRUE(plain) << c.name;
      // Both sides are parsed and printed again, so spacing in the scripted text does not matter.
      EXPECT_EQ(plain->to_string(), json::Value::parse(*c.plain)->to_string()) << c.name;
    } else {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error(), c.plain.error()) << c.name;
    }
    auto typed = quib_cloud::cloud_request<ipc::StatusResponse>(get_status());
    if (c.typed) {
      ASSERT_FALSE(typed) << c.name;
      EXPECT_EQ(typed.error(), *c.typed) << c.name;
    } else {
      EXPECT_TRUE(typed) << c.name;
    }
  }
}

TEST(CloudRequest, NoServiceIsNetworkWithOneWarningThatNamesThePathOnly) {
  test::CloudEnv env;
  // Read while the service still runs, to check later that the address stays out of the log.
  const std::string base = env.service().base_url();
  env.service().stop();
  log::Capture logs;
  auto r = quib_cloud::cloud_request<json::Value>(get_status("dt"));
  ASSERT_FALSE(r);
  // Status 0 marks a request that got no reply at all, so callers can tell it from any HTTP
  // status.
  EXPECT_EQ(r.error(), (CloudError{"network", 0}));
  std::vector<std::string> warnings;
  for (const auto& rec : logs.records())
    if (rec.level == log::Level::Warn) warnings.push_back(rec.message);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is fixed; the rest is the reason for the failure, whose wording is not pinned
  // down beyond the two checks that follow.
  EXPECT_TRUE(warnings[0].starts_with("Quibquibquib cloud request to /v1/status failed: ")) << warnings[0];
  EXPECT_EQ(warnings[0].find(base), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("127.0.0.1"), std::string::npos) << warnings[0];
}

TEST(CloudRequest, ErrorRepliesAreLoggedAtDebugLevelWithTheReasonPhrase) {
  test::CloudEnv env;
  log::Capture logs;
  env.service().script("GET", "/v1/status", Reply::error(401, "unauthorized"));
  (void)quib_cloud::cloud_request<json::Value>(get_status());
  // The line holds the path, the status, its standard reason phrase and then the kind read from
  // the reply, which is why the word appears twice in different case.
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Quibquibquib cloud /v1/status \u2192 401 Unauthorized unauthorized"));
}

TEST(CloudRequest, FortySecondsWithoutAHeadIsNetworkAndAStalledBodyIsBadResponse) {
  test::CloudEnv env;
  // With the virtual clock the 40 s limit passes in moments of real time. Only the short waits
  // below are real.
  auto clock = std::make_shared<utils::VirtualClock>();
  quib_cloud::set_clock(clock);
  struct Case {
    Reply reply;
    CloudError expected;
  };
  // What arrived before the limit decides the error. Without a head there is no status, hence
  // network and 0. With a head the status is kept: a 200 whose body stalls is bad_response, and a
  // 503 is unknown, because its busy kind sits in a body that was never complete.
  const std::vector<Case> cases = {
      {Reply::hold_head(), {"network", 0}},
      {Reply::hold_body(200, R"({"user":null,"ai_enabled":true,"login_available":true})", 5), {"bad_response", 200}},
      {Reply::hold_body(503, R"({"error":"busy"})", 5), {"unknown", 503}},
  };
  for (const auto& c : cases) {
    env.service().script("GET", "/v1/status", c.reply);
    auto pending = std::async(std::launch::async, [] { return quib_cloud::cloud_request<json::Value>(get_status()); });
    // The clock may move only after the service holds the request. An advance made earlier could
    // fall before the limit starts to count, and the request would then outlast the 40 s.
    ASSERT_TRUE(env.service().wait_held(1));
    // 39 s is not yet the limit.
    clock->advance(39s);
    // The 1500 ms are real time, enough for a limit that is too short to show itself.
    EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout);
    // 39 s plus 1 s reaches the limit of 40 s exactly.
    clock->advance(1s);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // Lets go of the held reply and restarts the service, so the next case begins without a
    // connection left from this one.
    env.service().release();
    env.service().stop();
    ASSERT_TRUE(env.service().restart());
  }
}

TEST(CloudRequest, ABodyLargerThan16MiBIsRefused) {
  test::CloudEnv env;
  // 16 << 20 is 16,777,216 letters, and the two quotes bring the body to 16,777,218 bytes, two
  // over the cap. It is valid JSON, so size is the only ground for refusing it.
  const std::string huge = "\"" + std::string(16u << 20, 'a') + "\"";
  // The two scripts are used up in order: the first request gets the 200 and the second the 500.
  env.service().script("GET", "/v1/status", Reply::json(200, huge));
  env.service().script("GET", "/v1/status", Reply::json(500, huge));
  auto ok = quib_cloud::cloud_request<json::Value>(get_status());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), (CloudError{"bad_response", 200}));
  auto bad = quib_cloud::cloud_request<json::Value>(get_status());
  ASSERT_FALSE(bad);
  // The kind is unknown because the oversized body is given up, while the status from the head is
  // still reported.
  EXPECT_EQ(bad.error(), (CloudError{"unknown", 500}));
  // Just under the cap is read.
  const std::string fits = "\"" + std::string((16u << 20) - 2, 'a') + "\"";
  env.service().script("GET", "/v1/status", Reply::json(200, fits));
  EXPECT_TRUE(quib_cloud::cloud_request<json::Value>(get_status()));
}

// ---- The call ----------------------------------------------------------------------------

TEST(CloudCall, ARefusedDeviceTokenIsRenewedOnceWithExactlyThreeRequests) {
  test::CloudEnv env;
  // The service never issued this token, so it answers the first request with the 401 that starts
  // the renewal.
  CloudStore::set_device_token("stale");
  CloudStore::set_session("st-x", "a@b.c");
  auto r = quib_cloud::call<ipc::StatusResponse>(Method::Get, "/v1/status");
  ASSERT_TRUE(r) << r.error().error;
  EXPECT_EQ(env.service().sequence(),
            (std::vector<std::string>{"GET /v1/status", "POST /v1/device/register", "GET /v1/status"}));
  const auto ex = env.service().exchanges();
  EXPECT_EQ(ex[0].header("Authorization"), std::optional<std::string>("Bearer stale"));
  EXPECT_FALSE(ex[1].has_header("Authorization"));
  EXPECT_FALSE(ex[1].has_header("x-session-token"));
  // Registration identifies the machine by 64 lower-case hex digits and carries neither token, as
  // the two checks above show. The old token must not go along with the request that replaces it.
  EXPECT_TRUE(std::regex_match(ex[1].body, std::regex(R"(\{"machine_id":"[0-9a-f]{64}"\})"))) << ex[1].body;
  // The renewed token is read back from the store, which shows that it was saved and not only used
  // for the repeat.
  const auto issued = CloudStore::load().device_token;
  ASSERT_TRUE(issued);
  EXPECT_NE(*issued, "stale");
  EXPECT_EQ(ex[2].header("Authorization"), "Bearer " + *issued);
  // Renewing the device leaves the session alone: the repeated request still carries st-x.
  EXPECT_EQ(ex[2].header("x-session-token"), std::optional<std::string>("st-x"));
}

// Pins down when a refused call is repeated, by the exact list of requests and the error that
// comes back.
TEST(CloudCall, RetryTable) {
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<Reply> replies;                  // scripted for method+path
    std::optional<Reply> registration;           // scripted for the registration
    std::vector<std::string> sequence;
    std::optional<CloudError> error;
  };
  const Reply unauthorized = Reply::error(401, "unauthorized");
  // A repeat needs both the status 401 and the kind unauthorized: a 401 without a kind and a 403
  // with that kind each go back after one request. Account paths are not repeated even then. There
  // is one repeat at most, so a second 401 is returned instead of looping. If the registration in
  // between fails, its own error replaces the 401.
  const std::vector<Case> cases = {
      {"second 401 goes back", "GET", "/v1/status", {unauthorized, unauthorized}, std::nullopt,
       {"GET /v1/status", "POST /v1/device/register", "GET /v1/status"}, CloudError{"unauthorized", 401}},
      {"account path: no retry", "GET", "/v1/account", {unauthorized}, std::nullopt, {"GET /v1/account"},
       CloudError{"unauthorized", 401}},
      {"401 without a kind", "GET", "/v1/status", {Reply::json(401, "")}, std::nullopt, {"GET /v1/status"},
       CloudError{"unknown", 401}},
      {"403 unauthorized", "GET", "/v1/status", {Reply::error(403, "unauthorized")}, std::nullopt,
       {"GET /v1/status"}, CloudError{"unauthorized", 403}},
      {"forced registration fails", "GET", "/v1/status", {unauthorized}, Reply::broken(),
       {"GET /v1/status", "POST /v1/device/register"}, CloudError{"network", 0}},
      {"tidy is device-bound", "POST", "/v1/tidy", {unauthorized}, std::nullopt,
       {"POST /v1/tidy", "POST /v1/device/register", "POST /v1/tidy"}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::CloudEnv env;
    env.register_device();
    env.sign_in();
    // Clears the traffic of registering and signing in, so the sequence below holds only what the
    // call itself sent.
    env.service().clear_exchanges();
    // One script per listed reply; requests beyond them get the service's own answer. The tidy
    // case relies on this: its single 401 is followed by a real success.
    for (const auto& r : c.replies) env.service().script(c.method, c.path, r);
    if (c.registration) env.service().script("POST", "/v1/device/register", *c.registration);
    std::optional<json::Value> body;
    if (c.method == "POST") body = json::Value::parse(R"({"text":"hi"})").value();
    auto r = quib_cloud::call<json::Value>(c.method == "GET" ? Method::Get : Method::Post, c.path, body);
    EXPECT_EQ(env.service().sequence(), c.sequence) << c.name;
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

// With no stored token the call registers first. When that fails, its error is the result of the
// call, and the status request is never sent.
TEST(CloudCall, AFailedFirstRegistrationSendsNothingElse) {
  test::CloudEnv env;
  env.service().script("POST", "/v1/device/register", Reply::error(500, "down"));
  auto r = quib_cloud::call<json::Value>(Method::Get, "/v1/status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CloudError{"down", 500}));
  EXPECT_EQ(env.service().sequence(), std::vector<std::string>{"POST /v1/device/register"});
  // Nothing is stored after the failure, so a later call starts again with registration.
  EXPECT_FALSE(CloudStore::load().device_token);
}

// Checks when a stored consent is sent ahead of a call, and that failing to send it does not fail
// the call.
TEST(CloudCall, APendingConsentIsSentFirstAndItsFailureOnlyWarns) {
  struct Case {
    const char* name;
    std::string store;
    bool flushed;
  };
  // A flush needs terms that are not yet synced, plus either a device token or the improve
  // consent. Terms alone stay unsent, terms with device D are sent, and terms with improve are
  // sent even without a device. Improve without terms is never enough.
  const std::vector<Case> cases = {
      {"synced", R"({"device_token":"D","consent_terms":"2026-12-06","consent_synced":true})", false},
      {"no terms", R"({"device_token":"D","consent_improve":"2026-12-06"})", false},
      {"terms, no improve, no device", R"({"consent_terms":"2026-12-06"})", false},
      {"terms and a device", R"({"device_token":"D","consent_terms":"2026-12-06"})", true},
      {"terms and improve", R"({"consent_terms":"2026-12-06","consent_improve":"2026-12-06"})", true},
  };
  for (const auto& c : cases) {
    test::CloudEnv env;
    // The service must know D, or the stored token would be refused and the call would register
    // again.
    env.service().add_device("D");
    env.write_store(c.store);
    int flushes = 0;
    quib_cloud::Hooks h;
    // Fails on purpose: the call has to succeed all the same, with the failure showing only as a
    // warning. The hook holds flushes by reference, so it is valid only within this round of the
    // loop.
    h.flush_pending_consent = [&]() -> std::expected<void, CloudError> {
      ++flushes;
      return std::unexpected(CloudError{"network", 0});
    };
    quib_cloud::set_hooks(h);
    log::Capture logs;
    auto r = quib_cloud::call<json::Value>(Method::Get, "/v1/status");
    EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(flushes, c.flushed ? 1 : 0) << c.name;
    EXPECT_EQ(logs.contains(log::Level::Warn, "Consent not sent yet: network"), c.flushed) << c.name;
    // Exactly one, so the failed flush neither stops the request nor causes it to be sent again.
    EXPECT_EQ(env.service().count("GET", "/v1/status"), 1u) << c.name;
  }
}

TEST(CloudCall, WithoutASessionNoSessionHeaderIsSent) {
  test::CloudEnv env;
  // Registers the device without signing in, so the store has a device token and no session.
  env.register_device();
  (void)quib_cloud::call<json::Value>(Method::Get, "/v1/status");
  EXPECT_FALSE(env.service().exchanges().back().has_header("x-session-token"));
}

// Paths are matched whole and with their case. A trailing slash, a query, a capital letter or a
// missing first slash each make a path not an account path. /v1/logout is not one either, although
// /v1/account/logout is. By the retry table, this decides whether a 401 may lead to a new
// registration.
TEST(CloudCall, AccountPaths) {
  for (const char* p : {"/v1/words", "/v1/stats", "/v1/profile", "/v1/account", "/v1/account/logout",
                        "/v1/account/delete"})
    EXPECT_TRUE(quib_cloud::is_account_path(p)) << p;
  for (const char* p : {"/v1/account/", "/v1/Words", "/v1/logout", "/v1/status", "/v1/tidy", "/v1/login/poll",
                        "/v1/words?x=1", "v1/words", ""})
    EXPECT_FALSE(quib_cloud::is_account_path(p)) << p;
}

// There is one slot: the second notice replaces the first, and taking it empties the slot, so the
// first is never delivered.
TEST(CloudCall, ThePendingNoticeIsTakenOnce) {
  quib_cloud::set_pending_notice(actions::NoticeCode::AiIncomplete);
  quib_cloud::set_pending_notice(actions::NoticeCode::PostProcessFailed);
  EXPECT_EQ(quib_cloud::take_pending_notice(), std::optional(actions::NoticeCode::PostProcessFailed));
  EXPECT_EQ(quib_cloud::take_pending_notice(), std::nullopt);
}

// ---- Registration ----------------------------------------------------------------------

TEST(DeviceRegistration, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool force;
    std::optional<Reply> reply;  // none: the service's own answer
    std::size_t requests;
    std::optional<std::string> result;  // token, or nothing on failure
    std::optional<std::string> kept;    // the stored token afterwards
  };
  // A stored token is returned without a request unless force is set. Members that are not known
  // are ignored, but the token given twice is refused even with equal values. An array of one
  // element is read by position. An empty text is a valid token, while one with a line break is
  // refused, since it could not go into a header. A forced registration that fails leaves the old
  // token stored.
  const std::vector<Case> cases = {
      {"stored, not forced", "old", false, std::nullopt, 0, "old", "old"},
      {"forced, success", "old", true, Reply::json(200, R"({"device_token":"new","extra":[1]})"), 1, "new", "new"},
      {"forced, failure", "old", true, Reply::error(500, "down"), 1, std::nullopt, "old"},
      {"no token member", std::nullopt, false, Reply::json(200, R"({"token":"x"})"), 1, std::nullopt, std::nullopt},
      {"token twice", std::nullopt, false, Reply::json(200, R"({"device_token":"a","device_token":"a"})"), 1,
       std::nullopt, std::nullopt},
      {"one-element array", std::nullopt, false, Reply::json(200, R"(["arr"])"), 1, "arr", "arr"},
      {"empty token", std::nullopt, false, Reply::json(200, R"({"device_token":""})"), 1, "", ""},
      {"token with a line break", std::nullopt, false, Reply::json(200, R"({"device_token":"a\r\nb"})"), 1,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::CloudEnv env;
    if (c.stored) CloudStore::set_device_token(*c.stored);
    if (c.reply) env.service().script("POST", "/v1/device/register", *c.reply);
    auto r = quib_cloud::ensure_device(c.force);
    EXPECT_EQ(env.service().count("POST", "/v1/device/register"), c.requests) << c.name;
    if (c.result) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
      // The one failure with another cause: its reply is a 500, so its error is not bad_response.
      // The std::string makes this a comparison of text and not of pointers.
      if (!r && c.name != std::string("forced, failure")) {
        EXPECT_EQ(r.error(), (CloudError{"bad_response", 200})) << c.name;
      }
    }
    // Checked after success and failure alike: a refused reply must not overwrite or create a
    // stored token.
    EXPECT_EQ(CloudStore::load().device_token, c.kept) << c.name;
  }
  // The empty token is used afterwards without registering again.
  test::CloudEnv env;
  // Scripted for one reply only. An empty token taken for a missing one would cause a second
  // registration and raise the count below to 2.
  env.service().script("POST", "/v1/device/register", Reply::json(200, R"({"device_token":""})"));
  ASSERT_TRUE(quib_cloud::ensure_device(false));
  auto again = quib_cloud::ensure_device(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
  EXPECT_EQ(env.service().count("POST", "/v1/device/register"), 1u);
}

// ---- Reply readers ----------------------------------------------------------------------

TEST(ReplyRecords, ReaderTable) {
  using quib_cloud::read_reply;
  struct Case {
    const char* name;
    bool accepted;
  };
  // Each helper reduces a reader to accepted or refused; the values themselves are checked after
  // the table.
  auto words = [](std::string_view b) { return read_reply<quib_cloud::WordsResponse>(b).has_value(); };
  auto put = [](std::string_view b) { return read_reply<quib_cloud::PutResponse>(b).has_value(); };
  auto sample = [](std::string_view b) { return read_reply<quib_cloud::SampleReply>(b).has_value(); };
  auto stats = [](std::string_view b) { return read_reply<quib_cloud::StatsResponse>(b).has_value(); };
  auto poll = [](std::string_view b) { return read_reply<quib_cloud::LoginPollResponse>(b).has_value(); };
  auto tidy = [](std::string_view b) { return read_reply<quib_cloud::TidyResponse>(b).has_value(); };
  auto start = [](std::string_view b) { return read_reply<quib_cloud::LoginStartResponse>(b).has_value(); };
  // A name that starts with ! marks a body that must be refused, and its result is already
  // negated, so each row has to be true. Records may come as objects or as arrays by position, of
  // the right length. Known members may not repeat, and numbers and booleans are not converted
  // from text. Optional members may be null or absent. Counts must be plain whole numbers from 0,
  // so -1, 1.5 and 1e3 fail, while updated_at may have a fraction.
  const std::vector<std::pair<const char*, bool>> table = {
      {"words empty", words(R"({"words":[],"updated_at":0})")},
      {"words time with fraction", words(R"({"words":["a"],"updated_at":1.5})")},
      {"words positional", words(R"([["w"],3])")},
      {"!words time as text", !words(R"({"words":[],"updated_at":"1"})")},
      {"!words without time", !words(R"({"words":["a"]})")},
      {"!words positional without time", !words(R"([["w"]])")},
      {"!words with a number", !words(R"({"words":[1],"updated_at":0})")},
      {"!words with null", !words(R"({"words":[null],"updated_at":0})")},
      {"put", put(R"({"updated_at":7})")},
      {"sample with an id", sample(R"({"upload_audio":true,"id":"s1"})")},
      {"!sample as a number", !sample(R"({"upload_audio":1})")},
      {"!sample as a string", !sample(R"({"upload_audio":"true"})")},
      {"!sample twice", !sample(R"({"upload_audio":true,"upload_audio":true})")},
      {"stats day without extras", stats(R"({"days":[{"day":"2026-12-13","ms":1,"chars":2,"count":3}]})")},
      {"stats hours null", stats(R"({"days":[{"day":"d","ms":1,"chars":2,"count":3,"hours":null}]})")},
      {"stats 23 hours", stats(R"({"days":[{"day":"d","ms":1,"chars":2,"count":3,"hours":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23]}]})")},
      {"!stats count negative", !stats(R"({"days":[{"day":"d","ms":1,"chars":2,"count":-1}]})")},
      {"!stats chars fraction", !stats(R"({"days":[{"day":"d","ms":1,"chars":1.5,"count":1}]})")},
      {"!stats without ms", !stats(R"({"days":[{"day":"d","chars":2,"count":3}]})")},
      {"poll pending", poll(R"({"status":"pending"})")},
      {"poll session null", poll(R"({"status":"done","session_token":null,"email":null})")},
      {"!poll without status", !poll(R"({"session_token":"x"})")},
      {"tidy positional", tidy(R"(["t"])")},
      {"!tidy two elements", !tidy(R"(["t","u"])")},
      {"!tidy text twice", !tidy(R"({"text":"a","text":"b"})")},
      {"!tidy text a number", !tidy(R"({"text":1})")},
      {"start", start(R"({"code":"C","url":"u","poll_token":"p","expires_in":30})")},
      {"!start negative expiry", !start(R"({"code":"C","url":"u","poll_token":"p","expires_in":-1})")},
      {"!start expiry 1e3", !start(R"({"code":"C","url":"u","poll_token":"p","expires_in":1e3})")},
  };
  for (const auto& [name, ok] : table) EXPECT_TRUE(ok) << name;
  auto w = read_reply<quib_cloud::WordsResponse>(R"({"words":[],"updated_at":0})");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->words.empty());
  EXPECT_EQ(w->updated_at, 0.0);
  auto day = read_reply<quib_cloud::StatsResponse>(R"({"days":[{"day":"d","ms":1,"chars":2,"count":3}]})");
  ASSERT_TRUE(day);
  // Absent optional members read differently: ai_chars becomes 0, but hours stays unset, so a day
  // without hourly figures can be told from one whose hours are all zero.
  EXPECT_EQ(day->days[0].ai_chars, 0u);
  EXPECT_FALSE(day->days[0].hours);
}

TEST(ServiceOrigin, OnlyALoopbackHttpOriginIsTaken) {
  struct Case {
    const char* value;
    bool taken;
  };
  // The value must be exactly http, a loopback host and a port from 1 to 65535, with nothing after
  // it, not even a slash. The host is compared as a whole, so 127.0.0.1.evil fails despite its
  // beginning, and so does a user name before the host. Port 0, port 65536 and a missing port are
  // refused.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123", true},   {"http://localhost:1", true},
      {"http://[::1]:65535", true},      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8123/", false}, {"http://127.0.0.1:8123/v1", false},
      {"https://127.0.0.1:8123", false}, {"http://example.com:80", false},
      {"http://127.0.0.1.evil:80", false}, {"http://user@127.0.0.1:80", false},
      {"http://127.0.0.1:0", false},     {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:80?x", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_cloud::loopback_origin(c.value).has_value(), c.taken) << c.value;
  ::setenv(quib_cloud::kServiceOriginVariable, "http://example.com:80", 1);
  // A refused value in the variable is ignored, not reported: the base falls back to the service
  // origin, as if the variable were not set.
  EXPECT_EQ(quib_cloud::base_url(), quib_cloud::service_origin());
  ::unsetenv(quib_cloud::kServiceOriginVariable);
  // The origin the build names (VELTO_CLOUD_SERVICE_URL).
  EXPECT_EQ(quib_cloud::base_url(), VELTO_CLOUD_SERVICE_URL);
}
