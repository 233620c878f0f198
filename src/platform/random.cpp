#include "platform/random.h"

#include <sodium.h>

namespace velna::platform {

void random_bytes(void* buffer, std::size_t size) {
  // sodium_init picks the generator once; a later call only reports that it ran.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  randombytes_buf(buffer, size);
}

std::string random_hex(std::size_t size) {
  std::string bytes(size, '\0');
  random_bytes(bytes.data(), size);
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 size);
  hex.pop_back();  // the terminating zero
  return hex;
}

}  // namespace velna::platform
