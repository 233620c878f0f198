// Random bytes from the kernel's generator (libsodium's randombytes, which uses getrandom):
// no device file is opened, so none can be left open for a child to inherit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace velna::platform {

void random_bytes(void* buffer, std::size_t size);

// size random bytes as 2 * size lower-case hexadecimal characters.
std::string random_hex(std::size_t size);

inline std::uint32_t random_u32() {
  std::uint32_t word = 0;
  random_bytes(&word, sizeof word);
  return word;
}

}  // namespace velna::platform
