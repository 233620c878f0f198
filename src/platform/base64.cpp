#include "platform/base64.h"

#include <sodium.h>

#include <algorithm>

namespace velna::platform {

namespace {

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=';
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Padded base64 always comes in whole groups of four characters.
  if (text.size() % 4 != 0) return std::nullopt;
  // libsodium's decoder reads every byte from 0x80 up as "/", so the alphabet is checked here.
  if (!std::ranges::all_of(text, is_base64_character)) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  // No ignored characters and no end pointer: libsodium then refuses missing or extra padding,
  // padding in the middle, trailing text and non-zero leftover bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                        text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the terminating NUL
  return text;
}

}  // namespace velna::platform
