// The bridge's intake of a page message: the key check, then the depth-limited parse of a
// keyed body. Inputs that begin with the fixed key below reach the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/bridge_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = velna::framework::read_bridge_message(text, kKey)) {
    // Touch what a window would use.
    volatile std::size_t used = message->page.size() + message->cmd.size() + message->args.size();
    (void)used;
  }
  return 0;
}
