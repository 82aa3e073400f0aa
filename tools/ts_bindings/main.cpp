// velto-ts-bindings OUTDIR: writes the interface's type file (records.ts) and
// its examples (examples.ts) into OUTDIR, from the records' field tables.
// With --check, compares them with the files already in OUTDIR instead and
// fails (status 1, naming the file) when one differs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ipc/events/typed_events.hpp"
#include "ipc/records/catalogue.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

bool same_file(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return current == text;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--check")
      check = true;
    else
      dir = a;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: velto-ts-bindings [--check] OUTDIR\n");
    return 2;
  }
  const std::pair<const char*, std::string> files[] = {
      {"records.ts", velto::ipc::typescript_declarations() + velto::ipc::typescript_events()},
      {"examples.ts", velto::ipc::typescript_examples()},
  };
  int status = 0;
  for (const auto& [name, text] : files) {
    const auto path = dir / name;
    if (check) {
      if (!same_file(path, text)) {
        std::fprintf(stderr, "%s is out of date; regenerate it with velto-ts-bindings %s\n", path.c_str(),
                     dir.c_str());
        status = 1;
      }
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (!write_file(path, text)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        status = 1;
      }
    }
  }
  return status;
}
