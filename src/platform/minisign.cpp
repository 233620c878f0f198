/*
 * Parses minisign public-key and signature files and checks a message against them with
 * libsodium's Ed25519. Parsing splits the text into its fixed number of lines, checks each base64
 * line's decoded length and its two-byte algorithm tag, and copies the bytes into fixed-size
 * arrays. The read_*_base64 forms first unwrap a whole file given as base64 text. verify then
 * checks the key id, the signature over the message (or over its BLAKE2b hash for the prehashed
 * tag), and finally the global signature that binds the trusted comment to that signature.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/base64.h"
#include "platform/text.h"

namespace velna::platform::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// A decoded key line holds two algorithm bytes, an eight-byte key id and the 32-byte public key,
// 42 bytes in all; a signature line has the same layout with a 64-byte signature, 74 bytes.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

// Splits a file's text into exactly count lines ("\n" or "\r\n" breaks, the last one optional).
std::optional<std::vector<std::string_view>> split_lines(std::string_view text,
                                                         std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A break at the very end adds no empty line, so "a\nb\n" and "a\nb" both give two lines,
    // while "a\nb\n\n" gives three and fails a count of two. A '\r' is dropped only before a '\n',
    // so a last line without a break keeps it.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  if (lines.size() != count) return std::nullopt;
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  // Copies exactly N bytes, so from must hold at least N; each caller passes a slice of a buffer
  // whose length was checked first.
  std::memcpy(to.data(), from.data(), N);
}

bool sodium_ready() {
  // sodium_init runs once, on the first call, under the static's one-time initialisation; a
  // failure is remembered and every later verify fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ed25519_valid(const std::array<unsigned char, 64>& signature, std::string_view message,
                   const std::array<unsigned char, 32>& key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

template <class T>
std::expected<T, std::string> from_base64(std::string_view text,
                                          std::expected<T, std::string> (*parse)(std::string_view)) {
  // Both the wrapping text and the decoded file must be UTF-8; only the wrapping text is trimmed,
  // and only of white space around the base64.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("the text is not UTF-8"));
  const auto decoded = decode_base64(trim_unicode_white_space(text));
  if (!decoded) return std::unexpected(std::string("the text is not base64"));
  if (!is_valid_utf8(*decoded)) return std::unexpected(std::string("the file is not UTF-8 text"));
  return parse(*decoded);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text, 2);
  if (!lines) return std::unexpected(std::string("a public-key file has two lines"));
  // The first line is a comment of any text: minisign itself reads a key file's first line
  // without looking at it (unlike a signature file's, which must be an untrusted comment).
  const auto bytes = decode_base64((*lines)[1]);
  if (!bytes || bytes->size() != kKeyLineBytes) {
    return std::unexpected(std::string("the public key line is not a base64 key"));
  }
  const std::string_view view(*bytes);
  // A key must carry the "Ed" tag; "ED" is accepted only on signatures.
  if (view.substr(0, 2) != kLegacyAlgorithm) {
    return std::unexpected(std::string("unsupported public key algorithm"));
  }
  PublicKey key;
  copy_bytes(key.key_id, view.substr(2, 8));
  copy_bytes(key.key, view.substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text, 4);
  if (!lines) return std::unexpected(std::string("a signature file has four lines"));
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("the signature's first line is not an untrusted comment"));
  }
  const auto bytes = decode_base64((*lines)[1]);
  if (!bytes || bytes->size() != kSignatureLineBytes) {
    return std::unexpected(std::string("the signature line is not a base64 signature"));
  }
  const std::string_view view(*bytes);
  Signature signature;
  // "ED" marks a signature over the message's BLAKE2b hash and "Ed" one over the message itself;
  // verify picks its input by this flag.
  if (view.substr(0, 2) == kPrehashedAlgorithm) {
    signature.prehashed = true;
  } else if (view.substr(0, 2) != kLegacyAlgorithm) {
    return std::unexpected(std::string("unsupported signature algorithm"));
  }
  copy_bytes(signature.key_id, view.substr(2, 8));
  copy_bytes(signature.signature, view.substr(10, 64));
  if (!(*lines)[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the third line is not a trusted comment"));
  }
  // The comment is kept exactly as written after its prefix, with no trimming, because its exact
  // bytes are what the global signature covers.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64((*lines)[3]);
  // The fourth line decodes to exactly the 64 bytes of the global signature, with no tag or key
  // id.
  if (!global || global->size() != signature.global_signature.size()) {
    return std::unexpected(std::string("the global signature line is not a base64 signature"));
  }
  copy_bytes(signature.global_signature, *global);
  return signature;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view text) {
  return from_base64<PublicKey>(text, &parse_public_key);
}

std::expected<Signature, std::string> read_signature_base64(std::string_view text) {
  return from_base64<Signature>(text, &parse_signature);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view message) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium cannot be initialised"));
  // A key-id mismatch is reported before any signature check, which tells a wrong key apart from a
  // signature that does not match.
  if (signature.key_id != key.key_id) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  bool valid;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so the prehash is the full 64-byte BLAKE2b digest, made
    // without a key, and that digest is what the Ed25519 signature covers.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    valid = ed25519_valid(signature.signature,
                          {reinterpret_cast<const char*>(digest), sizeof digest}, key.key);
  } else {
    valid = ed25519_valid(signature.signature, message, key.key);
  }
  if (!valid) return std::unexpected(std::string("the signature does not match the message"));

  // The global signature covers the 64 signature bytes followed by the trusted comment's text, so
  // neither can be replaced without this check failing; it runs only after the message signature
  // has passed.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment.append(signature.trusted_comment);
  if (!ed25519_valid(signature.global_signature, signed_comment, key.key)) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace velna::platform::minisign
