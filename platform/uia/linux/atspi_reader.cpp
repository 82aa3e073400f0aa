// The AT-SPI backing of the focused-field reader.
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/uia/uia.hpp"
#include "utils/utf8.hpp"

namespace velto::platform::uia {
namespace {

// libatspi keeps process-wide state and is not safe to call from two threads
// at once: every call below is made with this lock held.
std::mutex& atspi_lock() {
  // Created on first use; C++ makes that initialisation safe even when two threads arrive
  // together.
  static std::mutex m;
  return m;
}

// Most accessible objects visited while looking for the focused one.
constexpr int kMaxVisited = 5000;
// The application object is depth 0, so an element 64 levels below it is still examined and one at
// 65 ends that branch.
constexpr int kMaxDepth = 64;

// The time one read may take in all; each AT-SPI call is given at most
// what is left of it (and never more than kTimeoutMs).
class Budget {
 public:
  // The clock starts at construction, so build it only when the reading is about to begin.
  Budget() : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs)) {}
  // False once the time is up; otherwise bounds the next call by what is left.
  bool next_call() const {
    // The cast drops fractions, so less than one millisecond left counts as time up. With 2500 ms
    // left the next call gets 2000 ms; with 1200 ms left it gets 1200 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ms = static_cast<int>(std::min<long long>(left.count(), kTimeoutMs));
    // This timeout is part of the library's process-wide state, so next_call must run with
    // atspi_lock held and right before the call it bounds.
    atspi_set_timeout(ms, ms);
    return true;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// Lets AccessiblePtr drop its GObject reference on every early return of the search.
struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, Unref>;

// An object that yields no state set counts as not having the state. The set is a reference of our
// own and is released here.
bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool yes = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return yes;
}

// Depth-first search for the focused element below `node`, skipping
// subtrees that are not showing.
AccessiblePtr find_focused(AtspiAccessible* node, int depth, int& visited, const Budget& budget) {
  // `visited` is shared by the whole recursion, so the limit covers the tree and not one branch.
  if (++visited > kMaxVisited || depth > kMaxDepth) return nullptr;
  // Depth 0 is the application itself, which is never taken as the focused element.
  if (depth > 0) {
    if (!budget.next_call()) return nullptr;
    // The caller's own pointer to this node is released when it returns, so the result needs a
    // reference of its own.
    if (has_state(node, ATSPI_STATE_FOCUSED)) return AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(node)));
  }
  if (!budget.next_call()) return nullptr;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(node, &err);
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  for (gint i = 0; i < n; ++i) {
    if (!budget.next_call()) return nullptr;
    AccessiblePtr child(atspi_accessible_get_child_at_index(node, i, &err));
    if (err) {
      g_error_free(err);
      err = nullptr;
      // A child that cannot be fetched is skipped and its siblings are still searched; running out
      // of time ends the search instead.
      continue;
    }
    if (!child) continue;
    // The application's direct children are searched whatever their SHOWING state; the check
    // begins one level further down.
    if (depth > 0) {
      if (!budget.next_call()) return nullptr;
      if (!has_state(child.get(), ATSPI_STATE_SHOWING)) continue;
    }
    if (auto found = find_focused(child.get(), depth + 1, visited, budget)) return found;
  }
  return nullptr;
}

// Walks the children of desktop 0 and returns the first whose process id matches. One that reports
// an error is passed over; null means no match, no desktop or no time left.
AccessiblePtr application_of(std::uint32_t pid, const Budget& budget) {
  if (!budget.next_call()) return nullptr;
  AccessiblePtr desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  for (gint i = 0; i < n; ++i) {
    if (!budget.next_call()) return nullptr;
    AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), i, &err));
    if (err) {
      g_error_free(err);
      err = nullptr;
      continue;
    }
    if (!app || !budget.next_call()) continue;
    guint app_pid = atspi_accessible_get_process_id(app.get(), &err);
    if (err) {
      g_error_free(err);
      err = nullptr;
      continue;
    }
    if (app_pid == pid) return app;
  }
  return nullptr;
}

// Nothing means the element has no Text interface, a call failed or time ran out; an empty field
// gives an empty string instead.
std::optional<std::string> read_text(AtspiAccessible* element, const Budget& budget) {
  AtspiText* text = atspi_accessible_get_text_iface(element);
  if (!text) return std::nullopt;
  GError* err = nullptr;
  if (!budget.next_call()) {
    g_object_unref(text);
    return std::nullopt;
  }
  gint count = atspi_text_get_character_count(text, &err);
  if (err) {
    g_error_free(err);
    g_object_unref(text);
    return std::nullopt;
  }
  if (!budget.next_call()) {
    g_object_unref(text);
    return std::nullopt;
  }
  // A field of 25000 characters is read from offset 0 up to 20000, one of 300 in full.
  gint end = count < static_cast<gint>(kMaxTextChars) ? count : static_cast<gint>(kMaxTextChars);
  gchar* chars = atspi_text_get_text(text, 0, end, &err);
  // Released before the error check because both outcomes are finished with it.
  g_object_unref(text);
  if (err) {
    g_error_free(err);
    g_free(chars);
    return std::nullopt;
  }
  std::string out = chars ? utils::to_valid_utf8(chars) : std::string();
  g_free(chars);
  return out;
}

class AtspiReader final : public TextFieldReader {
 public:
  explicit AtspiReader(std::shared_ptr<input::FocusSource> focus) : focus_(std::move(focus)) {}

  std::optional<FocusedText> read_focused_text() override {
    auto window = focus_->active_window();
    if (!window) return std::nullopt;
    auto pid = focus_->window_pid(*window);
    // An unknown process (0) and this program's own are turned away before the lock is taken or
    // any AT-SPI call is made.
    if (!pid || *pid == 0 || *pid == focus_->own_pid()) return std::nullopt;
    std::lock_guard<std::mutex> lock(atspi_lock());
    // Built after the lock is held, so waiting for another reader does not use up this read's
    // time.
    const Budget budget;
    AccessiblePtr app = application_of(*pid, budget);
    if (!app) return std::nullopt;
    int visited = 0;
    AccessiblePtr element = find_focused(app.get(), 0, visited, budget);
    if (!element || !budget.next_call()) return std::nullopt;
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(element.get(), &err);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    // Must stay ahead of read_text, so that a password is never fetched.
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
    auto text = read_text(element.get(), budget);
    if (!text) return std::nullopt;
    // The window is the one found at the start, the same one whose process led to the element.
    return FocusedText{std::move(*text), *window};
  }

 private:
  std::shared_ptr<input::FocusSource> focus_;
};

}  // namespace

std::expected<std::unique_ptr<TextFieldReader>, std::string> open_atspi_reader(
    std::shared_ptr<input::FocusSource> focus) {
  if (!focus) return std::unexpected("no display to find the foreground window on");
  {
    std::lock_guard<std::mutex> lock(atspi_lock());
    // Initialisation runs once per process, under the lock; later calls reuse the stored status,
    // whether it was success or failure.
    static const int status = [] {
      int s = atspi_init();
      atspi_set_timeout(kTimeoutMs, kTimeoutMs);
      return s;
    }();
    // atspi_init answers 0 on success and 1 when the library was already initialised, so both are
    // accepted.
    if (status != 0 && status != 1) return std::unexpected("the accessibility bus cannot be reached");
  }
  return std::unique_ptr<TextFieldReader>(new AtspiReader(std::move(focus)));
}

}  // namespace velto::platform::uia
