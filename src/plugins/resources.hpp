#pragma once
// Objects that a page holds by number between commands (an opened store, a
// found update, a downloaded package): the resource table.
//
// Each window has its own table: a resource id given to one window means
// nothing to another, so one page cannot reach what another opened. Ids are
// unique in the process and never reused.
//
// Threads: any; every operation takes the table's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velto::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

class Resources {
 public:
  ResourceId add(std::string_view window, std::shared_ptr<Resource> resource);

  // The resource `id` of `window` when it exists and is a T.
  template <class T>
  std::shared_ptr<T> get(std::string_view window, ResourceId id) const {
    return std::dynamic_pointer_cast<T>(find(window, id));
  }
  // The first resource of `window` that is a T and satisfies `pred`, with its id.
  template <class T, class Pred>
  std::pair<ResourceId, std::shared_ptr<T>> find_if(std::string_view window, Pred pred) const {
    std::lock_guard lock(mu_);
    auto w = tables_.find(window);
    if (w == tables_.end()) return {0, nullptr};
    for (const auto& [id, r] : w->second)
      if (auto t = std::dynamic_pointer_cast<T>(r); t && pred(*t)) return {id, t};
    return {0, nullptr};
  }

  // Removes `id` from `window`'s table; false when there was none.
  bool close(std::string_view window, ResourceId id);
  // Removes every resource of `window` (its page went away).
  void close_all(std::string_view window);

  std::size_t size(std::string_view window) const;

 private:
  std::shared_ptr<Resource> find(std::string_view window, ResourceId id) const;

  mutable std::mutex mu_;
  ResourceId next_ = 1;
  std::map<std::string, std::map<ResourceId, std::shared_ptr<Resource>>, std::less<>> tables_;
};

}  // namespace velto::plugins
