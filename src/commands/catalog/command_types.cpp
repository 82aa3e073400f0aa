#include "commands/catalog/command_types.hpp"

namespace velto::app::bindings {

const std::optional<TypeRegistration>* TypeCollection::find(const TypeIdentity& id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

TypeReference register_named_type(TypeCollection& types, const TypeIdentity& identity,
                                  const std::function<TypeRegistration(TypeCollection&)>& build) {
  if (!types.contains(identity)) {
    types.insert_placeholder(identity);
    TypeRegistration r = build(types);
    r.identity = identity;
    types.store(std::move(r));
  }
  return TypeReference{identity.name, identity};
}

CommandDescriptor generic_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         TypeCollection& types) {
  (void)argument_names;
  (void)types;
  CommandDescriptor d;
  d.name = std::move(name);
  d.asynchronous = asynchronous;
  d.docs = std::move(docs);
  d.deprecation = std::move(deprecation);
  d.result.value = DataType::list(DataType::text());
  return d;
}

}  // namespace velto::app::bindings
