// Engine pack install benchmark. Builds a pack of about SIZE MiB (default 1024) in 4 parts
// with GNU tar and gzip, a mix of large incompressible files and many small text files, and
// measures, each against a reference run in the same process tree:
//   - extraction: extract_pack against `cat parts | tar -xzf - -C DIR`;
// and the peak resident memory of the process that runs ours.
//
//   velna_install_bench [--size MIB] [--work DIR] [--rounds N]
//
// The pack is kept in the work folder (default /tmp/velna-install-bench) and reused by later
// runs of the same size. Ours runs in a child process of this program, so its peak resident
// memory is its own (getrusage of the child).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "packs/pack_files.h"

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
  const fs::path dir = options.work / ("pack-" + std::to_string(options.size_mib));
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
  std::ofstream(source / "velna-engine") << "#!/bin/sh\nexit 0\n";
  fs::permissions(source / "velna-engine", fs::perms(0755));

  const fs::path archive = dir / "pack.tar.gz";
  shell("tar -C " + q(source) + " -cf - . | gzip -6 > " + q(archive));
  const std::uint64_t archive_size = fs::file_size(archive);
  const std::uint64_t part_size = (archive_size + kParts - 1) / kParts;
  shell("split -b " + std::to_string(part_size) + " -a 1 --numeric-suffixes=1 " + q(archive) + " " +
        q(dir / "engine.pack.00"));
  fs::remove(archive);
  fs::remove_all(source);
  std::ofstream(dir / "complete") << "ok\n";
  return parts;
}

struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs argv as a child and waits for it; gives its wall time and peak resident memory.
ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed: " + argv[0] + " " + argv[1]);
  return {seconds, usage.ru_maxrss};
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void drop_tree(const fs::path& path) {
  fs::remove_all(path);
  ::sync();  // keep the write-back of one run from slowing the next
}

// Child mode: unpack the parts into the target.
int extract_mode(int argc, char** argv) {
  std::vector<fs::path> parts(argv + 2, argv + argc - 1);
  auto result = velna::packs::extract_pack(parts, argv[argc - 1]);
  if (!result) {
    std::fprintf(stderr, "extract_pack: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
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
  if (argc >= 2 && std::string(argv[1]) == "--extract-child") return extract_mode(argc, argv);

  const Options options = parse(argc, argv);
  fs::create_directories(options.work);
  const std::vector<fs::path> parts = make_pack(options);
  std::uint64_t pack_bytes = 0;
  for (const auto& p : parts) pack_bytes += fs::file_size(p);
  std::printf("pack: %d parts, %.1f MiB compressed\n", kParts, pack_bytes / 1048576.0);

  // Extraction: ours against cat | tar -xzf, alternating, best of the rounds for each.
  const fs::path target = options.work / "unpacked";
  std::string cat_tar = "cat";
  for (const auto& p : parts) cat_tar += " " + q(p);
  fs::create_directories(target);
  cat_tar += " | tar -xzf - -C " + q(target);
  double best_ours = 1e9, best_tar = 1e9;
  long peak_kib = 0;
  for (int round = 0; round < options.rounds; ++round) {
    drop_tree(target);
    fs::create_directories(target);
    auto start = Clock::now();
    shell(cat_tar);
    best_tar = std::min(best_tar, std::chrono::duration<double>(Clock::now() - start).count());

    drop_tree(target);
    std::vector<std::string> argv_child = {self_path(), "--extract-child"};
    for (const auto& p : parts) argv_child.push_back(p.string());
    argv_child.push_back(target.string());
    const ChildRun ours = run_child(argv_child);
    best_ours = std::min(best_ours, ours.seconds);
    peak_kib = std::max(peak_kib, ours.peak_rss_kib);
  }
  drop_tree(target);

  std::printf("extraction: ours %.2f s, cat | tar -xzf %.2f s: %.2f x faster (target >= 3)\n",
              best_ours, best_tar, best_tar / best_ours);
  std::printf("peak resident memory of the extraction: %.1f MiB (target < 64)\n", peak_kib / 1024.0);
  return 0;
}
