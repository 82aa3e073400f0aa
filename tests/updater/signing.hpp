// A minisign key pair made by the `minisign` tool for one test, and
// signatures made with it: the update server's side of the updater tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/command.hpp"

namespace velto::test {

class SigningKey {
 public:
  // Makes a key pair without a password in `dir` (which must exist and stay).
  // ok() is false when the tool failed.
  explicit SigningKey(const std::filesystem::path& dir) : dir_(dir) {
    int status = 0;
    command_output("minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1", &status);
    ok_ = status == 0 && std::filesystem::exists(pub()) && std::filesystem::exists(sec());
  }

  bool ok() const { return ok_; }
  // The public-key text, and its Base64 as the program's configuration holds it.
  std::string public_text() const { return read(pub()); }
  std::string configured() const { return command_output("base64 -w0 '" + pub().string() + "'"); }

  // The signature text of `data` ("ED", BLAKE2b-512 prehashed), or the legacy
  // "Ed" form; empty when the tool failed.
  std::string sign(std::string_view data, bool legacy = false, const std::string& comment = "velto test") const {
    const auto file = dir_ / ("data-" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << data;
    const auto sig = std::filesystem::path(file.string() + ".minisig");
    int status = 0;
    command_output("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" +
                       file.string() + "' -x '" + sig.string() + "' -t '" + comment + "' >/dev/null 2>&1",
                   &status);
    return status == 0 ? read(sig) : std::string();
  }

 private:
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  bool ok_ = false;
  mutable int count_ = 0;
};

}  // namespace velto::test
