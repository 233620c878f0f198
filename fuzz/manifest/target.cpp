// "engines.json" as the release server could send it: read_manifest, then validate_manifest.
#include "../fuzz_support.h"
#include "../manifest_properties.h"
#include "packs/engine_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::fuzz::require;
  // A leading 0xFF byte makes expand_input repeat parts of the input, so deep nesting comes from a
  // few seed bytes.
  const std::string text = velna::fuzz::expand_input(data, size);
  auto manifest = velna::packs::read_manifest(text);
  if (!manifest) {
    require(!manifest.error().empty(), "a refused manifest says why");
    return 0;
  }
  require(text.find('\0') == std::string::npos, "a manifest read well holds no NUL byte");
  // Trailing spaces, carriage return, line feed and tab must keep a manifest readable; a trailing
  // NUL, checked next, must not.
  require(velna::packs::read_manifest(text + " \r\n\t").has_value(),
          "white space after a manifest read well keeps it readable");
  require(!velna::packs::read_manifest(text + '\0').has_value(),
          "a NUL byte after a manifest read well makes it unreadable");
  // Only an accepted manifest is held to the path-component and part-size properties; a refused
  // one must carry an engine_manifest_ code.
  if (auto valid = velna::packs::validate_manifest(*manifest); valid) {
    velna::fuzz::require_valid_manifest_properties(*manifest);
  } else {
    require(valid.error().starts_with("engine_manifest_"), "a refusal without its code");
  }
  return 0;
}
