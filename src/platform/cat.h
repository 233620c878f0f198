// Text building without <format> (not in this toolchain's library): cat("job ", 7, " failed").
#pragma once
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace velna {

namespace detail {
inline void cat_one(std::string& out, std::string_view text) { out.append(text); }
inline void cat_one(std::string& out, const std::string& text) { out.append(text); }
// Stops at the first NUL or at N, so cat("ab") appends two characters and a full buffer with no
// terminator is read only to its end.
template <std::size_t N>
void cat_one(std::string& out, const char (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != 0) ++length;
  out.append(text, length);
}
inline void cat_one(std::string& out, const char* text) { out.append(text); }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
// char and bool are excluded so that they reach their own overloads: 'x' stays a character and
// true becomes "true", not 120 or 1.
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void cat_one(std::string& out, T value) {
  // 24 bytes hold the 20 digits and the sign of any integer up to 64 bits, so to_chars has room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}
inline void cat_one(std::string& out, bool value) { out.append(value ? "true" : "false"); }
}  // namespace detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::cat_one(out, args), ...);
  return out;
}

}  // namespace velna
