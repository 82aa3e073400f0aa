// The type collection: a description of every record and enumeration that
// crosses between the program and its web interface (command arguments and
// results, event payloads), from which the interface's typed bindings are
// generated.
//
// `TypeRegistry` maps a `TypeKey` (name, then a 64-bit hash, in that order)
// to a slot that is either a placeholder (the type is being described right
// now) or its `RegisteredType`. A type registers itself through its
// `type_reference`, which calls `register_type`: the first request inserts a
// placeholder, builds the definition (which may register the types its
// fields use; a reference back to a type being described finds the
// placeholder and returns at once, so recursive types end) and stores it;
// every later request only returns the reference.
//
// The collection is built once on the start-up thread and not changed
// afterwards; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velto::ipc::types {

struct TypeKey {
  std::string name;
  std::uint64_t hash = 0;
  // By name (bytewise; a prefix sorts first), then by hash.
  friend auto operator<=>(const TypeKey&, const TypeKey&) = default;
  friend bool operator==(const TypeKey&, const TypeKey&) = default;
};

// In this order; the program's descriptions use I32, I64, U8, U32, U64,
// Usize, F32, F64, Bool and String.
enum class PrimitiveCode : std::uint8_t {
  I8, I16, I32, I64, I128, Isize, U8, U16, U32, U64, U128, Usize, F32, F64, Bool, Char, String
};

// A value owned through a pointer and copied deeply (for the recursive parts
// of a description).
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  ~Box();  // defined below, where T is complete
  Box& operator=(const Box& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct FieldType;
struct RecordDescription;
struct EnumDescription;

struct TypeReference {
  std::string name;
  TypeKey key;
  std::vector<FieldType> generics;  // empty throughout
  friend bool operator==(const TypeReference&, const TypeReference&);
};

// One fixed value (no type of the program uses it).
using Literal = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, char32_t>;

struct FieldType {
  enum class Kind : std::uint8_t {
    Any, Unknown, Primitive, Literal, List, Map, Nullable, Record, Enumeration, Tuple, Reference, Generic
  };
  Kind kind = Kind::Any;
  PrimitiveCode primitive = PrimitiveCode::String;  // Primitive
  Literal literal;                                  // Literal
  // List: the element; Map: key then value; Nullable: the inner type;
  // Tuple: the elements.
  std::vector<FieldType> types;
  std::optional<std::size_t> length;  // List: a fixed length
  bool unique = false;                // List
  std::optional<Box<RecordDescription>> record;    // Record
  std::optional<Box<EnumDescription>> enumeration;  // Enumeration
  std::optional<TypeReference> reference;           // Reference
  std::string generic;                              // Generic: the parameter's name

  static FieldType of(PrimitiveCode code);
  static FieldType list(FieldType element);
  static FieldType map(FieldType key, FieldType value);
  static FieldType nullable(FieldType inner);
  static FieldType to(TypeReference r);
  static FieldType of(RecordDescription r);
  static FieldType of(EnumDescription e);

  friend bool operator==(const FieldType&, const FieldType&);
};

struct FieldDescription {
  std::string doc;
  bool deprecated = false;
  bool optional = false;  // the key may be missing from a JSON object
  bool flatten = false;
  FieldType type;
  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

struct FieldSet {
  enum class Form : std::uint8_t { Unit, Unnamed, Named };
  Form form = Form::Unit;
  std::vector<FieldDescription> unnamed;
  std::vector<std::pair<std::string, FieldDescription>> named;  // the JSON keys, in order
  std::optional<std::string> tag;                               // absent throughout
  friend bool operator==(const FieldSet&, const FieldSet&) = default;
};

struct RecordDescription {
  std::string name;
  std::optional<TypeKey> key;
  std::vector<std::string> generics;  // empty throughout
  FieldSet fields;
  friend bool operator==(const RecordDescription&, const RecordDescription&) = default;
};

struct VariantDescription {
  std::string doc;
  bool deprecated = false;
  FieldSet fields;  // unit for a plain value
  bool skip = false;
  // The string that travels in JSON when it differs from the variant's name
  // (the settings values: `min2` against `min_2`); empty otherwise. The
  // bindings generator writes this one.
  std::string wire;
  friend bool operator==(const VariantDescription&, const VariantDescription&) = default;
};

struct EnumRepresentation {
  enum class Form : std::uint8_t { Untagged, External, Internal, Adjacent };
  Form form = Form::External;
  std::string tag;      // Internal, Adjacent
  std::string content;  // Adjacent
  friend bool operator==(const EnumRepresentation&, const EnumRepresentation&) = default;
};

struct EnumDescription {
  std::string name;
  std::optional<TypeKey> key;
  std::vector<std::string> generics;
  std::vector<std::pair<std::string, VariantDescription>> variants;
  EnumRepresentation representation;
  friend bool operator==(const EnumDescription&, const EnumDescription&) = default;
};

template <class T>
Box<T>::~Box() = default;

struct RegisteredType {
  std::string name;
  std::string doc;
  bool deprecated = false;
  FieldType definition;
  TypeKey key;
  std::string location;  // "file:line:column"
  friend bool operator==(const RegisteredType&, const RegisteredType&) = default;
};

class TypeRegistry {
 public:
  using Definition = std::function<FieldType(TypeRegistry&)>;

  // Registers the type under `key` unless the key is present (placeholder or
  // entry), then returns a reference to it with the given generic arguments.
  FieldType register_type(const TypeKey& key, std::string_view doc, std::string_view location,
                          const Definition& definition, std::vector<FieldType> generics = {});

  bool contains(const TypeKey& key) const { return slots_.contains(key); }
  // The finished entry, or nullptr (absent, or still a placeholder).
  const RegisteredType* find(const TypeKey& key) const;
  const RegisteredType* find(std::string_view name) const;
  void remove(const TypeKey& key) { slots_.erase(key); }
  std::size_t size() const { return slots_.size(); }
  // The finished entries in key order.
  std::vector<const RegisteredType*> types() const;

 private:
  std::map<TypeKey, std::optional<RegisteredType>> slots_;
};

// An independent deep copy of a description.
FieldType copy_field_type(const FieldType& type);

// A stable hash of a type's name and defining module (FNV-1a, 64 bits).
std::uint64_t type_hash(std::string_view module, std::string_view name);

}  // namespace velto::ipc::types
