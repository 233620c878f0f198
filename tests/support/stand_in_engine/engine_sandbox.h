// A temporary world for engine tests: per-user folders under a temporary XDG_DATA_HOME, a
// resource folder that may hold the stand-in engine as "engine/velna-engine.exe", installed
// packs with "current.json", a headless App, and engine options with short waits.
// Needs VELNA_STAND_IN_ENGINE (see velna_uses_stand_in in CMakeLists.txt).
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"
#include "temp_dir.h"

#include "config/app_config.h"
#include "engine/engine_process.h"
#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::testing {

namespace fs = std::filesystem;
using velna::test::run_task;

using velna::test::read_file;
using velna::test::write_file;

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits for a condition that a child process brings about; fails the test after 20 s.
template <class F>
bool eventually(F condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a task on the shared runtime and waits for its value.

// "R" running, "Z" ended but not reaped, "" gone.
inline std::string process_state(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2, 1);
}

class EngineSandbox {
 public:
  EngineSandbox() {
    std::string pattern = (fs::temp_directory_path() / "velna-engine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    auto app = framework::Builder().build(config::build_app_context({}));
    if (!app) throw std::runtime_error(app.error());
    app_ = *app;
    options.resource_dir = [dir = resources()](const framework::AppHandle&) { return dir; };
    options.program_dir = [dir = program()](const framework::AppHandle&) { return dir; };
    options.startup_pause = std::chrono::milliseconds(5);
    options.stop_pause = std::chrono::milliseconds(5);
  }
  ~EngineSandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const framework::AppHandle& app() const { return app_; }
  fs::path root() const { return root_; }
  fs::path app_dir() const { return root_ / "data" / config::kIdentifier; }
  fs::path engines() const { return app_dir() / "engines"; }
  fs::path models() const { return app_dir() / "models"; }
  fs::path logs() const { return app_dir() / "logs"; }
  fs::path engine_log() const { return logs() / "engine-output.log"; }
  fs::path resources() const { return root_ / "resources"; }
  fs::path program() const { return root_ / "program"; }
  fs::path resource_engine_dir() const { return resources() / "engine"; }

  // Copies the stand-in to folder/name with an optional script; returns the folder.
  static fs::path put_stand_in(const fs::path& folder, const Json& script = nullptr,
                               const std::string& name = "velna-engine.exe") {
    fs::create_directories(folder);
    fs::copy_file(VELNA_STAND_IN_ENGINE, folder / name, fs::copy_options::overwrite_existing);
    if (!script.is_null()) write_script(folder, script);
    return folder;
  }
  static void write_script(const fs::path& folder, const Json& script) {
    write_file(folder / "standin.json", script.dump());
  }

  fs::path put_resource_engine(const Json& script = nullptr) {
    return put_stand_in(resource_engine_dir(), script);
  }

  // An installed pack "variant-version" with the stand-in, named by "current.json".
  fs::path install_pack(const std::string& variant, const Json& script = nullptr) {
    const std::string dir = variant + "-1.0.0";
    const fs::path folder = put_stand_in(engines() / dir, script);
    write_current(variant, dir);
    return folder;
  }
  void write_current(const std::string& variant, const std::string& dir) {
    write_file(engines() / "current.json",
               Json{{"dir", dir}, {"variant", variant}, {"version", "1.0.0"}}.dump());
  }
  void remove_current() { fs::remove(engines() / "current.json"); }

  static std::vector<std::string> requests(const fs::path& folder) {
    return read_lines(folder / "requests.log");
  }
  static std::vector<pid_t> starts(const fs::path& folder) {
    std::vector<pid_t> pids;
    for (const auto& line : read_lines(folder / "starts.log")) pids.push_back(std::stoi(line));
    return pids;
  }

  engine::EngineOptions options;

 private:
  fs::path root_;
  framework::AppHandle app_;
};

// Empties the process-wide engine state between cases of one test: a held engine is stopped.
inline void reset_engine_state() {
  if (auto slot = engine::engine_slot.lock()) {
    if (**slot) {
      engine::EngineProcess record = std::move(***slot);
      (*slot)->reset();
      engine::EngineOptions quick;
      quick.stop_pause = std::chrono::milliseconds(5);
      engine::stop_engine(std::move(record), quick);
    }
  }
  if (auto cached = engine::last_engine_state.lock()) (*cached)->reset();
  engine::local_engine_wanted.store(false);
  engine::engine_pack_changed.store(false);
}

inline void set_cached_state(Json state) {
  if (auto cached = engine::last_engine_state.lock()) **cached = std::move(state);
}

}  // namespace velna::testing
