// The scripted engine's view of its script: a small read-only JSON document.
// The library is self-contained (it is loaded with dlopen by programs that
// have their own JSON code), so it carries this minimal reader of its own.
// Only what the script schema in README.md needs is supported; a script that
// does not parse makes the model load fail with the model-data status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe_engine {

class ScriptValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  static std::optional<ScriptValue> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Number; }

  // Member lookup; a missing member (or a non-object) gives a null value.
  const ScriptValue& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<ScriptValue>& items() const { return items_; }

  int64_t as_int(int64_t fallback = 0) const;
  double as_double(double fallback = 0.0) const;
  bool as_bool(bool fallback = false) const;
  std::string as_string(std::string_view fallback = {}) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0.0;
  std::string string_;
  std::vector<ScriptValue> items_;
  std::map<std::string, ScriptValue, std::less<>> members_;

  friend class ScriptParser;
};

}  // namespace transcribe_engine
