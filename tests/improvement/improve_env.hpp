// Helpers of the improvement programme's tests: the cloud client's
// surroundings (a private data folder, the loopback cloud service), the
// programme joined or left, sample files written as the program writes them,
// and audio made with sox and checked with the flac tool.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "improvement/queue.hpp"
#include "improvement/sample.hpp"
#include "quib_cloud/cloud_env.hpp"
#include "quib_cloud/store.hpp"
#include "support/command.hpp"
#include "support/read_file.hpp"

namespace velto::test {

namespace fs = std::filesystem;

inline void join_programme() { quib_cloud::CloudStore::record_consent(std::string(quib_cloud::kConsentVersion)); }
inline void leave_programme() { quib_cloud::CloudStore::record_consent(std::nullopt); }

// `sox -n <options> <path> synth <seconds> sine 440` (seconds "0": a file
// with a header and no samples); true when it worked.
inline bool make_tone(const fs::path& path, const std::string& options, const std::string& seconds = "1") {
  int status = 0;
  const std::string effect = seconds == "0" ? "trim 0 0" : "synth " + seconds + " sine 440";
  command_output("timeout 20 sox -n " + options + " '" + path.string() + "' " + effect + " 2>&1", &status);
  return status == 0 && fs::exists(path);
}

// A sample id made of `n` (32 hex digits).
inline std::string id_of(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// A queued sample as the program writes it; `flac_bytes` of audio (a sparse
// file when `sparse`), or no audio file when negative.
inline void put_sample(const fs::path& dir, const std::string& id, std::uint64_t created_at,
                       long long flac_bytes = 16, const std::string& pasted = "hello", bool sparse = false) {
  fs::create_directories(dir);
  improve::ImproveSample s;
  s.created_at = created_at;
  s.body.set("client_id", id);
  s.body.set("pasted_text", pasted);
  s.body.set("raw_text", pasted);
  std::ofstream(dir / (id + ".json"), std::ios::binary) << *improve::ImproveSample::to_json(s);
  if (flac_bytes < 0) return;
  if (sparse) {
    const int fd = ::open((dir / (id + ".flac")).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)::ftruncate(fd, flac_bytes);
      ::close(fd);
    }
  } else {
    std::ofstream(dir / (id + ".flac"), std::ios::binary) << std::string(static_cast<std::size_t>(flac_bytes), 'f');
  }
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velto::test
