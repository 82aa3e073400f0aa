// Every command of the catalog, called as a page calls it, reaches its body
// through the program's own dispatcher, in the catalog's mode: sync commands
// answer on the calling thread before the call returns, async ones from a
// task. A command with arguments is called with a value its first argument
// cannot take, so its answer names that argument (the catalog's key) without
// running the body; a command without arguments runs.
#include <gtest/gtest.h>

#include <future>
#include <cstdlib>
#include <set>

#include "commands/catalog/catalog.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "commands/running_program.hpp"
#include "commands/slow_hub.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using namespace std::chrono_literals;
using test::outcome_text;

namespace {

struct Answer {
  platform::shell::CommandOutcome outcome = std::unexpected(std::string("no answer"));
  bool answered_inside_the_call = false;
};

}  // namespace

TEST(CatalogWalk, EveryCommandAnswersThroughTheProgramsDispatcherInTheCatalogsMode) {
  test::TempDir home("commands-walk");
  test::SlowHub hub;
  test::use_test_home(home.path(), hub.base());
  // The cloud commands talk to a loopback address where nothing listens.
  ::setenv("VELTO_CLOUD_URL", "http://127.0.0.1:9", 1);
  test::RunningProgram program(home.path());
  ASSERT_TRUE(program.app);
  auto dispatcher = program.app.try_state<commands::Dispatcher>();
  ASSERT_TRUE(dispatcher);
  auto router = program.shell->command_router();
  ASSERT_TRUE(router);

  // One call from the main window's page, answered at most once.
  auto call = [&](const std::string& name, const std::string& args) {
    struct Pending {
      std::promise<platform::shell::CommandOutcome> promise;
      std::once_flag once;
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> returned{false};
      bool inside = false;
    };
    auto p = std::make_shared<Pending>();
    auto future = p->promise.get_future();
    platform::shell::CommandReply reply = [p](platform::shell::CommandOutcome o) {
      std::call_once(p->once, [&] {
        p->inside = !p->returned && std::this_thread::get_id() == p->caller;
        p->promise.set_value(std::move(o));
      });
    };
    router->route(platform::shell::CommandCall{name, args, "main", "velto://localhost/"}, reply);
    p->returned = true;
    Answer a;
    if (name == "download_language_detector") {
      // It waits on the slow hub until it is cancelled.
      for (int i = 0; i < 600 && future.wait_for(100ms) != std::future_status::ready; ++i)
        (void)program.call("cancel_download", R"({"modelId":"language-detector"})");
    }
    if (future.wait_for(120s) != std::future_status::ready) return a;
    a.outcome = future.get();
    a.answered_inside_the_call = p->inside;
    return a;
  };

  ipc::types::TypeRegistry types;
  const auto catalog = app::command_catalog(types);
  ASSERT_EQ(catalog.size(), 154u);
  std::size_t sync = 0, async = 0;
  for (const auto& d : catalog) {
    SCOPED_TRACE(d.name);
    (d.asynchronous ? async : sync) += 1;
    ASSERT_EQ(dispatcher->mode_of(d.name), d.asynchronous ? commands::Mode::Async : commands::Mode::Sync);
    Answer a;
    if (!d.arguments.empty()) {
      const std::string key = app::ipc_key(d.arguments.front().first);
      a = call(d.name, R"({")" + key + R"(":{"neither":1,"nor":2}})");
      ASSERT_FALSE(a.outcome) << *a.outcome;
      EXPECT_TRUE(a.outcome.error().starts_with("invalid args `" + key + "` for command `" + d.name + "`: "))
          << a.outcome.error();
    } else {
      a = call(d.name, "{}");
      EXPECT_NE(outcome_text(a.outcome), "!no answer");
    }
    EXPECT_EQ(a.answered_inside_the_call, !d.asynchronous);
  }
  EXPECT_EQ(sync + async, 154u);
}
