#include <array>
#include <future>
#include <thread>

#include "platform/clipboard/clipboard.hpp"

namespace velto::platform::clipboard {

namespace {
constexpr std::array<std::string_view, 5> kTextTargets{"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                                       "STRING", "TEXT"};
constexpr auto kServeSlice = std::chrono::milliseconds(100);
constexpr auto kShutdownLimit = std::chrono::milliseconds(1000);
}  // namespace

bool is_text_target(std::string_view target) {
  for (auto t : kTextTargets)
    if (t == target) return true;
  return false;
}

const TargetData* Snapshot::find(std::string_view target) const {
  for (const auto& t : targets)
    if (t.target == target) return &t;
  return nullptr;
}

struct ClipboardService::Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool ended = false;
};

ClipboardService::ClipboardService(ConnectionFactory connect) : connect_(std::move(connect)) {}

ClipboardService::~ClipboardService() { shutdown(); }

std::expected<Snapshot, std::string> ClipboardService::save() {
  auto conn = connect_();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->save(kReadTimeout, kMaxTargetBytes);
}

std::expected<std::string, std::string> ClipboardService::read_text() {
  auto conn = connect_();
  if (!conn) return std::unexpected(conn.error());
  auto utf8 = (*conn)->read("UTF8_STRING", kReadTimeout, kMaxTargetBytes);
  if (utf8) return std::move(utf8->bytes);
  auto latin = (*conn)->read("STRING", kReadTimeout, kMaxTargetBytes);
  if (latin) return std::move(latin->bytes);
  return std::unexpected(utf8.error());
}

std::expected<void, std::string> ClipboardService::write_text(std::string text) {
  Offer offer;
  offer.text = std::move(text);
  return hold(std::move(offer));
}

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

std::expected<void, std::string> ClipboardService::hold(Offer offer, std::unique_ptr<Connection> connection) {
  reap();
  auto holder = std::make_shared<Holder>();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return std::unexpected(std::string("the clipboard service has shut down"));
    holders_.push_back(holder);
  }
  auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = started->get_future();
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
    auto owned = conn->own(std::move(offer));
    const bool ok = owned.has_value();
    started->set_value(std::move(owned));
    while (ok) {
      {
        std::lock_guard<std::mutex> g(holder->mu);
        if (holder->stop) break;
      }
      if (!conn->owns()) break;
      conn->serve(kServeSlice);
    }
    conn.reset();
    {
      std::lock_guard<std::mutex> g(holder->mu);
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

void ClipboardService::shutdown() {
  std::vector<std::shared_ptr<Holder>> holders;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    holders.swap(holders_);
  }
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  for (auto& h : holders) {
    std::unique_lock<std::mutex> g(h->mu);
    h->stop = true;
    // A holder still serving after the limit is left to end on its own
    // (its thread is detached and owns only its connection).
    h->cv.wait_until(g, deadline, [&] { return h->ended; });
  }
}

}  // namespace velto::platform::clipboard
