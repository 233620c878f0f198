// Reference pixels from ImageMagick, a decoder independent of the program's: the image at
// `index` in a file (an icon file's entries count from 0) as straight RGBA bytes, top row
// first. Empty when convert is missing or cannot read the file; scripts/setup installs it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace velna::test {

inline std::vector<std::uint8_t> imagemagick_rgba(const std::filesystem::path& file, int index) {
  const std::string command =
      "convert '" + file.string() + "[" + std::to_string(index) + "]' -depth 8 rgba:- 2>/dev/null";
  std::vector<std::uint8_t> pixels;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return pixels;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    pixels.insert(pixels.end(), buffer, buffer + n);
  }
  if (pclose(pipe) != 0) pixels.clear();
  return pixels;
}

}  // namespace velna::test
