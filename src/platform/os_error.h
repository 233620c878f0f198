// Operating-system errors as the texts the page sees: the system's message and the
// error number, e.g. "No space left on device (os error 28)".
#pragma once
#include <string>
#include <system_error>

namespace velna::platform {

std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

}  // namespace velna::platform
