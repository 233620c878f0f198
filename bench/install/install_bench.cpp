// Engine pack install benchmark. Builds a pack of about SIZE MiB (default 1024) in 4 parts
// with GNU tar and gzip, a mix of large incompressible files and many small text files, and
// measures, each against a reference run in the same process tree:
//   - download with hashing and writing (install_pack's download phase, from the in-process
//     HTTPS server on 127.0.0.1) against `curl -o FILE` of the same parts, and against
//     `curl URL | sha256sum`;
//   - extraction: extract_pack against `cat parts | tar -xzf - -C DIR`;
// and the peak resident memory of a process that runs a whole install_pack, and of one that
// only unpacks.
//
//   velna_install_bench [--size MIB] [--work DIR] [--rounds N]
//
// Build it in the test configuration (VELNA_API_BASE and the test CA, as scripts/test sets them):
// the tests' HTTPS server stands in for the API server on that port. The pack is kept in the
// work folder (default /tmp/velna-install-bench) and reused by later runs of the same size.
// Ours runs in child processes of this program that report their own peak resident memory
// (VmHWM), so the server's memory is not counted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/json.h"
#include "framework/runtime.h"
#include "https_server.h"
#include "packs/install_pack.h"
#include "packs/install_status.h"
#include "packs/pack_files.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kParts = 4;

struct Options {
  std::uint64_t size_mib = 1024;
  fs::path work = "/tmp/velna-install-bench";
  int rounds = 3;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "install bench: %s\n", message.c_str());
  std::exit(2);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& generator) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  while (size > 0) {
    for (auto& word : block) word = generator();
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Source-like text: words from a small vocabulary, so that it compresses about 3 to 4 times.
void write_text(const fs::path& path, std::uint64_t size, std::mt19937_64& generator) {
  static const char* const kWords[] = {
      "def",    "return", "import", "self",   "tensor", "device", "model",  "config", "value",
      "layer",  "weight", "input",  "output", "stream", "buffer", "engine", "voice",  "pitch",
      "sample", "rate",   "frame",  "cuda",   "kernel", "launch", "shape",  "float",  "int",
      "(",      ")",      ":",      "=",      ",",      "\n    ", "\n",     "0",      "1"};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[generator() % std::size(kWords)];
    text += ' ';
  }
  text.resize(size);
  std::ofstream(path, std::ios::binary) << text;
}

// The pack's parts, made once per size and kept.
std::vector<fs::path> make_pack(const Options& options) {
  const fs::path dir = options.work / ("pack-" + std::to_string(options.size_mib) + "-v2");
  std::vector<fs::path> parts;
  for (int i = 1; i <= kParts; ++i) parts.push_back(dir / ("engine.pack.00" + std::to_string(i)));
  if (fs::exists(dir / "complete")) return parts;

  std::printf("making a pack of about %llu MiB (once) ...\n",
              static_cast<unsigned long long>(options.size_mib));
  std::fflush(stdout);
  fs::remove_all(dir);
  const fs::path source = dir / "source";
  fs::create_directories(source / "lib");
  std::mt19937_64 generator(42);
  const std::uint64_t total = options.size_mib << 20;
  // About 70 % in a few large incompressible files (libraries, weights) ...
  const std::uint64_t large = total * 7 / 10;
  for (int i = 0; i < 5; ++i) {
    write_random(source / "lib" / ("libvelna_large_" + std::to_string(i) + ".so"), large / 5,
                 generator);
  }
  // ... and the rest in many small files of 1 to 64 KiB in nested folders.
  std::uint64_t small_left = total - large;
  for (int i = 0; small_left > 0; ++i) {
    const fs::path folder = source / "site-packages" / ("pkg" + std::to_string(i / 200)) /
                            ("mod" + std::to_string(i / 20));
    fs::create_directories(folder);
    const std::uint64_t size = std::min<std::uint64_t>(small_left, 1024 + generator() % (63 * 1024));
    write_text(folder / ("file" + std::to_string(i) + ".py"), size, generator);
    small_left -= size;
  }
  std::ofstream(source / "velna-engine.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(source / "velna-engine.exe", fs::perms(0755));

  const fs::path archive = dir / "pack.tar.gz";
  shell("tar -C " + q(source) + " -cf - . | gzip -6 > " + q(archive));
  const std::uint64_t archive_size = fs::file_size(archive);
  const std::uint64_t part_size = (archive_size + kParts - 1) / kParts;
  shell("split -b " + std::to_string(part_size) + " -a 1 --numeric-suffixes=1 " + q(archive) + " " +
        q(dir / "engine.pack.00"));
  fs::remove(archive);
  fs::remove_all(source);

  // The pack's record, as the manifest would give it.
  velna::Json parts_json = velna::Json::array();
  std::uint64_t size = 0;
  for (const auto& part : parts) {
    auto digest = velna::platform::sha256_file(part);
    if (!digest) die(digest.error());
    parts_json.push_back(
        {{"file", part.filename().string()}, {"size", fs::file_size(part)}, {"sha256", *digest}});
    size += fs::file_size(part);
  }
  std::ofstream(dir / "pack.json") << velna::Json{{"variant", "cpu"},
                                                  {"version", "1.0.0"},
                                                  {"size", size},
                                                  {"parts", parts_json}}
                                          .dump();
  std::ofstream(dir / "complete") << "ok\n";
  return parts;
}

// The peak resident memory of this process in KiB ("VmHWM"). getrusage of a child would also
// count the pages of the parent it was forked from.
long own_peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs argv as a child with its standard output in output and waits for it; gives its wall
// time in seconds.
double run_child(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("waitpid failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed: " + argv[1]);
  return seconds;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void drop_tree(const fs::path& path) {
  fs::remove_all(path);
  ::sync();  // keep the write-back of one run from slowing the next
}

// Child mode: unpack the parts into the target; prints the peak resident memory.
int extract_mode(int argc, char** argv) {
  std::vector<fs::path> parts(argv + 2, argv + argc - 1);
  auto result = velna::packs::extract_pack(parts, argv[argc - 1]);
  if (!result) die("extract_pack: " + result.error());
  std::printf("%ld\n", own_peak_rss_kib());
  return 0;
}

// Child mode: install the pack from the API server into a fresh data folder; prints the
// seconds of the download phase and of the unpacking phase, and the peak resident memory.
int install_mode(char** argv) {
  ::setenv("XDG_DATA_HOME", argv[2], 1);
  std::ifstream in(argv[3]);
  const velna::Json record = velna::Json::parse(in);
  velna::packs::Pack pack{record["variant"], record["version"], record["size"], 0, {}, {}, {}};
  for (const auto& part : record["parts"]) {
    pack.parts.push_back({part["file"], part["size"], part["sha256"]});
  }
  auto app = velna::framework::Builder().build(velna::config::build_app_context({}));
  if (!app) die(app.error());

  velna::packs::begin_install();
  velna::packs::install_status_checking();
  std::atomic<bool> finished{false};
  std::map<std::string, Clock::time_point> first_seen;
  std::thread watcher([&] {
    while (!finished.load()) {
      if (auto status = velna::packs::install_status_snapshot()) {
        first_seen.try_emplace(status->phase, Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::promise<std::expected<void, std::string>> done;
  auto result = done.get_future();
  velna::framework::runtime::spawn(
      [](velna::framework::AppHandle a, velna::packs::Pack p,
         std::promise<std::expected<void, std::string>> out)
          -> velna::framework::runtime::Task<void> {
        out.set_value(co_await velna::packs::install_pack(a, std::move(p)));
      }(*app, pack, std::move(done)));
  auto outcome = result.get();
  finished.store(true);
  watcher.join();
  if (!outcome) die("install_pack: " + outcome.error());
  auto seconds = [&](const char* from, const char* to) {
    return std::chrono::duration<double>(first_seen.at(to) - first_seen.at(from)).count();
  };
  std::printf("%f %f %ld\n", seconds("downloading", "installing"), seconds("installing", "testing"),
              own_peak_rss_kib());
  return 0;
}

// Serves the part files from disk in pieces, as the API server would.
void serve_parts(velna::test::TestHttpsServer& server, const fs::path& dir) {
  server.raw().Get(R"(/releases/windows/(.+))", [dir](const httplib::Request& request,
                                                      httplib::Response& response) {
    const fs::path path = dir / std::string(request.matches[1]);
    if (!fs::is_regular_file(path)) {
      response.status = 404;
      return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto buffer = std::make_shared<std::vector<char>>(1024 * 1024);
    response.set_content_provider(
        fs::file_size(path), "application/octet-stream",
        [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                                    static_cast<off_t>(offset));
          return n > 0 && sink.write(buffer->data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });
  server.start();
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size") options.size_mib = std::stoull(argv[i + 1]);
    else if (flag == "--work") options.work = argv[i + 1];
    else if (flag == "--rounds") options.rounds = std::stoi(argv[i + 1]);
    else die("unknown option " + flag);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--idle-child") {
    std::printf("%ld\n", own_peak_rss_kib());
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--extract-child") return extract_mode(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "--install-child") return install_mode(argv);

  const Options options = parse(argc, argv);
  fs::create_directories(options.work);
  const std::vector<fs::path> parts = make_pack(options);
  const fs::path pack_dir = parts.front().parent_path();
  std::uint64_t pack_bytes = 0;
  for (const auto& p : parts) pack_bytes += fs::file_size(p);
  const double mib = pack_bytes / 1048576.0;
  std::printf("pack: %d parts, %.1f MiB compressed\n", kParts, mib);
  const fs::path report = options.work / "report.txt";

  // Extraction: ours against cat | tar -xzf, alternating; best of the rounds for each.
  const fs::path target = options.work / "unpacked";
  std::string cat_tar = "cat";
  for (const auto& p : parts) cat_tar += " " + q(p);
  cat_tar += " | tar -xzf - -C " + q(target);
  double best_extract = 1e9, best_tar = 1e9;
  long extract_peak_kib = 0;
  for (int round = 0; round < options.rounds; ++round) {
    drop_tree(target);
    fs::create_directories(target);
    auto start = Clock::now();
    shell(cat_tar);
    best_tar = std::min(best_tar, std::chrono::duration<double>(Clock::now() - start).count());

    drop_tree(target);
    std::vector<std::string> args = {self_path(), "--extract-child"};
    for (const auto& p : parts) args.push_back(p.string());
    args.push_back(target.string());
    best_extract = std::min(best_extract, run_child(args, report));
    long peak = 0;
    std::ifstream(report) >> peak;
    extract_peak_kib = std::max(extract_peak_kib, peak);
  }
  drop_tree(target);

  // Download: install_pack (download with hashing and writing, then unpacking and self-test)
  // against curl -o and curl | sha256sum of the same parts, alternating.
  velna::test::TestHttpsServer server(velna::test::test_ports::api);
  serve_parts(server, pack_dir);
  const std::string ca = velna::test::fixture_path("tls/ca.pem");
  const fs::path curl_dir = options.work / "curl";
  const fs::path data = options.work / "data";
  std::string curl_o = "curl -sS --fail --cacert " + q(ca);
  std::string curl_sha = "set -e";
  for (const auto& p : parts) {
    const std::string url = server.base() + "/releases/windows/" + p.filename().string();
    curl_o += " " + url + " -o " + q(curl_dir / p.filename());
    curl_sha += "; curl -sS --fail --cacert " + q(ca) + " " + url + " | sha256sum > /dev/null";
  }
  double best_download = 1e9, best_curl = 1e9, best_curl_sha = 1e9;
  long install_peak_kib = 0;
  for (int round = 0; round < options.rounds; ++round) {
    drop_tree(curl_dir);
    fs::create_directories(curl_dir);
    auto start = Clock::now();
    shell(curl_o);
    best_curl = std::min(best_curl, std::chrono::duration<double>(Clock::now() - start).count());
    drop_tree(curl_dir);

    start = Clock::now();
    shell("bash -c " + q(curl_sha));
    best_curl_sha =
        std::min(best_curl_sha, std::chrono::duration<double>(Clock::now() - start).count());

    drop_tree(data);
    run_child({self_path(), "--install-child", data.string(), (pack_dir / "pack.json").string()},
              report);
    double download_s = 0, unpack_s = 0;
    long peak = 0;
    std::ifstream(report) >> download_s >> unpack_s >> peak;
    best_download = std::min(best_download, download_s);
    install_peak_kib = std::max(install_peak_kib, peak);
  }
  drop_tree(data);
  run_child({self_path(), "--idle-child"}, report);
  long idle_kib = 0;
  std::ifstream(report) >> idle_kib;

  std::printf("download: ours %.2f s (%.0f MiB/s), curl -o %.2f s: %.2f x its throughput (target >= 0.8)\n",
              best_download, mib / best_download, best_curl, best_curl / best_download);
  std::printf("download: curl | sha256sum %.2f s: ours %.2f x its throughput (target >= 2)\n",
              best_curl_sha, best_curl_sha / best_download);
  std::printf("extraction: ours %.2f s, cat | tar -xzf %.2f s: %.2f x faster (target >= 3)\n",
              best_extract, best_tar, best_tar / best_extract);
  std::printf("peak resident memory: whole install %.1f MiB, extraction alone %.1f MiB (target < 64);\n"
              "  the same program doing nothing: %.1f MiB (its libraries: GTK, WebKitGTK, ...)\n",
              install_peak_kib / 1024.0, extract_peak_kib / 1024.0, idle_kib / 1024.0);
  return 0;
}
