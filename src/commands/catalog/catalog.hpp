#pragma once
// The typed catalog of every command the pages can call: name, whether it
// runs as an asynchronous task, its arguments (declared snake_case names; the
// pages send them under their camelCase keys), its result form and its
// documentation. The web interface's bindings are generated from it.
//
// describe_command turns one command's declared parameters into its
// description: parameters filled in by the shell (the application handle,
// managed state) use up their names but contribute no argument; named types
// are registered in the type collection on first use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalog/command_types.hpp"

namespace velto::app {

// One declared parameter: shell-filled (no type) or typed.
struct DeclaredParameter {
  std::optional<bindings::DataType> type;  // none: filled in by the shell
  static DeclaredParameter shell() { return {}; }
  static DeclaredParameter typed(bindings::DataType t) { return {std::move(t)}; }
};

// The declared result: value-or-error-text (fallible) or a plain value.
struct DeclaredResult {
  bindings::DataType value;
  bool fallible = false;
};

bindings::CommandDescriptor describe_command(bool asynchronous, std::string name,
                                             const std::vector<DeclaredParameter>& parameters,
                                             const std::vector<std::string>& parameter_names, std::string docs,
                                             std::optional<std::string> deprecation, bool no_result,
                                             const DeclaredResult& result);

// The 153 commands, in catalog order; the named types they use are
// registered in `types` (with their full descriptions) on first use.
std::vector<bindings::CommandDescriptor> command_catalog(ipc::types::TypeRegistry& types);

// The IPC key of a declared argument name ("provider_id" -> "providerId").
std::string ipc_key(std::string_view declared_name);

}  // namespace velto::app
