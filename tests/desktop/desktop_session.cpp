#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/process/process.hpp"
#include "support/eventually.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
namespace proc = velto::platform::process;
using Clock = std::chrono::steady_clock;

// How long each of the desktop's parts may take to come up. On a machine
// busy with many desktops at once, Xvfb alone has taken over 15 s to be
// ready; a part that is up ends its wait at once.
constexpr std::chrono::seconds kStartLimit{60};

std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/libexec:/usr/lib/at-spi2-core";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Children we started and have not reaped, by pid. The Child objects own the
// pidfds; keeping them here lets stop() reap exactly the process we started.
std::map<int, proc::Child>& children() {
  static std::map<int, proc::Child> table;
  return table;
}

// `pipe_err`: only for a child whose error output is read to its end; a
// daemon's error output goes to the test's own, since a pipe nobody reads
// fills up and stops the daemon at its next line (a bus that logs each
// failed activation, for one).
std::expected<proc::Child, std::string> spawn_child(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env, bool pipe_out, bool pipe_err) {
  proc::SpawnOptions o;
  o.program = find_on_path(argv.at(0));
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = env;
  o.pipe_stdin = false;
  o.pipe_stdout = pipe_out;
  o.pipe_stderr = pipe_err;
  o.own_process_group = true;
  auto child = proc::Child::spawn(o);
  if (!child) return std::unexpected("cannot start " + argv[0] + ": " + child.error().message());
  return std::move(*child);
}

// Reads a line from `fd` within `limit` (the first line a daemon prints).
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("timed out waiting for output");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::unexpected("output closed before a line arrived");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool window_manager_running(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && items == 1) {
    found = true;
  }
  if (data) XFree(data);
  return found;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(
    const DesktopOptions& options) {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  if (auto ok = s->launch(options); !ok) return std::unexpected(ok.error());
  return s;
}

std::expected<void, std::string> DesktopSession::launch(const DesktopOptions& options) {
  ::chmod(dir_.path().c_str(), 0700);

  // Xvfb picks a free display itself and writes its number to -displayfd.
  auto xvfb = spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0",
                           std::to_string(options.width) + "x" + std::to_string(options.height) +
                               "x24",
                           "-nolisten", "tcp", "-noreset", "+extension", "RANDR"},
                          {}, true, false);
  if (!xvfb) return std::unexpected(xvfb.error());
  auto xout = xvfb->take_stdout();
  int xpid = xvfb->pid();
  children().emplace(xpid, std::move(*xvfb));
  pids_.push_back(xpid);
  auto number = read_line(xout.get(), kStartLimit);
  if (!number || number->empty()) {
    return std::unexpected("Xvfb did not report a display: " +
                           (number ? std::string("empty line") : number.error()));
  }
  display_ = ":" + *number;

  if (options.session_bus) {
    auto bus = spawn_child({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + (dir_.path() / "bus").string(),
                            "--print-address=1"},
                           // What the bus starts on demand (a keyring, its
                           // prompts) belongs to this desktop, never to one a
                           // test of the same process had before; without the
                           // accessibility bus it gets no display at all.
                           {{"DISPLAY", options.accessibility ? display_ : std::string()},
                            {"XDG_RUNTIME_DIR", dir_.path().string()},
                            {"DBUS_SESSION_BUS_ADDRESS", ""}},
                           true, false);
    if (!bus) return std::unexpected(bus.error());
    auto bout = bus->take_stdout();
    int bpid = bus->pid();
    children().emplace(bpid, std::move(*bus));
    pids_.push_back(bpid);
    auto address = read_line(bout.get(), kStartLimit);
    if (!address) return std::unexpected("dbus-daemon did not report its address: " + address.error());
    bus_address_ = *address;
  }

  if (options.window_manager) {
    int pid = spawn({"openbox", "--sm-disable"});
    if (pid < 0) return std::unexpected("cannot start openbox");
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) return std::unexpected("cannot open display " + display_);
    bool up = wait_for([&] { return window_manager_running(dpy); }, kStartLimit);
    XCloseDisplay(dpy);
    if (!up) return std::unexpected("openbox did not take the display within 60 s");
  }

  if (options.compositor) {
    // xcompmgr draws every window onto the screen, see-through ones blended
    // over what lies beneath, and owns the screen's compositing selection
    // once it does.
    int pid = spawn({"xcompmgr"});
    if (pid < 0) return std::unexpected("cannot start xcompmgr");
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) return std::unexpected("cannot open display " + display_);
    const Atom selection = XInternAtom(dpy, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy))).c_str(), False);
    bool up = wait_for([&] { return XGetSelectionOwner(dpy, selection) != None; }, kStartLimit);
    XCloseDisplay(dpy);
    if (!up) return std::unexpected("xcompmgr did not take the display within 60 s");
  }

  if (options.accessibility) {
    if (bus_address_.empty()) return std::unexpected("the accessibility bus needs the session bus");
    int pid = spawn({"at-spi-bus-launcher", "--launch-immediately"});
    if (pid < 0) return std::unexpected("cannot start at-spi-bus-launcher");
    // Asked before the launcher has taken its name, the bus would start a
    // second launcher of its own, with a second accessibility bus: the
    // program could announce itself on one while the test reads the other.
    bool up = wait_for(
        [&] {
          auto r = run({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply=literal",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                       2s);
          return r.exit_code == 0 && r.out.find("true") != std::string::npos;
        },
        kStartLimit);
    if (!up) return std::unexpected("the accessibility bus launcher did not take its name within 60 s");
    std::string a11y_address;
    up = wait_for(
        [&] {
          auto r = run({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                       2s);
          if (r.exit_code != 0) return false;
          std::erase_if(r.out, [](char c) { return c == ' ' || c == '\n'; });
          a11y_address = r.out;
          return !a11y_address.empty();
        },
        kStartLimit);
    if (!up) return std::unexpected("the accessibility bus did not answer within 60 s");
    // The registry, which every program announces itself to when it starts,
    // is started on the bus's first call for it. Started here, a program
    // never waits on that start (a program whose announcement times out
    // stays off the bus for good).
    up = wait_for(
        [&] {
          return run({"dbus-send", "--bus=" + a11y_address, "--print-reply", "--dest=org.a11y.atspi.Registry",
                      "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties.Get",
                      "string:org.a11y.atspi.Accessible", "string:ChildCount"},
                     20s)
                     .exit_code == 0;
        },
        kStartLimit);
    if (!up) return std::unexpected("the accessibility registry did not answer within 60 s");
  }
  return {};
}

DesktopSession::~DesktopSession() {
  // A test process pointed at this desktop may hold GLib's shared connection
  // to its session bus (GSettings, GTK), which raises SIGTERM in the process
  // when the bus goes away: that connection lets go quietly instead.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && !bus_address_.empty() &&
                                                                     bus_address_ == address)
    detach_session_bus();
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
}

std::vector<std::pair<std::string, std::string>> DesktopSession::environment() const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", display_}, {"XDG_RUNTIME_DIR", dir_.path().string()}};
  if (!bus_address_.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  env.emplace_back("NO_AT_BRIDGE", "0");
  return env;
}

void DesktopSession::apply_to_environment() const {
  for (const auto& [k, v] : environment()) ::setenv(k.c_str(), v.c_str(), 1);
}

ToolResult DesktopSession::run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) const {
  ToolResult result;
  auto child = spawn_child(argv, environment(), true, true);
  if (!child) {
    result.err = child.error();
    return result;
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const auto deadline = Clock::now() + limit;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd p[2] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = ::poll(p, 2, static_cast<int>(std::max<long>(left.count(), 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  auto status = child->wait_until(velto::utils::real_clock(),
                                  velto::utils::real_clock().now() +
                                      std::chrono::duration_cast<velto::utils::Clock::Duration>(
                                          std::max(deadline - Clock::now(), Clock::duration(0))));
  if (status && *status && !(*status)->signaled) {
    result.exit_code = (*status)->code;
  } else {
    ::kill(-child->pid(), SIGKILL);
    (void)child->kill();
    (void)child->wait();
  }
  return result;
}

std::string DesktopSession::output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  auto r = run(argv, limit);
  if (r.exit_code != 0) return {};
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

int DesktopSession::spawn(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
  auto env = environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto child = spawn_child(argv, env, false, false);
  if (!child) return -1;
  int pid = child->pid();
  children().emplace(pid, std::move(*child));
  pids_.push_back(pid);
  return pid;
}

int DesktopSession::stop(int pid, std::chrono::milliseconds grace) {
  auto it = children().find(pid);
  if (it == children().end()) return -1;
  proc::Child child = std::move(it->second);
  children().erase(it);
  std::erase(pids_, pid);
  // The group this child leads: everything it started that stayed in it.
  ::kill(-pid, SIGTERM);
  auto& clock = velto::utils::real_clock();
  auto status = child.wait_until(
      clock, clock.now() + std::chrono::duration_cast<velto::utils::Clock::Duration>(grace));
  ::kill(-pid, SIGKILL);
  if (!status || !*status) {
    (void)child.kill();
    auto s = child.wait();
    if (!s) return -1;
    return s->signaled ? 128 + s->signal : s->code;
  }
  return (*status)->signaled ? 128 + (*status)->signal : (*status)->code;
}

bool activate(const DesktopSession& desktop, const std::string& id) {
  if (id.empty()) return false;
  return eventually(
      [&] {
        desktop.run({"xdotool", "windowactivate", id}, std::chrono::seconds(5));
        return eventually([&] { return desktop.output({"xdotool", "getactivewindow"}) == id; },
                          std::chrono::seconds(2), std::chrono::milliseconds(50));
      },
      std::chrono::seconds(20), std::chrono::milliseconds(0));
}

}  // namespace velto::test
