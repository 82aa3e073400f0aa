// The XTest backing of the input simulator.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "platform/input/synth/synth.hpp"
#include "platform/x11/display.hpp"

namespace velto::platform::input {
namespace {

// Fixed key codes of the evdev layout for the named keys.
std::optional<KeyCode> named_key_code(std::uint16_t vk) {
  // An unlisted key gives no value, which lets key() and type() refuse it before any event is
  // sent.
  switch (vk) {
    case kVkControl: return 37;
    case kVkShift: return 50;
    case kVkMeta: return 133;
    case kVkReturn: return 36;
    case kVkV: return 55;
    case kVkInsert: return 118;
    case kVkTab: return 23;
    default: return std::nullopt;
  }
}

// Printable Latin-1 characters have a keysym equal to their code point; others use the Unicode
// keysym range. So U+00E9 gives 0xE9 and U+20AC gives 0x010020AC.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

// A client must have translated the key events of one mapping before the
// spare key codes change again.
constexpr auto kRemapPause = std::chrono::milliseconds(60);

// Owns the display connection and closes it when destroyed. Between calls it remembers which spare
// key codes it has given symbols and when it last did so, because both outlive a single batch.
class XTestSimulator final : public InputSimulator {
 public:
  explicit XTestSimulator(Display* d) : d_(d) {
    XDisplayKeycodes(d_, &min_code_, &max_code_);
    int per = 0;
    const int count = max_code_ - min_code_ + 1;
    // The reply is one row of per symbols for each key code, so symbol j of code min_code_ + i is
    // at i * per + j. A key code is spare only when its whole row is empty.
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_code_), count, &per);
    if (syms) {
      for (int i = 0; i < count; ++i) {
        bool empty = true;
        for (int j = 0; j < per; ++j)
          if (syms[i * per + j] != NoSymbol) empty = false;
        // Leave the named keys alone even if a layout left them empty.
        const auto code = static_cast<KeyCode>(min_code_ + i);
        if (empty && code != 55 && code != 118 && code != 133) spare_.push_back(code);
      }
      XFree(syms);
    }
  }

  ~XTestSimulator() override {
    if (!mapped_.empty()) {
      // Give the last batch time to be translated before its symbols go.
      std::this_thread::sleep_for(kRemapPause);
      // The keyboard mapping belongs to the server and would outlast this connection, so the
      // borrowed codes are emptied again. The sync makes sure the server has handled that before
      // the connection closes.
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (auto code : mapped_) XChangeKeyboardMapping(d_, code, 2, none, 1);
      XSync(d_, False);
    }
    x11::close_private_display(d_);
  }

  std::expected<void, std::string> key(std::uint16_t vk, KeyAction action) override {
    auto code = named_key_code(vk);
    if (!code) return std::unexpected(fmt("no key code for virtual key 0x%02X", vk));
    // X reports errors asynchronously, so whether the events were accepted is known only at the
    // sync below.
    x11::ErrorTrap trap(d_);
    // A click passes both tests and sends a press followed by a release; Press and Release each
    // pass one.
    if (action != KeyAction::Release) XTestFakeKeyEvent(d_, *code, True, CurrentTime);
    if (action != KeyAction::Press) XTestFakeKeyEvent(d_, *code, False, CurrentTime);
    if (int err = trap.sync(); err != 0) return std::unexpected(fmt("the display refused the key event (X error %d)", err));
    return {};
  }

  std::expected<void, std::string> type(const std::vector<TextStep>& steps) override {
    // Resolve every step first, so that nothing is injected when the batch
    // cannot be typed.
    std::vector<Resolved> plan;
    plan.reserve(steps.size());
    for (const auto& s : steps) {
      if (s.is_key) {
        auto code = named_key_code(s.vk);
        if (!code) return std::unexpected(fmt("no key code for virtual key 0x%02X", s.vk));
        plan.push_back(Resolved{*code, false, NoSymbol});
        continue;
      }
      const KeySym sym = keysym_for(s.character);
      // Code 0 is not a valid X key code, so it marks a step that still needs a spare key for its
      // symbol.
      plan.push_back(layout_key(sym).value_or(Resolved{0, false, sym}));
    }
    const bool needs_spare = std::any_of(plan.begin(), plan.end(), [](const Resolved& r) { return r.code == 0; });
    // One spare code is enough for any text, because the chunks below use it again and again; with
    // none the batch is refused here.
    if (needs_spare && spare_.empty()) return std::unexpected(std::string("no spare key code to type the text"));

    x11::ErrorTrap trap(d_);
    std::size_t i = 0;
    while (i < plan.size()) {
      // The next chunk: as many steps as fit on the spare key codes.
      std::map<KeySym, KeyCode> assign;
      std::size_t end = i;
      // Steps with their own key and symbols already assigned cost nothing; the chunk ends at the
      // first new symbol that finds no free code. With two spare codes, the missing symbols x, y,
      // x, z make a chunk of x, y, x and then one of z. At least one spare exists here, so each
      // chunk holds at least one step and the outer loop moves on.
      for (; end < plan.size(); ++end) {
        if (plan[end].code != 0 || assign.count(plan[end].sym)) continue;
        if (assign.size() == spare_.size()) break;
        assign.emplace(plan[end].sym, spare_[assign.size()]);
      }
      if (!assign.empty()) {
        // The codes may still carry symbols from the previous chunk or an earlier batch, whose
        // events clients may not have translated yet.
        pause_before_remap();
        for (const auto& [sym, code] : assign) {
          // The symbol goes on both levels, so the state of Shift does not change the character.
          KeySym pair[2] = {sym, sym};
          XChangeKeyboardMapping(d_, code, 2, pair, 1);
          mapped_.insert(code);
        }
        // Waits until the server has handled the new mapping before any key that relies on it is
        // clicked.
        XSync(d_, False);
      }
      for (; i < end; ++i) {
        const auto& r = plan[i];
        // Each step of the chunk with code 0 was given an entry above, so at() finds its symbol.
        const KeyCode code = r.code != 0 ? r.code : assign.at(r.sym);
        // 50 is the Shift key code of named_key_code(). It is held for this one character only, so
        // the next step starts without it.
        if (r.shift) XTestFakeKeyEvent(d_, 50, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        if (r.shift) XTestFakeKeyEvent(d_, 50, False, CurrentTime);
      }
      XFlush(d_);
      // Taken after the flush, so the pause is counted from when the events were sent. Chunks that
      // changed no mapping leave it alone.
      if (!assign.empty()) last_remap_ = std::chrono::steady_clock::now();
    }
    // This one check covers all chunks: it tells that a request was refused, not which one.
    if (int err = trap.sync(); err != 0) return std::unexpected(fmt("the display refused the key events (X error %d)", err));
    return {};
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // XQueryPointer also returns False when the pointer is on another screen than this root
    // window.
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{rx, ry};
  }

 private:
  template <class... A>
  static std::string fmt(const char* f, A... a) {
    char buf[160];
    // Messages longer than the buffer are cut off, not overrun.
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
  }

  struct Resolved {
    KeyCode code = 0;  // fixed or layout key; 0 = a spare key for `sym`
    bool shift = false;
    KeySym sym = NoSymbol;
  };

  // The key of the current layout that gives `sym` at the first or the
  // shifted level (never one of the spare codes we remap).
  std::optional<Resolved> layout_key(KeySym sym) {
    // XKeysymToKeycode may find the symbol at any level or group, so the two levels that type()
    // can produce are checked below. "a" matches without Shift and "A" with it; a symbol found
    // only elsewhere goes to a spare key.
    const KeyCode code = XKeysymToKeycode(d_, sym);
    if (code == 0 || std::find(spare_.begin(), spare_.end(), code) != spare_.end()) return std::nullopt;
    if (XkbKeycodeToKeysym(d_, code, 0, 0) == sym) return Resolved{code, false, sym};
    if (XkbKeycodeToKeysym(d_, code, 0, 1) == sym) return Resolved{code, true, sym};
    return std::nullopt;
  }

  void pause_before_remap() {
    // Empty until the first remap, when there is nothing to wait for.
    if (!last_remap_) return;
    const auto since = std::chrono::steady_clock::now() - *last_remap_;
    // Sleeps only for the rest of the pause: 20 ms after the last remap it waits another 40 ms.
    if (since < kRemapPause) std::this_thread::sleep_for(kRemapPause - since);
  }

  Display* d_;
  int min_code_ = 8, max_code_ = 255;
  // Filled once by the constructor; the symbols assigned later do not remove a code from it.
  std::vector<KeyCode> spare_;
  // A set, because chunks reuse codes and the destructor needs each one once.
  std::set<KeyCode> mapped_;
  std::optional<std::chrono::steady_clock::time_point> last_remap_;
};

}  // namespace

std::expected<std::unique_ptr<InputSimulator>, std::string> create_x11_input_simulator(const char* display_name) {
  Display* d = x11::open_private_display(display_name);
  if (!d) return std::unexpected(std::string("cannot open the X display"));
  int ev = 0, er = 0, major = 0, minor = 0;
  // Until the simulator is made, this function has to close the display itself on failure;
  // afterwards the simulator's destructor does.
  if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) {
    x11::close_private_display(d);
    return std::unexpected(std::string("the X display has no XTest extension"));
  }
  return std::make_unique<XTestSimulator>(d);
}

}  // namespace velto::platform::input
