/*
 * Checks minisign key and signature reading and verification against fixture files: one public
 * key, a manifest, and signatures of that manifest. The signatures come in prehashed and legacy
 * form, plus one made with another key. The helpers parse a fixture and record a test failure when
 * it does not read. verify must report which check failed: the key id, the signature over the
 * message, or the signature over the trusted comment. The file tests turn a good fixture into
 * refused ones by replacing one line, showing a signature file has exactly four lines and a key
 * file two.
 */
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "https_server.h"
#include "platform/base64.h"

namespace velna::platform::minisign {
namespace {

using test::read_fixture;

PublicKey test_key() {
  auto key = parse_public_key(read_fixture("keys/test.pub"));
  EXPECT_TRUE(key.has_value()) << key.error();
  return *key;
}

Signature signature_of(const std::string& file_text) {
  auto signature = parse_signature(file_text);
  EXPECT_TRUE(signature.has_value()) << signature.error();
  return *signature;
}

// The message every signature fixture signs, read once and shared by the tests.
const std::string kManifest = read_fixture("manifest/engines.json");

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  const Signature prehashed = signature_of(read_fixture("manifest/engines.json.minisig"));
  const Signature legacy = signature_of(read_fixture("manifest/engines.json.legacy.minisig"));
  // The prehashed flag is what tells the two forms apart; both verify against the same key and
  // message.
  EXPECT_TRUE(prehashed.prehashed);
  EXPECT_FALSE(legacy.prehashed);
  // The trusted comment is kept without the line's prefix.
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1700000000\tfile:engines.json");
  EXPECT_TRUE(verify(test_key(), prehashed, kManifest).has_value());
  EXPECT_TRUE(verify(test_key(), legacy, kManifest).has_value());
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  const PublicKey key = test_key();
  const Signature good = signature_of(read_fixture("manifest/engines.json.minisig"));
  const Signature legacy = signature_of(read_fixture("manifest/engines.json.legacy.minisig"));
  const Signature other = signature_of(read_fixture("manifest/engines.json.other.minisig"));

  // Another key: its id differs, and with the id forged the signature itself still fails.
  EXPECT_EQ(verify(key, other, kManifest).error(), "the signature was made with another key");
  // With the key id copied over, the id check passes and the failure moves to the signature check,
  // so a matching id alone is not enough.
  Signature forged_id = other;
  forged_id.key_id = key.key_id;
  EXPECT_EQ(verify(key, forged_id, kManifest).error(),
            "the signature does not match the message");

  // One byte more in the message, for both kinds of signature.
  EXPECT_EQ(verify(key, good, kManifest + " ").error(),
            "the signature does not match the message");
  // The same single added space breaks the legacy form as well as the prehashed one.
  EXPECT_EQ(verify(key, legacy, kManifest + " ").error(),
            "the signature does not match the message");

  // A trusted comment changed after signing.
  Signature changed_comment = good;
  // The message and signature still match, so this failure can only come from the separate
  // signature over the trusted comment.
  changed_comment.trusted_comment += "x";
  EXPECT_EQ(verify(key, changed_comment, kManifest).error(),
            "the trusted comment does not match its signature");

  // A signature changed in one bit.
  Signature flipped = good;
  // Only the failure is checked here, not which message it gives.
  flipped.signature[5] ^= 1;
  EXPECT_FALSE(verify(key, flipped, kManifest).has_value());
}

// Rebuilds the text line by line with the line at index (from 0) replaced. Each output line ends
// in "\n" even when the input's last did not; an index past the end changes nothing, and a "\r"
// before a break stays in the line.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::istringstream in(text);
  std::string out, current;
  for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

TEST(Minisign, ReadsSignatureFilesStrictly) {
  const std::string file = read_fixture("manifest/engines.json.minisig");
  std::string crlf;
  // Every "\n" becomes "\r\n", so each line read ends in "\r"; the reader must accept this and the
  // signature must still verify.
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Drops the last byte, which is taken to be the fixture's final line break.
  std::string no_final_break = file.substr(0, file.size() - 1);

  EXPECT_TRUE(parse_signature(crlf).has_value());
  EXPECT_TRUE(parse_signature(no_final_break).has_value());
  EXPECT_TRUE(verify(test_key(), signature_of(crlf), kManifest).has_value());

  const std::string refused[] = {
      "",
      file + "\n",                                        // a fifth, empty line
      file.substr(0, file.rfind('\n', file.size() - 2)),  // three lines
      replace_line(file, 0, "comment: x"),                // no untrusted comment
      replace_line(file, 2, "timestamp:1700000000"),      // no trusted comment prefix
      replace_line(file, 1, "RUScWrDobx2qCIk1"),          // too short
      replace_line(file, 1, "not base64!"),
      replace_line(file, 3, "9FhqEh/+oe9hiPPu"),          // global signature too short
      // An algorithm that is neither "Ed" nor "ED".
      replace_line(file, 1,
                   encode_base64("Ex" + std::string(8, '\1') + std::string(64, '\2'))),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_signature(text).has_value()) << text;
  }
}

TEST(Minisign, ReadsPublicKeyFilesStrictly) {
  const std::string file = read_fixture("keys/test.pub");
  const PublicKey key = test_key();
  // The comment line is read as the minisign tool reads it: any text, even none.
  for (const std::string& comment : std::vector<std::string>{
           "minisign public key", "", "untrusted comment:", "comment: \xc3\xa9 \t x",
        std::string("a\0b", 3)}) {
    const auto read = parse_public_key(replace_line(file, 0, comment));
    ASSERT_TRUE(read.has_value()) << comment << ": " << read.error();
    EXPECT_EQ(read->key, key.key);
    EXPECT_EQ(read->key_id, key.key_id);
  }
  // These are refused: nothing, the comment line alone, a third line, a lone line break, a key
  // line that is too short, and a key line with the signature algorithm tag.
  const std::string refused[] = {
      "",
      file.substr(0, file.find('\n')),
      file + "extra\n",
      "\n",
      replace_line(file, 1, "RWScWrDobx2qCOSL"),
      // A key line that says it is a signature ("ED" is for signatures only).
      replace_line(file, 1, encode_base64("ED" + std::string(40, '\1'))),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_public_key(text).has_value()) << text;
  }
}

TEST(Minisign, ReadsBase64WrappedFiles) {
  const std::string key_text = encode_base64(read_fixture("keys/test.pub"));
  const std::string signature_text = read_fixture("manifest/engines.json.sig");  // ends in "\n"
  // The wrapped key is 152 characters, longer than 76, so the split below falls inside it.
  EXPECT_EQ(key_text.size(), 152u);

  // Leading blanks, the trailing CR LF and the no-break space (U+00A0, two bytes in UTF-8) are
  // trimmed before decoding.
  auto key = read_public_key_base64(" \t" + key_text + "\r\n\u00A0");
  auto signature = read_signature_base64(signature_text);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_EQ(key->key_id, test_key().key_id);
  EXPECT_TRUE(verify(*key, *signature, kManifest).has_value());

  // The signature fixture without its final line break, as the base for the refused forms.
  const std::string trimmed = signature_text.substr(0, signature_text.size() - 1);
  const std::string refused[] = {
      trimmed.substr(0, 40) + "\n" + trimmed.substr(40),  // broken over two lines
      "\xEF\xBB\xBF" + trimmed,                           // byte-order mark (not white space)
      trimmed.substr(0, trimmed.size() - 1),              // padding cut
      trimmed + "=",
      encode_base64("\xff\xfe not UTF-8"),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(read_signature_base64(text).has_value()) << text;
  }
  // A line break inside the base64 is refused for keys as it is for signatures.
  EXPECT_FALSE(read_public_key_base64(key_text.substr(0, 76) + "\n" + key_text.substr(76)));
  EXPECT_FALSE(read_public_key_base64(""));
}

}  // namespace
}  // namespace velna::platform::minisign
