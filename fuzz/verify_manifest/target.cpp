// The signed pack manifest as the release server could send it: verify_manifest with the
// test key. The input is the signature file's text (base64 of a .minisig, as "engines.json.sig"
// holds it), a NUL byte, then the bytes of "engines.json"; without a NUL byte it is all
// manifest and the signature is missing.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "../manifest_properties.h"
#include "packs/engine_pack.h"
#include "platform/base64.h"
#include "platform/embedded.h"
#include "platform/minisign.h"

VELNA_DECLARE_EMBEDDED(velna_fuzz_test_pub)
VELNA_DECLARE_EMBEDDED(velna_fuzz_other_pub)

namespace {

using velna::fuzz::require;
namespace minisign = velna::platform::minisign;
namespace packs = velna::packs;

bool same_manifest(const packs::Manifest& a, const packs::Manifest& b) {
  if (a.schema != b.schema || a.packs.size() != b.packs.size()) return false;
  for (std::size_t i = 0; i < a.packs.size(); ++i) {
    const packs::Pack &x = a.packs[i], &y = b.packs[i];
    if (x.variant != y.variant || x.version != y.version || x.size != y.size ||
        x.unpacked_size != y.unpacked_size || x.min_nvidia_driver != y.min_nvidia_driver ||
        x.min_vram_mb != y.min_vram_mb || x.parts.size() != y.parts.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.parts.size(); ++k) {
      if (x.parts[k].file != y.parts[k].file || x.parts[k].size != y.parts[k].size ||
          x.parts[k].sha256 != y.parts[k].sha256) {
        return false;
      }
    }
  }
  return true;
}

// verify_manifest under key: checked against its steps taken one by one, in their order.
void require_verdict(std::string_view key_file, std::string_view bytes, std::string_view signature) {
  const std::string key = velna::platform::encode_base64(key_file);
  const auto result = packs::verify_manifest(key, bytes, signature);
  const auto public_key = minisign::read_public_key_base64(key);
  require(public_key.has_value(), "the test key does not read");
  const auto read_signature = minisign::read_signature_base64(signature);
  if (!read_signature) {
    require(!result && result.error() == "engine_signature", "an unreadable signature taken");
    return;
  }
  if (!minisign::verify(*public_key, *read_signature, bytes)) {
    require(!result && result.error() == "engine_signature_invalid",
            "a manifest taken whose signature does not verify");
    return;
  }
  const auto manifest = packs::read_manifest(bytes);
  if (!manifest) {
    require(!result && result.error() == "engine_manifest_json", "an unreadable manifest taken");
    return;
  }
  const auto valid = packs::validate_manifest(*manifest);
  if (!valid) {
    require(!result && result.error() == valid.error(), "an invalid manifest taken");
    return;
  }
  require(result.has_value(), "a signed valid manifest refused");
  require(same_manifest(*result, *manifest), "a manifest that is not the bytes' own");
  velna::fuzz::require_valid_manifest_properties(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view signature = split == std::string_view::npos ? "" : input.substr(0, split);
  const std::string_view bytes = split == std::string_view::npos ? input : input.substr(split + 1);

  require_verdict(velna_fuzz_test_pub_text(), bytes, signature);
  // A manifest signed with the test key is not taken under another key.
  require_verdict(velna_fuzz_other_pub_text(), bytes, signature);
  require(!packs::verify_manifest("", bytes, signature).has_value() &&
              packs::verify_manifest("", bytes, signature).error() == "engine_pubkey",
          "a manifest taken under no key");
  return 0;
}
