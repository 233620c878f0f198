// Minisign key and signature files, plain and in base64, and the base64 decoder under them.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/text.h"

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
    // The key is its key line's, whatever the comment line holds: the file with minisign's own
    // comment in place of its first line reads to the same key.
    const std::string own_comment = "untrusted comment: minisign public key\n" +
                                    std::string(text.substr(text.find('\n') + 1));
    const auto same = minisign::parse_public_key(own_comment);
    require(same && same->key == key->key && same->key_id == key->key_id,
            "a key that depends on the comment line");
    // In base64, as the configuration carries it, the file gives the same key when it is UTF-8
    // text, and nothing when it is not.
    const auto again = minisign::read_public_key_base64(velna::platform::encode_base64(text));
    if (velna::platform::is_valid_utf8(text)) {
      require(again && again->key == key->key && again->key_id == key->key_id,
              "a UTF-8 key file that its base64 form does not give back");
    } else {
      require(!again, "a key file that is not UTF-8 read from its base64 form");
    }
  }
  if (wrapped_key && wrapped_signature) {
    require(!minisign::verify(*wrapped_key, *wrapped_signature, text).has_value() ||
                wrapped_key->key_id == wrapped_signature->key_id,
            "a signature of another key accepted");
  }
  // No signature verifies under the empty key (an all-zero Ed25519 key is refused by libsodium),
  // and one made with another key id is refused for that first.
  for (const auto* read : {&signature, &wrapped_signature}) {
    if (!*read) continue;
    const auto verified = minisign::verify(minisign::PublicKey{}, **read, text);
    require(!verified, "a signature that verifies under the empty key");
    if ((*read)->key_id != minisign::PublicKey{}.key_id) {
      require(verified.error() == "the signature was made with another key",
              "a signature of another key id not refused for it");
    }
  }
  return 0;
}
