/*
 * Builds the catalog description of a command that takes no arguments and answers with a list of
 * text.
 */
#include "commands/catalog/command_types.hpp"

namespace velto::app::bindings {

CommandDescriptor generic_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         ipc::types::TypeRegistry& types) {
  (void)argument_names;
  (void)types;
  CommandDescriptor d;
  d.name = std::move(name);
  d.asynchronous = asynchronous;
  d.docs = std::move(docs);
  d.deprecation = std::move(deprecation);
  // error stays unset and absent stays false, so the result counts as plain rather than fallible
  // or null.
  d.result.value = DataType::list(DataType::text());
  return d;
}

}  // namespace velto::app::bindings
