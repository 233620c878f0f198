// The update manifest as the update endpoint could send it: parse_update_manifest.
#include "../fuzz_support.h"
#include "framework/semver.h"
#include "framework/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::fuzz::require;
  const std::string text = velna::fuzz::expand_input(data, size);
  auto manifest = velna::framework::parse_update_manifest(text);
  // A refused manifest must carry a non-empty reason; nothing else is checked for it.
  if (!manifest) {
    require(!manifest.error().empty(), "a refused manifest says why");
    return 0;
  }
  // An accepted manifest must have no NUL byte in its text, an https address, and a version that
  // compares equal to itself.
  require(text.find('\0') == std::string::npos, "a manifest read well holds no NUL byte");
  require(manifest->url.starts_with("https://"), "the address is an https address");
  require(velna::framework::compare_versions(manifest->version, manifest->version) == 0,
          "the version is a semantic version");
  return 0;
}
