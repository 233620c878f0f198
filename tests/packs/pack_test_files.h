// Helpers of the pack tests: temporary folders, files, shell commands, packs made with GNU tar
// and gzip, and a small tmpfs for full-disk cases.
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace velna::packs::test {

namespace fs = std::filesystem;
using ::velna::test::read_file;
using ::velna::test::TempDir;
using ::velna::test::write_file;




// Writes an executable shell script.
inline void write_script(const fs::path& path, std::string_view body) {
  write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  fs::permissions(path, fs::perms(0755));
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
  }
  return bytes;
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// Runs a shell command; fails the test when it does not exit with 0.
inline void run(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << command;
}

// A .tar.gz of everything in folder (names "./..."), made with GNU tar and gzip.
inline std::string targz_of(const fs::path& folder, const fs::path& scratch) {
  const fs::path out = scratch / "pack.tar.gz";
  run("tar --sort=name -C " + shell_quote(folder.string()) + " -cf - . | gzip -c > " + shell_quote(out.string()));
  return read_file(out);
}

// Writes bytes as part files cut at the given offsets; gives their paths in order.
inline std::vector<fs::path> split_into_parts(const std::string& bytes,
                                              const std::vector<std::size_t>& cuts,
                                              const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<fs::path> parts;
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    const fs::path path = folder / ("pack.part" + std::to_string(parts.size()));
    write_file(path, std::string_view(bytes).substr(start, end - start));
    parts.push_back(path);
    start = end;
  };
  for (std::size_t cut : cuts) emit(cut);
  emit(bytes.size());
  return parts;
}

// Sets a text field of the ustar header at header_offset and fixes the header's checksum.
inline void patch_tar_header(std::string& tar, std::size_t header_offset, std::size_t field,
                             std::size_t width, std::string_view value) {
  for (std::size_t i = 0; i < width; ++i) {
    tar[header_offset + field + i] = i < value.size() ? value[i] : '\0';
  }
  for (std::size_t i = 0; i < 8; ++i) tar[header_offset + 148 + i] = ' ';
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[header_offset + i]);
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  for (std::size_t i = 0; i < 6; ++i) tar[header_offset + 148 + i] = text[i];
  tar[header_offset + 154] = '\0';
  tar[header_offset + 155] = ' ';
}

// A tmpfs of the given size mounted at a new folder, unmounted at the end. Needs root.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size) {
    if (::geteuid() != 0) return;
    std::string pattern = (fs::temp_directory_path() / "velna-full-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }

  // Fills the file system up, so that the next write that needs a new block fails.
  void fill() {
    std::ofstream out(path_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), block.size())) {
    }
  }

 private:
  fs::path path_;
  bool mounted_ = false;
};

#define VELNA_NEED_SMALL_TMPFS(fs_object)                                                      \
  if (!(fs_object).mounted()) {                                                                \
    GTEST_SKIP() << "a full disk needs a small tmpfs, which only root can mount (run as root)"; \
  }

}  // namespace velna::packs::test
