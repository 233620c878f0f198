// What every manifest that passes validate_manifest keeps, checked by the manifest targets:
// each name that becomes a file or folder name on disk is one plain path component, and the
// parts of a pack add up to the pack's size.
#pragma once
#include <string_view>

#include "fuzz_support.h"
#include "packs/engine_pack.h"

namespace velna::fuzz {

// One path component that is neither hidden nor "." or "..": no separator, drive colon,
// control character or blank, at most 255 bytes.
inline bool safe_path_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

inline void require_valid_manifest_properties(const packs::Manifest& manifest) {
  require(!manifest.packs.empty(), "a valid manifest without packs");
  for (const packs::Pack& pack : manifest.packs) {
    require(pack.variant == "cpu" || pack.variant == "cuda", "a pack of another variant");
    require(safe_path_component(pack.version), "a pack version that is not a plain name");
    require(!pack.parts.empty(), "a pack without parts");
    unsigned __int128 sum = 0;
    for (const packs::Part& part : pack.parts) {
      require(safe_path_component(part.file), "a part file name that is not a plain name");
      require(part.size > 0, "an empty part");
      sum += part.size;
    }
    require(sum == pack.size, "parts whose sizes do not add up to the pack's size");
  }
}

}  // namespace velna::fuzz
