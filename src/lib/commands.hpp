#pragma once
// The program's commands as registered with the dispatcher. Each line names
// the command, its argument keys and its body (see
// commands/dispatch/dispatcher.hpp); commands/README.md says how to add one.

#include "commands/dispatch/dispatcher.hpp"

namespace velto::app {

void register_commands(commands::Dispatcher& d);

}  // namespace velto::app
