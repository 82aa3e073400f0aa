/*
 * Simulates a clipboard in memory, with one owner and one offer at a time, both kept on the board
 * under its mutex. Connections hold the board and act on that shared state; the owner is known by
 * address alone, a connection's own or the board's for any outside client. Taking or clearing the
 * clipboard wakes the connections sleeping in serve, which then see that they lost it. Test hooks
 * are called with the mutex released, so they may use the board themselves.
 */
#include "platform/clipboard/fake/fake_board.hpp"

namespace velto::platform::clipboard {

class FakeBoard::Conn final : public Connection {
 public:
  // The strong reference keeps the board alive for the destructor, which still locks its mutex.
  explicit Conn(std::shared_ptr<FakeBoard> b) : b_(std::move(b)) {}
  ~Conn() override {
    std::lock_guard<std::mutex> g(b_->mu_);
    // A connection that has already lost the clipboard must leave the new owner's content alone.
    if (b_->owner_ == this) {
      // X forgets the content of an owner that goes away; a clipboard
      // manager that took a copy owns it from then on.
      b_->owner_ = nullptr;
      b_->offer_.reset();
      b_->observer_ = nullptr;
      if (b_->manager_copy) {
        auto offer = std::make_shared<Offer>();
        offer->fixed = std::move(b_->manager_copy->targets);
        b_->manager_copy.reset();
        // From here the manager counts as an outside client, so owned_by_program turns false while
        // the content stays readable.
        b_->owner_ = b_.get();
        b_->offer_ = std::move(offer);
      }
    }
  }

  bool has_owner() override {
    std::lock_guard<std::mutex> g(b_->mu_);
    return b_->owner_ != nullptr;
  }

  // The two protocol names are listed even when nobody owns the clipboard, so an empty clipboard
  // is an answer here and not an error.
  std::expected<std::vector<std::string>, std::string> targets(const ReadLimits&) override {
    if (b_->fail_save) return std::unexpected(*b_->fail_save);
    std::vector<std::string> names{"TARGETS", "TIMESTAMP"};
    std::lock_guard<std::mutex> g(b_->mu_);
    if (!b_->owner_ || !b_->offer_) return names;
    for (const auto& t : b_->offer_->fixed) names.push_back(t.target);
    if (b_->offer_->text)
      for (auto name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"})
        names.emplace_back(name);
    return names;
  }

  std::expected<TargetData, std::string> read(std::string_view target, const ReadLimits& limits) override {
    if (b_->fail_save) return std::unexpected(*b_->fail_save);
    std::shared_ptr<const Offer> offer;
    std::function<void(std::string_view)> observer;
    {
      std::lock_guard<std::mutex> g(b_->mu_);
      // The shared pointer keeps this offer intact after the lock is released, even if another
      // client takes the clipboard during the read.
      offer = b_->owner_ ? b_->offer_ : nullptr;
      observer = b_->observer_;
    }
    if (offer && offer->text && is_text_target(target)) {
      // Runs on the reading thread, and before the size check, so a read refused for its size is
      // reported too. Data of exactly `cap` bytes still passes.
      if (observer) observer(target);
      if (offer->text->size() > limits.cap)
        return std::unexpected(std::string("the clipboard data is larger than the limit"));
      return TargetData{std::string(target), target == "STRING" ? "STRING" : "UTF8_STRING", 8, *offer->text};
    }
    if (offer) {
      for (const auto& t : offer->fixed) {
        if (t.target != target) continue;
        if (t.bytes.size() > limits.cap)
          return std::unexpected(std::string("the clipboard data is larger than the limit"));
        return t;
      }
    }
    return std::unexpected(std::string("the clipboard owner refused the target"));
  }

  std::expected<void, std::string> hand_over(Duration) override {
    std::lock_guard<std::mutex> g(b_->mu_);
    if (b_->owner_ != this || !b_->offer_) return std::unexpected(std::string("nothing is owned"));
    if (!b_->manager) return std::unexpected(std::string("no clipboard manager is running"));
    // The manager keeps a copy and serves it once this owner is gone.
    Snapshot copy;
    copy.had_owner = true;
    copy.targets = b_->offer_->fixed;
    // The copy holds the text under one name only: text "hi" becomes a single UTF8_STRING target,
    // and once the manager owns it a read of text/plain is refused.
    if (b_->offer_->text) copy.targets.push_back(TargetData{"UTF8_STRING", "UTF8_STRING", 8, *b_->offer_->text});
    b_->manager_copy = std::move(copy);
    return {};
  }

  std::expected<void, std::string> own(Offer offer) override {
    if (b_->fail_own) return std::unexpected(*b_->fail_own);
    {
      std::lock_guard<std::mutex> g(b_->mu_);
      b_->owner_ = this;
      b_->offer_ = std::make_shared<const Offer>(std::move(offer));
      // The callback is copied at this moment, so on_text_read must be set before own; a later
      // change has no effect on this offer.
      b_->observer_ = on_text_read;
    }
    ++b_->owns_taken;
    // The previous owner may be asleep in serve and has to notice that it was replaced. The
    // condition variable is shared by all connections, hence notify_all.
    b_->cv_.notify_all();
    if (b_->on_owned) b_->on_owned();
    return {};
  }

  std::expected<void, std::string> clear() override {
    if (b_->fail_clear) return std::unexpected(*b_->fail_clear);
    {
      std::lock_guard<std::mutex> g(b_->mu_);
      b_->owner_ = nullptr;
      b_->offer_.reset();
      b_->observer_ = nullptr;
    }
    b_->cv_.notify_all();
    return {};
  }

  void serve(Duration d) override {
    std::unique_lock<std::mutex> lk(b_->mu_);
    // Returns at once when this connection is not the owner. The time limit runs on the injected
    // clock, so a test decides when it passes.
    b_->clock_->wait_for(lk, b_->cv_, d, [&] { return b_->owner_ != this || b_->closed_; });
  }

  bool owns() const override {
    std::lock_guard<std::mutex> g(b_->mu_);
    return b_->owner_ == this && !b_->closed_;
  }

 private:
  std::shared_ptr<FakeBoard> b_;
};

FakeBoard::FakeBoard(std::shared_ptr<utils::Clock> clock) : clock_(std::move(clock)) {}

// The factory holds the board weakly, so keeping it does not keep the board alive. The board must
// itself be owned by a shared_ptr, otherwise each connect reports that it is gone. `fail_connect`
// is looked up per call and can be changed between connections.
ConnectionFactory FakeBoard::factory() {
  std::weak_ptr<FakeBoard> weak = weak_from_this();
  return [weak]() -> std::expected<std::unique_ptr<Connection>, std::string> {
    auto b = weak.lock();
    if (!b) return std::unexpected(std::string("the board is gone"));
    if (b->fail_connect) return std::unexpected(*b->fail_connect);
    return std::make_unique<Conn>(b);
  };
}

void FakeBoard::take(std::vector<TargetData> targets) {
  {
    std::lock_guard<std::mutex> g(mu_);
    owner_ = this;
    auto offer = std::make_shared<Offer>();
    offer->fixed = std::move(targets);
    offer_ = std::move(offer);
    // Content from outside has no reader callback; leaving the old one would report reads of text
    // the program no longer serves.
    observer_ = nullptr;
  }
  cv_.notify_all();
}

std::optional<std::string> FakeBoard::read(std::string_view target) {
  std::shared_ptr<const Offer> offer;
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!owner_ || !offer_) return std::nullopt;
    offer = offer_;
    observer = observer_;
  }
  // Text wins over a fixed target of the same name, as in the connection's own read.
  if (offer->text && is_text_target(target)) {
    if (observer) observer(target);
    return *offer->text;
  }
  for (const auto& t : offer->fixed)
    if (t.target == target) return t.bytes;
  return std::nullopt;
}

Snapshot FakeBoard::content() const {
  std::lock_guard<std::mutex> g(mu_);
  Snapshot s;
  if (!owner_ || !offer_) return s;
  s.had_owner = true;
  s.targets = offer_->fixed;
  if (offer_->text) s.targets.push_back(TargetData{"UTF8_STRING", "UTF8_STRING", 8, *offer_->text});
  return s;
}

bool FakeBoard::owned_by_program() const {
  std::lock_guard<std::mutex> g(mu_);
  // Looks at the owner alone, so close does not change the answer, although owns is false from
  // then on.
  return owner_ != nullptr && owner_ != this;
}

bool FakeBoard::hidden() const {
  std::lock_guard<std::mutex> g(mu_);
  return offer_ && offer_->hidden;
}

void FakeBoard::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Nothing here resets this, so a closed board stays closed: even a later own succeeds without
    // making owns true.
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace velto::platform::clipboard
