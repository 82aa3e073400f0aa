#pragma once
// The application's shared state: one object per type, placed once at
// start-up and looked up by type from any thread afterwards.
//
// Placing a type that is already present is a programming error: the process
// stops with a message naming the type.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace velto::platform::shell {

class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Places `value` under its type. Stops the process when the type is
  // already present.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    (void)it;
    if (!inserted) duplicate(type_name<T>());
  }
  template <class T>
  void manage(T value) {
    manage<T>(std::make_shared<T>(std::move(value)));
  }

  // The object of type T, or null when none was placed.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of type T; stops the process when none was placed.
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) missing(type_name<T>());
    return *p;
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

  // Readable name of T for messages.
  template <class T>
  static std::string type_name() {
    return demangle(typeid(T).name());
  }

 private:
  static std::string demangle(const char* mangled);
  [[noreturn]] static void duplicate(const std::string& type);
  [[noreturn]] static void missing(const std::string& type);

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace velto::platform::shell
