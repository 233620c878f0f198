// What the fuzz targets share: the input expansion below and require().
//
// expand_input lets a short seed stand for a long text, so deep-nesting seeds stay a few bytes in the
// repository. An input that begins with the byte 0xFF and has the form
//
//   0xFF count 0xFF prefix 0xFF open 0xFF middle 0xFF close 0xFF suffix
//
// (count in decimal digits) stands for prefix, open repeated count times, middle, close
// repeated count times and suffix; count is cut so that the text stays within 16 MB. Any
// other input stands for itself. 0xFF never occurs in UTF-8, so no JSON input is taken away.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velna::fuzz {

inline std::string expand_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty() || input.front() != '\xFF') return std::string(input);
  std::vector<std::string_view> fields;
  std::size_t at = 1;
  while (fields.size() < 5) {
    const std::size_t end = input.find('\xFF', at);
    if (end == std::string_view::npos) return std::string(input);
    fields.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  fields.push_back(input.substr(at));
  const std::string_view digits = fields[0];
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string(input);
  }
  std::size_t count = std::stoul(std::string(digits));
  const std::size_t unit = fields[2].size() + fields[4].size();
  constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  if (unit > 0 && count > kMaxBytes / unit) count = kMaxBytes / unit;
  std::string text(fields[1]);
  text.reserve(text.size() + unit * count + fields[3].size() + fields[5].size());
  for (std::size_t i = 0; i < count; ++i) text.append(fields[2]);
  text.append(fields[3]);
  for (std::size_t i = 0; i < count; ++i) text.append(fields[4]);
  text.append(fields[5]);
  return text;
}

// A property every input must keep; a broken one ends the run like a crash, so the fuzzer
// keeps the input.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace velna::fuzz
