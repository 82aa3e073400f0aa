// Other X clients of the clipboard, played by a test: an owner of CLIPBOARD
// that answers as scripted (slowly, in drips, with oversized data), and a
// clipboard manager that takes the content of an exiting owner through the
// freedesktop convention (SAVE_TARGETS on CLIPBOARD_MANAGER, then MULTIPLE)
// and owns the clipboard from then on. Each runs on a thread of its own
// with a connection of its own.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/display.hpp"

namespace velto::test {

// A connection and an unmapped window, serving events on a thread. The
// connection is a private one, whose protocol errors (a requestor window
// that has gone) are counted, never fatal.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    d_ = platform::x11::open_private_display(display.c_str());
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
  }
  virtual ~XClient() { stop(); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  void start() {
    thread_ = std::thread([this] {
      on_start();
      while (!stop_) {
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          on_event(ev);
        }
        tick();
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 10);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) {
      XDestroyWindow(d_, w_);
      platform::x11::close_private_display(d_);
      d_ = nullptr;
    }
  }

 protected:
  virtual void on_start() {}
  virtual void on_event(const XEvent& ev) = 0;
  virtual void tick() {}

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  std::string name_of(Atom a) {
    char* n = XGetAtomName(d_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }
  void notify(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = property;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Owns CLIPBOARD with the targets of `targets`; each target is answered by
// its mode.
class ScriptedOwner final : public XClient {
 public:
  enum class Mode {
    Plain,      // the bytes at once
    Slow,       // the bytes after `delay`
    Drip,       // INCR, then one byte after every `delay`, never ending
    Appended,   // one property of `size` bytes, written in 8 MiB appends
  };
  struct Target {
    std::string name;
    Mode mode = Mode::Plain;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::size_t size = 0;
  };

  ScriptedOwner(const std::string& display, std::vector<Target> targets)
      : XClient(display), targets_(std::move(targets)) {}
  ~ScriptedOwner() override { stop(); }

  // Takes the clipboard and starts answering.
  bool own() {
    if (!ok()) return false;
    sel_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
    XSetSelectionOwner(d_, sel_, w_, CurrentTime);
    const bool owned = XGetSelectionOwner(d_, sel_) == w_;
    XFlush(d_);
    start();
    return owned;
  }
  int requests() const { return requests_; }

 private:
  struct Drip {
    Window requestor;
    Atom property;
    std::chrono::steady_clock::time_point next;
    bool waiting_delete = true;
  };
  struct Pending {
    XSelectionRequestEvent req;
    const Target* target;
    std::chrono::steady_clock::time_point due;
  };

  void on_event(const XEvent& ev) override {
    if (ev.type == SelectionRequest) {
      ++requests_;
      const auto& req = ev.xselectionrequest;
      const std::string name = name_of(req.target);
      if (name == "TARGETS") {
        std::vector<long> list{static_cast<long>(atom("TARGETS"))};
        for (const auto& t : targets_) list.push_back(static_cast<long>(atom(t.name.c_str())));
        XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        notify(req, req.property);
        return;
      }
      for (const auto& t : targets_) {
        if (t.name != name) continue;
        pending_.push_back({req, &t, std::chrono::steady_clock::now() + t.delay});
        return;
      }
      notify(req, None);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (auto& d : drips_)
        if (d.requestor == ev.xproperty.window && d.property == ev.xproperty.atom) d.waiting_delete = false;
    }
  }

  void tick() override {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due > now && it->target->mode != Mode::Drip) {
        ++it;
        continue;
      }
      answer(it->req, *it->target);
      it = pending_.erase(it);
    }
    for (auto& d : drips_) {
      if (d.waiting_delete || now < d.next) continue;
      XChangeProperty(d_, d.requestor, d.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
      XFlush(d_);
      d.waiting_delete = true;
      d.next = now + drip_delay_;
    }
  }

  void answer(const XSelectionRequestEvent& req, const Target& t) {
    switch (t.mode) {
      case Mode::Plain:
      case Mode::Slow:
        XChangeProperty(d_, req.requestor, req.property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.bytes.data()), static_cast<int>(t.bytes.size()));
        break;
      case Mode::Drip: {
        XSelectInput(d_, req.requestor, PropertyChangeMask);
        long announced = 1;
        XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&announced), 1);
        drip_delay_ = t.delay;
        drips_.push_back({req.requestor, req.property, std::chrono::steady_clock::now() + t.delay, true});
        break;
      }
      case Mode::Appended: {
        const std::string block(8u << 20, 'A');
        XDeleteProperty(d_, req.requestor, req.property);
        for (std::size_t done = 0; done < t.size; done += block.size())
          XChangeProperty(d_, req.requestor, req.property, XA_STRING, 8, PropModeAppend,
                          reinterpret_cast<const unsigned char*>(block.data()),
                          static_cast<int>(std::min(block.size(), t.size - done)));
        break;
      }
    }
    notify(req, req.property);
  }

  std::vector<Target> targets_;
  std::vector<Pending> pending_;
  std::vector<Drip> drips_;
  std::chrono::milliseconds drip_delay_{100};
  Atom sel_ = None, incr_ = None;
  std::atomic<int> requests_{0};
};

// A clipboard manager: owns CLIPBOARD_MANAGER; asked for SAVE_TARGETS by the
// clipboard's owner, it reads the listed targets with one MULTIPLE request,
// answers, and owns the clipboard with them once that owner is gone.
class TestClipboardManager final : public XClient {
 public:
  explicit TestClipboardManager(const std::string& display) : XClient(display) {}
  ~TestClipboardManager() override { stop(); }

  bool run() {
    if (!ok()) return false;
    sel_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    multiple_ = atom("MULTIPLE");
    pair_ = atom("ATOM_PAIR");
    multi_prop_ = atom("TEST_MANAGER_MULTIPLE");
    XSetSelectionOwner(d_, manager_, w_, CurrentTime);
    const bool owned = XGetSelectionOwner(d_, manager_) == w_;
    XFlush(d_);
    start();
    return owned;
  }

  // What the manager was asked to save, and what it got.
  int save_requests() const { return save_requests_; }
  std::map<std::string, std::string> saved() const {
    std::lock_guard<std::mutex> g(mu_);
    return saved_;
  }
  bool owns_clipboard() const { return owns_clipboard_; }

 private:
  void on_event(const XEvent& ev) override {
    if (ev.type == SelectionRequest) {
      const auto& req = ev.xselectionrequest;
      if (req.selection == manager_ && name_of(req.target) == "SAVE_TARGETS") {
        ++save_requests_;
        save_from(req);
      } else if (req.selection == sel_ && owns_clipboard_) {
        serve(req);
      } else {
        notify(req, None);
      }
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == sel_) {
      owns_clipboard_ = false;
    }
  }

  void tick() override {
    // Once the owner that handed its content over is gone, the manager
    // serves it.
    if (!take_over_ || owns_clipboard_ || XGetSelectionOwner(d_, sel_) != None) return;
    XSetSelectionOwner(d_, sel_, w_, CurrentTime);
    owns_clipboard_ = XGetSelectionOwner(d_, sel_) == w_;
    take_over_ = false;
    XFlush(d_);
  }

  // Reads a property of our window in whole and deletes it.
  std::optional<std::string> take(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success ||
        type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::string out(reinterpret_cast<const char*>(data), n * unit);
    XFree(data);
    return out;
  }

  // Waits (bounded) for the answer to our MULTIPLE conversion, handling
  // nothing else meanwhile.
  bool wait_notify() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      XEvent ev;
      if (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &ev)) return ev.xselection.property != None;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return false;
  }

  void save_from(const XSelectionRequestEvent& req) {
    // The owner lists what to save in its property (ATOM); ask for all of
    // it at once.
    std::vector<Atom> wanted;
    if (req.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, req.requestor, req.property, 0, 1024, False, XA_ATOM, &type, &format, &n, &after,
                             &data) == Success && data) {
        const long* atoms = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < n; ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
        XFree(data);
      }
    }
    std::vector<long> pairs;
    std::vector<Atom> props;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Atom p = atom(("TEST_MANAGER_" + std::to_string(i)).c_str());
      props.push_back(p);
      pairs.push_back(static_cast<long>(wanted[i]));
      pairs.push_back(static_cast<long>(p));
    }
    XChangeProperty(d_, w_, multi_prop_, pair_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(d_, sel_, multiple_, multi_prop_, w_, CurrentTime);
    XFlush(d_);
    bool got = wait_notify();
    if (got) {
      auto answered = take(multi_prop_);
      std::vector<long> back(answered ? answered->size() / sizeof(long) : 0);
      if (answered) std::memcpy(back.data(), answered->data(), back.size() * sizeof(long));
      std::lock_guard<std::mutex> g(mu_);
      for (std::size_t i = 0; i + 1 < back.size() && i / 2 < wanted.size(); i += 2) {
        if (static_cast<Atom>(back[i + 1]) == None) continue;
        if (auto bytes = take(props[i / 2])) saved_[name_of(wanted[i / 2])] = *bytes;
      }
      got = !saved_.empty();
    }
    take_over_ = got;
    notify(req, got ? req.property : None);
  }

  void serve(const XSelectionRequestEvent& req) {
    const std::string name = name_of(req.target);
    std::lock_guard<std::mutex> g(mu_);
    if (name == "TARGETS") {
      std::vector<long> list{static_cast<long>(atom("TARGETS"))};
      for (const auto& [k, v] : saved_) list.push_back(static_cast<long>(atom(k.c_str())));
      XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      notify(req, req.property);
      return;
    }
    auto it = saved_.find(name);
    if (it == saved_.end()) {
      notify(req, None);
      return;
    }
    XChangeProperty(d_, req.requestor, req.property, name == "STRING" ? XA_STRING : atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(it->second.data()),
                    static_cast<int>(it->second.size()));
    notify(req, req.property);
  }

  Atom sel_ = None, manager_ = None, multiple_ = None, pair_ = None, multi_prop_ = None;
  mutable std::mutex mu_;
  std::map<std::string, std::string> saved_;
  std::atomic<int> save_requests_{0};
  std::atomic<bool> owns_clipboard_{false};
  bool take_over_ = false;
};

}  // namespace velto::test
