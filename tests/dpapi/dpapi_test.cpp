#include "platform/dpapi/dpapi.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "dpapi/stalling_key_source.hpp"
#include "support/eventually.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
using namespace velto::dpapi;

namespace {

fs::path temp_dir() {
  auto base = fs::temp_directory_path() /
              ("velto-dpapi-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(base);
  fs::create_directories(base);
  return base;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(DpapiText, ProtectedTextForm) {
  const Bytes blob = {0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(to_protected_text(blob), "dpapi:00ab7fff");
  EXPECT_EQ(from_protected_text("dpapi:00AB7fff"), blob);  // upper case accepted
  EXPECT_FALSE(from_protected_text("dpapi:00a"));          // odd body
  EXPECT_FALSE(from_protected_text("dpapi:0g"));           // not a hex digit
  EXPECT_FALSE(from_protected_text("dpapi:zz"));
  EXPECT_FALSE(is_protected_text("dpapi"));
  EXPECT_TRUE(is_protected_text("dpapi:00"));
}

TEST(DpapiText, ClearTextPassesThrough) {
  FakeProtector fake;
  EXPECT_EQ(unprotect_text("sk-plain", "entropy", fake), "sk-plain");
  EXPECT_EQ(unprotect_text("dpapi", "entropy", fake), "dpapi");
  EXPECT_EQ(unprotect_text("", "entropy", fake), "");
  EXPECT_EQ(fake.unprotect_calls, 0);
}

TEST(DpapiAesGcm, RoundTripAndFormWithFixedKey) {
  Key key{};
  key.fill(7);
  AesGcmProtector p(std::make_unique<FixedKeySource>(key));
  for (std::string secret : {std::string(), std::string("sk-test-123"), std::string(5000, 'x'),
                             std::string("ключ 鍵")}) {
    auto text = protect_text(secret, "velto-settings-entropy!!", p);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("dpapi:"));
    EXPECT_EQ(text->size() % 2, 0u);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_EQ(text->find(secret.empty() ? "\x01" : secret), std::string::npos);
    EXPECT_EQ(unprotect_text(*text, "velto-settings-entropy!!", p), secret);
  }
}

TEST(DpapiAesGcm, RefusesOtherEntropyOtherKeyAndDamage) {
  Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  AesGcmProtector p1(std::make_unique<FixedKeySource>(k1));
  AesGcmProtector p2(std::make_unique<FixedKeySource>(k2));
  auto blob = p1.protect(bytes("secret"), bytes("entropy-a"));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(p1.unprotect(*blob, bytes("entropy-b")));
  EXPECT_FALSE(p2.unprotect(*blob, bytes("entropy-a")));
  Bytes damaged = *blob;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(p1.unprotect(damaged, bytes("entropy-a")));
  EXPECT_FALSE(p1.unprotect(Bytes{1, 2, 3}, bytes("entropy-a")));
  // Two protections of one secret differ (fresh nonce) but both open.
  auto again = p1.protect(bytes("secret"), bytes("entropy-a"));
  EXPECT_NE(*again, *blob);
  EXPECT_TRUE(p1.unprotect(*again, bytes("entropy-a")));
}

TEST(DpapiAesGcm, InvalidUtf8ClearTextIsRefused) {
  Key key{};
  AesGcmProtector p(std::make_unique<FixedKeySource>(key));
  auto blob = p.protect(bytes("\xff\xfe"), bytes("e"));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(unprotect_text(to_protected_text(*blob), "e", p));
}

TEST(DpapiFileKey, CreatesPrivateFileAndReusesIt) {
  auto dir = temp_dir();
  auto path = dir / "sub" / "dpapi.key";
  FileKeySource src(path);
  EXPECT_EQ(src.load(), KeyLookup{});
  auto k = src.create();
  ASSERT_TRUE(k.key);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(FileKeySource(path).load(), k);
  EXPECT_EQ(FileKeySource(path).create(), k);  // never replaced

  // A second protector over the same file opens what the first protected.
  AesGcmProtector a(std::make_unique<FileKeySource>(path));
  AesGcmProtector b(std::make_unique<FileKeySource>(path));
  auto text = protect_text("sk-file", "e", a);
  ASSERT_TRUE(text);
  EXPECT_EQ(unprotect_text(*text, "e", b), "sk-file");
  fs::remove_all(dir);
}

TEST(DpapiFileKey, WrongSizeFileIsNotAKeyAndIsNotReplaced) {
  auto dir = temp_dir();
  auto path = dir / "dpapi.key";
  { std::ofstream(path) << "short"; }
  FileKeySource src(path);
  EXPECT_FALSE(src.load().key);
  EXPECT_FALSE(src.create().key);
  EXPECT_EQ(fs::file_size(path), 5u);
  fs::remove_all(dir);
}

TEST(DpapiFileKey, ConcurrentCreatorsAgreeOnOneKey) {
  auto dir = temp_dir();
  auto path = dir / "dpapi.key";
  std::vector<std::optional<Key>> keys(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { keys[i] = FileKeySource(path).create().key; });
  for (auto& t : threads) t.join();
  for (auto& k : keys) {
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *keys[0]);
  }
  fs::remove_all(dir);
}

TEST(DpapiChain, WithoutSessionBusFallsBackToKeyFile) {
  // No session bus: the Secret Service answers nothing at once, and the key
  // file serves.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = temp_dir();
  auto path = dir / "dpapi.key";
  ChainKeySource chain(std::make_unique<SecretServiceKeySource>(std::chrono::milliseconds(200)),
                       std::make_unique<FileKeySource>(path));
  auto k = chain.create();
  ASSERT_TRUE(k.key);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(chain.load(), k);
  fs::remove_all(dir);
}

TEST(DpapiDefaultPath, FollowsXdgConfigHome) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(default_key_file_path(), fs::path("/x/cfg/tw.ornel.quibquibquib/dpapi.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_key_file_path(), fs::path("/home/u/.config/tw.ornel.quibquibquib/dpapi.key"));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(DpapiFake, ReversibleAndScriptable) {
  FakeProtector fake;
  auto text = protect_text("abc", "e", fake);
  ASSERT_TRUE(text);
  EXPECT_EQ(unprotect_text(*text, "e", fake), "abc");
  EXPECT_FALSE(unprotect_text(*text, "other", fake));
  fake.fail_unprotect = true;
  EXPECT_FALSE(unprotect_text(*text, "e", fake));
  fake.fail_protect = true;
  EXPECT_FALSE(protect_text("abc", "e", fake));
}

namespace {

// A session bus socket in `dir` that accepts connections and never answers
// (a keyring that may hold the key but does not say so in time), made the
// process's session bus. The listening socket, or -1.
int silent_session_bus(const fs::path& dir) {
  const auto sock_path = dir / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string address = "unix:path=" + sock_path.string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return fd;
}

}  // namespace

TEST(DpapiSecretService, SilentBusIsGivenUpWithinTheBoundAndMakesNoSecondKey) {
  auto dir = temp_dir();
  const int fd = silent_session_bus(dir);
  ASSERT_GE(fd, 0);

  SecretServiceKeySource source(std::chrono::milliseconds(300));
  const KeyLookup no_answer{std::nullopt, true, NotServed::NoAnswer};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.load(), no_answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Asked again while that lookup still runs: unknown at once.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.create(), no_answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // No key file yet: nothing is made, so nothing is sealed under a key the
  // keyring's own key would hide later.
  {
    AesGcmProtector p(std::make_unique<ChainKeySource>(
        std::make_unique<SecretServiceKeySource>(std::chrono::milliseconds(300)),
        std::make_unique<FileKeySource>(dir / "dpapi.key")));
    EXPECT_FALSE(protect_text("sk-test", "e", p));
    EXPECT_FALSE(fs::exists(dir / "dpapi.key"));
  }
  // An existing key file serves meanwhile.
  auto file_key = FileKeySource(dir / "dpapi.key").create().key;
  ASSERT_TRUE(file_key);
  ChainKeySource chain(std::make_unique<SecretServiceKeySource>(std::chrono::milliseconds(300)),
                       std::make_unique<FileKeySource>(dir / "dpapi.key"));
  EXPECT_EQ(chain.create().key, file_key);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
}

namespace {

// A place whose answers the test sets.
class ScriptedSource final : public KeySource {
 public:
  explicit ScriptedSource(KeyLookup answer) : answer_(answer) {}
  KeyLookup load() override { return answer_; }
  KeyLookup create() override {
    ++creates;
    if (answer_.key || answer_.unknown) return answer_;
    Key k{};
    k.fill(0x5C);
    answer_ = {k};
    return answer_;
  }
  int creates = 0;

 private:
  KeyLookup answer_;
};

Key filled(std::uint8_t v) {
  Key k{};
  k.fill(v);
  return k;
}

}  // namespace

TEST(DpapiChain, NoKeyIsMadeWhileAPlaceThatMayHoldOneIsSilent) {
  const KeyLookup none{}, unknown{std::nullopt, true}, one{filled(1)}, two{filled(2)};
  struct Case {
    const char* what;
    KeyLookup primary, fallback, want;
    int primary_creates, fallback_creates;
  } cases[] = {
      {"keyring key", one, two, one, 0, 0},
      {"key file while the keyring is silent", unknown, two, two, 0, 0},
      {"keyring silent, no key file", unknown, none, unknown, 0, 0},
      {"key file silent, keyring empty", none, unknown, unknown, 0, 0},
      {"nothing anywhere: the keyring makes one", none, none, {filled(0x5C)}, 1, 0},
  };
  for (const auto& c : cases) {
    auto primary = std::make_unique<ScriptedSource>(c.primary);
    auto fallback = std::make_unique<ScriptedSource>(c.fallback);
    auto* p = primary.get();
    auto* f = fallback.get();
    ChainKeySource chain(std::move(primary), std::move(fallback));
    EXPECT_EQ(chain.create(), c.want) << c.what;
    EXPECT_EQ(p->creates, c.primary_creates) << c.what;
    EXPECT_EQ(f->creates, c.fallback_creates) << c.what;
  }
}

TEST(DpapiAesGcm, ASealedValueOpensWithTheKeyItWasSealedWith) {
  // Sealed under the key file's key in a run where the keyring was silent;
  // a later run's chain prefers the keyring's key and still opens it.
  AesGcmProtector file_run(std::make_unique<FixedKeySource>(filled(2)));
  auto sealed = protect_text("sk-file-run", "velto-settings-api-keys!", file_run);
  ASSERT_TRUE(sealed);
  AesGcmProtector later(std::make_unique<ChainKeySource>(std::make_unique<FixedKeySource>(filled(1)),
                                                         std::make_unique<FixedKeySource>(filled(2))));
  EXPECT_EQ(unprotect_text(*sealed, "velto-settings-api-keys!", later), "sk-file-run");
  // What that run seals now names the keyring's key.
  auto fresh = protect_text("sk-new", "velto-settings-api-keys!", later);
  ASSERT_TRUE(fresh);
  AesGcmProtector keyring_only(std::make_unique<FixedKeySource>(filled(1)));
  EXPECT_EQ(unprotect_text(*fresh, "velto-settings-api-keys!", keyring_only), "sk-new");
  EXPECT_FALSE(unprotect_text(*sealed, "velto-settings-api-keys!", keyring_only));

  // A value in the earlier form (no key id) opens with whichever key made it.
  const std::string old_form =
      "dpapi:01000102030405060708090a0b60889b7c17c718927bcabe0ec0aeda172395239bda449e29905219";
  AesGcmProtector with_old(std::make_unique<ChainKeySource>(std::make_unique<FixedKeySource>(filled(1)),
                                                            std::make_unique<FixedKeySource>(filled(0x11))));
  EXPECT_EQ(unprotect_text(old_form, "velto-settings-api-keys!", with_old), "sk-old-form");
  EXPECT_FALSE(unprotect_text(old_form, "other-entropy", with_old));
  // The key id is in the header: changing it makes the blob unreadable.
  auto blob = from_protected_text(*fresh);
  ASSERT_TRUE(blob);
  (*blob)[1] ^= 1;
  EXPECT_FALSE(later.unprotect(*blob, bytes("velto-settings-api-keys!")));
}

namespace {

using velto::test::StallingKeySource;
using namespace std::chrono_literals;


}  // namespace

TEST(DpapiAesGcm, AKeySourceThatStallsIsAskedOnAThreadOfItsOwnAndNoCallWaitsForIt) {
  auto gate = std::make_shared<StallingKeySource::Gate>();
  AesGcmProtector p(std::make_unique<StallingKeySource>(gate));
  const Key key = filled(0x42);
  AesGcmProtector with_key(std::make_unique<FixedKeySource>(key));
  const auto sealed_before = protect_text("sk-before", "e", with_key);
  ASSERT_TRUE(sealed_before);

  // The first question starts the fetch; nothing waits for its answer.
  EXPECT_EQ(p.key_state(), KeyState::Fetching);
  ASSERT_TRUE(gate->reached(1));
  EXPECT_FALSE(without_waiting(*gate, [&] { return protect_text_now("sk-new", "e", p); }));
  EXPECT_FALSE(without_waiting(*gate, [&] { return unprotect_text_now(*sealed_before, "e", p); }));
  std::atomic<int> settled{0};
  p.when_settled([&] { ++settled; });
  p.prepare();  // a fetch runs: not a second one
  EXPECT_EQ(p.key_state(), KeyState::Fetching);
  EXPECT_EQ(settled, 0);

  // The answer comes: the key serves every call from then on, and the
  // source was asked to make it once.
  gate->answer({key});
  ASSERT_TRUE(velto::test::eventually([&] { return settled == 1; }));
  EXPECT_EQ(p.key_state(), KeyState::Ready);
  EXPECT_EQ(gate->creates_seen(), 1);
  const auto sealed = protect_text_now("sk-new", "e", p);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(unprotect_text(*sealed, "e", with_key), "sk-new");
  EXPECT_EQ(unprotect_text_now(*sealed_before, "e", p), "sk-before");
  bool at_once = false;
  p.when_settled([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

TEST(DpapiAesGcm, AFetchThatFindsNoKeyIsTriedAgainWhenAKeyIsNeeded) {
  auto gate = std::make_shared<StallingKeySource::Gate>();
  gate->answer({});  // no place can give a key
  AesGcmProtector p(std::make_unique<StallingKeySource>(gate));
  // The waiting form waits for that answer, and has nothing to seal with.
  EXPECT_FALSE(protect_text("sk", "e", p));
  ASSERT_TRUE(velto::test::eventually([&] { return p.key_state() == KeyState::Unavailable; }));
  const int creates = gate->creates_seen();
  EXPECT_EQ(p.key_state(), KeyState::Unavailable);  // asking where it stands starts nothing
  EXPECT_EQ(gate->creates_seen(), creates);

  // A place answers unknown (it may hold a key): the fetch goes on until it
  // says more; a key then serves.
  gate->answer({std::nullopt, true});
  EXPECT_FALSE(protect_text_now("sk", "e", p));  // starts the fetch again
  EXPECT_EQ(p.key_state(), KeyState::Fetching);
  EXPECT_FALSE(protect_text("sk", "e", p));  // waits for one more attempt, at most
  gate->answer({filled(7)});
  std::optional<std::string> sealed;
  ASSERT_TRUE(velto::test::eventually([&] { return (sealed = protect_text_now("sk", "e", p)).has_value(); }));
  AesGcmProtector with_key(std::make_unique<FixedKeySource>(filled(7)));
  EXPECT_EQ(unprotect_text(*sealed, "e", with_key), "sk");
}

namespace {

// A service whose answers the test sets: a lookup gives `found`; a store,
// when nothing was found, gives `stored`. It may wait, as the Secret
// Service does, so a protector asks it on its own thread.
class ScriptedService final : public KeySource {
 public:
  ScriptedService(KeyLookup found, KeyLookup stored) : found_(found), stored_(stored) {}
  KeyLookup load() override { return found_; }
  KeyLookup create() override { return found_.key || found_.unknown ? found_ : stored_; }
  bool may_wait() const override { return true; }

 private:
  KeyLookup found_, stored_;
};

}  // namespace

TEST(DpapiAesGcm, AKeyFromTheKeyFileInTheServicesSteadIsToldOnceWithWhy) {
  const KeyLookup none{};
  struct Case {
    const char* what;
    KeyLookup found, stored;
    bool key_file_exists;
    std::optional<NotServed> told;
  } cases[] = {
      {"refuses, the key file holds a key", {std::nullopt, true, NotServed::Refused}, none, true, NotServed::Refused},
      {"refused until given up", {std::nullopt, false, NotServed::Refused}, {std::nullopt, false, NotServed::Refused},
       false, NotServed::Refused},
      {"did not answer until given up", {std::nullopt, false, NotServed::NoAnswer},
       {std::nullopt, false, NotServed::NoAnswer}, false, NotServed::NoAnswer},
      {"still silent, the key file holds a key", {std::nullopt, true, NotServed::NoAnswer}, none, true,
       NotServed::NoAnswer},
      {"holds none and did not store one", none, {std::nullopt, false, NotServed::NotStored}, false,
       NotServed::NotStored},
      {"holds none, the key file holds a key", none, none, true, std::nullopt},
      {"not there", none, none, false, std::nullopt},
      {"gives its key", {filled(1)}, none, false, std::nullopt},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path key_file = dir / "dpapi.key";
    fs::remove(key_file);
    if (c.key_file_exists) {
      ASSERT_TRUE(FileKeySource(key_file).create().key);
    }
    AesGcmProtector p(std::make_unique<ChainKeySource>(std::make_unique<ScriptedService>(c.found, c.stored),
                                                       std::make_unique<FileKeySource>(key_file)));
    std::mutex mu;
    std::vector<KeyFallback> told;
    p.on_key_fallback([&](const KeyFallback& f) {
      std::lock_guard lock(mu);
      told.push_back(f);
    });
    std::atomic<bool> settled{false};
    p.prepare();
    p.when_settled([&] { settled = true; });
    ASSERT_TRUE(velto::test::eventually([&] { return settled.load(); }));
    EXPECT_EQ(p.key_state(), KeyState::Ready);
    const auto sealed = protect_text_now("sk", "e", p);
    ASSERT_TRUE(sealed);
    std::lock_guard lock(mu);
    if (c.told) {
      EXPECT_EQ(told, (std::vector<KeyFallback>{{*c.told, key_file}}));
      // Sealed with the key file's key indeed.
      const auto file_key = FileKeySource(key_file).load().key;
      ASSERT_TRUE(file_key);
      AesGcmProtector with_file_key(std::make_unique<FixedKeySource>(*file_key));
      EXPECT_EQ(unprotect_text(*sealed, "e", with_file_key), "sk");
    } else {
      EXPECT_TRUE(told.empty());
    }
  }

  // Told once in the protector's life: a listener that comes after the key
  // is told at once, the next one nothing.
  ASSERT_TRUE(FileKeySource(dir / "dpapi.key").create().key);
  AesGcmProtector late(std::make_unique<ChainKeySource>(
      std::make_unique<ScriptedService>(KeyLookup{std::nullopt, true, NotServed::Refused}, none),
      std::make_unique<FileKeySource>(dir / "dpapi.key")));
  ASSERT_TRUE(protect_text("sk", "e", late));
  std::vector<KeyFallback> told;
  late.on_key_fallback([&](const KeyFallback& f) { told.push_back(f); });
  EXPECT_EQ(told, (std::vector<KeyFallback>{{NotServed::Refused, dir / "dpapi.key"}}));
  late.on_key_fallback([&](const KeyFallback& f) { told.push_back(f); });
  ASSERT_TRUE(protect_text("sk", "e", late));
  EXPECT_EQ(told.size(), 1u);
  fs::remove_all(dir);
}

TEST(DpapiSecretService, AServiceThatNeverAnswersIsGivenUpAndTheKeyFileServes) {
  // A session bus that takes connections and never answers, and time that
  // moves only when the test says so.
  auto dir = temp_dir();
  const int fd = silent_session_bus(dir);
  ASSERT_GE(fd, 0);
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  const fs::path key_file = dir / "dpapi.key";
  ChainKeySource chain(std::make_unique<SecretServiceKeySource>(kSecretServiceBound, kSecretServiceGiveUp, clock),
                       std::make_unique<FileKeySource>(key_file));
  EXPECT_TRUE(chain.may_wait());

  // A call, with the time moved on by the bound whenever it waits for the
  // service (a lookup may also end at once, without an answer, when the
  // process's connection to the bus is a broken one).
  std::chrono::milliseconds elapsed{0};
  const auto create = [&] {
    auto f = std::async(std::launch::async, [&] { return chain.create(); });
    while (f.wait_for(10ms) != std::future_status::ready) {
      if (clock->waiter_count() == 0) continue;
      clock->advance(kSecretServiceBound);
      elapsed += kSecretServiceBound;
    }
    return f.get();
  };

  // Within its bound, and after it while the give-up time has not come: it
  // may still answer, so no key is made.
  const KeyLookup no_answer{std::nullopt, true, NotServed::NoAnswer};
  EXPECT_EQ(create(), no_answer);
  clock->advance(kSecretServiceGiveUp - elapsed - 1ms);
  elapsed = kSecretServiceGiveUp - 1ms;
  EXPECT_EQ(create(), no_answer);
  EXPECT_FALSE(fs::exists(key_file));

  // Past it the service counts as absent: the key goes to the key file, and
  // says why.
  if (elapsed < kSecretServiceGiveUp) clock->advance(kSecretServiceGiveUp - elapsed);
  const auto made = create();
  ASSERT_TRUE(made.key);
  EXPECT_EQ(made.not_served, NotServed::NoAnswer);
  EXPECT_EQ(FileKeySource(key_file).load().key, made.key);
  EXPECT_EQ(create(), made);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
  fs::remove_all(dir);
}

// ---- The program's end ---------------------------------------------------------------

namespace {

constexpr std::string_view kEntropy = "velto-settings-api-keys!";

// The program's chain with a Secret Service that holds every call until the
// test lets it answer.
std::unique_ptr<KeySource> chain_with_stalling_service(std::shared_ptr<StallingKeySource::Gate> gate,
                                                       const fs::path& key_file) {
  return std::make_unique<ChainKeySource>(std::make_unique<StallingKeySource>(std::move(gate)),
                                          std::make_unique<FileKeySource>(key_file));
}

}  // namespace

// At the program's end a Secret Service that has not answered gets a last
// bound and no more: the key file's key then seals (made when there is
// none, the one there when there is), the listener is told why, and it
// stays the sealing key though the service answers later. What either key
// sealed opens in the next run, whether its service answers or is silent.
TEST(DpapiAesGcm, AtTheEndASilentServiceGivesWayToTheKeyFileAfterABound) {
  const auto dir = temp_dir();
  const fs::path key_file = dir / "dpapi.key";
  const Key service_key = filled(0x51);
  AesGcmProtector service_only(std::make_unique<FixedKeySource>(service_key));
  for (const bool file_before : {false, true}) {
    SCOPED_TRACE(file_before ? "a key file from before" : "no key file");
    fs::remove(key_file);
    std::optional<Key> earlier;
    if (file_before) earlier = FileKeySource(key_file).create().key;
    auto gate = std::make_shared<StallingKeySource::Gate>();
    AesGcmProtector run(chain_with_stalling_service(gate, key_file));
    std::mutex mu;
    std::vector<KeyFallback> told;
    run.on_key_fallback([&](const KeyFallback& f) {
      std::lock_guard lock(mu);
      told.push_back(f);
    });
    EXPECT_FALSE(protect_text_now("sk-waiting", kEntropy, run));  // starts the fetch
    ASSERT_TRUE(gate->reached(1));

    const SettledKey settled = without_waiting(*gate, [&] { return run.settle_within(200ms); });
    EXPECT_EQ(settled, (SettledKey{KeyState::Ready, key_file}));
    const auto file_key = FileKeySource(key_file).load().key;
    ASSERT_TRUE(file_key);
    if (earlier) {
      EXPECT_EQ(file_key, earlier);
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(told, (std::vector<KeyFallback>{{NotServed::NoAnswer, key_file}}));
    }
    const auto sealed = protect_text_now("sk-waiting", kEntropy, run);
    ASSERT_TRUE(sealed);
    AesGcmProtector file_only(std::make_unique<FixedKeySource>(*file_key));
    EXPECT_EQ(unprotect_text(*sealed, kEntropy, file_only), "sk-waiting");

    // The service answers late: what its key sealed opens, and the key file's
    // key goes on sealing.
    std::atomic<bool> fetched{false};
    run.when_settled([&] { fetched = true; });
    gate->answer({service_key});
    ASSERT_TRUE(velto::test::eventually([&] { return fetched.load(); }));
    const auto by_service = protect_text("sk-by-service", kEntropy, service_only);
    ASSERT_TRUE(by_service);
    EXPECT_EQ(unprotect_text(*by_service, kEntropy, run), "sk-by-service");
    const auto later = protect_text_now("sk-later", kEntropy, run);
    ASSERT_TRUE(later);
    EXPECT_EQ(unprotect_text(*later, kEntropy, file_only), "sk-later");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(told.size(), 1u);
    }

    // The next run, its service answering with its key, opens both.
    AesGcmProtector next_run(std::make_unique<ChainKeySource>(std::make_unique<FixedKeySource>(service_key),
                                                              std::make_unique<FileKeySource>(key_file)));
    EXPECT_EQ(unprotect_text(*sealed, kEntropy, next_run), "sk-waiting");
    EXPECT_EQ(unprotect_text(*by_service, kEntropy, next_run), "sk-by-service");
    // One whose service is silent (it may hold a key) takes the key file's
    // key, and opens what it sealed.
    auto silent = std::make_shared<StallingKeySource::Gate>();
    silent->answer({std::nullopt, true, NotServed::NoAnswer});
    AesGcmProtector silent_run(chain_with_stalling_service(silent, key_file));
    EXPECT_EQ(unprotect_text(*sealed, kEntropy, silent_run), "sk-waiting");
    EXPECT_EQ(unprotect_text(*later, kEntropy, silent_run), "sk-later");
  }
  fs::remove_all(dir);
}

// A service that answers within the last bound gives the key, and no key
// file is made; with no key file to be had (no config folder) nothing
// seals, and the caller hears so.
TEST(DpapiAesGcm, AtTheEndTheServicesKeyServesWithinTheBoundAndNothingElseIsMade) {
  const auto dir = temp_dir();
  const fs::path key_file = dir / "dpapi.key";
  const Key service_key = filled(0x52);
  {
    auto gate = std::make_shared<StallingKeySource::Gate>();
    AesGcmProtector run(chain_with_stalling_service(gate, key_file));
    EXPECT_EQ(run.key_state(), KeyState::Fetching);
    ASSERT_TRUE(gate->reached(1));
    auto settled = std::async(std::launch::async, [&] { return run.settle_within(60s); });
    gate->answer({service_key});
    EXPECT_EQ(settled.get(), (SettledKey{KeyState::Ready, {}}));
    EXPECT_FALSE(fs::exists(key_file));
    const auto sealed = protect_text_now("sk", kEntropy, run);
    ASSERT_TRUE(sealed);
    AesGcmProtector service_only(std::make_unique<FixedKeySource>(service_key));
    EXPECT_EQ(unprotect_text(*sealed, kEntropy, service_only), "sk");
  }
  {
    auto gate = std::make_shared<StallingKeySource::Gate>();
    AesGcmProtector run(chain_with_stalling_service(gate, fs::path()));
    EXPECT_EQ(run.key_state(), KeyState::Fetching);
    const SettledKey settled = without_waiting(*gate, [&] { return run.settle_within(100ms); });
    EXPECT_NE(settled.state, KeyState::Ready);
    EXPECT_EQ(settled.key_file, fs::path());
    EXPECT_FALSE(protect_text_now("sk", kEntropy, run));
    gate->answer({});
  }
  // The same call on a source that never waits fetches on the calling
  // thread and touches no key file.
  AesGcmProtector fixed(std::make_unique<FixedKeySource>(service_key));
  EXPECT_EQ(fixed.settle_within(0ms), (SettledKey{KeyState::Ready, {}}));
  EXPECT_FALSE(fs::exists(key_file));
  fs::remove_all(dir);
}

// The same with the Secret Service source on a session bus that never
// answers: the protector's own thread is still waiting on the bus when the
// end takes the key file's key.
TEST(DpapiSecretService, AtTheEndASilentBusGivesWayToTheKeyFile) {
  auto dir = temp_dir();
  const int fd = silent_session_bus(dir);
  ASSERT_GE(fd, 0);
  const fs::path key_file = dir / "dpapi.key";
  {
    AesGcmProtector run(std::make_unique<ChainKeySource>(std::make_unique<SecretServiceKeySource>(),
                                                         std::make_unique<FileKeySource>(key_file)));
    EXPECT_EQ(run.key_state(), KeyState::Fetching);
    EXPECT_EQ(run.settle_within(300ms), (SettledKey{KeyState::Ready, key_file}));
    const auto file_key = FileKeySource(key_file).load().key;
    ASSERT_TRUE(file_key);
    const auto sealed = protect_text_now("sk-at-the-end", kEntropy, run);
    ASSERT_TRUE(sealed);
    AesGcmProtector file_only(std::make_unique<FixedKeySource>(*file_key));
    EXPECT_EQ(unprotect_text(*sealed, kEntropy, file_only), "sk-at-the-end");
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
  fs::remove_all(dir);
}
