// Consent: the record, the commands and the delivery, against the loopback
// cloud service.
#include <gtest/gtest.h>

#include <fstream>

#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/commands.hpp"
#include "quib_sync/consent.hpp"
#include "sync_env.hpp"

using namespace velto;
using quib_cloud::CloudStore;
using test::Reply;
namespace fs = std::filesystem;

namespace {

// Follows a consent choice from quib_consent_set into the CloudStore and on to the loopback
// service, where an acknowledgement marks it as synced. Each test builds its own SyncEnv and
// judges the outcome by the command's result, the stored record and the requests the service saw.
// A choice is stored before it is delivered, so a failed delivery leaves it pending rather than
// lost. changed_events counts the shell's change events, which come from commands and from
// acknowledgements alike.
std::size_t changed_events(test::SyncEnv& env) {
  std::size_t n = 0;
  for (const auto& e : env.shell().events()) n += e.name == "quib-cloud-changed";
  return n;
}

}  // namespace

TEST(Consent, TermsFalseIsRefusedAndChangesNothing) {
  test::SyncEnv env;
  // The folder is there so that its survival can be checked; a valid refusal of the programme
  // deletes it, as a later test shows.
  fs::create_directories(env.data("improve_queue"));
  // The first flag accepts the terms, the second joins the improvement programme.
  auto r = quib_cloud::consent::quib_consent_set(env.app(), false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terms_required");
  // No store file at all: the refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(env.store_file()));
  EXPECT_TRUE(fs::exists(env.data("improve_queue")));
  EXPECT_EQ(changed_events(env), 0u);
  EXPECT_TRUE(env.service().exchanges().empty());
}

TEST(Consent, OfflineChoiceIsKeptAndGoesOutBeforeTheNextCloudCall) {
  test::SyncEnv env;
  env.register_device();
  env.service().stop();
  auto r = quib_cloud::consent::quib_consent_set(env.app(), true, true);
  ASSERT_TRUE(r);
  // The command succeeds because the choice is stored; synced alone tells that the delivery
  // failed.
  EXPECT_FALSE(r->synced);
  const CloudStore s = CloudStore::load();
  EXPECT_EQ(s.consent_terms, "2026-12-06");
  EXPECT_EQ(s.consent_improve, "2026-12-06");
  EXPECT_FALSE(s.consent_synced);
  ASSERT_TRUE(env.service().restart());
  // Cleared so that the sequence below starts with the first request after the restart.
  env.service().clear_exchanges();
  (void)quib_cloud::call<json::Value>(quib_cloud::Method::Get, "/v1/status");
  const auto seq = env.service().sequence();
  // Guards the two indexes below and allows further requests after them.
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], "POST /v1/consent");
  EXPECT_EQ(seq[1], "GET /v1/status");
  EXPECT_EQ(env.service().exchanges("POST", "/v1/consent")[0].body,
            R"({"improve_version":"2026-12-06","terms_version":"2026-12-06"})");
  EXPECT_TRUE(CloudStore::load().consent_synced);
}

TEST(Consent, DecliningOnAnUnregisteredComputerSendsNothingAndIsSynced) {
  test::SyncEnv env;
  fs::create_directories(env.data("improve_queue"));
  // A file inside makes sure the queue is removed together with its contents, not just when it is
  // empty.
  std::ofstream(env.data("improve_queue") / "a.json") << "{}";
  auto r = quib_cloud::consent::quib_consent_set(env.app(), true, false);
  ASSERT_TRUE(r);
  // Without a registered device, declining leaves nothing to deliver, so the choice counts as
  // synced at once.
  EXPECT_TRUE(r->synced);
  EXPECT_TRUE(env.service().exchanges().empty());
  EXPECT_FALSE(fs::exists(env.data("improve_queue")));
  EXPECT_EQ(changed_events(env), 1u);
}

TEST(Consent, TheSameChoiceTwiceKeepsTheTimeAndTheAcknowledgement) {
  test::SyncEnv env;
  env.register_device();
  ASSERT_TRUE(quib_cloud::consent::quib_consent_set(env.app(), true, false));
  const CloudStore first = CloudStore::load();
  ASSERT_TRUE(first.consent_synced);
  // An hour passes in virtual time, so a consent_at written anew by the second command would
  // differ from the first.
  env.clock().advance(std::chrono::hours(1));
  auto again = quib_cloud::consent::quib_consent_set(env.app(), true, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->synced);
  EXPECT_EQ(CloudStore::load().consent_at, first.consent_at);
  EXPECT_EQ(changed_events(env), 3u);  // one per command, one for the first acknowledgement
}

TEST(Consent, UnauthorizedMeansOneReRegistrationAndOneResend) {
  const struct {
    const char* error;
    std::size_t registrations;
    std::size_t sends;
    // Both rows answer 401, and the error kind decides. For "unauthorized" the scripted reply uses
    // up the first send, then one registration and a second send succeed. "session_expired" ends
    // after one send and leaves the choice pending.
    bool synced;
  } cases[] = {{"unauthorized", 1, 2, true}, {"session_expired", 0, 1, false}};
  for (const auto& c : cases) {
    test::SyncEnv env;
    env.register_device();
    env.service().script("POST", "/v1/consent", Reply::error(401, c.error));
    auto r = quib_cloud::consent::quib_consent_set(env.app(), true, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->synced, c.synced) << c.error;
    // The setup's own register_device isn't counted here, since the second row expects zero.
    EXPECT_EQ(env.service().count("POST", "/v1/device/register"), c.registrations) << c.error;
    EXPECT_EQ(env.service().count("POST", "/v1/consent"), c.sends) << c.error;
  }
}

TEST(Consent, AnAcknowledgementOfAnOlderChoiceLeavesTheNewOnePending) {
  test::SyncEnv env;
  env.register_device();
  // The reply to the first choice is held back until release, which keeps that delivery open while
  // the second choice is made.
  env.service().script("POST", "/v1/consent", Reply::json(200, "{}").after_release());
  std::thread first([&] { (void)quib_cloud::consent::quib_consent_set(env.app(), true, true); });
  // Waiting until the request is held makes sure the first choice takes the held reply and the 503
  // scripted next goes to the second.
  ASSERT_TRUE(env.service().wait_held(1));
  // While the first choice is in flight the user leaves the programme; that
  // delivery is refused so the new choice stays pending.
  env.service().script("POST", "/v1/consent", Reply::error(503, "busy"));
  auto second = quib_cloud::consent::quib_consent_set(env.app(), true, false);
  // Released only after the second choice has been stored, so the acknowledgement arrives late and
  // speaks for a choice that no longer stands.
  env.service().release();
  first.join();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->synced);
  const CloudStore s = CloudStore::load();
  EXPECT_FALSE(s.consent_improve.has_value());
  // Had the late acknowledgement been accepted, this would be true and the service would not learn
  // that the user left.
  EXPECT_FALSE(s.consent_synced);
}

TEST(Consent, AChoiceThatCannotBeStoredFailsInsteadOfReportingSuccess) {
  test::SyncEnv env;
  const fs::path blocker = env.home().path() / "file";
  std::ofstream(blocker) << "x";
  // The data folder is placed beneath a regular file, so it can't be created and the store can't
  // be written.
  env.shell().set_data_dir(blocker / "data");
  auto r = quib_cloud::consent::quib_consent_set(env.app(), true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "consent_not_saved");
}

TEST(Consent, StateTable) {
  // Consent is needed when the terms are missing or of another version, and also when the improve
  // version is outdated. An outdated improve version still counts as being in the programme, as
  // the last row shows.
  const struct {
    const char* terms;
    const char* improve;
    bool needed;
    bool in_programme;
  } cases[] = {
      {nullptr, nullptr, true, false},
      {"2026-12-06", nullptr, false, false},
      {"2026-12-06", "2026-12-06", false, true},
      {"2025-01-01", nullptr, true, false},
      {"2026-12-06", "2025-01-01", true, true},
  };
  for (const auto& c : cases) {
    test::SyncEnv env(false);
    // The record is written by hand because the command stores the current versions, while some
    // rows need older ones.
    std::string text = R"({"device_token":null,"session_token":null,"email":null,"nickname":null,"words_synced_at":0.0,"words_need_merge":false,"machine_seed":null,"consent_terms":)";
    text += c.terms ? "\"" + std::string(c.terms) + "\"" : "null";
    text += R"(,"consent_improve":)";
    text += c.improve ? "\"" + std::string(c.improve) + "\"" : "null";
    text += R"(,"consent_at":0.0,"consent_synced":false})";
    env.write_store(text);
    const auto state = quib_cloud::quib_consent_state();
    EXPECT_EQ(state.needed, c.needed) << text;
    EXPECT_EQ(state.improve, c.in_programme) << text;
  }
}
