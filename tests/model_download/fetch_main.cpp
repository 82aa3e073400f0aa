// A download in a process of its own, for the test that kills it part way:
// velto_test_fetch <url> <partial path> <expected size> <sha256>
#include <cstdlib>
#include <iostream>

#include "managers/model/download/resumable.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace velto::download;
  auto env = default_env([](std::string_view, const std::string&) {});
  ResumableRequest req{std::strtoull(argv[3], nullptr, 10), ProgressContext{std::nullopt, "m", 0}, argv[1], argv[2],
                       std::string(argv[4])};
  velto::model::CancelToken cancel;
  auto r = download_resumable(env, req, cancel);
  if (!r) std::cerr << r.error() << "\n";
  return r ? 0 : 1;
}
