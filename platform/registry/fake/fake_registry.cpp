/*
 * Keeps values by exact root, key and name, and denials by root and key alone, under one mutex, so
 * values can change while another thread reads.
 */
#include "platform/registry/fake/fake_registry.hpp"

namespace velto::platform::registry::fake {

void FakeRegistry::set_string(Root root, std::string key, std::string name, std::u16string value) {
  std::lock_guard lk(mu_);
  values_[{root, std::move(key), std::move(name)}] = Value{true, std::move(value)};
}
// The number is dropped; the entry only records that the value is not a string, which get_string
// answers with WrongType.
void FakeRegistry::set_dword(Root root, std::string key, std::string name, std::uint32_t) {
  std::lock_guard lk(mu_);
  values_[{root, std::move(key), std::move(name)}] = Value{false, {}};
}
void FakeRegistry::deny_access(Root root, std::string key) {
  std::lock_guard lk(mu_);
  denied_[{root, std::move(key)}] = true;
}
void FakeRegistry::remove(Root root, const std::string& key, const std::string& name) {
  std::lock_guard lk(mu_);
  values_.erase({root, key, name});
}

std::expected<std::u16string, Status> FakeRegistry::get_string(Root root, std::string_view key,
                                                               std::string_view value_name,
                                                               std::size_t max_units) {
  std::lock_guard lk(mu_);
  // Checked before the lookup, so a denied key answers AccessDenied even when it holds no value.
  if (denied_.count({root, std::string(key)})) return std::unexpected(Status::AccessDenied);
  auto it = values_.find({root, std::string(key), std::string(value_name)});
  if (it == values_.end()) return std::unexpected(Status::NotFound);
  if (!it->second.is_string) return std::unexpected(Status::WrongType);
  // The extra unit is the terminator: "Allow" has 5 units, so max_units of 6 succeeds and 5 gives
  // MoreData.
  if (it->second.text.size() + 1 > max_units) return std::unexpected(Status::MoreData);
  return it->second.text;
}

}  // namespace velto::platform::registry::fake
