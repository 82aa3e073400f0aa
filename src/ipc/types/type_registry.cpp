/*
 * Builds type descriptions as value trees and collects the named ones in a map sorted by key.
 * Registration runs a callback that builds the description and can register further types in the
 * same registry, so one request may fill several slots. Callers get back a reference by key, not
 * the description, and the lookups pass over slots whose description is still being built.
 */
#include "ipc/types/type_registry.hpp"

namespace velto::ipc::types {

// Compares the key and generics but not the definition behind them, so comparing recursive types
// ends.
bool operator==(const TypeReference& a, const TypeReference& b) {
  return a.name == b.name && a.key == b.key && a.generics == b.generics;
}

bool operator==(const FieldType& a, const FieldType& b) {
  return a.kind == b.kind && a.primitive == b.primitive && a.literal == b.literal && a.types == b.types &&
         a.length == b.length && a.unique == b.unique && a.record == b.record && a.enumeration == b.enumeration &&
         a.reference == b.reference && a.generic == b.generic;
}

FieldType FieldType::of(PrimitiveCode code) {
  FieldType t;
  t.kind = Kind::Primitive;
  t.primitive = code;
  return t;
}

FieldType FieldType::list(FieldType element) {
  FieldType t;
  t.kind = Kind::List;
  t.types.push_back(std::move(element));
  return t;
}

FieldType FieldType::map(FieldType key, FieldType value) {
  FieldType t;
  t.kind = Kind::Map;
  t.types.push_back(std::move(key));
  t.types.push_back(std::move(value));
  return t;
}

FieldType FieldType::nullable(FieldType inner) {
  FieldType t;
  t.kind = Kind::Nullable;
  t.types.push_back(std::move(inner));
  return t;
}

FieldType FieldType::to(TypeReference r) {
  FieldType t;
  t.kind = Kind::Reference;
  t.reference = std::move(r);
  return t;
}

FieldType FieldType::of(RecordDescription r) {
  FieldType t;
  t.kind = Kind::Record;
  t.record.emplace(std::move(r));
  return t;
}

FieldType FieldType::of(EnumDescription e) {
  FieldType t;
  t.kind = Kind::Enumeration;
  t.enumeration.emplace(std::move(e));
  return t;
}

FieldType TypeRegistry::register_type(const TypeKey& key, std::string_view doc, std::string_view location,
                                      const Definition& definition, std::vector<FieldType> generics) {
  // Once the key is present, doc, location and definition are ignored. A record A with a list of A
  // asks for A again inside its own definition, finds the slot and gets a plain reference.
  if (!slots_.contains(key)) {
    slots_.emplace(key, std::nullopt);  // placeholder: a reference back to the type stops here
    FieldType def = definition(*this);
    RegisteredType entry;
    entry.name = key.name;
    entry.doc = std::string(doc);
    entry.definition = std::move(def);
    entry.key = key;
    entry.location = std::string(location);
    slots_[key] = std::move(entry);
  }
  // The generics travel on this reference only; the stored entry is shared by requests with
  // different ones.
  return FieldType::to(TypeReference{key.name, key, std::move(generics)});
}

const RegisteredType* TypeRegistry::find(const TypeKey& key) const {
  auto it = slots_.find(key);
  return it != slots_.end() && it->second ? &*it->second : nullptr;
}

// Linear scan; if two modules define the same name, the finished entry with the smaller hash is
// returned.
const RegisteredType* TypeRegistry::find(std::string_view name) const {
  for (const auto& [key, slot] : slots_)
    if (key.name == name && slot) return &*slot;
  return nullptr;
}

std::vector<const RegisteredType*> TypeRegistry::types() const {
  std::vector<const RegisteredType*> out;
  for (const auto& [key, slot] : slots_)
    if (slot) out.push_back(&*slot);
  return out;
}

// Every nested part is held by value (the recursive ones in a deep-copying
// box), so a plain copy is independent of the original.
FieldType copy_field_type(const FieldType& type) { return type; }

std::uint64_t type_hash(std::string_view module, std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view s) {
    // unsigned char keeps bytes above 0x7f from sign-extending into the upper bits of h.
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // h carries over between calls, so module "m" and name "T" hash like the single string "m::T".
  mix(module);
  mix("::");
  mix(name);
  return h;
}

}  // namespace velto::ipc::types
