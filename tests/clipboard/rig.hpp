// A delivery rig for unit tests: a fake shell whose loop runs on a "main"
// thread, a virtual clock, the in-memory clipboard with its owner service,
// a recording input simulator and settings chosen by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "clipboard/input.hpp"
#include "clipboard/services.hpp"
#include "logging/log.hpp"
#include "clipboard/paste_tx/paste_tx.hpp"
#include "platform/clipboard/fake/fake_board.hpp"
#include "platform/input/synth/fake/fake_synth.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "utils/clock.hpp"

namespace velto::test {

namespace pc = platform::clipboard;

// Moves a virtual clock forward in small steps while something runs.
class ClockPump {
 public:
  explicit ClockPump(std::shared_ptr<utils::VirtualClock> clock) : clock_(std::move(clock)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        clock_->advance(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(30));
      }
    });
  }
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<utils::VirtualClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls `pred` for up to `limit` of real time.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline pc::TargetData text_target(std::string target, std::string bytes) {
  return pc::TargetData{std::move(target), "UTF8_STRING", 8, std::move(bytes)};
}
inline pc::TargetData image_target(std::string bytes) {
  return pc::TargetData{"image/png", "image/png", 8, std::move(bytes)};
}

// A fake shell whose loop runs on a "main" thread, with delivery services
// over the given clipboard connections and clock, and settings chosen by the
// test.
struct ShellRig {
  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  platform::shell::AppHandle app{shell};
  std::shared_ptr<pc::ClipboardService> service;
  settings::AppSettings settings;
  bool elevated = false;
  std::thread main;

  ShellRig(pc::ConnectionFactory connections, std::shared_ptr<utils::Clock> clock) {
    service = std::make_shared<pc::ClipboardService>(connections);
    auto services = std::make_shared<clipboard::DeliveryServices>();
    services->clipboard = service;
    services->transaction_connections = std::move(connections);
    services->focused_window_integrity = [this] { return elevated; };
    services->load_settings = [this] { return settings; };
    services->clock = std::move(clock);
    shell->state().manage(services);
    main = std::thread([this] { shell->run([] {}); });
  }
  ShellRig(const ShellRig&) = delete;
  ShellRig& operator=(const ShellRig&) = delete;

  void stop_main() {
    shell->request_exit(0);
    if (main.joinable()) main.join();
  }
  ~ShellRig() { stop_main(); }
};

struct DeliveryRig : ShellRig {
  std::shared_ptr<utils::VirtualClock> clock;
  std::shared_ptr<pc::FakeBoard> board;
  platform::input::FakeInputSimulator* sim = nullptr;

  explicit DeliveryRig(bool initialise = true) : DeliveryRig(std::make_shared<utils::VirtualClock>(), initialise) {}

  void initialise_simulator() {
    auto fake = std::make_unique<platform::input::FakeInputSimulator>();
    sim = fake.get();
    auto r = input::shared_simulator(
        app, [&]() -> std::expected<std::unique_ptr<platform::input::InputSimulator>, std::string> {
          return std::move(fake);
        });
    if (!r) std::abort();
  }

  ~DeliveryRig() {
    board->close();
    {
      ClockPump pump(clock);
      paste_tx::shutdown();
      service->shutdown();
    }
    stop_main();
  }

  // The clipboard's text as it stands (inspecting counts as no read).
  std::optional<std::string> clipboard_text() const {
    auto c = board->content();
    if (auto* t = c.find("UTF8_STRING")) return t->bytes;
    return std::nullopt;
  }

 private:
  DeliveryRig(std::shared_ptr<utils::VirtualClock> c, bool initialise)
      : DeliveryRig(c, std::make_shared<pc::FakeBoard>(c), initialise) {}
  DeliveryRig(std::shared_ptr<utils::VirtualClock> c, std::shared_ptr<pc::FakeBoard> b, bool initialise)
      : ShellRig(b->factory(), c), clock(std::move(c)), board(std::move(b)) {
    if (initialise) initialise_simulator();
  }
};

}  // namespace velto::test
