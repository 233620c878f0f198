// "current.json" as a user or a broken disk could leave it: read_installed.
#include "../fuzz_support.h"
#include "engine/user_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::fuzz::require;
  // A leading 0xFF byte makes expand_input repeat parts of the input, so a short seed can stand
  // for a long, deeply nested record.
  const std::string text = velna::fuzz::expand_input(data, size);
  auto installed = velna::engine::read_installed(text);
  if (!installed) {
    require(!installed.error().empty(), "a refused record says why");
    return 0;
  }
  require(text.find('\0') == std::string::npos, "a record read well holds no NUL byte");
  // Appending one line feed must leave the record equal, while appending a NUL byte, checked next,
  // must make it unreadable.
  auto again = velna::engine::read_installed(text + "\n");
  require(again.has_value() && *again == *installed,
          "a line feed after a record read well reads the same record");
  require(!velna::engine::read_installed(text + '\0').has_value(),
          "a NUL byte after a record read well makes it unreadable");
  return 0;
}
