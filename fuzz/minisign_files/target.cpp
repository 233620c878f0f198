// Minisign key and signature files, plain and in base64, and the base64 decoder under them.
#include <cstdint>
#include <string_view>

#include "../fuzz_support.h"
#include "platform/base64.h"
#include "platform/minisign.h"

using velna::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = velna::platform::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict base64 has one text for each byte string: whatever decodes encodes back the same.
  if (auto bytes = velna::platform::decode_base64(text)) {
    require(velna::platform::encode_base64(*bytes) == text, "base64 that is not the one form");
  }

  const auto key = minisign::parse_public_key(text);
  const auto signature = minisign::parse_signature(text);
  const auto wrapped_key = minisign::read_public_key_base64(text);
  const auto wrapped_signature = minisign::read_signature_base64(text);
  require(!(key && signature), "one text read as a key and as a signature");
  if (key) {
    // A key read from a file reads the same from the file's base64 form.
    const auto again = minisign::read_public_key_base64(velna::platform::encode_base64(text));
    require(again && again->key == key->key && again->key_id == key->key_id,
            "a key file that its base64 form does not give back");
  }
  if (wrapped_key && wrapped_signature) {
    require(!minisign::verify(*wrapped_key, *wrapped_signature, text).has_value() ||
                wrapped_key->key_id == wrapped_signature->key_id,
            "a signature of another key accepted");
  }
  if (signature) minisign::verify(minisign::PublicKey{}, *signature, text);
  return 0;
}
