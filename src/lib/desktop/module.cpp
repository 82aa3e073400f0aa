// The desktop module's entry: the GTK side's table, looked up by name by the
// executable once it has loaded the module.
#include "lib/desktop/desktop.hpp"

extern "C" __attribute__((visibility("default"))) const velto::app::desktop::Table* velto_desktop_table() {
  return &velto::app::desktop::gtk_desktop();
}
