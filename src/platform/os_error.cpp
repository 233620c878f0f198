#include "platform/os_error.h"

#include "platform/cat.h"

#include <cstring>

namespace velna::platform {

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = strerror_r(errno_value, buffer, sizeof buffer);
  return cat(message, " (os error ", errno_value, ")");
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace velna::platform
