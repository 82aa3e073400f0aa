#pragma once
// Real worker processes for the supervisor tests: a folder per test with a
// launcher script that records each start (arguments, log level, pid), may
// swap the scripted model file before the worker loads it (model.N for the
// N-th worker counted from 0, model.cpu for a CPU-only worker) and then execs
// the test worker executable.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_supervisor/supervisor/supervisor.hpp"
#include "logging/log.hpp"
#include "tools/make_model/gguf_writer.hpp"
#include "utils/clock.hpp"

namespace velto::engine_supervisor::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `pred` in real time for at most `bound`; a test watchdog only.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class WorkerDir {
 public:
  explicit WorkerDir(const std::string& name) {
    dir_ = fs::path(VELTO_BINARY_DIR) / "supervisor-test-data" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_launcher(std::string(VELTO_BINARY_DIR) + "/velto-worker-test");
  }
  ~WorkerDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A launcher that runs `command` (shell text) instead of the worker.
  void write_launcher(const std::string& worker, const std::string& instead = "") {
    std::string d = dir_.string();
    std::string s = "#!/bin/sh\n"
                    "d='" + d + "'\n"
                    "n=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
                    "echo $((n+1)) > \"$d/count\"\n"
                    "echo \"$*\" >> \"$d/args\"\n"
                    "echo \"$VELTO_TRANSCRIBE_WORKER_LOG\" >> \"$d/levels\"\n"
                    "echo \"$GLIBC_TUNABLES\" >> \"$d/tunables\"\n"
                    "echo $$ >> \"$d/pids\"\n"
                    "if [ -f \"$d/model.$n\" ]; then cp \"$d/model.$n\" \"$d/model.gguf\"; fi\n"
                    "case \" $* \" in *' --cpu-only '*) if [ -f \"$d/model.cpu\" ]; then cp \"$d/model.cpu\" \"$d/model.gguf\"; fi;; esac\n"
                    "if [ -f \"$d/library.json\" ]; then TRANSCRIBE_SCRIPT=\"$d/library.json\"; export TRANSCRIBE_SCRIPT; fi\n";
    s += instead.empty() ? "exec '" + worker + "' \"$@\"\n" : instead + "\n";
    fs::path p = dir_ / "launch.sh";
    write_text(p, s);
    ::chmod(p.c_str(), 0755);
  }

  fs::path path() const { return dir_; }
  std::string launcher() const { return (dir_ / "launch.sh").string(); }
  std::string model_path() const { return (dir_ / "model.gguf").string(); }

  // Writes a scripted model: "model.gguf" (the one loaded), or "model.N" /
  // "model.cpu" to be swapped in by the launcher.
  void model(const std::string& script_json, const std::string& file = "model.gguf") const {
    auto w = make_model::scripted_model("Scripted test engine", script_json);
    ASSERT_TRUE(w.write_file((dir_ / file).string()));
  }
  void library(const std::string& json) const { write_text(dir_ / "library.json", json); }

  int starts() const {
    auto t = read_text(dir_ / "count");
    return t.empty() ? 0 : std::stoi(t);
  }
  std::vector<std::string> args() const { return read_lines(dir_ / "args"); }
  std::vector<std::string> levels() const { return read_lines(dir_ / "levels"); }
  std::vector<std::string> tunables() const { return read_lines(dir_ / "tunables"); }
  std::vector<int> pids() const {
    std::vector<int> out;
    for (auto& l : read_lines(dir_ / "pids")) out.push_back(std::stoi(l));
    return out;
  }

 private:
  fs::path dir_;
};

// A library script with a CPU and a GPU device (index 1).
inline const char* kGpuLibrary = R"({"library":{"devices":[
  {"name":"CPU","description":"Test CPU","kind":"CPU","device_type":0},
  {"name":"GPU0","description":"Test GPU","kind":"Vulkan0","device_id":"gpu-0","device_type":1,"memory_total":1024}
],"allowed_backends":31}})";

inline std::vector<float> seconds_of_audio(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

inline SupervisorConfig config_for(const WorkerDir& dir, std::shared_ptr<utils::Clock> clock, bool gpu_allowed = true) {
  SupervisorConfig c;
  c.gpu_allowed = gpu_allowed;
  c.worker.executable = dir.launcher();
  c.worker.clock = std::move(clock);
  return c;
}

inline ModelRequest request_for(const WorkerDir& dir,
                                engine::Backend backend = engine::Backend::Auto) {
  ModelRequest r;
  r.path = dir.model_path();
  r.backend = backend;
  return r;
}

// Messages of the captured records at `level` and `target` that contain `text`.
inline std::vector<std::string> messages(const log::Capture& cap, log::Level level, std::string_view text,
                                         std::string_view target = kLogTarget) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) out.push_back(r.message);
  return out;
}

inline bool pid_alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace velto::engine_supervisor::testing
