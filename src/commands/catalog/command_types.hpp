#pragma once
// Type descriptions of the commands for the generated front-end bindings.
//
// A catalog build shares one TypeCollection. A named record type registers
// itself once (register_named_type): a placeholder goes in first, so that a
// definition that leads back to its own type ends instead of recursing.
// Command descriptors refer to registered types by name and identity.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::app::bindings {

struct TypeIdentity {
  std::string name;
  std::uint64_t id = 0;
  auto operator<=>(const TypeIdentity&) const = default;
};

struct DeclarationSite {
  std::string module;  // source module of the declaration
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const DeclarationSite&) const = default;
};

struct FieldDoc {
  std::string name;
  std::string type;
  std::string docs;
  bool operator==(const FieldDoc&) const = default;
};

struct TypeRegistration {
  std::string name;
  TypeIdentity identity;
  std::string docs;
  DeclarationSite site;
  std::vector<FieldDoc> definition;  // fields or variants
  bool operator==(const TypeRegistration&) const = default;
};

// A use of a named type (no generic parameters).
struct TypeReference {
  std::string name;
  TypeIdentity identity;
  bool operator==(const TypeReference&) const = default;
};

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

class TypeCollection {
 public:
  bool contains(const TypeIdentity& id) const { return types_.contains(id); }
  // nullptr when absent; a placeholder has no definition yet.
  const std::optional<TypeRegistration>* find(const TypeIdentity& id) const;
  void insert_placeholder(const TypeIdentity& id) { types_.emplace(id, std::nullopt); }
  void store(TypeRegistration r) { types_[r.identity] = std::move(r); }
  std::size_t size() const { return types_.size(); }

 private:
  std::map<TypeIdentity, std::optional<TypeRegistration>> types_;
};

// Registers a named type once and returns the reference to it. `build`
// produces the registration and may register the types its fields use.
TypeReference register_named_type(TypeCollection& types, const TypeIdentity& identity,
                                  const std::function<TypeRegistration(TypeCollection&)>& build);

// A descriptor for a command without JSON arguments whose result is the
// record T (T::type_reference(TypeCollection&) registers it), optionally as a
// list, with text as error type when `fallible`.
template <class T>
CommandDescriptor command_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         TypeCollection& types, bool as_list, bool fallible = true) {
  (void)argument_names;
  CommandDescriptor d;
  d.name = std::move(name);
  d.asynchronous = asynchronous;
  d.docs = std::move(docs);
  d.deprecation = std::move(deprecation);
  DataType value = DataType::ref(T::type_reference(types));
  d.result.value = as_list ? DataType::list(std::move(value)) : std::move(value);
  if (fallible) d.result.error = DataType::text();
  return d;
}

// A descriptor whose result is a list of text, without an error type.
CommandDescriptor generic_type_reference(std::string name, bool asynchronous,
                                         const std::vector<std::string>& argument_names,
                                         std::string docs, std::optional<std::string> deprecation,
                                         TypeCollection& types);

}  // namespace velto::app::bindings
