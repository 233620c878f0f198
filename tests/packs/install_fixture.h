// The world of the install tests: per-user folders under a temporary XDG_DATA_HOME, a headless
// App, the release server on the API port (scripted faults, request counts, a gate that holds
// a request), packs made with GNU tar and gzip, manifests signed with minisign, and a stand-in
// NVIDIA tool for the GPU probe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "https_server.h"
#include "pack_test_files.h"
#include "packs/engine_pack.h"
#include "packs/install_status.h"
#include "packs/release_files.h"
#include "platform/base64.h"
#include "run_task.h"

namespace velna::packs::test {

using namespace std::chrono_literals;

using velna::test::run_task;

// Waits for a condition that another thread brings about; false after 20 s.
template <class F>
bool eventually(F condition) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the release server does with one request for a file.
enum class Fault {
  none,         // the file
  not_found,    // 404
  one_more,     // the file and one byte more
  wrong_bytes,  // as many bytes as the file, one of them changed
  cut,          // announces the whole file, sends half of it and closes the connection
  stall,        // sends a few bytes and then nothing for 5 s
};

// "/releases/windows/<file>" on 127.0.0.1 at the API port, served from memory.
class ReleaseServer {
 public:
  ReleaseServer() : server_(velna::test::test_ports::api) {
    server_.raw().Get(R"(/releases/windows/(.+))", [this](const httplib::Request& request,
                                                           httplib::Response& response) {
      serve(request.matches[1], response);
    });
    server_.start();
  }
  ~ReleaseServer() {
    release();
    server_.stop();
  }

  void put(const std::string& file, std::string body) {
    std::lock_guard lock(mutex_);
    files_[file] = std::move(body);
  }
  // The next requests for file meet these faults, one each, before it is served normally.
  void fail(const std::string& file, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    for (Fault f : faults) faults_[file].push_back(f);
  }
  int requests(const std::string& file) {
    std::lock_guard lock(mutex_);
    return count_[file];
  }
  int all_requests() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [file, n] : count_) total += n;
    return total;
  }
  // Requests for file wait until release().
  void hold(const std::string& file) {
    std::lock_guard lock(mutex_);
    held_ = file;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  bool holding_one() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  void stop() { server_.stop(); }

 private:
  void serve(const std::string& file, httplib::Response& response) {
    std::string body;
    Fault fault = Fault::none;
    {
      std::unique_lock lock(mutex_);
      ++count_[file];
      ++waiting_;
      changed_.wait_for(lock, 20s, [&] { return held_ != file; });
      --waiting_;
      auto found = files_.find(file);
      if (found == files_.end()) {
        response.status = 404;
        return;
      }
      body = found->second;
      if (auto& queue = faults_[file]; !queue.empty()) {
        fault = queue.front();
        queue.pop_front();
      }
    }
    switch (fault) {
      case Fault::none:
        break;
      case Fault::not_found:
        response.status = 404;
        return;
      case Fault::one_more:
        body += 'x';
        break;
      case Fault::wrong_bytes:
        body[body.size() / 2] ^= 0x20;
        break;
      case Fault::cut: {
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_content_provider(
            shared->size(), "application/octet-stream",
            [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset >= shared->size() / 2) return false;  // drops the connection
              sink.write(shared->data() + offset, shared->size() / 2 - offset);
              return true;
            });
        return;
      }
      case Fault::stall: {
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_content_provider(
            shared->size(), "application/octet-stream",
            [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset > 0) return false;
              sink.write(shared->data(), 10);
              std::this_thread::sleep_for(5s);
              return false;
            });
        return;
      }
    }
    response.set_content(body, "application/octet-stream");
  }

  velna::test::TestHttpsServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, int> count_;
  std::string held_;
  int waiting_ = 0;
};

inline std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch / "hash-me", bytes);
  run("sha256sum " + shell_quote((scratch / "hash-me").string()) + " | cut -c1-64 > " +
      shell_quote((scratch / "hash-me.sum").string()));
  std::string digest = read_file(scratch / "hash-me.sum");
  if (!digest.empty()) digest.pop_back();
  return digest;
}

// A pack made with GNU tar and gzip from an engine script (and a few more files), cut into
// parts named "<variant>-<version>.pack.00N"; its parts are put on the server.
inline Pack make_pack(ReleaseServer& server, const fs::path& scratch, const std::string& variant,
                      const std::string& version, const std::string& engine_script = "exit 0",
                      int parts = 3, std::size_t payload = 200 * 1000,
                      const std::string& engine_name = "velna-engine.exe",
                      const std::function<void(const fs::path&)>& adjust_source = {}) {
  const fs::path source = scratch / (variant + "-" + version + "-source");
  fs::remove_all(source);
  write_script(source / engine_name, engine_script);
  write_file(source / "lib" / "payload.bin", random_bytes(payload, 11));
  write_file(source / "lib" / "notes.txt", std::string(50000, 'n'));
  if (adjust_source) adjust_source(source);
  const std::string archive = targz_of(source, scratch);
  Pack pack{variant, version, archive.size(), payload + 50000, {}, std::nullopt, std::nullopt};
  const std::size_t cut = archive.size() / static_cast<std::size_t>(parts);
  for (int i = 0; i < parts; ++i) {
    const std::size_t start = cut * static_cast<std::size_t>(i);
    const std::string bytes =
        archive.substr(start, i + 1 == parts ? std::string::npos : cut);
    const std::string file = variant + "-" + version + ".pack.00" + std::to_string(i + 1);
    pack.parts.push_back(Part{file, bytes.size(), sha256_of(bytes, scratch)});
    write_file(scratch / "parts" / file, bytes);  // a copy for tests that lay parts out
    server.put(file, bytes);
  }
  return pack;
}

inline Json manifest_json(const std::vector<Pack>& packs) {
  Json list = Json::array();
  for (const Pack& pack : packs) {
    Json parts = Json::array();
    for (const Part& part : pack.parts) {
      parts.push_back({{"file", part.file}, {"size", part.size}, {"sha256", part.sha256}});
    }
    list.push_back({{"variant", pack.variant},
                    {"version", pack.version},
                    {"size", pack.size},
                    {"unpacked_size", pack.unpacked_size},
                    {"parts", parts},
                    {"min_nvidia_driver", pack.min_nvidia_driver ? Json(*pack.min_nvidia_driver) : Json()},
                    {"min_vram_mb", pack.min_vram_mb ? Json(*pack.min_vram_mb) : Json()}});
  }
  return {{"schema", 1}, {"packs", list}};
}

// Puts "engines.json" with the packs and its signature by the test key on the server.
inline void publish(ReleaseServer& server, const fs::path& scratch, const std::vector<Pack>& packs) {
  const fs::path manifest = scratch / "engines.json";
  write_file(manifest, manifest_json(packs).dump(2));
  fs::remove(scratch / "engines.json.minisig");
  run("minisign -S -s " + shell_quote(velna::test::fixture_path("keys/test.key")) + " -m " +
      shell_quote(manifest.string()) + " -x " + shell_quote((scratch / "engines.json.minisig").string()) +
      " > /dev/null < /dev/null");
  server.put("engines.json", read_file(manifest));
  server.put("engines.json.sig", platform::encode_base64(read_file(scratch / "engines.json.minisig")));
}

// Per-user folders in a temporary folder, no GPU unless one is put in, an empty install status,
// and a headless App.
class InstallWorld {
 public:
  InstallWorld() {
    ::setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    ::unsetenv("SystemRoot");
    ::unsetenv("ProgramFiles");
    **install_status.lock() = std::nullopt;
    **manifest_cache().entry().lock() = std::nullopt;
    auto built = framework::Builder().build(config::build_app_context({}));
    if (!built) throw std::runtime_error(built.error());
    app_ = *built;
  }
  ~InstallWorld() { ::unsetenv("SystemRoot"); }

  const framework::AppHandle& app() const { return app_; }
  fs::path engines() const { return temp_ / "data" / "app.velna.desktop" / "engines"; }
  fs::path logs() const { return temp_ / "data" / "app.velna.desktop" / "logs"; }
  fs::path scratch() const { return temp_ / "scratch"; }

  // A stand-in "nvidia-smi.exe" under SystemRoot that reports one GPU.
  void put_gpu(const std::string& csv_line = "NVIDIA GeForce RTX 4070, 551.23, 12282") {
    write_script(temp_ / "windows" / "System32" / "nvidia-smi.exe", "echo '" + csv_line + "'");
    ::setenv("SystemRoot", (temp_ / "windows").c_str(), 1);
  }

  // An installed pack: its folder with an engine and "current.json" naming it.
  void put_installed(const std::string& variant, const std::string& version) {
    const std::string dir = variant + "-" + version;
    write_script(engines() / dir / "velna-engine.exe", "exit 0");
    write_file(engines() / "current.json",
               "{\"variant\": \"" + variant + "\", \"version\": \"" + version + "\", \"dir\": \"" +
                   dir + "\"}");
  }

  std::vector<std::string> engines_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(engines(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir temp_;
  framework::AppHandle app_;
};

}  // namespace velna::packs::test
