/*
 * Saves, reads and replaces the clipboard over connections made by a factory. Reads and clears use
 * a connection briefly and drop it, while offered content needs a living owner: `hold` starts a
 * detached thread that serves it until another client takes over or a shutdown stops it. A Holder
 * shared with that thread carries the stop request in and the outcome back. `mu_` guards the
 * holder list and the stopping flag, and each Holder has its own mutex; where both are held, `mu_`
 * is taken first. After a shutdown, new offers are refused.
 */
#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "platform/clipboard/clipboard.hpp"

namespace velto::platform::clipboard {

namespace {
constexpr std::array<std::string_view, 5> kTextTargets{"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                                       "STRING", "TEXT"};
// How long the owner thread serves between two looks at its stop flag, so a stop is noticed after
// about this time.
constexpr auto kServeSlice = std::chrono::milliseconds(100);
// Shared by all holders together, not granted to each.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1000);
}  // namespace

bool is_text_target(std::string_view target) {
  for (auto t : kTextTargets)
    if (t == target) return true;
  return false;
}

// The pointer leads into `targets` and is valid only until that vector changes; null means not
// found.
const TargetData* Snapshot::find(std::string_view target) const {
  for (const auto& t : targets)
    if (t.target == target) return &t;
  return nullptr;
}

namespace {
// These names are requests to the owner rather than content. Reading them to save them could even
// act on the owner: DELETE asks it to delete the selection.
bool is_protocol_target(std::string_view name) {
  return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}
}  // namespace

// Without an owner the snapshot is empty, which is no error. A failed target list fails the whole
// save, but a single target that cannot be read is just left out.
std::expected<Snapshot, std::string> Connection::save(const SaveLimits& limits) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + limits.total;
  auto left = [&] { return std::chrono::duration_cast<Duration>(deadline - SteadyClock::now()); };
  Snapshot snap;
  if (!has_owner()) return snap;
  snap.had_owner = true;
  auto names = targets(ReadLimits{limits.per_answer, std::min(left(), limits.total), limits.per_target});
  if (!names) return std::unexpected(names.error());
  // The text first: when a budget runs out, it is what the user needs back.
  std::stable_partition(names->begin(), names->end(), [](const std::string& n) { return is_text_target(n); });
  std::size_t kept = 0;
  for (const auto& name : *names) {
    // The lookup also skips a name that the owner lists twice.
    if (is_protocol_target(name) || snap.find(name)) continue;
    const Duration time_left = left();
    if (time_left <= Duration::zero()) break;
    const std::size_t bytes_left = limits.total_bytes - kept;
    // The smaller limit counts: with 8 MiB per target but 3 MiB left in total, the cap is 3 MiB. A
    // target refused for its size does not stop smaller ones after it.
    auto data = read(name, ReadLimits{limits.per_answer, time_left, std::min(limits.per_target, bytes_left)});
    if (!data) continue;
    kept += data->bytes.size();
    snap.targets.push_back(std::move(*data));
  }
  return snap;
}

// `stop` and `hand_over` are set by end_holders, `handed` and `ended` by the owner thread, under
// `mu`.
struct ClipboardService::Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool hand_over = false;  // offer the content to the clipboard manager first
  bool ended = false;
  // Set when a hand-over was tried: true handed, or the reason it failed.
  std::optional<std::expected<bool, std::string>> handed;
};

ClipboardService::ClipboardService(ConnectionFactory connect) : connect_(std::move(connect)) {}

ClipboardService::~ClipboardService() { shutdown(); }

std::expected<Snapshot, std::string> ClipboardService::save() {
  auto conn = connect_();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->save();
}

// When both targets fail, the error of the first is reported.
std::expected<std::string, std::string> ClipboardService::read_text() {
  auto conn = connect_();
  if (!conn) return std::unexpected(conn.error());
  auto utf8 = (*conn)->read("UTF8_STRING", ReadLimits{});
  if (utf8) return std::move(utf8->bytes);
  auto latin = (*conn)->read("STRING", ReadLimits{});
  if (latin) return std::move(latin->bytes);
  return std::unexpected(utf8.error());
}

std::expected<void, std::string> ClipboardService::write_text(std::string text) {
  Offer offer;
  offer.text = std::move(text);
  return hold(std::move(offer));
}

// A snapshot with nothing to put back clears the clipboard. Otherwise the saved targets return
// with their own types and formats, text included.
std::expected<void, std::string> ClipboardService::restore(const Snapshot& snapshot) {
  if (!snapshot.had_owner || snapshot.targets.empty()) return clear();
  Offer offer;
  offer.fixed = snapshot.targets;
  return hold(std::move(offer));
}

std::expected<void, std::string> ClipboardService::clear() {
  auto conn = connect_();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->clear();
}

// Returns once the thread has taken the clipboard or failed to. Without a `connection`, the thread
// makes one from the factory.
std::expected<void, std::string> ClipboardService::hold(Offer offer, std::unique_ptr<Connection> connection) {
  reap();
  auto holder = std::make_shared<Holder>();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Tested under the same lock as the insertion, so a holder is either refused or in the list
    // that end_holders takes.
    if (stopping_) return std::unexpected(std::string("the clipboard service has shut down"));
    holders_.push_back(holder);
  }
  // Shared, because the thread may set the result after this call has given up waiting.
  auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = started->get_future();
  // Captures a copy of the factory and not `this`: the detached thread may outlive the service.
  std::thread([holder, started, offer = std::move(offer), conn = std::move(connection), this_connect = connect_]() mutable {
    pthread_setname_np(pthread_self(), "clip-owner");
    if (!conn) {
      auto made = this_connect();
      if (!made) {
        started->set_value(std::unexpected(made.error()));
        std::lock_guard<std::mutex> g(holder->mu);
        holder->ended = true;
        return;
      }
      conn = std::move(*made);
    }
    // Read now, since the offer is moved away in the next step.
    const bool hidden = offer.hidden;
    auto owned = conn->own(std::move(offer));
    const bool ok = owned.has_value();
    started->set_value(std::move(owned));
    bool hand_over = false;
    while (ok) {
      {
        std::lock_guard<std::mutex> g(holder->mu);
        if (holder->stop) {
          hand_over = holder->hand_over;
          break;
        }
      }
      if (!conn->owns()) break;
      conn->serve(kServeSlice);
    }
    std::optional<std::expected<bool, std::string>> handed;
    // Ownership may have been lost since the last look; `handed` then stays empty.
    if (hand_over && conn->owns()) {
      if (hidden) {
        handed = std::expected<bool, std::string>(false);  // hidden content is never given to a manager
      } else if (auto h = conn->hand_over(kHandOverLimit); h) {
        handed = std::expected<bool, std::string>(true);
      } else {
        handed = std::unexpected(h.error());
      }
    }
    // Closed before `ended` is set, so whoever waits for the end finds the clipboard already
    // released or handed over.
    conn.reset();
    {
      std::lock_guard<std::mutex> g(holder->mu);
      holder->handed = std::move(handed);
      holder->ended = true;
    }
    holder->cv.notify_all();
  }).detach();
  if (result.wait_for(kOwnerStartLimit) != std::future_status::ready)
    return std::unexpected(std::string("the clipboard owner did not start in time"));
  return result.get();
}

void ClipboardService::reap() {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(holders_, [](const std::shared_ptr<Holder>& h) {
    std::lock_guard<std::mutex> hg(h->mu);
    return h->ended;
  });
}

void ClipboardService::shutdown() { (void)end_holders(false); }

std::expected<bool, std::string> ClipboardService::shutdown_at_exit() { return end_holders(true); }

// Stops all holders first and waits afterwards, so they wind down side by side under one deadline.
// The list is swapped out, so a second call, such as the destructor's after shutdown_at_exit,
// finds nothing to wait for and returns false.
std::expected<bool, std::string> ClipboardService::end_holders(bool hand_over) {
  std::vector<std::shared_ptr<Holder>> holders;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    holders.swap(holders_);
  }
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit + (hand_over ? kHandOverLimit : Duration{});
  for (auto& h : holders) {
    std::lock_guard<std::mutex> g(h->mu);
    h->stop = true;
    h->hand_over = hand_over;
  }
  std::expected<bool, std::string> result = false;
  for (auto& h : holders) {
    std::unique_lock<std::mutex> g(h->mu);
    // A holder still serving after the limit is left to end on its own
    // (its thread is detached and owns only its connection).
    h->cv.wait_until(g, deadline, [&] { return h->ended; });
    // At most one holder owns the clipboard; its outcome is the answer.
    if (h->handed) result = *h->handed;
  }
  return result;
}

}  // namespace velto::platform::clipboard
