#pragma once
// The cloud account commands as registered with the dispatcher (their
// bodies are in quib_cloud/commands.hpp and quib_cloud/login.hpp).

#include "commands/dispatch/dispatcher.hpp"

namespace velto::app {

void register_cloud_commands(commands::Dispatcher& d);

}  // namespace velto::app
