#include "commands/dispatch/dispatcher.hpp"

#include "logging/log.hpp"
#include "utils/in_flight.hpp"

namespace velto::commands {

namespace detail {

std::string state_not_managed(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Runs a wrapper; a body that throws still gets its one answer.
CommandOutcome run_guarded(const Wrapper& wrapper, const Invocation& inv) {
  try {
    return wrapper(inv);
  } catch (const std::exception& e) {
    log::error("velto_app_lib::commands", "Command {} failed: {}", inv.command, e.what());
    return std::unexpected("Command " + inv.command + " failed: " + e.what());
  } catch (...) {
    log::error("velto_app_lib::commands", "Command {} failed", inv.command);
    return std::unexpected("Command " + inv.command + " failed");
  }
}

}  // namespace detail

TaskPool::TaskPool(unsigned threads) : shared_(std::make_shared<Shared>()) {
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([s = shared_] {
      pthread_setname_np(pthread_self(), "velto-commands");
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> lk(s->mu);
          s->cv.wait(lk, [&] { return s->closed || !s->tasks.empty(); });
          if (s->tasks.empty()) return;
          task = std::move(s->tasks.front());
          s->tasks.pop_front();
        }
        task();
      }
    }).detach();
  }
}

TaskPool::~TaskPool() {
  // The threads hold the shared queue; they end once it is empty. A body
  // still running is not waited for.
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->closed = true;
  shared_->tasks.clear();
  shared_->cv.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->tasks.push_back(std::move(task));
  }
  shared_->cv.notify_one();
}

BlockingPool::BlockingPool(unsigned max_threads)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  // As with the task pool: the threads end once the queue is empty; a body
  // still running is not waited for.
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->closed = true;
  shared_->tasks.clear();
  shared_->cv.notify_all();
}

void BlockingPool::work(const std::shared_ptr<Shared>& s) {
  pthread_setname_np(pthread_self(), "velto-blocking");
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    ++s->idle;
    s->cv.wait(lk, [&] { return s->closed || !s->tasks.empty(); });
    --s->idle;
    if (s->tasks.empty()) return;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next wait
    lk.lock();
  }
}

void BlockingPool::spawn(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->tasks.push_back(std::move(task));
    // Every queued task needs a thread of its own while the pool may grow.
    if (shared_->idle < shared_->tasks.size() && shared_->threads < max_threads_) {
      ++shared_->threads;
      start = true;
    }
  }
  if (start) {
    std::thread([s = shared_] { work(s); }).detach();
  } else {
    shared_->cv.notify_one();
  }
}

unsigned BlockingPool::threads() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->threads;
}

Dispatcher::Dispatcher(unsigned async_threads) : pool_(async_threads) {}

void Dispatcher::add(std::string name, Mode mode, Wrapper wrapper, bool blocking, std::vector<StateNeed> needs,
                     bool takes_arguments, bool held_at_end) {
  std::lock_guard<std::mutex> lk(mu_);
  if (entries_.contains(name)) twice_.insert(name);
  entries_[std::move(name)] = std::make_shared<const Entry>(
      Entry{mode, std::move(wrapper), blocking, std::move(needs), takes_arguments, held_at_end});
}

std::vector<StateNeed> Dispatcher::state_needs() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<StateNeed> out;
  for (const auto& [name, entry] : entries_) out.insert(out.end(), entry->needs.begin(), entry->needs.end());
  return out;
}

std::optional<Mode> Dispatcher::mode_of(std::string_view name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second->mode;
}

bool Dispatcher::has(std::string_view name) const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.find(name) != entries_.end();
}

std::vector<std::string> Dispatcher::names() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, e] : entries_) out.push_back(n);
  return out;
}

std::vector<std::string> Dispatcher::registered_twice() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {twice_.begin(), twice_.end()};
}

bool Dispatcher::dispatch(const AppHandle& app, const CommandCall& call, CommandReply& reply) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = entries_.find(call.command); it != entries_.end()) {
      entry = it->second;
    } else {
      return false;
    }
  }
  Invocation inv;
  inv.app = app;
  inv.command = call.command;
  inv.window = call.window;
  auto parsed = json::Value::parse(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
  if (!parsed) {
    // Text the reader refuses (a lone surrogate escape, a cut message) is
    // never read as if no argument had been given.
    reply(std::unexpected(command_args::malformed_args(call.command, parsed.error().to_string())));
    return true;
  }
  if (parsed->is_object()) {
    inv.args = std::move(*parsed);
  } else if (parsed->is_null() && !entry->takes_arguments) {
    inv.args = json::Value(json::Object{});
  } else {
    // Read as an empty object, `5` or `null` would be a call without its
    // arguments: optional ones would be taken as cleared.
    reply(std::unexpected(command_args::not_an_object(call.command, *parsed)));
    return true;
  }
  if (entry->mode == Mode::Sync) {
    reply(detail::run_guarded(entry->wrapper, inv));
    return true;
  }
  // Held from the call on, so that an end that comes before the body has
  // even started still waits for it.
  utils::in_flight::Hold hold;
  if (entry->held_at_end) hold = utils::in_flight::hold("the command " + call.command);
  auto task = [entry, inv = std::move(inv), reply, hold = std::move(hold)]() mutable {
    reply(detail::run_guarded(entry->wrapper, inv));
    hold.release();
  };
  if (entry->blocking)
    blocking_.spawn(std::move(task));
  else
    pool_.spawn(std::move(task));
  return true;
}

}  // namespace velto::commands
