/*
 * Exercises the service that lets one running instance take over the launches that come after it,
 * through a Unix socket in a given folder. The first acquire becomes the primary and listens; a
 * later one hands its launch over and gets no instance, or reports why it could not. The tests
 * play both sides in one process, keeping the first instance alive while a second acquire or a raw
 * socket client connects to it. Callbacks come from the listener thread, so they write to an Inbox
 * under its mutex. An Inbox must be declared before the instance that reports to it, so that it is
 * destroyed after it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/shell/linux/headless_shell.hpp"
#include "platform/shell/linux/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velto::platform::shell;

namespace {

// Collects forwarded launches and warnings from the listener thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ForwardedLaunch> launches;
  std::vector<std::string> warnings;

  // Returns false if ten seconds pass before both counts are reached. The counts are minimums: a
  // test that wants to show that no launch arrived waits for the matching warning first, then
  // looks at the launches.
  bool wait_for(std::size_t launches_n, std::size_t warnings_n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10),
                       [&] { return launches.size() >= launches_n && warnings.size() >= warnings_n; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only names the folder: acquire creates it, and a test that needs something in it beforehand
    // creates it itself.
    dir_ = tmp_.path() / "t";
  }
  void TearDown() override { fs::remove_all(dir_); }

  SingleInstance::Options options(Inbox& inbox) {
    SingleInstance::Options o;
    o.dir = dir_;
    // Runs on the listener thread and holds a reference to the inbox, hence the lock and the need
    // for the inbox to outlive the instance.
    o.warn = [&inbox](const std::string& w) {
      std::lock_guard<std::mutex> lk(inbox.mu);
      inbox.warnings.push_back(w);
      inbox.cv.notify_all();
    };
    return o;
  }
  std::function<void(ForwardedLaunch)> collect(Inbox& inbox) {
    return [&inbox](ForwardedLaunch l) {
      std::lock_guard<std::mutex> lk(inbox.mu);
      inbox.launches.push_back(std::move(l));
      inbox.cv.notify_all();
    };
  }

  // A raw client connection to the instance's socket; -1 on failure.
  static int connect_to(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // On success the descriptor belongs to the caller, who has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }

  velto::test::TempDir tmp_;
  fs::path dir_;
};

}  // namespace

TEST_F(SingleInstanceTest, SecondLaunchReachesTheFirst) {
  Inbox inbox;
  auto [first, instance] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary) << first.error;
  // Mode 0600: connecting to a Unix socket on Linux needs write permission on its file, so other
  // ordinary users are kept out before any check of credentials.
  EXPECT_EQ(fs::status(instance->socket_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Inbox unused;
  // A space, non-ASCII text and an empty last argument must all come through unchanged; joining
  // the arguments with a separator would lose some of these.
  const ForwardedLaunch second{{"/usr/bin/velto", "--toggle-transcription", "ünï code", ""}, "/home/u/dir"};
  auto [outcome, none] = SingleInstance::acquire(options(unused), second, collect(unused));
  EXPECT_EQ(outcome.role, InstanceRole::Forwarded) << outcome.error;
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(inbox.wait_for(1, 0));
  EXPECT_EQ(inbox.launches[0].args, second.args);
  EXPECT_EQ(inbox.launches[0].cwd, second.cwd);

  // After the first ends, the next launch becomes the instance.
  const auto sock = instance->socket_path();
  // Ending the instance removes its socket file. The path was copied beforehand because the
  // instance cannot be asked for it any more.
  instance.reset();
  EXPECT_FALSE(fs::exists(sock));
  auto [again, inst2] = SingleInstance::acquire(options(unused), {{"velto"}, "/"}, collect(unused));
  EXPECT_EQ(again.role, InstanceRole::Primary);
}

TEST_F(SingleInstanceTest, StaleSocketOfAnEndedInstanceIsRecovered) {
  fs::create_directories(dir_);
  const auto sock = dir_ / "tw.ornel.quibquibquib.sock";
  {
    // A socket file whose listener is gone, as after a crash.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    // bind creates the file and closing the descriptor does not remove it, so the path stays
    // behind as a socket on which nobody listens.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(sock));
  Inbox inbox;
  auto [outcome, instance] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(outcome.role, InstanceRole::Primary) << outcome.error;

  Inbox unused;
  // Becoming the primary is not enough: a second launch shows that the recovered path really takes
  // connections.
  auto [second, none] = SingleInstance::acquire(options(unused), {{"velto", "--cancel"}, "/"}, collect(unused));
  EXPECT_EQ(second.role, InstanceRole::Forwarded);
  ASSERT_TRUE(inbox.wait_for(1, 0));
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefusedAndLogged) {
  Inbox inbox;
  auto o = options(inbox);
  // Both ends run under the test's own user, so accepting only the next uid makes that user a
  // foreign one: run as 1000, the instance accepts 1001 and refuses the 1000 that connects.
  o.accept_peer = [](const PeerCredentials& c) { return c.uid == ::geteuid() + 1; };
  auto [first, instance] = SingleInstance::acquire(o, {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary);

  Inbox unused;
  // This side keeps the default peer check, so the refusal comes from the running instance and not
  // from the sender.
  auto [second, none] = SingleInstance::acquire(options(unused), {{"velto", "--toggle-transcription"}, "/"},
                                                collect(unused));
  EXPECT_EQ(second.role, InstanceRole::Refused);
  ASSERT_TRUE(inbox.wait_for(0, 1));
  // Sender and instance are the same process here, so the peer's pid is the test's own.
  EXPECT_EQ(inbox.warnings[0], "Refused second-instance connection from pid " + std::to_string(::getpid()) +
                                   " with uid " + std::to_string(::geteuid()));
  EXPECT_TRUE(inbox.launches.empty());
}

TEST_F(SingleInstanceTest, SenderRefusesAnInstanceOfAnotherUser) {
  Inbox inbox;
  auto [first, instance] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary);
  Inbox other;
  auto o = options(other);
  // The check works in the other direction too: here the instance would accept the sender, but the
  // sender rejects the instance's credentials and does not hand over its launch.
  o.accept_peer = [](const PeerCredentials&) { return false; };
  auto [second, none] = SingleInstance::acquire(o, {{"velto", "--cancel"}, "/"}, collect(other));
  EXPECT_EQ(second.role, InstanceRole::Refused);
  EXPECT_EQ(second.error, "instance socket owned by another user");
}

TEST_F(SingleInstanceTest, MalformedLaunchIsDropped) {
  Inbox inbox;
  auto [first, instance] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary);
  // The last string needs its explicit length of 14 because a zero byte would end it early, and
  // its literal is split before "ab" because a and b are hex digits that would otherwise be read
  // as part of the \x00 escape.
  for (const std::string& junk : {std::string("hello there"), std::string("VLT1\xff\xff\xff\xff", 8),
                                  std::string("VLT1\x02\x00\x00\x00\x05\x00\x00\x00" "ab", 14)}) {
    const int fd = connect_to(instance->socket_path());
    ASSERT_GE(fd, 0);
    // With MSG_NOSIGNAL a connection already closed by the instance makes send return -1; without
    // it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    // The write side is shut, so the instance sees the end of the input at once instead of waiting
    // for more, while this side can still read. The receive blocks until the instance closes,
    // giving 0, or -1 on a reset.
    char b;
    EXPECT_LE(::recv(fd, &b, 1, 0), 0);  // no acknowledgement
    ::close(fd);
  }
  // One warning for each of the three strings, so the launches are looked at only after all of
  // them were handled.
  ASSERT_TRUE(inbox.wait_for(0, 3));
  EXPECT_TRUE(inbox.launches.empty());
}

// A sender that gave up before the acknowledgement (the running instance was
// stopped) has withdrawn its launch: the instance must not act on it later.
TEST_F(SingleInstanceTest, ALaunchTheSenderDidNotConfirmIsDropped) {
  Inbox inbox;
  auto [first, instance] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary);
  const std::string frame = SingleInstance::encode({{"velto", "--toggle-transcription"}, "/"});
  // The frame is complete both times. The sender leaves once after reading the 'K' and once
  // without reading it, which shows that neither a whole frame nor the acknowledgement is enough
  // for the launch to be acted on.
  for (bool read_ack : {true, false}) {
    const int fd = connect_to(instance->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    if (read_ack) {
      char b = 0;
      ASSERT_EQ(::recv(fd, &b, 1, 0), 1);
      EXPECT_EQ(b, 'K');
    }
    ::close(fd);
  }
  ASSERT_TRUE(inbox.wait_for(0, 2));
  EXPECT_EQ(inbox.warnings[0], "Second-instance launch withdrawn by its sender; dropped");
  EXPECT_TRUE(inbox.launches.empty());

  // A confirmed launch still arrives, once.
  Inbox unused;
  auto [second, none] = SingleInstance::acquire(options(unused), {{"velto", "--cancel"}, "/"}, collect(unused));
  EXPECT_EQ(second.role, InstanceRole::Forwarded);
  ASSERT_TRUE(inbox.wait_for(1, 2));
  // An exact count, since wait_for checks only a minimum: a withdrawn launch delivered late would
  // make it more than one.
  EXPECT_EQ(inbox.launches.size(), 1u);
}

// Peers that connect and say nothing, or drip a launch a byte at a time,
// hold only their own connections: a real launch that comes after them is
// acknowledged and handed on while they still wait for their own bound.
TEST_F(SingleInstanceTest, IdleAndSlowPeersDelayNoOtherLaunch) {
  Inbox inbox;
  auto o = options(inbox);
  o.read_bound = std::chrono::seconds(60);  // the peers below outlast the test
  auto [first, instance] = SingleInstance::acquire(o, {{"velto"}, "/"}, collect(inbox));
  ASSERT_EQ(first.role, InstanceRole::Primary);
  const std::string frame = SingleInstance::encode({{"velto", "--cancel"}, "/"});
  std::vector<int> peers;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_to(instance->socket_path());
    ASSERT_GE(fd, 0);
    // Half of them send nothing, half the first bytes of a launch.
    if (i % 2) {
      // The frame starts with a four-byte tag, so five bytes look like a real launch that is not
      // finished yet, not like junk to be dropped.
      ASSERT_EQ(::send(fd, frame.data(), 5, MSG_NOSIGNAL), 5);
    }
    // The descriptors stay open until the end of the test; closing one now would end that peer's
    // wait.
    peers.push_back(fd);
  }
  Inbox unused;
  auto [second, none] =
      SingleInstance::acquire(options(unused), {{"velto", "--toggle-transcription"}, "/"}, collect(unused));
  EXPECT_EQ(second.role, InstanceRole::Forwarded) << second.error;
  // This waits ten seconds at most, well below the peers' bound of 60, so the launch cannot have
  // arrived only because the idle peers timed out.
  ASSERT_TRUE(inbox.wait_for(1, 0));
  EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"velto", "--toggle-transcription"}));
  for (int fd : peers) {
    char b;
    // Without blocking or consuming anything, -1 means that an open connection has nothing to
    // read. It would be 0 if the instance had closed it and 1 if it had sent a byte.
    EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "a waiting peer was dropped";
    ::close(fd);
  }
}

TEST_F(SingleInstanceTest, UnusableLocationsMakeTheServiceUnavailable) {
  Inbox inbox;
  // A plain file where the socket should be is never removed.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "tw.ornel.quibquibquib.sock") << "not a socket";
  auto [a, ia] = SingleInstance::acquire(options(inbox), {{"velto"}, "/"}, collect(inbox));
  EXPECT_EQ(a.role, InstanceRole::Unavailable);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "tw.ornel.quibquibquib.sock"));

  // A folder that cannot be created.
  auto o = options(inbox);
  // The parent is the plain file written above, so creating a folder below it must fail.
  o.dir = dir_ / "tw.ornel.quibquibquib.sock" / "below-a-file";
  auto [b, ib] = SingleInstance::acquire(o, {{"velto"}, "/"}, collect(inbox));
  EXPECT_EQ(b.role, InstanceRole::Unavailable);

  // A path too long for a Unix socket.
  o.dir = dir_ / std::string(120, 'd');
  // A Unix socket address on Linux holds 108 bytes of path, so a folder name of 120 characters is
  // too long by itself, wherever the temporary folder lies.
  auto [c, ic] = SingleInstance::acquire(o, {{"velto"}, "/"}, collect(inbox));
  EXPECT_EQ(c.role, InstanceRole::Unavailable);
  EXPECT_NE(c.error.find("too long"), std::string::npos);
}

TEST_F(SingleInstanceTest, ConcurrentStartsMakeExactlyOneInstance) {
  Inbox inbox;
  std::vector<InstanceRole> roles(6);
  // Keeps the primary alive after its thread ends. If it were destroyed there, its socket would go
  // with it, and a slower thread could become a second primary.
  std::vector<std::unique_ptr<SingleInstance>> kept(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of vectors sized beforehand, so these need no lock; i
  // is copied because the loop goes on changing it.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto [o, inst] = SingleInstance::acquire(options(inbox), {{"velto", std::to_string(i)}, "/"}, collect(inbox));
      roles[i] = o.role;
      kept[i] = std::move(inst);
    });
  for (auto& t : threads) t.join();
  // One primary and five forwarded make up all six, so no start was refused or found the service
  // unavailable.
  EXPECT_EQ(std::count(roles.begin(), roles.end(), InstanceRole::Primary), 1);
  EXPECT_EQ(std::count(roles.begin(), roles.end(), InstanceRole::Forwarded), 5);
  ASSERT_TRUE(inbox.wait_for(5, 0));
}

TEST(SingleInstanceWire, EncodeDecode) {
  // The three-character argument contains a zero byte, so the frame cannot rely on terminators to
  // find where an argument ends.
  ForwardedLaunch l{{"velto", "", std::string("a\0b", 3)}, "/x"};
  auto back = SingleInstance::decode(SingleInstance::encode(l));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->cwd, l.cwd);
  std::string frame = SingleInstance::encode(l);
  // decode has to use up the frame exactly: one byte too many, one too few or another tag each
  // gives no launch.
  EXPECT_FALSE(SingleInstance::decode(frame + "x").has_value());
  EXPECT_FALSE(SingleInstance::decode(frame.substr(0, frame.size() - 1)).has_value());
  EXPECT_FALSE(SingleInstance::decode("VLT2" + frame.substr(4)).has_value());
  EXPECT_FALSE(SingleInstance::decode(std::string("VLT1\0\0\0\0", 8)).has_value());
}

// The service claimed before a shell exists: a later launch is forwarded to
// the claimant at once, but the claimant holds what reaches it (launches and
// the service's warnings) until a shell attaches, then delivers it in order
// through the shell's loop; a second attach gets nothing.
TEST_F(SingleInstanceTest, AClaimHoldsLaunchesAndWarningsUntilAShellAttaches) {
  Inbox inbox;
  auto warn = [&inbox](const std::string& w) {
    std::lock_guard<std::mutex> lk(inbox.mu);
    inbox.warnings.push_back(w);
    inbox.cv.notify_all();
  };
  auto claim = InstanceClaim::acquire(dir_, warn, {{"velto"}, "/"});
  ASSERT_EQ(claim->outcome().role, InstanceRole::Primary) << claim->outcome().error;

  // A connection that sends nothing: the service warns.
  int probe = connect_to(dir_ / "tw.ornel.quibquibquib.sock");
  ASSERT_GE(probe, 0);
  ::close(probe);
  for (const char* arg : {"--toggle-transcription", "--cancel"}) {
    // acquire returns once the launch has been handed over, so the two launches reach the claimant
    // in the order of this loop.
    auto later = InstanceClaim::acquire(dir_, warn, {{"velto", arg}, "/w"});
    EXPECT_EQ(later->outcome().role, InstanceRole::Forwarded) << later->outcome().error;
  }
  {
    // The service has already received both launches, yet the callbacks have seen nothing: they
    // are held in the claim.
    std::lock_guard<std::mutex> lk(inbox.mu);
    EXPECT_TRUE(inbox.launches.empty());
    EXPECT_TRUE(inbox.warnings.empty());
  }

  // The shell's loop: tasks posted to it, run here.
  std::vector<std::function<void()>> posted;
  // Only stores the task, which may come from the listener thread; run_posted later runs it on the
  // test's thread.
  auto post = [&](std::function<void()> t) {
    std::lock_guard<std::mutex> lk(inbox.mu);
    posted.push_back(std::move(t));
    inbox.cv.notify_all();
  };
  auto run_posted = [&](std::size_t n) {
    std::vector<std::function<void()>> tasks;
    {
      std::unique_lock<std::mutex> lk(inbox.mu);
      if (!inbox.cv.wait_for(lk, std::chrono::seconds(10), [&] { return posted.size() >= n; })) return false;
      // The swap empties the queue, so the next call waits for newly posted tasks and does not run
      // old ones again.
      tasks.swap(posted);
    }
    // Run after the lock is released: the launch callback locks the same mutex, which is not
    // recursive, and would deadlock.
    for (auto& t : tasks) t();
    return true;
  };
  // The service now belongs to the returned instance, which must be kept for the later launch
  // below to be forwarded.
  auto instance = claim->attach(post, collect(inbox));
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(run_posted(2));
  ASSERT_TRUE(inbox.wait_for(2, 1));
  {
    std::lock_guard<std::mutex> lk(inbox.mu);
    ASSERT_EQ(inbox.launches.size(), 2u);
    EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"velto", "--toggle-transcription"}));
    EXPECT_EQ(inbox.launches[1].args, (std::vector<std::string>{"velto", "--cancel"}));
    EXPECT_EQ(inbox.launches[1].cwd, "/w");
    ASSERT_EQ(inbox.warnings.size(), 1u);
    EXPECT_EQ(inbox.warnings[0], "Second-instance connection closed before a launch was received");
  }
  // Attached: a later launch goes to the shell's loop as it comes.
  EXPECT_EQ(InstanceClaim::acquire(dir_, warn, {{"velto", "--cancel"}, "/"})->outcome().role,
            InstanceRole::Forwarded);
  ASSERT_TRUE(run_posted(1));
  EXPECT_TRUE(inbox.wait_for(3, 1));
  EXPECT_EQ(claim->attach([](std::function<void()>) {}, [](ForwardedLaunch) {}), nullptr);
}
