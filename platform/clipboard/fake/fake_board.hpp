#pragma once
// An in-memory clipboard for tests: one board stands for the display, its
// connections are the program's, and the test plays every other client
// (a third-party owner, the paste target, a clipboard monitor).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clipboard/clipboard.hpp"
#include "utils/clock.hpp"

namespace velto::platform::clipboard {

class FakeBoard : public std::enable_shared_from_this<FakeBoard> {
 public:
  explicit FakeBoard(std::shared_ptr<utils::Clock> clock);

  // Connections on this board.
  ConnectionFactory factory();

  // A third-party client takes the clipboard with `targets`.
  void take(std::vector<TargetData> targets);
  // Another client reads `target` as the paste target or a monitor would;
  // none when the owner does not offer it.
  std::optional<std::string> read(std::string_view target);
  // What the clipboard holds now (text targets of our offers as
  // "UTF8_STRING"); reading it counts as no read.
  Snapshot content() const;
  // The owner is one of our connections.
  bool owned_by_program() const;
  // Whether the current offer is hidden from clipboard managers.
  bool hidden() const;
  // Marks every connection as having lost the clipboard and wakes serve().
  void close();

  // Scripted failures (the error texts returned).
  std::optional<std::string> fail_connect;
  std::optional<std::string> fail_own;
  std::optional<std::string> fail_save;
  std::optional<std::string> fail_clear;
  std::atomic<int> owns_taken{0};
  // A clipboard manager runs: content handed over is kept, and owned by it
  // once the program's owner is gone.
  std::atomic<bool> manager{false};
  // Runs whenever one of our connections has taken the clipboard (on that
  // connection's thread), as a clipboard monitor would react.
  std::function<void()> on_owned;

 private:
  class Conn;
  friend class Conn;

  std::shared_ptr<utils::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const void* owner_ = nullptr;  // a Conn, or this board for a third party
  std::shared_ptr<const Offer> offer_;
  std::function<void(std::string_view)> observer_;
  std::optional<Snapshot> manager_copy;
  bool closed_ = false;
};

}  // namespace velto::platform::clipboard
