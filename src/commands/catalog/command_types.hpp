#pragma once
// Type descriptions of the commands for the generated front-end bindings.
//
// A catalog build fills one type collection (`ipc::types::TypeRegistry`): a
// named type is registered there once, through its type reference, and
// command descriptors refer to it by name and key.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/records/type_descriptions.hpp"
#include "ipc/types/type_registry.hpp"

namespace velto::app::bindings {

// A use of a registered type: its name and key in the type collection (no
// generic parameters).
using TypeReference = ipc::types::TypeReference;

// The shapes a command's argument, value or error can take.
struct DataType {
  enum class Kind {
    Text, Reference, List,                              // text, named type, list of `element[0]`
    Bool, I64, U16, U32, U64, Size, F32, F64,           // primitives
    Nullable,                                           // `element[0]` or null
    Tuple                                               // `element` in order; empty = nothing
  };
  Kind kind = Kind::Text;
  std::optional<TypeReference> reference;          // Kind::Reference
  std::vector<DataType> element;                   // List, Nullable: exactly one; Tuple: any
  static DataType text() { return {}; }
  static DataType ref(TypeReference r) { return {Kind::Reference, std::move(r), {}}; }
  static DataType list(DataType e) { return {Kind::List, std::nullopt, {std::move(e)}}; }
  static DataType primitive(Kind k) { return {k, std::nullopt, {}}; }
  static DataType nullable(DataType e) { return {Kind::Nullable, std::nullopt, {std::move(e)}}; }
  static DataType unit() { return {Kind::Tuple, std::nullopt, {}}; }
  bool operator==(const DataType&) const = default;
};

// A command's result: absent (the reply is null), plain (`value`), or
// fallible (`value` or the text error type in `error`).
struct CommandResult {
  DataType value;
  std::optional<DataType> error;
  bool absent = false;
  bool operator==(const CommandResult&) const = default;
};

struct CommandDescriptor {
  std::string name;
  bool asynchronous = false;
  std::vector<std::pair<std::string, DataType>> arguments;
  std::string docs;
  std::optional<std::string> deprecation;
  CommandResult result;
};

// A descriptor for a command without JSON arguments whose result is the
// record T (registered in `types` through its type reference), optionally
// as a list, with text as error type when `fallible`.
template <class T>
CommandDescriptor command_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         ipc::types::TypeRegistry& types, bool as_list, bool fallible = true) {
  (void)argument_names;
  CommandDescriptor d;
  d.name = std::move(name);
  d.asynchronous = asynchronous;
  d.docs = std::move(docs);
  d.deprecation = std::move(deprecation);
  DataType value = DataType::ref(*ipc::type_reference<T>(types).reference);
  d.result.value = as_list ? DataType::list(std::move(value)) : std::move(value);
  if (fallible) d.result.error = DataType::text();
  return d;
}

// A descriptor whose result is a list of text, without an error type.
CommandDescriptor generic_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         ipc::types::TypeRegistry& types);

}  // namespace velto::app::bindings
