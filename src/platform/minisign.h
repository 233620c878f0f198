// Minisign signature checks: public keys and signatures given as the texts of the files that
// minisign writes, both its legacy signatures ("Ed", over the message) and its prehashed ones
// ("ED", over the message's BLAKE2b-512 digest), each with the global signature over the
// signature and the trusted comment.
//
//   auto key = minisign::read_public_key_base64(configured_key);   // base64 of "minisign.pub"
//   auto signature = minisign::read_signature_base64(sig_text);    // base64 of a ".minisig"
//   if (key && signature && minisign::verify(*key, *signature, message)) ...
//
// Failures are values with a short English reason; callers map them to their own codes.
// All functions are pure and thread-safe.
#pragma once
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace velna::platform::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};  // Ed25519
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the message
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line break
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

// A public-key file: a comment line of any text (minisign writes "untrusted comment: ...") and
// the base64 key line ("Ed", key id, key).
// Lines end with "\n" or "\r\n"; the last line break is optional; nothing may follow.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// A signature file: "untrusted comment: ...", the base64 signature line ("Ed" or "ED", key id,
// signature), "trusted comment: ..." and the base64 global signature. Line rules as above.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// The file's text given in base64, as configuration values and release files carry it: trims
// Unicode white space at both ends, decodes strict base64, requires valid UTF-8, then parses.
std::expected<PublicKey, std::string> read_public_key_base64(std::string_view text);
std::expected<Signature, std::string> read_signature_base64(std::string_view text);

// Checks, in this order, that the key ids match, that the signature covers message, and that
// the global signature covers the signature and the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view message);

}  // namespace velna::platform::minisign
