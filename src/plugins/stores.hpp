#pragma once
// The key-value store plugin: the pages' own store files, one JSON object
// per file, through the shell's store service (platform/shell/store: every
// change written to a sibling temporary file that replaces the file).
//
// A page names a store by a relative path inside the application data
// folder ("prefs.json", "ui/state.json"); absolute paths, "." and ".."
// components, and paths whose folders lead out of the data folder through a
// link are refused. So is every path whose first component is one of the
// program's own files or folders (data_folder::kNames: the settings, the
// history database, the recordings, the web views' storage, ...) or a
// sibling of one ("<name>.bak", "<name>.tmp-...", "<name>-journal", ...):
// a page changes those only through the program's commands, which check
// every value and hold the program's locks. A store opened on one of them
// would set the file aside as unreadable and write its own in its place.
//
// A store may carry defaults (given when the page loads it): reads see a
// default wherever the file has no value for its key, and reset() replaces
// the whole file by the defaults.
//
// Replies (JSON): get -> [value, exists] (value null when it does not
// exist); has -> bool; delete -> whether the key existed; keys -> [key];
// values -> [value]; entries -> [[key, value]]; length -> number; the others
// -> null.
//
// Threads: any; each operation is atomic on its store and blocks for file
// I/O only.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/shell/store/store.hpp"
#include "plugins/resources.hpp"

namespace velto::plugins::stores {

// The file a page's store path names inside `folder` (the application data
// folder), or the refusal.
std::expected<std::filesystem::path, std::string> page_store_path(const std::filesystem::path& folder,
                                                                  std::string_view path);

class StoreResource final : public Resource {
 public:
  using Reply = std::expected<std::string, std::string>;

  // Opens (or shares) the store of `file`.
  static std::expected<std::shared_ptr<StoreResource>, std::string> open(const std::filesystem::path& file,
                                                                         std::string page_path, json::Object defaults);

  const std::string& page_path() const { return page_path_; }

  Reply get(std::string_view key) const;
  Reply set(std::string key, json::Value value);
  Reply has(std::string_view key) const;
  Reply remove(std::string_view key);
  Reply clear();
  Reply reset();
  Reply keys() const;
  Reply values() const;
  Reply entries() const;
  Reply length() const;
  Reply reload();
  Reply save();

  StoreResource(std::shared_ptr<shell::Store> store, std::string page_path, json::Object defaults);

 private:
  json::Object merged() const;

  std::shared_ptr<shell::Store> store_;
  std::string page_path_;
  json::Object defaults_;
};

}  // namespace velto::plugins::stores
