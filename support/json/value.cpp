// The JSON document model.
#include "json/json.hpp"

namespace velto::json {

// Gives Value its ownership rules: strings, arrays and objects live on the heap behind raw
// pointers in the union u_, smaller kinds sit in it directly, and kind_ tells which member may be
// read. Copying clones the payload, move assignment takes the pointer and leaves the source null,
// and destroy frees by kind. Parsing runs through Reader and text output through Writer, while
// lookup, building and comparison work on the stored tree itself.
Value::Value(std::string s) : kind_(Kind::String) { u_.s = new std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::String) { u_.s = new std::string(s); }
Value::Value(const char* s) : kind_(Kind::String) { u_.s = new std::string(s); }
Value::Value(Array a) : kind_(Kind::Array) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { u_.o = new Object(std::move(o)); }

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Number: u_.n = other.u_.n; break;
    case Kind::String: u_.s = new std::string(*other.u_.s); break;
    case Kind::Array: u_.a = new Array(*other.u_.a); break;
    case Kind::Object: u_.o = new Object(*other.u_.o); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before anything is freed, so an allocation that throws leaves this
    // value unchanged, and a source nested inside this value is still intact when it is read.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the other's content first: it may live inside this value.
    Kind k = other.kind_;
    Storage u = other.u_;
    // Once the source is null, freeing the old tree that may contain it can't free the payload
    // just taken.
    other.kind_ = Kind::Null;
    // Needs the heap-owning kinds to be ordered from String upwards in Kind; one placed lower
    // would leak here.
    if (kind_ >= Kind::String) destroy();
    kind_ = k;
    u_ = u;
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: delete u_.s; break;
    case Kind::Array: delete u_.a; break;
    case Kind::Object: delete u_.o; break;
    default: break;
  }
  kind_ = Kind::Null;
}

Result<Value> Value::parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // A value that reads well is still dropped when finish reports an error.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

Result<Value> Value::parse_bytes(std::span<const std::uint8_t> bytes) {
  Reader r = Reader::from_bytes(bytes);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// Gives null both for a value that is not an object and for a missing key; a member holding JSON
// null gives a valid pointer.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// The value must be null or already an object, since u_.o is used without a look at the kind. A
// repeated key replaces: setting "a" to 1 and then to 2 leaves one member holding 2.
Value& Value::set(std::string key, Value v) {
  if (is_null()) *this = Value(Object{});
  Object& o = *u_.o;
  auto [it, inserted] = o.insert_or_assign(std::move(key), std::move(v));
  (void)inserted;
  return it->second;
}

// Same precondition as set, with an array in place of the object.
Value& Value::push_back(Value v) {
  if (is_null()) *this = Value(Array{});
  Array& a = *u_.a;
  a.push_back(std::move(v));
  return a.back();
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return found_null();
    case Kind::Bool: return found_bool(*as_bool());
    case Kind::Number: return as_number()->describe();
    case Kind::String: return found_string(*as_string());
    case Kind::Array: return found_sequence();
    case Kind::Object: return found_map();
  }
  return {};
}

std::string Value::to_string(Form form) const {
  Writer w(form);
  w.write_value(*this);
  return w.take();
}

bool operator==(const Value& a, const Value& b) {
  // Equal kinds are settled first, so the switch reads the same valid union member on both sides.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::Number: return a.u_.n == b.u_.n;
    case Kind::String: return *a.u_.s == *b.u_.s;
    case Kind::Array: return *a.u_.a == *b.u_.a;
    case Kind::Object: return *a.u_.o == *b.u_.o;
  }
  return false;
}

}  // namespace velto::json
