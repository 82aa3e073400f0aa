// Drives the built `velto` executable as a user would: real processes, a
// private runtime folder and data folder per test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

// A file that does not exist yet reads as an empty string, so a test can poll the log before the
// program has created it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Polls `done` until it holds or 20 s pass.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A socket file alone proves little, since it outlives a killed process. Only a successful connect
// shows that somebody is listening.
bool accepts_connections(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Holds the paths of the output files rather than their text, so the output can be read while the
// process is still running, and copies of a Proc see the same files.
struct Proc {
  pid_t pid = -1;
  fs::path out, err;
  std::string stdout_text() const { return read_file(out); }
  std::string stderr_text() const { return read_file(err); }
};

// Gives each test its own folder tree and runs the program inside it. env_ is the complete
// environment of a child, so nothing such as a display variable leaks in from the machine; a test
// changes it before calling start. started_ remembers each child until it is reaped, so that
// TearDown can end whatever a failed test left running.
class VeltoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "t";
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "data");
    env_["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env_["XDG_DATA_HOME"] = (root_ / "data").string();
    env_["HOME"] = root_.string();
    env_["PATH"] = "/usr/bin:/bin";
  }
  void TearDown() override {
    // Children go first: a process still running could write into the tree while it is being
    // removed.
    for (auto& p : started_)
      if (p.pid > 0) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
      }
    fs::remove_all(root_);
  }

  Proc start(const std::vector<std::string>& args, const fs::path& exe = kVelto) {
    // Static, so the numbers go on across the tests of one run and no two children share an output
    // file.
    static int counter = 0;
    Proc p;
    p.out = root_ / ("out-" + std::to_string(++counter));
    p.err = root_ / ("err-" + std::to_string(counter));
    std::vector<std::string> env_text;
    for (auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    // The pointers are taken only after env_text is complete, because a growing vector moves its
    // strings and would leave them dangling. The same holds for argv below.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child works in root_, so a file it writes by a relative path turns up there, which the
    // test without a home folder relies on.
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    const int rc = posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    started_.push_back(p);
    return p;
  }

  // Exit status, or -1 when the process did not end within 20 s (then killed),
  // or 128 + signal.
  int wait(Proc& p) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the poll succeeds only once the
    // child has ended and been reaped.
    const bool ended = eventually([&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; });
    if (!ended) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &status, 0);
      forget(p);
      return -1;
    }
    forget(p);
    // A process ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // For commands that end by themselves; a resident instance would be killed after 20 s and give
  // -1.
  int run(const std::vector<std::string>& args, Proc* out = nullptr) {
    Proc p = start(args);
    const int status = wait(p);
    if (out) *out = p;
    return status;
  }

  // A reaped pid may be given to another process, so it is struck from started_ before TearDown
  // could send SIGKILL to it. The caller's own Proc keeps its number.
  void forget(const Proc& p) {
    for (auto& s : started_)
      if (s.pid == p.pid) s.pid = -1;
  }

  // Both paths match the environment made by SetUp. A test that moves the data or runtime folder
  // has to look elsewhere.
  fs::path socket_path() const { return root_ / "run" / "tw.ornel.quibquibquib.sock"; }
  fs::path log_path() const { return root_ / "data" / "tw.ornel.quibquibquib" / "logs" / "velto.log"; }

  Proc start_instance() {
    Proc p = start({});
    // This waits for the socket file only, which can exist shortly before the process listens. A
    // test that needs a connection also polls accepts_connections.
    EXPECT_TRUE(eventually([&] { return fs::is_socket(socket_path()); })) << p.stderr_text();
    return p;
  }

  velto::test::TempDir tmp_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::vector<Proc> started_;
};

}  // namespace

TEST_F(VeltoE2E, HelpListsTheOptionsAndExitsZero) {
  Proc p;
  ASSERT_EQ(run({"--help"}, &p), 0);
  const std::string out = p.stdout_text();
  std::size_t at = 0;
  for (const char* name : {"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process",
                           "--cancel", "--debug", "--transcribe-file", "--model", "--device-index",
                           "--list-devices", "--list-models", "--repeat", "--json"}) {
    const auto pos = out.find(name, at);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << out;
    at = pos + std::strlen(name);
  }
  EXPECT_NE(out.find("Velto - Speech to Text"), std::string::npos);
}

TEST_F(VeltoE2E, UsageErrorsExitTwo) {
  // Three rows come close to the worker switch: after another option, in other letter case, and
  // with a value. Each must end as a usage error instead of starting a worker.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"--nope"}, {"--debug", "--debug"}, {"--repeat", "-1"}, {"--device-index", "x"},
      {"--repeat", "18446744073709551616"}, {"--debug", "--transcribe-worker"}, {"--cpu-only"},
      {"--Transcribe-Worker"}, {"--transcribe-worker=1"}};
  for (const auto& args : cases) {
    Proc p;
    EXPECT_EQ(run(args, &p), 2) << args[0];
    EXPECT_TRUE(p.stderr_text().starts_with("error: ")) << args[0] << ": " << p.stderr_text();
    EXPECT_TRUE(p.stdout_text().empty());
  }
}

TEST_F(VeltoE2E, WorkerSwitchOnlyAsTheExactFirstArgument) {
  Proc p;
  // The exit status is left open. What counts is that --cpu-only, a usage error on its own, brings
  // up no usage text once the worker switch stands first.
  run({"--transcribe-worker", "--cpu-only"}, &p);
  EXPECT_EQ(p.stderr_text().find("Usage: velto"), std::string::npos) << p.stderr_text();
  EXPECT_FALSE(fs::exists(log_path()));  // the worker never writes the log file
}

TEST_F(VeltoE2E, SecondLaunchesReachTheRunningInstance) {
  // The log lines below are still expected in the file, so this setting must not silence it.
  env_["VELTO_LOG"] = "off";
  Proc first = start_instance();

  EXPECT_EQ(run({"--toggle-transcription"}), 0);
  // The text after "binding=transcribe" matters: the post-processing binding starts with the same
  // word and would otherwise match too.
  const std::string toggle = "Coordinator input queued: binding=transcribe source=CLI pressed=true";
  ASSERT_TRUE(eventually([&] { return read_file(log_path()).find(toggle) != std::string::npos; }));

  // Priority: the post-processing toggle wins over --cancel.
  EXPECT_EQ(run({"--cancel", "--toggle-post-process"}), 0);
  const std::string post = "Coordinator input queued: binding=transcribe_with_post_process source=CLI pressed=true";
  ASSERT_TRUE(eventually([&] { return read_file(log_path()).find(post) != std::string::npos; }));

  EXPECT_EQ(run({"--cancel"}), 0);
  ASSERT_TRUE(eventually([&] {
    return read_file(log_path()).find("Operation cancellation completed - returned to idle state") !=
           std::string::npos;
  }));

  // A headless command runs in its own process.
  Proc headless;
  EXPECT_EQ(run({"--list-models"}, &headless), 0);
  // An invalid second launch forwards nothing.
  EXPECT_EQ(run({"--TOGGLE-TRANSCRIPTION"}), 2);

  ::kill(first.pid, SIGTERM);
  // SIGTERM is handled as a normal end; an unhandled one would give 128 + 15 = 143.
  EXPECT_EQ(wait(first), 0);
  const std::string log = read_file(log_path());
  // Two toggles give two inputs, and only the lone --cancel gives a cancellation. The --cancel
  // sent with a toggle, the listing and the invalid launch must add nothing.
  EXPECT_EQ(count_of(log, "Coordinator input queued"), 2u) << log;
  EXPECT_EQ(count_of(log, "Initiating operation cancellation..."), 1u) << log;
  // A normal end removes the socket, unlike the crash tested further down.
  EXPECT_FALSE(fs::exists(socket_path()));
}

// A running instance that cannot answer (stopped with SIGSTOP): the second
// launch is refused with an error and a non-zero status instead of running as
// a second instance, and the first instance, once resumed, does not act on
// the launch it never confirmed.
TEST_F(VeltoE2E, AnUnansweredHandOverIsRefusedAndNeverDeliveredLater) {
  Proc first = start_instance();
  // The socket must be listening before the process is frozen. The kernel can then still complete
  // the second launch's connection, so the launch is sent but gets no answer.
  ASSERT_TRUE(eventually([&] { return accepts_connections(socket_path()); }));
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  // A signal takes effect once the process is next scheduled: on a loaded
  // machine it could still answer for a moment.
  int stopped = 0;
  // WUNTRACED makes waitpid report a stop as well as an end. The child is not reaped by this, so
  // wait(first) still works at the end.
  ASSERT_EQ(::waitpid(first.pid, &stopped, WUNTRACED), first.pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  Proc second;
  const int status = run({"--toggle-transcription"}, &second);
  ::kill(first.pid, SIGCONT);
  EXPECT_EQ(status, 1);
  EXPECT_NE(second.stderr_text().find("error: another velto instance is running but did not take this launch: "
                                      "the running instance did not acknowledge the launch\n"),
            std::string::npos)
      << second.stderr_text();
  // The resumed instance reads the stale launch and drops it.
  ASSERT_TRUE(eventually([&] {
    return read_file(log_path()).find("Second-instance launch withdrawn by its sender; dropped") != std::string::npos;
  })) << read_file(log_path());
  // The zero means something only after the "dropped" line has appeared; before that the launch
  // might simply not have been read.
  EXPECT_EQ(count_of(read_file(log_path()), "Coordinator input queued"), 0u);
  // It is still the one instance, and takes the next launch.
  EXPECT_EQ(run({"--toggle-transcription"}), 0);
  EXPECT_TRUE(eventually(
      [&] { return read_file(log_path()).find("binding=transcribe source=CLI") != std::string::npos; }));
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait(first), 0);
}

TEST_F(VeltoE2E, SocketOfACrashedInstanceIsRecovered) {
  Proc crashed = start_instance();
  ::kill(crashed.pid, SIGKILL);
  wait(crashed);
  // SIGKILL leaves no chance to tidy up, so the file stays behind with nobody listening on it.
  ASSERT_TRUE(fs::is_socket(socket_path()));

  EXPECT_FALSE(accepts_connections(socket_path()));

  // start_instance would not do here: the stale file satisfies its check at once, before the new
  // process has done anything.
  Proc next = start({});
  // The new process replaces the stale socket with a listening one ...
  ASSERT_TRUE(eventually([&] { return accepts_connections(socket_path()); }));
  // ... and a toggle reaches it.
  EXPECT_EQ(run({"--toggle-transcription"}), 0);
  EXPECT_TRUE(eventually(
      [&] { return read_file(log_path()).find("binding=transcribe source=CLI") != std::string::npos; }));
  ::kill(next.pid, SIGINT);
  EXPECT_EQ(wait(next), 0);
}

TEST_F(VeltoE2E, LogLinesGoToTheFileAndHeadlessConsoleIsStandardError) {
  env_["VELTO_LOG"] = "velto_app_lib=info";
  Proc p;
  ASSERT_EQ(run({"--list-devices"}, &p), 0);
  const std::string line_tail = "[velto_app_lib][INFO] Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"~implicit~\")";
  EXPECT_NE(p.stderr_text().find(line_tail), std::string::npos) << p.stderr_text();
  // Standard output stays free of log lines, so it carries only the listing.
  EXPECT_EQ(p.stdout_text().find("Vulkan layer policy"), std::string::npos);
  const std::string log = read_file(log_path());
  ASSERT_FALSE(log.empty());
  // "[YYYY-MM-DD][HH:MM:SS][velto_app_lib][INFO] ..."
  ASSERT_GE(log.size(), 22u);
  // The date takes positions 0 to 11 and the time 12 to 21, so the rest of the line starts at 22.
  // The policy line must also be the first one in the file.
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log[5], '-');
  EXPECT_EQ(log[11], ']');
  EXPECT_EQ(log[12], '[');
  EXPECT_EQ(log[15], ':');
  EXPECT_EQ(log[21], ']');
  EXPECT_EQ(log.substr(22, line_tail.size()), line_tail);
}

TEST_F(VeltoE2E, UnusableDataFolderStopsAtTheModelRegistry) {
  // Neither the instance socket nor the log file can be placed: both are
  // reported and start-up goes on, until the model registry, which cannot
  // live without its folder, stops the program before any window shows.
  std::ofstream(root_ / "plain-file") << "x";
  // A regular file stands where a folder is needed, so creating the data folder fails whatever
  // rights the test runs with.
  env_["XDG_DATA_HOME"] = (root_ / "plain-file" / "data").string();
  env_.erase("XDG_RUNTIME_DIR");
  env_["VELTO_LOG"] = "\xff";  // not UTF-8: console at info
  Proc p = start({});
  ASSERT_TRUE(eventually([&] {
    return p.stdout_text().find("Single-instance forwarding unavailable: cannot create") != std::string::npos;
  })) << p.stdout_text() << p.stderr_text();
  // The program ends by itself here; no signal is sent.
  EXPECT_EQ(wait(p), 101);
  EXPECT_NE(p.stderr_text().find("Failed to initialize model manager: "), std::string::npos) << p.stderr_text();
}

TEST_F(VeltoE2E, PortableModeKeepsDataBesideTheExecutable) {
  const fs::path app = root_ / "app";
  fs::create_directories(app);
  fs::copy_file(kVelto, app / "velto");
  // Modules are looked up beside the running file, so they are copied along with it. The desktop
  // module is left out, and the program runs without windows.
  fs::copy_file(kVelto.parent_path() / "libvelto-app.so", app / "libvelto-app.so");
  fs::copy_file(kVelto.parent_path() / "libvelto-listing.so", app / "libvelto-listing.so");
  std::ofstream(app / "portable") << "Velto Portable Mode\n";
  // This and the config folder point elsewhere on purpose: portable mode must win over both.
  env_["HF_HOME"] = "/somewhere/else";
  env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env_.erase("XDG_RUNTIME_DIR");  // the socket too stays beside the executable
  Proc p = start({"--list-models"}, app / "velto");
  ASSERT_EQ(wait(p), 0);
  // Position 0 means the portable notice comes before any other output on standard error.
  EXPECT_EQ(p.stderr_text().substr(0, 200).find("[portable] data dir: " + (app / "Data").string() + "\n"), 0u)
      << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("[portable] Hugging Face home: " + (app / "Data" / "huggingface").string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(app / "Data" / "logs" / "velto.log"));
  EXPECT_TRUE(fs::is_directory(app / "Data" / "models"));

  // The resident instance, a forwarded launch and a second headless listing.
  Proc resident = start({}, app / "velto");
  // The socket lies in the portable data folder, so start_instance, which watches the usual path,
  // cannot be used.
  ASSERT_TRUE(eventually([&] { return fs::is_socket(app / "Data" / "tw.ornel.quibquibquib.sock"); })) << resident.stderr_text();
  EXPECT_TRUE(eventually([&] { return fs::exists(app / "Data" / "settings_store.json"); }));
  Proc toggle = start({"--toggle-transcription"}, app / "velto");
  EXPECT_EQ(wait(toggle), 0);
  Proc devices = start({"--list-devices"}, app / "velto");
  wait(devices);
  ::kill(resident.pid, SIGTERM);
  EXPECT_EQ(wait(resident), 0);

  // Nothing at all went into the per-user folders.
  for (const auto& dir : {root_ / "data", root_ / "config", root_ / ".local", root_ / ".config"}) {
    if (!fs::exists(dir)) continue;
    // SetUp itself creates the data folder, so an existing folder is no failure, only something
    // inside it.
    for (const auto& e : fs::recursive_directory_iterator(dir)) ADD_FAILURE() << "created " << e.path();
  }
}

TEST_F(VeltoE2E, WithoutAHomeFolderTheProgramRefusesToStart) {
  env_.erase("HOME");
  // XDG_DATA_HOME has to go too, since it could supply the data folder without HOME.
  env_.erase("XDG_DATA_HOME");
  env_.erase("XDG_RUNTIME_DIR");
  // A headless listing and a plain start must both be refused in the same way.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list-models"}, std::vector<std::string>{}}) {
    Proc p;
    EXPECT_EQ(run(args, &p), 1);
    EXPECT_NE(p.stderr_text().find("error: cannot locate the data folder: HOME is not set to an absolute path\n"),
              std::string::npos)
        << p.stderr_text();
    // Nothing was written beside the working folder either.
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_TRUE(e.path().filename().string().starts_with("out-") || e.path().filename().string().starts_with("err-") ||
                  e.path().filename() == "run" || e.path().filename() == "data")
          << e.path();
  }
}

TEST_F(VeltoE2E, TheLogFileAndItsFolderArePrivate) {
  ASSERT_EQ(run({"--list-models"}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others. The folder checked next is the log folder, which SetUp did not create, so
  // its mode comes from the program.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
