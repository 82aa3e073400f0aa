/*
 * Answers registry reads from in-memory maps that a test fills through the setters; a key with
 * nothing set reads as NotFound.
 */
#pragma once
// A registry backing for tests: any value, of string or number type, or none.
#include <map>
#include <mutex>
#include <tuple>

#include "platform/registry/registry.hpp"

namespace velto::platform::registry::fake {

class FakeRegistry final : public Registry {
 public:
  void set_string(Root root, std::string key, std::string name, std::u16string value);
  void set_dword(Root root, std::string key, std::string name, std::uint32_t value);
  // Covers this exact key, not its sub keys, and remove() does not lift it.
  void deny_access(Root root, std::string key);
  void remove(Root root, const std::string& key, const std::string& name);

  std::expected<std::u16string, Status> get_string(Root root, std::string_view key,
                                                   std::string_view value_name,
                                                   std::size_t max_units) override;

 private:
  struct Value {
    // When false, text stays empty and is never returned.
    bool is_string = true;
    std::u16string text;
  };
  // Guards both maps; each public method holds it for its whole body.
  std::mutex mu_;
  std::map<std::tuple<Root, std::string, std::string>, Value> values_;
  std::map<std::pair<Root, std::string>, bool> denied_;
};

}  // namespace velto::platform::registry::fake
