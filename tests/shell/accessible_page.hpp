// A program's windows as the accessibility bus shows them, for tests that
// press the buttons of the built program's pages from outside, as a screen
// reader or a user with a switch device does: elements found by role and
// accessible name, pressed through their default action, read for their
// value. Needs a desktop with the accessibility bus (DesktopOptions), its
// environment applied to this process, and the program started without
// NO_AT_BRIDGE.
#pragma once

#include <atspi/atspi.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class AccessibleApp {
 public:
  // The program of process `pid`: its own windows and those of the web
  // processes it started (WebKit serves a view's content from there).
  static std::optional<AccessibleApp> of_process(int pid) {
    static const bool ready = atspi_init() >= 0;
    if (!ready) return std::nullopt;
    atspi_set_timeout(5000, 5000);
    return AccessibleApp(pid);
  }

  // The names of the elements with `role` (e.g. ATSPI_ROLE_PUSH_BUTTON;
  // ATSPI_ROLE_INVALID for any) and, when `name` is not empty, that name, rendered in any
  // application of the program (its own process and its web processes).
  std::vector<std::string> names(AtspiRole role, const std::string& name = {}) const {
    std::vector<std::string> out;
    walk([&](AtspiAccessible* a) {
      if (matches(a, role, name)) out.push_back(text_of(atspi_accessible_get_name(a, nullptr)));
      return false;
    });
    return out;
  }
  std::size_t count(AtspiRole role, const std::string& name) const { return names(role, name).size(); }

  // Presses the `index`th element with that role and name (its first
  // action); false when there is none.
  bool press(AtspiRole role, const std::string& name, std::size_t index = 0) const {
    bool done = false;
    std::size_t seen = 0;
    walk([&](AtspiAccessible* a) {
      if (!matches(a, role, name) || seen++ != index) return false;
      if (AtspiAction* action = atspi_accessible_get_action_iface(a)) {
        done = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
      }
      return true;
    });
    return done;
  }

  // Gives the keyboard focus to the `index`th element with that role and
  // name; false when there is none.
  bool focus(AtspiRole role, const std::string& name, std::size_t index = 0) const {
    bool done = false;
    std::size_t seen = 0;
    walk([&](AtspiAccessible* a) {
      if (!matches(a, role, name) || seen++ != index) return false;
      if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
        done = atspi_component_grab_focus(c, nullptr);
        g_object_unref(c);
      }
      return true;
    });
    return done;
  }

  // The text the `index`th element with that role and name holds.
  std::optional<std::string> text(AtspiRole role, const std::string& name, std::size_t index = 0) const {
    std::optional<std::string> out;
    std::size_t seen = 0;
    walk([&](AtspiAccessible* a) {
      if (!matches(a, role, name) || seen++ != index) return false;
      if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        const gint n = atspi_text_get_character_count(t, nullptr);
        out = text_of(atspi_text_get_text(t, 0, n, nullptr));
        g_object_unref(t);
      }
      return true;
    });
    return out;
  }

  // Current and largest value of the `index`th element with that role and
  // name (a slider).
  std::optional<std::pair<double, double>> value(AtspiRole role, const std::string& name,
                                                 std::size_t index = 0) const {
    std::optional<std::pair<double, double>> out;
    std::size_t seen = 0;
    walk([&](AtspiAccessible* a) {
      if (!matches(a, role, name) || seen++ != index) return false;
      if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
        out = std::pair{atspi_value_get_current_value(v, nullptr), atspi_value_get_maximum_value(v, nullptr)};
        g_object_unref(v);
      }
      return true;
    });
    return out;
  }

 private:
  struct Unref {
    void operator()(AtspiAccessible* a) const { g_object_unref(a); }
  };
  using Ptr = std::unique_ptr<AtspiAccessible, Unref>;

  explicit AccessibleApp(int pid) : pid_(pid) {}

  static std::string text_of(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }

  // Rendered (it may be scrolled out of view).
  static bool visible(AtspiAccessible* a) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool yes = set && atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
    if (set) g_object_unref(set);
    return yes;
  }

  // ATSPI_ROLE_INVALID as the role: any role.
  static bool matches(AtspiAccessible* a, AtspiRole role, const std::string& name) {
    if (role != ATSPI_ROLE_INVALID && atspi_accessible_get_role(a, nullptr) != role) return false;
    if (!name.empty() && text_of(atspi_accessible_get_name(a, nullptr)) != name) return false;
    return visible(a);
  }

  // Whether `pid` is `root` or one of its descendants.
  static bool descends(int pid, int root) {
    for (int p = pid, hops = 0; p > 1 && hops < 16; ++hops) {
      if (p == root) return true;
      std::FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
      if (!f) return false;
      char buf[512] = {};
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      const std::string stat(buf, n);
      const auto close = stat.rfind(')');
      if (close == std::string::npos) return false;
      int state_ppid = 0;
      char st = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &st, &state_ppid) != 2) return false;
      p = state_ppid;
    }
    return false;
  }

  // Depth-first over the program's applications, in document order, until
  // `visit` returns true.
  template <class F>
  void walk(F visit) const {
    Ptr desktop(atspi_get_desktop(0));
    if (!desktop) return;
    const gint n = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint i = 0; i < n; ++i) {
      Ptr app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (!app || !descends(static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)), pid_)) continue;
      if (visit_tree(app.get(), visit, 0)) return;
    }
  }
  template <class F>
  static bool visit_tree(AtspiAccessible* node, F& visit, int depth) {
    if (depth > 60) return false;
    if (depth > 0 && visit(node)) return true;
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
      Ptr child(atspi_accessible_get_child_at_index(node, i, nullptr));
      if (child && visit_tree(child.get(), visit, depth + 1)) return true;
    }
    return false;
  }

  int pid_;
};

}  // namespace velto::test
