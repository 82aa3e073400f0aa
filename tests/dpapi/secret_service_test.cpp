// The Secret Service key source against a real keyring daemon on a private
// session bus (started by with_keyring.sh). The program reaches the bus
// through a relay of the test's own, which can hold the bus's answers back:
// a keyring that is busy (starting, or waiting for the user) and answers
// late.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dpapi/fake_secret_service.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

using namespace velto::dpapi;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A client socket address from a D-Bus address ("unix:path=..." or
// "unix:abstract=...", the first of a ";" list).
std::optional<std::pair<sockaddr_un, socklen_t>> unix_address(std::string address) {
  address = address.substr(0, address.find(';'));
  if (!address.starts_with("unix:")) return std::nullopt;
  std::string params = address.substr(5);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  for (std::size_t start = 0; start <= params.size();) {
    auto end = params.find(',', start);
    if (end == std::string::npos) end = params.size();
    const std::string kv = params.substr(start, end - start);
    start = end + 1;
    const bool path = kv.starts_with("path="), abstract = kv.starts_with("abstract=");
    if (!path && !abstract) continue;
    const std::string name = kv.substr(kv.find('=') + 1);
    if (name.size() + 2 > sizeof sa.sun_path) return std::nullopt;
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    return std::pair{sa, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)};
  }
  return std::nullopt;
}

// Relays connections to the session bus; while `holding`, what the bus sends
// is kept back (in order) and delivered once it lets go.
class SlowBus {
 public:
  SlowBus(const std::string& upstream, const fs::path& socket_path) : path_(socket_path) {
    auto up = unix_address(upstream);
    if (!up) return;
    upstream_ = *up;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0) return;
    ok_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~SlowBus() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : pumps_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_.string(); }
  void hold(bool on) { holding_ = on; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(bus, reinterpret_cast<const sockaddr*>(&upstream_.first), upstream_.second) != 0) {
        ::close(client);
        ::close(bus);
        continue;
      }
      std::lock_guard g(mu_);
      pumps_.emplace_back([this, client, bus] { pump(client, bus); });
    }
  }
  // Both directions of one connection; the bus's bytes wait while holding.
  void pump(int client, int bus) {
    std::string pending;
    char buf[65536];
    bool open = true;
    while (open && !stop_) {
      if (!holding_ && !pending.empty()) {
        if (::send(client, pending.data(), pending.size(), MSG_NOSIGNAL) < 0) break;
        pending.clear();
      }
      pollfd p[2] = {{client, POLLIN, 0}, {bus, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || ::send(bus, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) open = false;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::recv(bus, buf, sizeof buf, 0);
        if (n <= 0) open = false;
        else pending.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(client);
    ::close(bus);
  }

  fs::path path_;
  std::pair<sockaddr_un, socklen_t> upstream_{};
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::mutex mu_;
  std::thread accept_thread_;
  std::vector<std::thread> pumps_;
};

std::unique_ptr<velto::test::TempDir> g_dir;
std::unique_ptr<SlowBus> g_bus;

// Every libsecret call of this process goes through the relay (the process
// keeps one session bus connection, made on the first call).
class RelayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return;
    g_dir = std::make_unique<velto::test::TempDir>("velto-keyring");
    g_bus = std::make_unique<SlowBus>(bus, g_dir->path() / "bus");
    if (g_bus->ok()) ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
  }
  void TearDown() override {
    g_bus.reset();
    g_dir.reset();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RelayEnvironment);

std::unique_ptr<KeySource> program_chain(const fs::path& key_file, std::chrono::milliseconds bound) {
  return std::make_unique<ChainKeySource>(std::make_unique<SecretServiceKeySource>(bound),
                                          std::make_unique<FileKeySource>(key_file));
}

constexpr std::string_view kEntropy = "velto-settings-api-keys!";

}  // namespace

TEST(SecretServiceIntegration, KeyIsCreatedOnceAndSharedByEveryProtector) {
  if (!g_bus || !g_bus->ok()) GTEST_SKIP() << "no session bus";
  SecretServiceKeySource first(std::chrono::seconds(10));
  EXPECT_FALSE(first.load().key);
  auto key = first.create();
  ASSERT_TRUE(key.key);
  SecretServiceKeySource second(std::chrono::seconds(10));
  EXPECT_EQ(second.load(), key);
  EXPECT_EQ(second.create(), key);  // never replaced

  // The default chain uses it and writes no key file.
  fs::path file = default_key_file_path();
  AesGcmProtector a(program_chain(file, std::chrono::seconds(10)));
  auto text = protect_text("sk-keyring", "entropy", a);
  ASSERT_TRUE(text);
  EXPECT_FALSE(fs::exists(file));
  AesGcmProtector b(std::make_unique<FixedKeySource>(*key.key));
  EXPECT_EQ(unprotect_text(*text, "entropy", b), "sk-keyring");
}

TEST(SecretServiceIntegration, ASlowKeyringMakesNoSecondKeyAndItsLateKeyServes) {
  if (!g_bus || !g_bus->ok()) GTEST_SKIP() << "no session bus";
  velto::test::TempDir dir("velto-slow-keyring");
  const fs::path key_file = dir.path() / "dpapi.key";
  const auto keyring_key = SecretServiceKeySource(std::chrono::seconds(10)).create().key;
  ASSERT_TRUE(keyring_key);

  // A run in which the keyring answers only after the 300 ms bound: the key
  // the user saves cannot be sealed yet, and no key file appears.
  g_bus->hold(true);
  AesGcmProtector slow_run(program_chain(key_file, 300ms));
  EXPECT_FALSE(protect_text("sk-slow-run", kEntropy, slow_run));
  EXPECT_FALSE(fs::exists(key_file));
  // The keyring's late answer is kept: the same run seals with its key.
  g_bus->hold(false);
  std::optional<std::string> sealed;
  ASSERT_TRUE(velto::test::eventually([&] { return (sealed = protect_text("sk-slow-run", kEntropy, slow_run)).has_value(); }))
      << "the keyring's late answer was not used";
  EXPECT_FALSE(fs::exists(key_file));

  // The next run opens it.
  AesGcmProtector next_run(program_chain(key_file, 10s));
  EXPECT_EQ(unprotect_text(*sealed, kEntropy, next_run), "sk-slow-run");

  // A value an earlier run sealed under a key file while the keyring held a
  // key still opens: the keyring's key comes first, the file's is found by
  // the value's key id.
  const auto file_key = FileKeySource(key_file).create().key;
  ASSERT_TRUE(file_key);
  AesGcmProtector file_only(std::make_unique<FixedKeySource>(*file_key));
  auto from_file_run = protect_text("sk-file-run", kEntropy, file_only);
  ASSERT_TRUE(from_file_run);
  AesGcmProtector later_run(program_chain(key_file, 10s));
  EXPECT_EQ(unprotect_text(*from_file_run, kEntropy, later_run), "sk-file-run");
  auto resealed = protect_text("sk-later", kEntropy, later_run);
  ASSERT_TRUE(resealed);
  AesGcmProtector keyring_only(std::make_unique<FixedKeySource>(*keyring_key));
  EXPECT_EQ(unprotect_text(*resealed, kEntropy, keyring_only), "sk-later");
}

// A Secret Service that answers searches but never finishes a store (run
// on a bus of its own, without the keyring above): it is asked to store
// once; the key goes to the key file, which the next run finds without
// asking the service to store again. Each source waits the program's bound;
// a search a busy machine answers late is waited for (its answer is kept).
TEST(SecretServiceThatNeverStores, IsAskedOnceAndTheKeyFileServes) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus";
  auto service = velto::test::FakeSecretService::start(bus);
  ASSERT_TRUE(service) << service.error();
  velto::test::TempDir dir("velto-silent-keyring");
  const fs::path key_file = dir.path() / "dpapi.key";

  SecretServiceKeySource source;
  ASSERT_TRUE(velto::test::eventually([&] { return source.load() == KeyLookup{}; }, 60s))
      << "the service never answered a search";
  EXPECT_FALSE(source.create().key);
  EXPECT_EQ(service.value()->stores(), 1);
  EXPECT_FALSE(source.create().key);
  EXPECT_EQ(service.value()->stores(), 1);

  AesGcmProtector run(program_chain(key_file, kSecretServiceBound));
  std::vector<std::string> sealed;
  for (int i = 0; i < 8; ++i) {
    std::optional<std::string> text;
    ASSERT_TRUE(velto::test::eventually(
        [&] { return (text = protect_text("sk-" + std::to_string(i), kEntropy, run)).has_value(); }, 60s))
        << i;
    sealed.push_back(*text);
  }
  EXPECT_EQ(service.value()->stores(), 2);  // this run's source, once
  const auto file_key = FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key);
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  AesGcmProtector next_run(program_chain(key_file, kSecretServiceBound));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(unprotect_text(sealed[i], kEntropy, next_run), "sk-" + std::to_string(i));
  auto resealed = protect_text("sk-next", kEntropy, next_run);
  ASSERT_TRUE(resealed);
  AesGcmProtector file_only(std::make_unique<FixedKeySource>(*file_key));
  EXPECT_EQ(unprotect_text(*resealed, kEntropy, file_only), "sk-next");
  EXPECT_EQ(service.value()->stores(), 2);
}

// The same service, busy at first: it holds the searches. Nothing a caller
// does without waiting waits for it, and no key is made while it may still
// answer; once it answers, the key it cannot store goes to the key file,
// made on the protector's own thread, and every call from then on seals
// with it. (A process keeps the service's first owner on the bus, so each
// such service runs in a process of its own.)
TEST(BusySecretServiceThatNeverStores, HoldsNoCallerAndTheKeyFileServesOnceItAnswers) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus";
  auto service = velto::test::FakeSecretService::start(bus);
  ASSERT_TRUE(service) << service.error();
  service.value()->hold_searches(true);
  velto::test::TempDir dir("velto-busy-keyring");
  const fs::path key_file = dir.path() / "dpapi.key";

  AesGcmProtector run(program_chain(key_file, kSecretServiceBound));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run.key_state(), KeyState::Fetching);
  ASSERT_TRUE(velto::test::eventually([&] { return service.value()->searches() > 0; }, 60s));
  std::atomic<bool> settled{false};
  run.when_settled([&] { settled = true; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(protect_text_now("sk-busy", kEntropy, run));
    EXPECT_EQ(run.key_state(), KeyState::Fetching);
  }
  // Not even one bound went by on this thread, though the service holds the
  // search for longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSecretServiceBound);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(service.value()->stores(), 0);

  service.value()->hold_searches(false);
  ASSERT_TRUE(velto::test::eventually([&] { return settled.load(); }, 60s)) << "the key was never made";
  EXPECT_EQ(run.key_state(), KeyState::Ready);
  EXPECT_EQ(service.value()->stores(), 1);
  const auto file_key = FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key);
  const auto sealed = protect_text_now("sk-busy", kEntropy, run);
  ASSERT_TRUE(sealed);
  AesGcmProtector file_only(std::make_unique<FixedKeySource>(*file_key));
  EXPECT_EQ(unprotect_text(*sealed, kEntropy, file_only), "sk-busy");
  EXPECT_EQ(service.value()->stores(), 1);
}

// A Secret Service that answers every call with an error (on a bus of its
// own): after each such lookup it is left alone for twice as long as after
// the one before, so over the give-up time it is looked up six times, not
// at each of the protector's tries; then it counts as absent and the key
// goes to the key file, saying why. The next run finds that file at once,
// and the service's refusal costs it one lookup. Time moves only between
// the calls, as the protector's tries (every `kFetchRetry`) would move it.
TEST(RefusingSecretService, IsLookedUpAFewTimesAndTheKeyFileThenServes) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus";
  auto service = velto::test::FakeSecretService::start(bus);
  ASSERT_TRUE(service) << service.error();
  service.value()->refuse(true);
  velto::test::TempDir dir("velto-refusing-keyring");
  const fs::path key_file = dir.path() / "dpapi.key";
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  const auto chain = [&] {
    return std::make_unique<ChainKeySource>(
        std::make_unique<SecretServiceKeySource>(kSecretServiceBound, kSecretServiceGiveUp, clock),
        std::make_unique<FileKeySource>(key_file));
  };
  const KeyLookup refused{std::nullopt, true, NotServed::Refused};

  auto run = chain();
  EXPECT_EQ(run->create(), refused);
  const int one_lookup = service.value()->calls();
  ASSERT_GT(one_lookup, 0);
  std::chrono::milliseconds elapsed{0};
  KeyLookup made;
  std::vector<int> looked_up_at;  // the tries (in kFetchRetry) at which the service was asked
  for (int tries = 1; !made.key && elapsed < 2 * kSecretServiceGiveUp; ++tries) {
    clock->advance(AesGcmProtector::kFetchRetry);
    elapsed += AesGcmProtector::kFetchRetry;
    const int before = service.value()->calls();
    made = run->create();
    if (service.value()->calls() > before) looked_up_at.push_back(tries);
    if (!made.key) {
      EXPECT_EQ(made, refused) << elapsed.count();
      EXPECT_FALSE(fs::exists(key_file)) << elapsed.count();
    }
  }
  ASSERT_TRUE(made.key);
  EXPECT_EQ(elapsed, kSecretServiceGiveUp) << "the key file served at another time than the give-up time";
  EXPECT_EQ(looked_up_at, (std::vector<int>{5, 15, 35, 75, 155}));
  EXPECT_LE(service.value()->calls(), 6 * one_lookup);
  EXPECT_EQ(made.not_served, NotServed::Refused);
  EXPECT_EQ(FileKeySource(key_file).load().key, made.key);
  EXPECT_EQ(service.value()->stores(), 0);

  // The next run: the key file's key at the first try, and the program told
  // once why it serves.
  const int before_next = service.value()->calls();
  AesGcmProtector next_run(chain());
  std::vector<KeyFallback> told;
  std::mutex mu;
  next_run.on_key_fallback([&](const KeyFallback& f) {
    std::lock_guard lock(mu);
    told.push_back(f);
  });
  const auto sealed = protect_text("sk-refused", kEntropy, next_run);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(next_run.key_state(), KeyState::Ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<KeyFallback>{{NotServed::Refused, key_file}}));
  }
  EXPECT_LE(service.value()->calls() - before_next, one_lookup);
  AesGcmProtector file_only(std::make_unique<FixedKeySource>(*made.key));
  EXPECT_EQ(unprotect_text(*sealed, kEntropy, file_only), "sk-refused");
}
