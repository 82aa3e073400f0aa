// The tray on a real desktop: the XEmbed icon inside trayer, and the
// StatusNotifier item read back over D-Bus by a watcher of our own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/gtk_desktop.hpp"
#include "platform/tray/linux/gtk_tray_host.hpp"
#include "tray/menu.hpp"
#include "tray/status_notifier_watcher.hpp"
// Last: Xlib defines macros that clash with names above.
#include <gdk/gdkx.h>

namespace velto::tray {
namespace {

using namespace std::chrono_literals;
using platform::tray::MenuItem;
namespace gtk_tray = platform::tray::gtk;

class TrayGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::start_gtk_desktop();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
  }
  static void TearDownTestSuite() { test::end_gtk_desktop(desktop_); }

  static gtk_tray::HostOptions options() {
    gtk_tray::HostOptions o;
    o.resource_root = VELTO_SOURCE_DIR;
    return o;
  }

  static SnapshotInputs inputs(const std::string& language) {
    SnapshotInputs in;
    in.selected_model = "small";
    in.app_language = language;
    in.model_loaded = true;
    in.models = {{{"tiny", "Tiny"}, false}, {{"small", "Small"}, true}, {{"base", "Base"}, true}};
    in.language = SnapshotInputs::LanguageSource{
        {"en", "de", "fr"}, {language_detection::policy::LanguageStatus::Kind::Auto}, {"de"}};
    return in;
  }

  static void apply(platform::tray::TrayHost& host, const TraySnapshot& snap) {
    auto built = build_menu(snap.menu, false);
    auto image = gtk_tray::load_image(std::string(VELTO_SOURCE_DIR) + "/" + snap.icon);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(host.set_icon(snap.icon, *image)) << snap.icon;
    ASSERT_TRUE(host.set_menu(built.menu));
    ASSERT_TRUE(host.set_tooltip(built.tooltip));
    ASSERT_TRUE(host.set_visible(true));
  }

  static std::unique_ptr<test::DesktopSession> desktop_;
};
std::unique_ptr<test::DesktopSession> TrayGtkTest::desktop_;

// "label[flags]" lines, indented by depth, from the menu data...
std::vector<std::string> outline(const std::vector<MenuItem>& items, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (i.kind == MenuItem::Kind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + i.label;
    if (!i.enabled) line += "[disabled]";
    if (i.kind == MenuItem::Kind::Check) line += i.checked ? "[x]" : "[ ]";
    out.push_back(line);
    for (auto& c : outline(i.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

// ...and from the layout read over D-Bus, the same way.
std::vector<std::string> outline(const std::vector<test::DbusMenuNode>& nodes, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    auto prop = [&](const char* k) { return n.props.contains(k) ? n.props.at(k) : std::string(); };
    if (prop("visible") == "false") continue;
    if (prop("type") == "separator") {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + prop("label");
    if (prop("enabled") == "false") line += "[disabled]";
    if (prop("toggle-type") == "checkmark") {
      line += prop("toggle-state") == "1" ? "[x]" : "[ ]";
    }
    out.push_back(line);
    if (!n.children.empty()) {
      EXPECT_EQ(prop("children-display"), "submenu") << line;
    }
    for (auto& c : outline(n.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

const test::DbusMenuNode* find_label(const std::vector<test::DbusMenuNode>& nodes, const std::string& label) {
  for (const auto& n : nodes) {
    if (n.props.contains("label") && n.props.at("label") == label) return &n;
    if (auto* c = find_label(n.children, label)) return c;
  }
  return nullptr;
}

TEST(TrayImage, DecodesTheIconFilesToRgba) {
  for (const char* name : {"tray_idle.png", "tray_recording_dark.png", "tray_idle_warning.png"}) {
    auto img = gtk_tray::load_image(std::string(VELTO_SOURCE_DIR) + "/resources/" + name);
    ASSERT_TRUE(img) << img.error();
    EXPECT_GT(img->width, 0);
    EXPECT_EQ(img->rgba.size(), static_cast<std::size_t>(img->width * img->height * 4)) << name;
  }
  auto missing = gtk_tray::load_image("/nonexistent/tray.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/tray.png"), std::string::npos);
}

TEST_F(TrayGtkTest, NoTrayOnTheDesktopGivesTheNullHost) {
  ASSERT_FALSE(gtk_tray::xembed_tray_present());
  auto host = gtk_tray::make_tray_host(options());
  EXPECT_EQ(host->kind(), "none");
  EXPECT_TRUE(host->set_menu(build_menu(build_snapshot(inputs("en"), TrayActivity::Idle).menu, false).menu));
  EXPECT_TRUE(host->set_visible(false));
}

TEST_F(TrayGtkTest, XembedIconSitsInTrayerWithTooltipAndLeftClick) {
  const int trayer = desktop_->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "32", "--SetDockType", "true"});
  ASSERT_GT(trayer, 0);
  ASSERT_TRUE(test::iterate_until([] { return gtk_tray::xembed_tray_present(); }, 10s));
  // The panel settles (mapped by the window manager) before icons dock.
  ASSERT_EQ(desktop_->run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "trayer"}, 10s).exit_code, 0);

  // GTK's XEmbed icon and trayer trade windows that either side may drop
  // while the icon comes and goes; X errors about them are GTK's and
  // trayer's business, not what this test looks at.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  struct Untrap {
    GdkDisplay* d;
    ~Untrap() {
      test::drain_main_context();
      gdk_x11_display_error_trap_pop_ignored(d);
    }
  } untrap{display};

  auto host = gtk_tray::make_tray_host(options());
  ASSERT_EQ(host->kind(), "status-icon");
  auto* icon = static_cast<gtk_tray::StatusIconHost*>(host.get());
  int activations = 0;
  host->on_activate = [&] { ++activations; };
  apply(*host, build_snapshot(inputs("en"), TrayActivity::Idle));
  ASSERT_TRUE(test::iterate_until([&] { return icon->embedded() && icon->geometry(); }, 10s));
  EXPECT_EQ(icon->tooltip(), "Quibquibquib v0.3.0");

  // A left click on the icon activates.
  const GdkRectangle g = *icon->geometry();
  EXPECT_GT(g.width, 0);
  auto moved = desktop_->run({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                              std::to_string(g.y + g.height / 2), "click", "1"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_TRUE(test::iterate_until([&] { return activations > 0; }, 5s));

  // A right click pops up the menu at the icon, with the menu's items.
  std::vector<MenuItem> shown;
  ASSERT_EQ(desktop_->run({"xdotool", "click", "3"}).exit_code, 0);
  ASSERT_TRUE(test::iterate_until([&] { return gtk_widget_get_mapped(icon->menu()); }, 5s));
  GList* children = gtk_container_get_children(GTK_CONTAINER(icon->menu()));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    MenuItem item;
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      item.kind = MenuItem::Kind::Separator;
    } else {
      item.label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      item.enabled = gtk_widget_get_sensitive(w);
    }
    shown.push_back(item);
  }
  g_list_free(children);
  gtk_menu_popdown(GTK_MENU(icon->menu()));
  auto flat = build_menu(build_snapshot(inputs("en"), TrayActivity::Idle).menu, false).menu.items;
  for (auto& i : flat) {
    i.children.clear();
    if (i.kind != MenuItem::Kind::Separator) i.kind = MenuItem::Kind::Item;
    i.id.clear();
    i.checked = false;
    i.accelerator.reset();
  }
  EXPECT_EQ(outline(shown), outline(flat));

  // Hidden, the icon leaves the tray.
  ASSERT_TRUE(host->set_visible(false));
  EXPECT_TRUE(test::iterate_until([&] { return !icon->embedded(); }, 5s));

  // trayer stays up until the desktop goes: the StatusNotifier path is
  // preferred over it.
  host.reset();
  test::drain_main_context();
}

TEST_F(TrayGtkTest, StatusNotifierMenuReadBackOverDbus) {
  auto watcher = test::StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  auto& w = **watcher;

  auto host = gtk_tray::make_tray_host(options());
  ASSERT_EQ(host->kind(), "appindicator");
  std::vector<std::string> chosen;
  host->on_menu_item = [&](const std::string& id) { chosen.push_back(id); };
  apply(*host, build_snapshot(inputs("en"), TrayActivity::Idle));
  ASSERT_TRUE(w.wait_for_item(10s));
  const auto item = w.items().front();

  auto icon_name = w.item_string(item, "IconName");
  ASSERT_TRUE(icon_name) << icon_name.error();
  EXPECT_EQ(*icon_name, "tray_idle");
  EXPECT_EQ(w.item_string(item, "IconThemePath").value_or(""), std::string(VELTO_SOURCE_DIR) + "/resources");
  EXPECT_EQ(w.item_string(item, "Title").value_or(""), "Quibquibquib v0.3.0");
  EXPECT_EQ(w.item_string(item, "Status").value_or(""), "Active");

  struct Case {
    std::string language;
    TrayActivity activity;
  };
  const std::vector<Case> cases = {{"en", TrayActivity::Idle},
                                   {"en", TrayActivity::Recording},
                                   {"en", TrayActivity::Transcribing},
                                   {"de", TrayActivity::Idle},
                                   {"de", TrayActivity::Recording}};
  for (const auto& c : cases) {
    const auto snap = build_snapshot(inputs(c.language), c.activity);
    apply(*host, snap);
    const auto expected = outline(build_menu(snap.menu, false).menu.items);
    std::vector<std::string> got;
    // The exported layout follows the new menu once the main loop has run.
    test::iterate_until(
        [&] {
          auto layout = w.menu_layout(item);
          if (!layout) return false;
          got = outline(layout->children);
          return got == expected;
        },
        5s);
    EXPECT_EQ(got, expected) << c.language << " " << static_cast<int>(c.activity);
    EXPECT_EQ(w.item_string(item, "IconName").value_or(""),
              std::filesystem::path(snap.icon).stem().string());
  }

  // Choosing items reaches the program with their ids.
  const auto snap = build_snapshot(inputs("en"), TrayActivity::Recording);
  apply(*host, snap);
  test::drain_main_context();
  auto layout = w.menu_layout(item);
  ASSERT_TRUE(layout) << layout.error();
  for (const char* label : {"Cancel", "Quit"}) {
    const auto* node = find_label(layout->children, label);
    ASSERT_NE(node, nullptr) << label;
    ASSERT_TRUE(w.menu_event(item, node->id, "clicked"));
  }
  // A check item inside the models submenu.
  apply(*host, build_snapshot(inputs("en"), TrayActivity::Idle));
  test::drain_main_context();
  layout = w.menu_layout(item);
  ASSERT_TRUE(layout) << layout.error();
  const auto* models = find_label(layout->children, "Small");
  ASSERT_NE(models, nullptr);
  const auto* small = find_label(models->children, "Small");
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(w.menu_event(item, small->id, "clicked"));
  EXPECT_TRUE(test::iterate_until([&] { return chosen.size() >= 3; }, 5s));
  EXPECT_EQ(chosen, (std::vector<std::string>{"cancel", "quit", "model_select:small"}));

  // Activate (a left click in the desktop's tray) is answered and reaches
  // the program.
  int activations = 0;
  host->on_activate = [&] { ++activations; };
  auto activated = w.call(item.sender, item.path, "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 10, 10), 5s);
  ASSERT_TRUE(activated) << activated.error();
  g_variant_unref(*activated);
  EXPECT_TRUE(test::iterate_until([&] { return activations == 1; }, 5s));

  // Hiding makes the item passive.
  ASSERT_TRUE(host->set_visible(false));
  EXPECT_TRUE(test::iterate_until([&] { return w.item_string(item, "Status").value_or("") == "Passive"; }, 5s));
  host.reset();
}

// The program lays its menu out afresh when its state changes (a dictation
// starts or ends). A click the tray sent for an entry of the menu being
// replaced was accepted, so it reaches the program: the user chose it.
TEST_F(TrayGtkTest, AClickAcceptedWhileTheMenuIsReplacedReachesTheProgram) {
  auto watcher = test::StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  auto& w = **watcher;
  auto host = gtk_tray::make_tray_host(options());
  ASSERT_EQ(host->kind(), "appindicator");
  int quits = 0;
  host->on_menu_item = [&](const std::string& id) { quits += id == "quit" ? 1 : 0; };
  const auto idle = build_menu(build_snapshot(inputs("en"), TrayActivity::Idle).menu, false).menu;
  const auto busy = build_menu(build_snapshot(inputs("en"), TrayActivity::Recording).menu, false).menu;
  ASSERT_NO_FATAL_FAILURE(apply(*host, build_snapshot(inputs("en"), TrayActivity::Idle)));
  ASSERT_TRUE(w.wait_for_item(10s));
  const auto item = w.items().front();

  // The menu is replaced again and again while the clicks travel, after
  // pauses of 1 to 20 ms: short enough to land between a click's answer and
  // its delivery, long enough for others to find the entry they read.
  struct Churn {
    platform::tray::TrayHost* host;
    const platform::tray::Menu* menus[2];
    unsigned turn = 0;
    guint source = 0;
    static gboolean replace(gpointer d) {
      auto* c = static_cast<Churn*>(d);
      (void)c->host->set_menu(*c->menus[c->turn++ % 2]);
      c->source = g_timeout_add(1 + c->turn * 7 % 20, &Churn::replace, c);
      return G_SOURCE_REMOVE;
    }
  } churn{host.get(), {&idle, &busy}};
  churn.source = g_timeout_add(1, &Churn::replace, &churn);
  int accepted = 0;
  for (int i = 0; i < 3000 && accepted < 600; ++i) {
    auto layout = w.menu_layout(item);
    if (!layout) continue;
    const auto* quit = find_label(layout->children, "Quit");
    if (quit && w.menu_event(item, quit->id, "clicked")) ++accepted;
  }
  g_source_remove(churn.source);
  test::drain_main_context();
  EXPECT_GT(accepted, 0);
  EXPECT_TRUE(test::iterate_until([&] { return quits >= accepted; }, 5s));
  EXPECT_EQ(quits, accepted) << "of the accepted clicks, " << accepted - quits << " never reached the program";
}

// A program's tray item reduced to what the test's tray reads (its menu
// property, a layout with one entry, "Quit"), on a bus connection of its
// own. A click either ends it with the click unanswered (its connection
// closes, as when a program ends before its answer is written), or is
// refused while it stays.
class BareItem {
 public:
  enum class OnClick { EndUnanswered, Refuse };

  static std::unique_ptr<BareItem> start(const std::string& bus_address, OnClick on_click) {
    std::unique_ptr<BareItem> item(new BareItem(on_click));
    item->conn_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (item->conn_ == nullptr) return nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.kde.StatusNotifierItem"><property name="Menu" type="o" access="read"/></interface>
      <interface name="com.canonical.dbusmenu">
        <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>
          <arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
        <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/>
          <arg type="v" direction="in"/><arg type="u" direction="in"/></method>
      </interface></node>)xml",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable = {&BareItem::on_method, &BareItem::on_property, nullptr, {}};
    for (auto [path, index] : {std::pair{"/StatusNotifierItem", 0}, std::pair{"/Menu", 1}})
      g_dbus_connection_register_object(item->conn_, path, info->interfaces[index], &vtable, item.get(), nullptr,
                                        nullptr);
    g_dbus_node_info_unref(info);
    GVariant* registered = g_dbus_connection_call_sync(
        item->conn_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", "/StatusNotifierItem"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (registered == nullptr) return nullptr;
    g_variant_unref(registered);
    return item;
  }
  ~BareItem() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

 private:
  explicit BareItem(OnClick on_click) : on_click_(on_click) {}

  static void on_method(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "GetLayout") == 0) {
      GVariantBuilder label;
      g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&label, "{sv}", "label", g_variant_new_string("Quit"));
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      g_variant_builder_add(&children, "v", g_variant_new("(i@a{sv}@av)", 1, g_variant_builder_end(&label),
                                                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
      GVariant* root = g_variant_new("(i@a{sv}@av)", 0, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                     g_variant_builder_end(&children));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, root));
    } else if (static_cast<BareItem*>(self)->on_click_ == OnClick::Refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "refused");
    } else {
      g_object_unref(invocation);  // never answered: the item leaves the bus
      g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
    }
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) {
    return g_variant_new_object_path("/Menu");
  }

  OnClick on_click_;
  GDBusConnection* conn_ = nullptr;
};

// The test's tray, choosing "Quit", counts the click as taken when the
// program leaves the bus after it, answered or not; a program that stays
// has not taken a refused click.
TEST_F(TrayGtkTest, TheTestsTrayCountsAQuitAsTakenWhenTheProgramLeavesTheBusAfterIt) {
  struct Case {
    BareItem::OnClick on_click;
    bool taken;
  };
  for (const Case c : {Case{BareItem::OnClick::EndUnanswered, true}, Case{BareItem::OnClick::Refuse, false}}) {
    auto watcher = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(watcher) << watcher.error();
    auto item = BareItem::start(desktop_->bus_address(), c.on_click);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE((*watcher)->wait_for_item(10s));
    const auto registered = (*watcher)->items().back();
    EXPECT_EQ((*watcher)->quit(c.taken ? 10s : 1s), c.taken);
    EXPECT_EQ((*watcher)->on_bus(registered), !c.taken);
  }
}

}  // namespace
}  // namespace velto::tray
