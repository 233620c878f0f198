#include "platform/random.h"

#include <sodium.h>

namespace velna::platform {

void random_bytes(void* buffer, std::size_t size) {
  // sodium_init picks the generator once; a later call only reports that it ran.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  randombytes_buf(buffer, size);
}

}  // namespace velna::platform
