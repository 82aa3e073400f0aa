/*
 * Implements the hook host on X11: the RECORD extension observes input, passive grabs on the root
 * window hold keys and buttons back from other clients, and D-Bus signals report lock, unlock and
 * resume. Each installed hook has a reader thread that queues raw events and writes to an eventfd;
 * pump() runs a private GLib context, empties the queue and calls the hook procedures on its own
 * thread. Only the event queue and the readers' start results cross threads, under queue_mu_. The
 * control connection creates and disables record contexts, sets grabs and sends synthetic keys, so
 * it must outlive the hooks.
 */
#include "velto-keys/backend/x11/x11_host.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "velto-keys/hook/vk_table.hpp"

namespace velto::keys::x11 {

namespace {

// A vk of 0 marks a keycode without a virtual key; key_states() and keycode_for() skip such
// entries.
struct KeyInfo {
  std::uint16_t vk{0};
  bool extended{false};
};

// Virtual-key code and extended flag by evdev code (X keycode - 8).
std::array<KeyInfo, 256> positional_table() {
  std::array<KeyInfo, 256> t{};
  auto set = [&t](int code, std::uint16_t vk, bool ext = false) { t[code] = {vk, ext}; };
  set(1, 27);
  // Code 2 gives '1' and code 10 gives '9'; '0' follows on code 11, outside the run.
  for (int i = 2; i <= 10; ++i) set(i, static_cast<std::uint16_t>('1' + (i - 2)));
  set(11, '0');
  set(12, 189); set(13, 187); set(14, 8); set(15, 9);
  const char* row1 = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) set(16 + i, static_cast<std::uint16_t>(row1[i]));
  set(26, 219); set(27, 221); set(28, 13); set(29, vk::LCONTROL);
  const char* row2 = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) set(30 + i, static_cast<std::uint16_t>(row2[i]));
  set(39, 186); set(40, 222); set(41, 192); set(42, vk::LSHIFT); set(43, 220);
  const char* row3 = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) set(44 + i, static_cast<std::uint16_t>(row3[i]));
  set(51, 188); set(52, 190); set(53, 191); set(54, vk::RSHIFT); set(55, 106);
  set(56, vk::LMENU); set(57, 32); set(58, 20);
  for (int i = 0; i < 10; ++i) set(59 + i, static_cast<std::uint16_t>(112 + i));  // F1-F10
  set(69, 144); set(70, 145);
  set(71, 103); set(72, 104); set(73, 105); set(74, 109);
  set(75, 100); set(76, 101); set(77, 102); set(78, 107);
  set(79, 97); set(80, 98); set(81, 99); set(82, 96); set(83, 110);
  set(86, 226); set(87, 122); set(88, 123);
  set(96, 13, true); set(97, vk::RCONTROL, true); set(98, 111, true); set(99, 44, true);
  set(100, vk::RMENU, true); set(102, 36, true); set(103, 38, true); set(104, 33, true);
  set(105, 37, true); set(106, 39, true); set(107, 35, true); set(108, 40, true);
  set(109, 34, true); set(110, 45, true); set(111, 46, true);
  set(113, 173, true); set(114, 174, true); set(115, 175, true); set(119, 19);
  set(125, vk::LWIN, true); set(126, vk::RWIN, true); set(127, 93, true);
  set(163, 176, true); set(164, 179, true); set(165, 177, true); set(166, 178, true);
  // Code 183 gives 124 and code 194 gives 135.
  for (int i = 0; i < 12; ++i) set(183 + i, static_cast<std::uint16_t>(124 + i));  // F13-F24
  return t;
}

// read_layout() leaves this range alone, so keypad keys keep their positional codes under every
// layout.
bool is_keypad_vk(std::uint16_t vk) { return vk >= 96 && vk <= 111; }

// X reports wheel movement as buttons 4 to 7, which is why the extra buttons start at 8. An empty
// result tells apply_blocking() to look for a keycode instead.
std::optional<unsigned> button_of(Key key) {
  switch (key.value) {
    case Key::MouseLeft: return 1;
    case Key::MouseMiddle: return 2;
    case Key::MouseRight: return 3;
    case Key::MouseX1: return 8;
    case Key::MouseX2: return 9;
    default: return std::nullopt;
  }
}

// The X modifier mask of a hotkey whose modifiers X can express (each pair
// either both sides or neither, no Fn); nothing otherwise.
std::optional<std::uint16_t> grab_mask(Modifiers m) {
  // An empty result means the hotkey cannot be grabbed, which differs from a mask of 0, the valid
  // result for a hotkey without modifiers.
  if (m.intersects(Modifiers::FN)) return std::nullopt;
  struct Pair {
    Modifiers both;
    std::uint16_t mask;
  };
  const Pair pairs[] = {{Modifiers::CTRL, ControlMask}, {Modifiers::SHIFT, ShiftMask},
                        {Modifiers::OPT, Mod1Mask}, {Modifiers::CMD, Mod4Mask}};
  std::uint16_t mask = 0;
  for (const Pair& p : pairs) {
    const Modifiers held = m & p.both;
    if (held.empty()) continue;
    // X modifier masks do not tell left from right, so a hotkey that asks for one side cannot be
    // expressed; grabbing it anyway would also block the other side. Both Ctrl bits plus both
    // Shift bits give ControlMask | ShiftMask, 4 | 1 = 5.
    if (held != p.both) return std::nullopt;
    mask |= p.mask;
  }
  return mask;
}

class X11Host final : public HookHost {
 public:
  // Takes ownership of ctrl, which the destructor closes. The GLib context has to exist before the
  // two fd sources are attached to it.
  X11Host(Display* ctrl, std::string display_name)
      : ctrl_(ctrl), name_(std::move(display_name)), info_(positional_table()) {
    xcb_ = XGetXCBConnection(ctrl_);
    root_ = DefaultRootWindow(ctrl_);
    read_layout();
    context_ = g_main_context_new();
    // Non-blocking mode lets the read loop in on_fd() end once the counter is empty instead of
    // hanging the pump.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_source_ = add_fd_source(wake_fd_);
    ctrl_source_ = add_fd_source(ConnectionNumber(ctrl_));
    refresh_keymap();
  }

  ~X11Host() override {
    clear_grabs();
    // Closing a hook joins its reader thread, which may still call wake(). That is why the hooks
    // go before the eventfd is closed, and the control connection, which close_hook() needs, goes
    // last.
    for (auto& [handle, hook] : hooks_) close_hook(*hook);
    hooks_.clear();
    destroy_source(wake_source_);
    destroy_source(ctrl_source_);
    if (wake_fd_ >= 0) close(wake_fd_);
    g_main_context_unref(context_);
    XCloseDisplay(ctrl_);
  }

  // Opens a second connection for the event stream, because XRecordEnableContext blocks the
  // connection it runs on. The context itself is created on ctrl_, from where close_hook() can
  // still disable it. The procedures object is kept by pointer, so it must outlive the hook.
  std::expected<Handle, std::string> install(HookKind kind, HookProcedures& procedures) override {
    Display* data = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!data) return std::unexpected("cannot open a recording connection to the display");
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
      XCloseDisplay(data);
      return std::unexpected("out of memory");
    }
    if (kind == HookKind::Keyboard) {
      range->device_events.first = KeyPress;
      range->device_events.last = KeyRelease;
    } else {
      range->device_events.first = ButtonPress;
      range->device_events.last = ButtonRelease;
    }
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(ctrl_, 0, &clients, 1, &range, 1);
    XFree(range);
    // The round trip makes sure the server knows the context before the other connection tries to
    // enable it.
    XSync(ctrl_, False);
    if (!context) {
      XCloseDisplay(data);
      return std::unexpected("cannot create a record context");
    }
    const Handle handle = next_handle_++;
    // Allocated on the heap so that the address handed to the reader thread stays valid when the
    // pointer moves into hooks_.
    auto hook = std::make_unique<Hook>();
    hook->kind = kind;
    hook->procedures = &procedures;
    hook->data = data;
    hook->context = context;
    hook->host = this;
    hook->handle = handle;
    // The recording connection is read by a thread of its own that blocks in
    // XRecordEnableContext until the context is disabled; it queues what it
    // sees and wakes the hook thread, which runs the procedures.
    Hook* h = hook.get();
    hook->reader = std::thread([h] {
      if (!XRecordEnableContext(h->data, h->context, &X11Host::on_record,
                                reinterpret_cast<XPointer>(h))) {
        h->host->reader_started(*h, false);
      }
    });
    std::unique_lock<std::mutex> lock(queue_mu_);
    // Three outcomes are possible: true once the start-of-data record arrives, false when enabling
    // fails, and still empty if nothing came within five seconds. The last two both count as
    // failure.
    const bool started = queue_cv_.wait_for(lock, std::chrono::seconds(5), [h] { return h->started.has_value(); });
    const bool ok = started && *h->started;
    // The lock must be released before close_hook(), which joins the reader; the reader needs
    // queue_mu_ to report its result, so joining with it held could deadlock.
    lock.unlock();
    if (!ok) {
      close_hook(*hook);
      return std::unexpected("cannot enable the record context");
    }
    hooks_.emplace(handle, std::move(hook));
    // Key changes made while no keyboard hook was recording did not reach down_, so the state is
    // read afresh from the server.
    refresh_keymap();
    return handle;
  }

  void remove(Handle handle) override {
    auto it = hooks_.find(handle);
    if (it == hooks_.end()) return;
    // Events this hook has already queued stay in recorded_; drain() drops them because their
    // handle is no longer found.
    close_hook(*it->second);
    hooks_.erase(it);
  }

  bool open_watcher() override {
    // GDBus delivers signals to the context that is the thread's default when the subscription is
    // made. Pushing context_ first means on_signal() runs while pump() iterates it. The push
    // belongs to the calling thread, so close_watcher() has to run on that thread too.
    g_main_context_push_thread_default(context_);
    pushed_ = true;
    if (GDBusConnection* sys = connect(G_BUS_TYPE_SYSTEM)) {
      system_bus_ = sys;
      subscribe(sys, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1");
      // Lock and Unlock are subscribed on this process's own session path, so other users'
      // sessions do not trigger them. Without such a path these two are left out, while the sleep
      // signal stays.
      if (auto path = own_session_path(sys)) {
        subscribe(sys, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Lock",
                  path->c_str());
        subscribe(sys, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Unlock",
                  path->c_str());
      }
    }
    if (GDBusConnection* ses = connect(G_BUS_TYPE_SESSION)) {
      session_bus_ = ses;
      subscribe(ses, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                nullptr);
      subscribe(ses, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", nullptr);
    }
    // One working subscription is enough; a missing bus alone does not make the watcher fail.
    return !subscriptions_.empty();
  }

  void close_watcher() override {
    for (auto [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions_.clear();
    for (GDBusConnection** bus : {&system_bus_, &session_bus_}) {
      if (!*bus) continue;
      // Closing is acceptable here because connect() makes a private connection, not GLib's shared
      // one, which other code in the process might be using.
      g_dbus_connection_close_sync(*bus, nullptr, nullptr);
      g_object_unref(*bus);
      *bus = nullptr;
    }
    // Let pending unsubscription callbacks run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // The flag keeps pushes and pops balanced, so a call without an earlier open_watcher() pops
    // nothing.
    if (pushed_) g_main_context_pop_thread_default(context_);
    pushed_ = false;
  }

  KeyStates key_states() override {
    KeyStates out;
    for (int kc = 8; kc < 256; ++kc) {
      if (!down_.test(kc)) continue;
      const KeyInfo& info = info_[kc - 8];
      // Several keycodes may share a virtual key: codes 28 and 96 both map to 13. Bits are only
      // set here, so the key counts as down while either is held.
      if (info.vk) out.set(info.vk & 0xFF);
    }
    return out;
  }

  // Presses and releases the spare keycode found by read_layout(). The recorder sees these events
  // like real ones, and dispatch() then recognises the keycode and attaches the marker. The result
  // is the number of events sent, normally 2, or 0 when the layout has no spare keycode.
  unsigned send_menu_mask(std::uintptr_t marker) override {
    if (!mask_keycode_) return 0;
    // Stored before sending, because the events come back later through the reader thread and are
    // matched up in dispatch().
    marker_ = marker;
    unsigned sent = 0;
    sent += XTestFakeKeyEvent(ctrl_, mask_keycode_, True, CurrentTime) ? 1 : 0;
    sent += XTestFakeKeyEvent(ctrl_, mask_keycode_, False, CurrentTime) ? 1 : 0;
    XFlush(ctrl_);
    return sent;
  }

  void apply_blocking(const std::vector<Hotkey>& hotkeys) override {
    clear_grabs();
    // A passive grab matches the modifier state exactly, so Caps Lock or Num Lock being on would
    // defeat it. Each hotkey is therefore grabbed four times: a base mask of 5 becomes 5, 7, 21
    // and 23.
    static constexpr std::uint16_t kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (const Hotkey& h : hotkeys) {
      if (!h.key) continue;
      const auto mask = grab_mask(h.modifiers);
      // Hotkeys that X cannot express are passed over without an error, and so are those whose key
      // has no keycode in the current layout.
      if (!mask) continue;
      const auto button = button_of(*h.key);
      const auto keycode = button ? std::nullopt : keycode_for(*h.key);
      if (!button && !keycode) continue;
      for (std::uint16_t lock : kLockVariants) {
        Grab g{button.has_value(), static_cast<std::uint8_t>(button ? *button : *keycode),
               static_cast<std::uint16_t>(*mask | lock)};
        xcb_void_cookie_t cookie =
            g.button ? xcb_grab_button_checked(
                           xcb_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, g.code,
                           g.modifiers)
                     : xcb_grab_key_checked(xcb_, 0, root_, g.modifiers, g.code,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Another client holding the same grab (BadAccess) leaves it to them.
        if (xcb_generic_error_t* error = xcb_request_check(xcb_, cookie)) {
          std::free(error);
          continue;
        }
        grabs_.push_back(g);
      }
    }
  }

  std::vector<SessionChange> pump() override {
    // Draining comes before blocking because Xlib may already have read events into its own queue
    // during an earlier round trip, and the socket would then not signal them.
    bool handled = drain();
    while (!handled && !woken_ && changes_.empty()) {
      g_main_context_iteration(context_, TRUE);
      handled = drain();
    }
    // A reader's wake-up may arrive after its event was already drained, so a call can return an
    // empty list without having handled anything.
    woken_ = false;
    std::vector<SessionChange> changes;
    changes.swap(changes_);
    // Key changes around a lock or a sleep may not have been recorded, so a key released meanwhile
    // could otherwise stay marked as down.
    if (!changes.empty()) refresh_keymap();
    return changes;
  }

  void wake() override {
    // The eventfd keeps its count until it is read, so a wake() issued before pump() blocks is not
    // lost, and several in a row merge into one. Nothing but the descriptor is touched, which lets
    // reader threads call this without a lock.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  void write_error_line(std::string_view line) override {
    // The precision argument is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  }

 private:
  struct Hook {
    HookKind kind{HookKind::Keyboard};
    HookProcedures* procedures{nullptr};
    Display* data{nullptr};
    XRecordContext context{0};
    X11Host* host{nullptr};
    Handle handle{0};
    std::thread reader;
    std::optional<bool> started;  // under queue_mu_
  };
  struct Recorded {
    // A handle instead of a pointer, so an event that outlives its hook can be detected.
    Handle hook;
    int type;
    unsigned detail;
    std::uint32_t time;  // the event's server time (ms)
  };
  struct Grab {
    bool button;
    std::uint8_t code;
    std::uint16_t modifiers;
  };

  // Only the eventfd is read here. For the display socket the callback does nothing: its firing
  // ends the blocking iteration, and pump() then reads the events through drain().
  static gboolean on_fd(gint fd, GIOCondition, gpointer self) {
    auto* host = static_cast<X11Host*>(self);
    if (fd == host->wake_fd_) {
      std::uint64_t count;
      while (read(fd, &count, sizeof count) > 0) {
      }
      host->woken_ = true;
    }
    return G_SOURCE_CONTINUE;
  }

  GSource* add_fd_source(int fd) {
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // A unix fd source calls a GUnixFDSourceFunc through the generic slot.
    g_source_set_callback(source,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&X11Host::on_fd)),
                          this, nullptr);
    g_source_attach(source, context_);
    return source;
  }

  // g_source_destroy() detaches the source from the context, and the unref drops the reference
  // that add_fd_source() returned. Clearing the pointer makes a second call harmless.
  static void destroy_source(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // The order matters: disabling the context makes the reader's blocking call return, the join
  // waits for that, and only then are the context freed and the connection closed that the reader
  // was using.
  void close_hook(Hook& hook) {
    XRecordDisableContext(ctrl_, hook.context);
    XSync(ctrl_, False);
    if (hook.reader.joinable()) hook.reader.join();
    XRecordFreeContext(ctrl_, hook.context);
    XSync(ctrl_, False);
    XCloseDisplay(hook.data);
    hook.data = nullptr;
  }

  void reader_started(Hook& hook, bool ok) {
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      // The first answer stands, so a failure reported after recording has begun does not
      // overwrite the success.
      if (!hook.started) hook.started = ok;
    }
    queue_cv_.notify_all();
  }

  // The hook of `kind` that was installed last: the one whose procedures run.
  const Hook* latest(HookKind kind) const {
    const Hook* found = nullptr;
    for (const auto& [handle, hook] : hooks_) {
      // Handles grow with each install and the map iterates in ascending order, so the last match
      // is the newest hook.
      if (hook->kind == kind) found = hook.get();
    }
    return found;
  }

  // On the hook's reader thread.
  static void on_record(XPointer closure, XRecordInterceptData* data) {
    auto* hook = reinterpret_cast<Hook*>(closure);
    if (data->category == XRecordStartOfData) {
      hook->host->reader_started(*hook, true);
    } else if (data->category == XRecordFromServer && data->data_len > 0) {
      // A key or button event: type, detail, sequence number, then the
      // server's time (data_len counts 4-byte units).
      std::uint32_t time = 0;
      // Two 4-byte units are needed to reach the time in bytes 4 to 7; a shorter record keeps time
      // 0.
      if (data->data_len >= 2) std::memcpy(&time, data->data + 4, sizeof time);
      {
        std::lock_guard<std::mutex> g(hook->host->queue_mu_);
        // The mask strips the top bit, which X sets on events sent by another client, so that the
        // type compares equal to KeyPress and the like.
        hook->host->recorded_.push_back({hook->handle, data->data[0] & 0x7F, data->data[1], time});
      }
      // The event is queued before the wake-up, so the pump finds it when it drains after waking.
      hook->host->wake();
    }
    // Each callback owns its data block, including the start and end records that carry no event.
    XRecordFreeData(data);
  }

  void dispatch(const Hook& hook, int type, unsigned detail, std::uint32_t time) {
    // With two keyboard hooks installed, both readers record the same key press; dropping the
    // older hook's copy keeps it from being handled twice.
    if (&hook != latest(hook.kind)) return;
    if (type == KeyPress || type == KeyRelease) {
      const bool down = type == KeyPress;
      if (detail >= 8 && detail < 256) {
        const KeyInfo& info = info_[detail - 8];
        KeyboardInput in{info.vk, static_cast<std::uint16_t>(detail - 8), info.extended, down, 0, time};
        if (detail == mask_keycode_) {
          in.vk = vk::MENU_MASK;
          in.extra_info = marker_;
        }
        // The result is ignored because RECORD can only observe; holding input back is the task of
        // the grabs set in apply_blocking(). down_ changes afterwards, so key_states() called from
        // the procedure still shows the state before this event.
        hook.procedures->keyboard(in);
        down_.set(detail, down);
      }
    } else if (type == ButtonPress || type == ButtonRelease) {
      const bool down = type == ButtonPress;
      MouseInput in;
      in.time = time;
      switch (detail) {
        case 1: in.message = down ? MouseMessage::LeftDown : MouseMessage::LeftUp; break;
        case 2: in.message = down ? MouseMessage::MiddleDown : MouseMessage::MiddleUp; break;
        case 3: in.message = down ? MouseMessage::RightDown : MouseMessage::RightUp; break;
        case 8:
        case 9:
          in.message = down ? MouseMessage::XDown : MouseMessage::XUp;
          // Button 8 becomes x_button 1 and button 9 becomes 2.
          in.x_button = static_cast<std::uint16_t>(detail - 7);
          break;
        default: in.message = MouseMessage::Other; break;
      }
      hook.procedures->mouse(in);
    }
  }

  // Processes what the connections hold; true when some event was handled.
  bool drain() {
    std::deque<Recorded> recorded;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      // Swapping the queue out keeps the lock short: procedures run without it while the readers
      // go on queueing.
      recorded.swap(recorded_);
    }
    for (const Recorded& r : recorded) {
      auto it = hooks_.find(r.hook);
      if (it != hooks_.end()) dispatch(*it->second, r.type, r.detail, r.time);
    }
    // Grabbed keys and buttons arrive here: they are dropped (that is the point).
    while (XPending(ctrl_) > 0) {
      XEvent event;
      XNextEvent(ctrl_, &event);
      if (event.type == MappingNotify) {
        // Xlib's cached mapping has to be refreshed before read_layout() rebuilds the table, as X
        // leaves that to the client.
        XRefreshKeyboardMapping(&event.xmapping);
        read_layout();
      }
    }
    // Events on the control connection do not count, so a grabbed key alone does not end pump().
    return !recorded.empty();
  }

  void refresh_keymap() {
    char keys[32];
    XQueryKeymap(ctrl_, keys);
    // The server returns 256 bits in 32 bytes, lowest bit first: keycode 38 is bit 6 of byte 4.
    for (int kc = 0; kc < 256; ++kc) down_.set(kc, (keys[kc / 8] >> (kc % 8)) & 1);
  }

  // Letters and digits follow the layout; an unused keycode carries the mask.
  void read_layout() {
    // Starting again from the positional table removes letters left over from the previous layout.
    // If the mapping cannot be read, the positional codes remain in force.
    info_ = positional_table();
    int min = 8, max = 255;
    XDisplayKeycodes(ctrl_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(ctrl_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return;
    mask_keycode_ = 0;
    for (int kc = min; kc <= max; ++kc) {
      const KeySym* row = syms + static_cast<std::ptrdiff_t>(kc - min) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && row[i] == NoSymbol;
      // The highest keycode above 208 without any keysym wins. If none qualifies, mask_keycode_
      // stays 0 and send_menu_mask() reports 0.
      if (empty && kc > 8 + 200) mask_keycode_ = static_cast<unsigned>(kc);
      if (kc < 8) continue;
      KeyInfo& info = info_[kc - 8];
      if (is_keypad_vk(info.vk) || per == 0) continue;
      // The first, unshifted keysym decides. On a French AZERTY layout keycode 24 yields 'a' and
      // becomes 'A' instead of the positional 'Q', while a key whose first symbol is neither
      // letter nor digit keeps its positional code.
      const KeySym s = row[0];
      if (s >= XK_a && s <= XK_z) info = {static_cast<std::uint16_t>('A' + (s - XK_a)), false};
      else if (s >= XK_0 && s <= XK_9) info = {static_cast<std::uint16_t>('0' + (s - XK_0)), false};
    }
    XFree(syms);
  }

  // Searches the layout-adjusted table upwards, so when several keycodes translate to the same
  // key, the lowest one is returned and grabbed.
  std::optional<std::uint8_t> keycode_for(Key key) const {
    for (int kc = 8; kc < 256; ++kc) {
      const KeyInfo& info = info_[kc - 8];
      if (!info.vk) continue;
      if (vk::translate(info.vk, static_cast<std::uint16_t>(kc - 8), info.extended) == key) {
        return static_cast<std::uint8_t>(kc);
      }
    }
    return std::nullopt;
  }

  void clear_grabs() {
    for (const Grab& g : grabs_) {
      xcb_void_cookie_t cookie = g.button ? xcb_ungrab_button_checked(xcb_, g.code, root_, g.modifiers)
                                          : xcb_ungrab_key_checked(xcb_, g.code, root_, g.modifiers);
      // Errors are freed and otherwise ignored; the list is emptied in either case.
      if (xcb_generic_error_t* error = xcb_request_check(xcb_, cookie)) std::free(error);
    }
    grabs_.clear();
  }

  // ---- session notifications ----

  // The bus's address without any autolaunching (which could start a bus
  // daemon or block): the session bus only from the environment or the
  // runtime folder's "bus" socket.
  static std::optional<std::string> bus_address(GBusType type) {
    if (type == G_BUS_TYPE_SYSTEM) {
      const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
      if (env && *env) return std::string(env);
      if (access("/run/dbus/system_bus_socket", F_OK) == 0) {
        return std::string("unix:path=/run/dbus/system_bus_socket");
      }
      return std::nullopt;
    }
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) return std::string(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
      const std::string socket = std::string(runtime) + "/bus";
      if (access(socket.c_str(), F_OK) == 0) return "unix:path=" + socket;
    }
    return std::nullopt;
  }

  // The caller owns the returned connection. Null stands for both a missing address and a failed
  // connection, and open_watcher() then carries on without that bus.
  static GDBusConnection* connect(GBusType type) {
    const auto address = bus_address(type);
    if (!address) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  static std::optional<std::string> own_session_path(GDBusConnection* sys) {
    // The one-second timeout limits how long an unresponsive service can hold up open_watcher(). A
    // process outside a login session gets an error, which becomes an empty result.
    GVariant* reply = g_dbus_connection_call_sync(
        sys, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // The "&o" format borrows the text from the reply, so it must be copied before the reply is
    // released.
    std::string out = path ? path : "";
    g_variant_unref(reply);
    return out;
  }

  void subscribe(GDBusConnection* bus, const char* sender, const char* iface, const char* member,
                 const char* path) {
    const guint id = g_dbus_connection_signal_subscribe(bus, sender, iface, member, path, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &X11Host::on_signal,
                                                        this, nullptr);
    if (id) subscriptions_.emplace_back(bus, id);
  }

  // Runs when context_ is iterated, on that same thread, so changes_ needs no lock. A single lock
  // reported by both the login service and a screen saver adds two Lock entries.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer self) {
    auto* host = static_cast<X11Host*>(self);
    const std::string_view m = member;
    if (m == "Lock") {
      host->changes_.push_back(SessionChange::Lock);
    } else if (m == "Unlock") {
      host->changes_.push_back(SessionChange::Unlock);
    } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      gboolean flag = FALSE;
      g_variant_get(parameters, "(b)", &flag);
      if (m == "PrepareForSleep") {
        // The signal carries true before sleep and false after waking, and only the latter is
        // passed on.
        if (!flag) host->changes_.push_back(SessionChange::Resume);
      } else if (m == "ActiveChanged") {
        host->changes_.push_back(flag ? SessionChange::Lock : SessionChange::Unlock);
      }
    }
  }

  Display* ctrl_;
  std::string name_;
  xcb_connection_t* xcb_{nullptr};
  Window root_{0};
  std::array<KeyInfo, 256> info_;
  unsigned mask_keycode_{0};
  std::uintptr_t marker_{0};
  std::bitset<256> down_;  // by X keycode

  GMainContext* context_{nullptr};
  int wake_fd_{-1};
  GSource* wake_source_{nullptr};
  GSource* ctrl_source_{nullptr};
  bool pushed_{false};
  bool woken_{false};
  GDBusConnection* system_bus_{nullptr};
  GDBusConnection* session_bus_{nullptr};
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  std::vector<SessionChange> changes_;

  std::map<Handle, std::unique_ptr<Hook>> hooks_;  // ordered by installation
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Recorded> recorded_;
  Handle next_handle_{1};
  std::vector<Grab> grabs_;
};

}  // namespace

// Both extensions are checked up front, since install() depends on RECORD and send_menu_mask() on
// XTEST. Until an X11Host takes over the connection, each failing path has to close it itself.
std::expected<std::unique_ptr<HookHost>, VeltoKeysError> create_host(const std::string& display_name) {
  using Kind = VeltoKeysError::Kind;
  const char* env = std::getenv("DISPLAY");
  // Used for the error texts alone; XOpenDisplay reads DISPLAY itself when given a null name.
  const std::string shown = display_name.empty() ? (env ? env : "") : display_name;
  Display* ctrl = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!ctrl) {
    return std::unexpected(
        VeltoKeysError::with_text(Kind::Platform, "cannot open X display '" + shown + "'"));
  }
  int major = 0, minor = 0, event = 0, error = 0;
  if (!XRecordQueryVersion(ctrl, &major, &minor)) {
    XCloseDisplay(ctrl);
    return std::unexpected(VeltoKeysError::with_text(
        Kind::Platform, "X display '" + shown + "' has no RECORD extension"));
  }
  if (!XTestQueryExtension(ctrl, &event, &error, &major, &minor)) {
    XCloseDisplay(ctrl);
    return std::unexpected(VeltoKeysError::with_text(
        Kind::Platform, "X display '" + shown + "' has no XTEST extension"));
  }
  return std::make_unique<X11Host>(ctrl, display_name);
}

HookHostFactory factory(std::string display_name) {
  // The name is held by value, so the factory can outlive its caller's string, and each call opens
  // a new connection.
  return [name = std::move(display_name)] { return create_host(name); };
}

}  // namespace velto::keys::x11
