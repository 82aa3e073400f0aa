// A folder in which nothing can be written for the life of the object, as
// on a full disk, whoever the test runs as (root included): the folder is
// moved aside and a file takes its place, so creating anything inside fails
// with "Not a directory". Files already open keep working. The folder comes
// back, as it was, when the object ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace velto::test {

class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder)
      : folder_(std::move(folder)), aside_(folder_.string() + "-aside") {
    std::filesystem::rename(folder_, aside_);
    std::ofstream(folder_) << "not a folder";
  }
  ~UnwritableFolder() {
    std::error_code ec;
    std::filesystem::remove(folder_, ec);
    std::filesystem::rename(aside_, folder_, ec);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  // Where a file of the folder is while the folder is aside.
  std::filesystem::path aside(const std::string& name) const { return aside_ / name; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path aside_;
};

}  // namespace velto::test
