/*
 * Keeps shared objects in one table per window, with one mutex over all tables and one id counter
 * for all windows. The tables own shared references, so an object that a caller obtained earlier
 * stays alive after close removes its entry.
 */
#include "plugins/resources.hpp"

namespace velto::plugins {

ResourceId Resources::add(std::string_view window, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  const ResourceId id = next_++;
  auto w = tables_.find(window);
  // The lookup above works on the view itself; a string is built only for a window's first
  // resource.
  if (w == tables_.end()) w = tables_.emplace(std::string(window), std::map<ResourceId, std::shared_ptr<Resource>>{}).first;
  w->second.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> Resources::find(std::string_view window, ResourceId id) const {
  std::lock_guard lock(mu_);
  auto w = tables_.find(window);
  if (w == tables_.end()) return nullptr;
  auto it = w->second.find(id);
  return it == w->second.end() ? nullptr : it->second;
}

bool Resources::close(std::string_view window, ResourceId id) {
  std::shared_ptr<Resource> dropped;  // released outside the lock
  // Locals are destroyed in reverse order, so the mutex is free before `dropped` goes; a
  // destructor that calls back into this table then does not deadlock.
  std::lock_guard lock(mu_);
  auto w = tables_.find(window);
  if (w == tables_.end()) return false;
  auto it = w->second.find(id);
  if (it == w->second.end()) return false;
  dropped = std::move(it->second);
  w->second.erase(it);
  return true;
}

void Resources::close_all(std::string_view window) {
  std::lock_guard lock(mu_);
  if (auto w = tables_.find(window); w != tables_.end()) tables_.erase(w);
}

std::size_t Resources::size(std::string_view window) const {
  std::lock_guard lock(mu_);
  auto w = tables_.find(window);
  return w == tables_.end() ? 0 : w->second.size();
}

}  // namespace velto::plugins
