#pragma once
// The program's commands as registered with the dispatcher. Each line names
// the command, its argument keys and its body (see
// commands/dispatch/dispatcher.hpp); commands/README.md says how to add one.

#include "commands/dispatch/dispatcher.hpp"
#include "commands/models/models.hpp"

namespace velto::app {

void register_commands(commands::Dispatcher& d);

// What the model commands (and the tray's model choice) use of the running
// program: the managers in the shared state, the settings, the notices.
commands::models::ModelCommandDeps model_deps(const commands::AppHandle& app);

}  // namespace velto::app
