/*
 * Maps a page's store path to a file in the data folder and answers store commands with JSON text.
 * StoreResource::open takes whatever file it is given, so a page's path has to pass
 * page_store_path first. Reads lay the file's entries over the defaults held by the resource;
 * changes go to the shell's store alone, and its errors come back as their message text.
 */
#include "plugins/stores.hpp"

#include "data_folder/data_folder.hpp"
#include "utils/quote.hpp"

namespace velto::plugins::stores {

namespace fs = std::filesystem;

namespace {

const std::string kNull = "null";

std::string outside_text(std::string_view path) {
  return "store path must be a relative path inside the application data folder: " +
         utils::quote_bounded(path, utils::kQuotePathChars);
}

// Compares whole components, so "/data2" is not inside "/data". The folder itself does not count
// as inside, because `child` must have a component left.
bool inside(const fs::path& child, const fs::path& folder) {
  auto c = child.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    // Iterating "/data/" ends with an empty element that `child` has no match for.
    if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
    if (c == child.end() || *c != *f) return false;
  }
  return c != child.end();
}

StoreResource::Reply failed(const shell::StoreError& e) { return std::unexpected(e.message); }

}  // namespace

std::expected<fs::path, std::string> page_store_path(const fs::path& folder, std::string_view path) {
  // With a relative folder the result would depend on the working directory.
  if (folder.empty() || !folder.is_absolute()) return std::unexpected(std::string("no application data folder"));
  const fs::path p(path);
  if (path.empty() || path.find('\0') != std::string_view::npos || p.is_absolute())
    return std::unexpected(outside_text(path));
  // Checked on the path as written, before normalising: "a/../b" is refused although it would
  // normalise to "b". A trailing '/' shows up as an empty last part, so "ui/" is refused too.
  for (const auto& part : p)
    if (part.empty() || part == "." || part == "..") return std::unexpected(outside_text(path));
  const std::string normal = p.lexically_normal().string();
  // The program's files and folders, whatever lies inside them, and their
  // siblings ("<name>.bak", "<name>.tmp-...", "<name>-journal").
  if (data_folder::is_own_entry(p.begin()->string()))
    return std::unexpected("store " + normal + " belongs to the program and cannot be opened from a page");
  // The folders on the way must not lead elsewhere through a link.
  std::error_code ec;
  // The folder is resolved as well, or a data folder that is itself reached through a link would
  // never contain its own files.
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return std::unexpected(outside_text(path));
  // The store file need not exist yet; only the existing part of the path has its links followed.
  const fs::path real = fs::weakly_canonical(folder / p, ec);
  if (ec || !inside(real, real_folder)) return std::unexpected(outside_text(path));
  // The links were followed for the check only; the result is the path under `folder` as given.
  return folder / p;
}

StoreResource::StoreResource(std::shared_ptr<shell::Store> store, std::string page_path, json::Object defaults)
    : store_(std::move(store)), page_path_(std::move(page_path)), defaults_(std::move(defaults)) {}

std::expected<std::shared_ptr<StoreResource>, std::string> StoreResource::open(const fs::path& file,
                                                                               std::string page_path,
                                                                               json::Object defaults) {
  // The defaults are not handed to the store. They stay with this resource and reach the file only
  // through reset.
  auto store = shell::Store::open(file);
  if (!store) return std::unexpected(store.error().message);
  return std::make_shared<StoreResource>(std::move(*store), std::move(page_path), std::move(defaults));
}

json::Object StoreResource::merged() const {
  json::Object all = defaults_;
  // The file's entries go in second and win: defaults {a:1, b:2} with a file {b:3} give {a:1,
  // b:3}.
  for (auto& [k, v] : store_->entries()) all.insert_or_assign(k, std::move(v));
  return all;
}

StoreResource::Reply StoreResource::get(std::string_view key) const {
  // A stored null is still a value, so it hides the default and replies [null, true]; a key found
  // nowhere replies [null, false].
  std::optional<json::Value> v = store_->get(key);
  if (!v)
    if (auto d = defaults_.find(key); d != defaults_.end()) v = d->second;
  json::Array pair;
  pair.push_back(v ? *v : json::Value());
  pair.push_back(json::Value(v.has_value()));
  return json::Value(std::move(pair)).to_string();
}

StoreResource::Reply StoreResource::set(std::string key, json::Value value) {
  if (auto r = store_->set(std::move(key), std::move(value)); !r) return failed(r.error());
  return kNull;
}

StoreResource::Reply StoreResource::has(std::string_view key) const {
  // A default counts as present, so this can stay true after remove has deleted the file's value.
  const bool found = store_->get(key).has_value() || defaults_.contains(key);
  return std::string(found ? "true" : "false");
}

StoreResource::Reply StoreResource::remove(std::string_view key) {
  // Only the file's own value counts. A key known just from the defaults replies false, and
  // nothing is written.
  const bool existed = store_->get(key).has_value();
  if (existed)
    if (auto r = store_->remove(key); !r) return failed(r.error());
  return std::string(existed ? "true" : "false");
}

// Empties the file but not the defaults, which reads then show again: length becomes the number of
// defaults, not 0.
StoreResource::Reply StoreResource::clear() {
  if (auto r = store_->replace({}); !r) return failed(r.error());
  return kNull;
}

StoreResource::Reply StoreResource::reset() {
  // Here the defaults become real entries of the file, so remove finds them afterwards, unlike
  // after clear.
  if (auto r = store_->replace(defaults_); !r) return failed(r.error());
  return kNull;
}

StoreResource::Reply StoreResource::keys() const {
  json::Array out;
  // Each listing merges afresh, so a change made between a keys call and a values call can make
  // the two differ.
  for (const auto& [k, v] : merged()) out.emplace_back(k);
  return json::Value(std::move(out)).to_string();
}

StoreResource::Reply StoreResource::values() const {
  json::Array out;
  for (auto& [k, v] : merged()) out.push_back(std::move(v));
  return json::Value(std::move(out)).to_string();
}

StoreResource::Reply StoreResource::entries() const {
  json::Array out;
  // The merged object is a temporary that lives until the loop ends, so moving values out of it
  // leaves the store and the defaults intact.
  for (auto& [k, v] : merged()) {
    json::Array pair;
    pair.emplace_back(k);
    pair.push_back(std::move(v));
    out.emplace_back(std::move(pair));
  }
  return json::Value(std::move(out)).to_string();
}

// A key in both places counts once: defaults {a, b} and a file {b, c} give 3.
StoreResource::Reply StoreResource::length() const { return std::to_string(merged().size()); }

StoreResource::Reply StoreResource::reload() {
  // Only the store is read again; the defaults stay as they were given at opening.
  if (auto r = store_->reload(); !r) return failed(r.error());
  return kNull;
}

StoreResource::Reply StoreResource::save() {
  if (auto r = store_->save(); !r) return failed(r.error());
  return kNull;
}

}  // namespace velto::plugins::stores
