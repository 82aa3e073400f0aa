// The dispatcher's ways of running a command: sync bodies answer on the
// calling thread before dispatch returns, async and blocking bodies on
// threads of their pools; bodies that wait for long work never keep the
// task pool from answering the quick commands; a body that throws is still
// answered once; the calling window reaches a body that asks for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatch/dispatcher.hpp"
#include "platform/shell/fake/fake_shell.hpp"

using namespace velto;
using namespace std::chrono_literals;
using commands::Dispatcher;
using commands::Mode;
using platform::shell::CommandCall;
using platform::shell::CommandOutcome;
using platform::shell::CommandReply;

namespace {

// A gate the blocking bodies wait behind until the test opens it.
struct Gate {
  std::mutex mu;
  // One condition variable serves both directions: arriving bodies wake the test, and the test
  // wakes the bodies. Both sides therefore use notify_all and wait on a predicate.
  std::condition_variable cv;
  bool open = false;
  // Bodies inside pass() at this moment, not a total of arrivals: it falls again as they leave, so
  // it has to be checked before release().
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    cv.notify_all();
    // The wait is bounded, so a body whose gate never opens still returns after 30 s instead of
    // holding its thread for good.
    cv.wait_for(lk, 30s, [&] { return open; });
    --waiting;
  }
  // True means at least n bodies were inside pass() at the same moment, each holding a thread of
  // its own; false means that did not happen within 10 s.
  bool wait_for_waiting(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    // The gate stays open, so a body that starts after the release walks straight through.
    open = true;
    cv.notify_all();
  }
};

struct Answer {
  // The outcome together with the thread that delivered it. This must be declared before the
  // future, whose initializer calls get_future() on it.
  std::promise<std::pair<CommandOutcome, std::thread::id>> promise;
  std::future<std::pair<CommandOutcome, std::thread::id>> future = promise.get_future();
};

struct Bench {
  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  Dispatcher d;

  // Dispatches one call; the answer arrives through the returned future.
  std::shared_ptr<Answer> call(std::string name, std::string args = "{}", std::string window = "main") {
    // Shared with the reply closure, because a pool thread may answer after this function has
    // returned.
    auto answer = std::make_shared<Answer>();
    // A promise throws if it is set twice, so only the first reply is stored. The flag is held by
    // pointer because a once_flag cannot be copied while the reply closure can be.
    auto once = std::make_shared<std::once_flag>();
    CommandReply reply = [answer, once](CommandOutcome o) {
      // The thread id is taken inside the reply, so it names the thread that answers and not the
      // one that called.
      std::call_once(*once, [&] { answer->promise.set_value({std::move(o), std::this_thread::get_id()}); });
    };
    CommandCall c{std::move(name), std::move(args), std::move(window), "velto://localhost/"};
    EXPECT_TRUE(d.dispatch(platform::shell::AppHandle(shell), c, reply));
    return answer;
  }
};

// The leading "!" keeps an error apart from a reply that has the same text.
std::string text(const CommandOutcome& o) { return o ? *o : "!" + o.error(); }

}  // namespace

TEST(Dispatcher, EachModeAnswersOnItsOwnThread) {
  Bench b;
  b.d.sync("s", {}, [] { return 1; });
  b.d.async("a", {}, [] { return 2; });
  b.d.blocking("w", {}, [] { return 3; });
  struct Case {
    const char* name;
    Mode mode;
    const char* reply;
    bool on_caller;
  };
  // A blocking command reports Mode::Async as well: mode_of tells only whether the caller's thread
  // is used, not which pool runs the body.
  for (const Case& k : {Case{"s", Mode::Sync, "1", true}, Case{"a", Mode::Async, "2", false},
                        Case{"w", Mode::Async, "3", false}}) {
    EXPECT_EQ(b.d.mode_of(k.name), k.mode) << k.name;
    auto answer = b.call(k.name);
    ASSERT_EQ(answer->future.wait_for(10s), std::future_status::ready) << k.name;
    auto [outcome, thread] = answer->future.get();
    EXPECT_EQ(text(outcome), k.reply) << k.name;
    EXPECT_EQ(thread == std::this_thread::get_id(), k.on_caller) << k.name;
  }
  EXPECT_FALSE(b.d.mode_of("nosuch"));
}

// Fills the blocking pool with bodies stuck at the gate, then requires quick async calls to be
// answered while they are still stuck.
TEST(Dispatcher, WaitingBodiesLeaveTheTaskPoolToTheQuickCommands) {
  Bench b;
  Gate gate;
  b.d.blocking("slow", {}, [&gate] { gate.pass(); });
  b.d.async("quick", {"n"}, [](std::uint32_t n) { return n + 1; });
  // More waiting bodies than the task pool has threads.
  std::vector<std::shared_ptr<Answer>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(b.call("slow"));
  // Without this wait the quick calls could finish before the slow bodies had taken their threads,
  // and the test would prove nothing.
  ASSERT_TRUE(gate.wait_for_waiting(8));
  // One call at a time, each awaited before the next: n = 0 must come back as "1", n = 11 as "12".
  for (std::uint32_t n = 0; n < 12; ++n) {
    auto quick = b.call("quick", "{\"n\":" + std::to_string(n) + "}");
    ASSERT_EQ(quick->future.wait_for(10s), std::future_status::ready) << n;
    EXPECT_EQ(text(quick->future.get().first), std::to_string(n + 1));
  }
  // A zero wait only probes: the slow calls are still unanswered, so the quick replies did not
  // depend on them finishing.
  for (auto& s : slow) EXPECT_EQ(s->future.wait_for(0s), std::future_status::timeout);
  gate.release();
  for (auto& s : slow) {
    ASSERT_EQ(s->future.wait_for(10s), std::future_status::ready);
    // A body that returns nothing is answered with JSON null.
    EXPECT_EQ(text(s->future.get().first), "null");
  }
}

TEST(Dispatcher, ABodyThatThrowsIsAnsweredOnce) {
  Bench b;
  // A sync body runs inside dispatch, so the exception has to be turned into an error there;
  // otherwise it would leave through call().
  b.d.sync("s", {}, []() -> int { throw std::runtime_error("broken"); });
  b.d.blocking("w", {}, []() -> int { throw std::runtime_error("broken too"); });
  auto s = b.call("s");
  ASSERT_EQ(s->future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text(s->future.get().first), "!Command s failed: broken");
  auto w = b.call("w");
  ASSERT_EQ(w->future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text(w->future.get().first), "!Command w failed: broken too");
}

TEST(Dispatcher, ABodyMayAskForTheCallingWindow) {
  Bench b;
  // The Invocation parameter is filled by the dispatcher and has no entry in the name list, which
  // covers only "x".
  b.d.sync("who", {"x"}, [](const commands::Invocation& call, std::string x) {
    // JsonText goes out as it stands, so the reply is an array and not a quoted string.
    return commands::JsonText{"[\"" + call.window + "\",\"" + x + "\"]"};
  });
  struct Case {
    const char* window;
    const char* args;
    const char* reply;
  };
  for (const Case& k : {Case{"main", R"({"x":"a"})", R"(["main","a"])"},
                        Case{"recording_overlay", R"({"x":"b"})", R"(["recording_overlay","b"])"},
                        Case{"main", "{}", "!invalid args `x` for command `who`: command who missing required key x"}}) {
    auto a = b.call("who", k.args, k.window);
    ASSERT_EQ(a->future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text(a->future.get().first), k.reply) << k.window;
  }
}

// The arguments are one object. A body that reads arguments gets none from
// any other payload: the call is refused before it runs. One that reads
// none (managed state is no argument) takes null as no arguments too.
TEST(Dispatcher, APayloadThatIsNotAnObjectIsRefusedByACommandWithArguments) {
  Bench b;
  std::atomic<int> ran{0};
  // The optional parameter lets a missing x reach the body, so "{}" answers "none", whereas a
  // plain string parameter makes the key required.
  b.d.sync("with_args", {"x"}, [&](std::optional<std::string> x) {
    ++ran;
    return x.value_or("none");
  });
  b.d.sync("state_only", {"counter"}, [&](std::shared_ptr<int>) { ++ran; });
  b.d.sync("no_args", {}, [&] { ++ran; });
  // The state must be managed before the calls below, since the state_only body takes its
  // shared_ptr<int> from there and not from the payload.
  b.shell->state().manage(std::make_shared<int>(0));
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
    bool runs;
  };
  const Case cases[] = {
      {"with_args", R"({"x":"a"})", R"("a")", true},
      {"with_args", "{}", R"("none")", true},
      {"with_args", "", R"("none")", true},  // no payload: no arguments
      {"with_args", "null", "!invalid args for command `with_args`: expected an object, got null", false},
      {"with_args", "5", "!invalid args for command `with_args`: expected an object, got a number", false},
      {"with_args", "\"s\"", "!invalid args for command `with_args`: expected an object, got a string", false},
      {"with_args", "[1,2]", "!invalid args for command `with_args`: expected an object, got an array", false},
      {"with_args", "false", "!invalid args for command `with_args`: expected an object, got a boolean", false},
      {"state_only", "null", "null", true},
      {"state_only", "5", "!invalid args for command `state_only`: expected an object, got a number", false},
      {"no_args", "null", "null", true},
      {"no_args", "", "null", true},
      {"no_args", "[]", "!invalid args for command `no_args`: expected an object, got an array", false},
  };
  for (const Case& k : cases) {
    const int before = ran.load();
    auto a = b.call(k.command, k.args);
    ASSERT_EQ(a->future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text(a->future.get().first), k.reply) << k.command << " " << k.args;
    // The error text alone would not show that the body was skipped; the change in the counter
    // does, and taking the difference keeps the cases independent.
    EXPECT_EQ(ran.load() - before, k.runs ? 1 : 0) << k.command << " " << k.args;
  }
}

TEST(BlockingPool, GrowsAThreadPerWaitingTaskUpToItsBound) {
  commands::BlockingPool pool(3);
  Gate gate;
  std::atomic<int> done{0};
  // Five tasks against a bound of three: three threads reach the gate and the other two tasks stay
  // queued until a thread is free.
  for (int i = 0; i < 5; ++i) pool.spawn([&] {
    gate.pass();
    ++done;
  });
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.release();
  // Polls for up to 10 s (1000 times 10 ms), since spawn returns nothing to wait on here.
  for (int i = 0; i < 1000 && done < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5) << "the queued tasks run once threads come free";
  // The two queued tasks reused existing threads, so the count is still the bound.
  EXPECT_EQ(pool.threads(), 3u);
}
