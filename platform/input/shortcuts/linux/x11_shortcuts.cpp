#include "platform/input/shortcuts/linux/x11_shortcuts.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>
// The XKB header names a member `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace velto::platform::input::shortcuts {
namespace {

constexpr const char* kLogTarget = "velto_platform::shortcuts";
// Error code of a grab that conflicts with one held by another client.
constexpr std::uint8_t kBadAccess = 10;

// XCB hands out replies, events and errors as malloc memory, so they must be released with free,
// not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct Registration {
  Shortcut shortcut;
  std::string text;
  ShortcutCallback callback;
  // Kept as resolved at registration, so do_unregister releases these key codes even if the key
  // map has changed since.
  std::vector<xcb_keycode_t> keycodes;
  std::uint16_t mods = 0;  // X modifier mask of the chord
};

// A key whose press was delivered; its release goes to the same callback.
struct Held {
  // Copies rather than references, so the release can still be delivered when the shortcut was
  // unregistered while its key was down.
  Shortcut shortcut;
  ShortcutCallback callback;
};

// Keysym names are looked up without a display (and without Xlib's
// process-wide keysym table).
xcb_keysym_t keysym_from_name(const char* name) {
  // An unknown name gives 0, which do_register treats as an error.
  return static_cast<xcb_keysym_t>(xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS));
}

}  // namespace

// State shared by the service object and the event thread. Fields are atomic, guarded by a mutex,
// set before the thread starts, or used by that thread alone; a new field needs to fit one of
// these.
struct X11ShortcutService::Core {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  int wake_fd = -1;

  // The key map and the modifier masks; event thread only (after open).
  xcb_keycode_t min_keycode = 8, max_keycode = 255;
  // One row of keysyms_per_keycode entries for each key code, starting at min_keycode.
  std::vector<xcb_keysym_t> keymap;
  int keysyms_per_keycode = 0;
  // Conventional defaults, which stay in force if the modifier map cannot be read.
  std::uint16_t alt_mask = XCB_MOD_MASK_1, super_mask = XCB_MOD_MASK_4, numlock_mask = XCB_MOD_MASK_2;

  std::atomic<bool> detectable{false};
  std::atomic<std::uint64_t> events_seen{0}, repeats{0};
  std::atomic<bool> stop{false};
  // Set once the connection is known to be lost and never cleared; from then on call() refuses new
  // requests.
  std::atomic<bool> broken{false};

  std::mutex mu;  // guards regs, requests
  std::vector<Registration> regs;
  std::deque<std::function<void()>> requests;
  std::map<xcb_keycode_t, Held> held;  // event thread only

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool finished = false;

  // Runs on whichever side drops the last reference, and also cleans up when open() returns early.
  // The -1 start value of wake_fd marks a descriptor that was never created.
  ~Core() {
    if (conn) xcb_disconnect(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    // The eventfd adds up writes, so several wakes before one read merge into one. The result can
    // be ignored: a counter too full to accept a write is already readable.
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // ---- Key map -------------------------------------------------------------------

  void load_keymap() {
    // Runs on the opening thread before the event thread exists, and afterwards only on the event
    // thread, so the map needs no lock. If the keyboard reply is missing, the previous keysyms
    // stay.
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_keycode = setup->min_keycode;
    max_keycode = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, min_keycode, max_keycode - min_keycode + 1);
    XcbPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(conn, cookie, nullptr));
    if (!reply) return;
    keysyms_per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));

    auto mcookie = xcb_get_modifier_mapping(conn);
    XcbPtr<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(conn, mcookie, nullptr));
    if (!mods) return;
    // Eight rows of `per` key codes: Shift, Lock, Control, then Mod1 to Mod5. Row m belongs to
    // mask bit 1 << m, so Alt_L found in row 3 gives 8, which is Mod1.
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per = mods->keycodes_per_modifier;
    auto mask_of = [&](std::initializer_list<const char*> names, std::uint16_t fallback) -> std::uint16_t {
      for (int m = 3; m < 8; ++m) {  // Mod1..Mod5
        for (int i = 0; i < per; ++i) {
          xcb_keycode_t kc = codes[m * per + i];
          // Zero fills unused slots in a row.
          if (kc == 0) continue;
          xcb_keysym_t sym = keysym_at(kc, 0);
          for (const char* n : names)
            if (sym == keysym_from_name(n)) return static_cast<std::uint16_t>(1u << m);
        }
      }
      return fallback;
    };
    alt_mask = mask_of({"Alt_L", "Alt_R", "Meta_L"}, XCB_MOD_MASK_1);
    super_mask = mask_of({"Super_L", "Super_R"}, XCB_MOD_MASK_4);
    numlock_mask = mask_of({"Num_Lock"}, XCB_MOD_MASK_2);
  }

  xcb_keysym_t keysym_at(xcb_keycode_t kc, int column) const {
    if (kc < min_keycode || kc > max_keycode || column >= keysyms_per_keycode) return 0;
    // With min_keycode 8 and 7 keysyms per key, key code 38 in column 0 is entry 30 * 7 = 210. The
    // size check covers a map that is empty or shorter than expected.
    std::size_t i = static_cast<std::size_t>(kc - min_keycode) * keysyms_per_keycode + column;
    return i < keymap.size() ? keymap[i] : 0;
  }

  std::vector<xcb_keycode_t> keycodes_for(xcb_keysym_t sym) const {
    std::vector<xcb_keycode_t> out;
    // Searches column by column and stops after the first with a match, so a key that gives the
    // symbol unshifted is preferred. Every key matching in that column is returned. The inner
    // counter is an int because an 8-bit one would wrap at 255 and never end the loop.
    for (int column = 0; column < keysyms_per_keycode && out.empty(); ++column)
      for (int kc = min_keycode; kc <= max_keycode; ++kc)
        if (keysym_at(static_cast<xcb_keycode_t>(kc), column) == sym) out.push_back(static_cast<xcb_keycode_t>(kc));
    return out;
  }

  std::uint16_t x_mods(std::uint8_t m) const {
    std::uint16_t x = 0;
    if (m & kCtrl) x |= XCB_MOD_MASK_CONTROL;
    if (m & kShift) x |= XCB_MOD_MASK_SHIFT;
    if (m & kAlt) x |= alt_mask;
    if (m & kSuper) x |= super_mask;
    return x;
  }

  // The modifiers that distinguish chords. Masking an event's state with this drops lock keys and
  // mouse buttons.
  std::uint16_t chord_mask() const {
    return static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_mask | super_mask);
  }

  // A grab matches the modifier state exactly, so a chord needs a grab for each combination of
  // Caps Lock and Num Lock, or it would stop working while one of them is on.
  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock_mask, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numlock_mask)};
  }

  // ---- Requests (event thread) -----------------------------------------------------------

  std::expected<void, std::string> do_register(const Shortcut& s, ShortcutCallback cb) {
    const std::string text = shortcut_to_text(s);
    {
      // The server lets a client repeat its own grab without an error, so duplicates have to be
      // caught here. The lock can be dropped afterwards because only the event thread changes
      // regs.
      std::lock_guard<std::mutex> g(mu);
      for (const auto& r : regs)
        if (r.shortcut == s) return std::unexpected("Shortcut '" + text + "' is already registered");
    }
    std::string_view name = keysym_name(s.key);
    const xcb_keysym_t sym = name.empty() ? 0 : keysym_from_name(std::string(name).c_str());
    if (sym == 0) return std::unexpected("Unknown key '" + s.key + "'");
    std::vector<xcb_keycode_t> codes = keycodes_for(sym);
    if (codes.empty()) return std::unexpected("The key '" + s.key + "' has no key code on this keyboard");

    const std::uint16_t mods = x_mods(s.modifiers);
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabs;
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t kc : codes)
      for (std::uint16_t lock : lock_variants()) {
        // Ctrl+Alt with Alt on Mod1 and Num Lock on Mod2 is 0x0C, which gives the grabs 0x0C,
        // 0x0E, 0x1C and 0x1E for each key code.
        grabs.emplace_back(kc, static_cast<std::uint16_t>(mods | lock));
        cookies.push_back(xcb_grab_key_checked(conn, 0, root, static_cast<std::uint16_t>(mods | lock), kc,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    std::optional<std::string> failure;
    // Every cookie is checked even after a failure, because an error left uncollected would stay
    // with the connection. Only the first is reported.
    for (auto cookie : cookies) {
      XcbPtr<xcb_generic_error_t> err(xcb_request_check(conn, cookie));
      if (err && !failure) {
        failure = err->error_code == kBadAccess
                      ? "The key chord '" + text + "' is already taken by another program"
                      : "The display server refused the grab of '" + text + "' (X error " +
                            std::to_string(err->error_code) + ")";
      }
    }
    // On a lost connection the checks come back without an error, so this test has to precede the
    // success path.
    if (xcb_connection_has_error(conn)) {
      broken = true;
      return std::unexpected("The display connection was lost");
    }
    if (failure) {
      // Undo every grab of this chord; grabs held by other clients are not ours to release.
      for (auto [kc, m] : grabs) xcb_ungrab_key(conn, kc, root, m);
      // The ungrabs are only buffered until this flush sends them.
      xcb_flush(conn);
      return std::unexpected(*failure);
    }
    std::lock_guard<std::mutex> g(mu);
    // Added only once all grabs have succeeded. Key events are handled on this same thread, so a
    // press that arrives meanwhile is matched after this point.
    regs.push_back(Registration{s, text, std::move(cb), std::move(codes), mods});
    return {};
  }

  std::expected<void, std::string> do_unregister(const Shortcut& s) {
    Registration r;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = std::find_if(regs.begin(), regs.end(), [&](const Registration& x) { return x.shortcut == s; });
      if (it == regs.end()) return std::unexpected("Shortcut '" + shortcut_to_text(s) + "' is not registered");
      r = std::move(*it);
      // Removed before the ungrab, so a press already on its way finds no match and is ignored.
      regs.erase(it);
    }
    for (xcb_keycode_t kc : r.keycodes)
      for (std::uint16_t lock : lock_variants()) xcb_ungrab_key(conn, kc, root, static_cast<std::uint16_t>(r.mods | lock));
    // A round trip, so the grabs are gone when the caller hears back.
    XcbPtr<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    if (!sync) {
      broken = true;
      return std::unexpected("The display connection was lost");
    }
    return {};
  }

  // ---- Events (event thread) ---------------------------------------------------------------

  void on_press(const xcb_key_press_event_t* ev) {
    ++events_seen;
    // Tested before any matching, so a repeat is dropped even if the modifiers have changed since
    // the first press.
    if (held.contains(ev->detail)) {
      ++repeats;  // auto-repeat of a key that is already down
      return;
    }
    // With Ctrl and Num Lock (Mod2) down the state is 0x14; masking leaves 0x04, which equals the
    // stored mask of a Ctrl chord.
    const std::uint16_t state = static_cast<std::uint16_t>(ev->state & chord_mask());
    Held h;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const auto& r : regs) {
        if (r.mods != state) continue;
        if (std::find(r.keycodes.begin(), r.keycodes.end(), ev->detail) == r.keycodes.end()) continue;
        // Copied so the callback runs without mu. It still runs on the event thread, so a slow
        // callback holds up later events and requests.
        h = Held{r.shortcut, r.callback};
        break;
      }
    }
    if (!h.callback) return;
    // Marked as held before the callback runs; an unmatched press is not recorded, so its release
    // is ignored too.
    held.emplace(ev->detail, h);
    h.callback(h.shortcut, ShortcutState::Pressed);
  }

  void on_release(const xcb_key_release_event_t* ev) {
    ++events_seen;
    if (!detectable) {
      // Without detectable auto-repeat a repeat is a release followed by a
      // press of the same key with the same time stamp.
      xcb_flush(conn);
      // Looks only at events XCB has already read and does not read the socket.
      if (xcb_generic_event_t* next = xcb_poll_for_queued_event(conn)) {
        XcbPtr<xcb_generic_event_t> owned(next);
        auto* p = reinterpret_cast<xcb_key_press_event_t*>(next);
        if ((next->response_type & 0x7f) == XCB_KEY_PRESS && p->detail == ev->detail && p->time == ev->time) {
          // The swallowed press never reaches on_press, so it is counted here. The held entry
          // stays, and the key still counts as down.
          ++events_seen;
          ++repeats;
          return;
        }
        // The event looked at was not a repeat, so the release goes out first and that event
        // follows, keeping the server's order. `owned` frees it after dispatch returns.
        deliver_release(ev->detail);
        dispatch(next);
        return;
      }
    }
    deliver_release(ev->detail);
  }

  void deliver_release(xcb_keycode_t kc) {
    auto it = held.find(kc);
    if (it == held.end()) return;
    Held h = std::move(it->second);
    // Erased before the callback, so the next press of this key counts as a new one.
    held.erase(it);
    h.callback(h.shortcut, ShortcutState::Released);
  }

  void dispatch(xcb_generic_event_t* ev) {
    // The top bit only marks events sent by another client through SendEvent; the type is in the
    // lower seven.
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS:
        on_press(reinterpret_cast<xcb_key_press_event_t*>(ev));
        break;
      case XCB_KEY_RELEASE:
        on_release(reinterpret_cast<xcb_key_release_event_t*>(ev));
        break;
      case XCB_MAPPING_NOTIFY:
        // Later registrations use the new map; grabs already made keep their key codes.
        load_keymap();
        break;
      default:
        break;
    }
  }

  void drain_events() {
    // Null means either an empty queue or a lost connection; run() tells them apart afterwards.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      XcbPtr<xcb_generic_event_t> owned(ev);
      dispatch(ev);
    }
  }

  void run() {
    const int xfd = xcb_get_file_descriptor(conn);
    while (!stop.load()) {
      // XCB may already have read events into its own queue, where poll() on the socket cannot see
      // them, so the queue is emptied before waiting.
      drain_events();
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard<std::mutex> g(mu);
        // Swapped out so the requests run without mu, which do_register and do_unregister lock
        // themselves.
        todo.swap(requests);
      }
      for (auto& r : todo) r();
      if (!todo.empty()) continue;  // the requests may have queued events
      if (xcb_connection_has_error(conn)) {
        // Logs only if no request has already marked the connection as broken.
        if (!broken.exchange(true)) log::error(kLogTarget, "Global shortcuts: the display connection was lost");
        break;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n;
        // Resets the eventfd counter; otherwise poll() would keep returning at once.
        ssize_t r = ::read(wake_fd, &n, sizeof n);
        (void)r;
      }
    }
    // Fail whatever is still queued.
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> g(mu);
      // `stop` or `broken` is set by now, so each of these answers its caller with an error
      // instead of touching the connection.
      todo.swap(requests);
    }
    for (auto& r : todo) r();
    std::lock_guard<std::mutex> g(done_mu);
    finished = true;
    done_cv.notify_all();
  }

  // Runs `work` on the event thread and waits for it at most kRequestBound.
  template <class F>
  std::expected<void, std::string> call(F work) {
    // Shared because the caller may give up while the request is still queued, and because
    // std::function needs a copyable target, which a promise is not.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = promise->get_future();
    {
      std::lock_guard<std::mutex> g(mu);
      // Checked under mu. run() empties the queue for the last time only after one of these flags
      // is set, so no request can slip in behind it and stay unanswered.
      if (broken.load() || stop.load()) return std::unexpected("The display connection was lost");
      requests.emplace_back([this, promise, work = std::move(work)]() mutable {
        if (broken.load() || stop.load())
          promise->set_value(std::unexpected("The display connection was lost"));
        else
          promise->set_value(work());
      });
    }
    wake();
    // Giving up does not cancel the request; it stays queued and can still take effect later.
    if (future.wait_for(kRequestBound) != std::future_status::ready)
      return std::unexpected("The display server did not answer within 2 s");
    return future.get();
  }
};

std::expected<std::unique_ptr<X11ShortcutService>, std::string> X11ShortcutService::open(const char* display_name) {
  // Used only for the messages; xcb_connect reads DISPLAY itself when the name is null.
  const char* shown = display_name ? display_name : std::getenv("DISPLAY");
  const std::string label = shown ? shown : "(unset)";
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display_name, &screen);
  if (!conn || xcb_connection_has_error(conn)) {
    // A failed connect still returns an object that has to be disconnected.
    if (conn) xcb_disconnect(conn);
    return std::unexpected("Cannot open display " + label + " for global shortcuts");
  }
  auto core = std::make_shared<Core>();
  // From here the Core owns the connection, so the early returns below need no cleanup of their
  // own.
  core->conn = conn;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The screen number comes from the display name: ":0.1" gives 1 and takes one step.
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected("Display " + label + " has no screen " + std::to_string(screen));
  core->root = it.data->root;
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) return std::unexpected("Cannot create the wake-up descriptor for global shortcuts");
  // Has to come before the thread starts, as the map is unguarded.
  core->load_keymap();

  // The extension must be negotiated before any other XKB request is made.
  XcbPtr<xcb_xkb_use_extension_reply_t> xkb(
      xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr));
  if (xkb && xkb->supported) {
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    XcbPtr<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    // Asking is not enough: the server must both support the flag and report it as set.
    core->detectable = flags && (flags->supported & flag) && (flags->value & flag);
  }
  if (!core->detectable)
    log::warn(kLogTarget, "Detectable auto-repeat unavailable; held chords are recognised by time stamps");

  // The thread holds its own reference, so the Core outlives the service object if the thread is
  // slow to stop.
  std::thread t([core] {
    pthread_setname_np(pthread_self(), "shortcut-x11");
    core->run();
  });
  t.detach();  // ends when `stop` is set; the destructor waits for it with a bound
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(std::move(core)));
}

X11ShortcutService::~X11ShortcutService() {
  // Set before the wake, so the thread sees it when poll() returns. `finished` is tested under
  // done_mu, so a thread that ended earlier is not missed.
  core_->stop = true;
  core_->wake();
  std::unique_lock<std::mutex> lk(core_->done_mu);
  if (!core_->done_cv.wait_for(lk, kStopBound, [&] { return core_->finished; }))
    log::warn(kLogTarget, "The global-shortcut thread did not stop within 2 s; leaving it behind");
}

bool X11ShortcutService::is_registered(const Shortcut& s) {
  // Answers on the caller's thread without queueing, which is why regs needs the mutex.
  std::lock_guard<std::mutex> g(core_->mu);
  for (const auto& r : core_->regs)
    if (r.shortcut == s) return true;
  return false;
}

std::expected<void, std::string> X11ShortcutService::register_shortcut(const Shortcut& s, ShortcutCallback callback) {
  // A plain pointer is enough, as requests run only on the event thread, which keeps the Core
  // alive.
  Core* c = core_.get();
  return c->call([c, s, cb = std::move(callback)]() mutable { return c->do_register(s, std::move(cb)); });
}

std::expected<void, std::string> X11ShortcutService::unregister_shortcut(const Shortcut& s) {
  Core* c = core_.get();
  return c->call([c, s] { return c->do_unregister(s); });
}

namespace {

// Stands in when there is no display: nothing can be registered.
class UnavailableShortcutService final : public GlobalShortcutService {
 public:
  explicit UnavailableShortcutService(std::string reason) : reason_(std::move(reason)) {}
  bool is_registered(const Shortcut&) override { return false; }
  std::expected<void, std::string> register_shortcut(const Shortcut&, ShortcutCallback) override {
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
    // Nothing can be registered here, so this gives the same message as the real service does for
    // an unknown shortcut.
    return std::unexpected("Shortcut '" + shortcut_to_text(s) + "' is not registered");
  }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<GlobalShortcutService> open_shortcut_service(const char* display_name) {
  auto x11 = X11ShortcutService::open(display_name);
  if (x11) return std::shared_ptr<GlobalShortcutService>(std::move(*x11));
  log::warn(kLogTarget, "Global shortcuts are unavailable: {}", x11.error());
  return std::make_shared<UnavailableShortcutService>(x11.error());
}

bool X11ShortcutService::detectable_auto_repeat() const { return core_->detectable.load(); }
std::uint64_t X11ShortcutService::key_events_seen() const { return core_->events_seen.load(); }
// Dropped repeats are also part of key_events_seen. Without detectable auto-repeat, each one adds
// two events there, the release and the press, and one here.
std::uint64_t X11ShortcutService::repeats_dropped() const { return core_->repeats.load(); }

}  // namespace velto::platform::input::shortcuts
