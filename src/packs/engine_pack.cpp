/*
 * Reads and checks the signed engine manifest. verify_manifest first verifies the minisign
 * signature over the raw bytes. It then parses them through record readers that nest from manifest
 * to pack list, pack, part list and part, and finally validates schema, variants, names, digests
 * and sizes. Every step stops at its first failure, and the caller gets either the reader's
 * message or a short error code.
 */
#include "packs/engine_pack.h"

#include "platform/minisign.h"

namespace velna::packs {

namespace json = platform::strict_json;
namespace minisign = platform::minisign;

namespace {

// The order here fixes the slot indices the readers use: slot 0 is schema and slot 1 is packs.
constexpr json::Field kManifestFields[] = {{"schema"}, {"packs"}};
// The true flag marks a field that may be absent. read_pack tests those slots (5 and 6) with
// is_absent before reading them.
constexpr json::Field kPackFields[] = {
    {"variant"}, {"version"}, {"size"}, {"unpacked_size"}, {"parts"},
    {"min_nvidia_driver", true}, {"min_vram_mb", true},
};
constexpr json::Field kPartFields[] = {{"file"}, {"size"}, {"sha256"}};

// Versions are checked with is_safe_name against this length, so they are also usable as a single
// folder name.
constexpr std::size_t kMaxVersionLength = 32;
constexpr std::size_t kMaxFileLength = 96;
// A SHA-256 digest is 32 bytes, written as 64 hex digits.
constexpr std::size_t kSha256HexLength = 64;

// Assigns a read field or hands its failure on.
template <class T, class E>
bool take(std::expected<T, E>&& read, T& field, std::string& error) {
  // The first failing read's message wins, because the callers' || chains stop there and leave
  // later fields unread.
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  field = std::move(*read);
  return true;
}

// One path component: letters, digits, "-", "." and "_", 1 to max_length long, no leading
// ".". So never empty, ".", "..", a separator, a drive colon or white space.
bool is_safe_name(std::string_view name, std::size_t max_length) {
  // For example, ".hidden" and ".." fail on their first character, "a/b" fails on '/', and
  // "v1.2_x" passes.
  if (name.empty() || name.size() > max_length || name.front() == '.') return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_lower_hex_sha256(std::string_view digest) {
  if (digest.size() != kSha256HexLength) return false;
  for (char c : digest) {
    // Only lowercase hex is accepted, so a 64-character uppercase digest is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_part(const Part& part) {
  // A part of size 0 is refused even when its name and digest are well formed.
  return is_safe_name(part.file, kMaxFileLength) && is_lower_hex_sha256(part.sha256) &&
         part.size > 0;
}

// The parts' sizes add up to the pack's size; a sum beyond 64 bits cannot match.
bool sizes_add_up(const Pack& pack) {
  std::uint64_t sum = 0;
  for (const Part& part : pack.parts) {
    // For example, parts of 3 and 4 bytes match only a pack size of 7. Two parts of 2^63 bytes
    // overflow and fail here rather than wrapping to 0.
    if (__builtin_add_overflow(sum, part.size, &sum)) return false;
  }
  return sum == pack.size;
}

}  // namespace

std::expected<Part, std::string> read_part(const json::Value& value) {
  // The slots follow kPartFields order, and a record_fields failure is handed on unchanged.
  auto slots = json::record_fields(value, "struct Part", kPartFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  Part part;
  std::string error;
  if (!take(json::read_string(*(*slots)[0]), part.file, error) ||
      !take(json::read_u64(*(*slots)[1]), part.size, error) ||
      !take(json::read_string(*(*slots)[2]), part.sha256, error)) {
    return std::unexpected(std::move(error));
  }
  return part;
}

std::expected<std::vector<Part>, std::string> read_part_list(const json::Value& value) {
  return json::read_list<Part>(value, "struct Part", &read_part);
}

std::expected<Pack, std::string> read_pack(const json::Value& value) {
  auto slots = json::record_fields(value, "struct Pack", kPackFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  const auto& s = *slots;
  Pack pack;
  std::string error;
  if (!take(json::read_string(*s[0]), pack.variant, error) ||
      !take(json::read_string(*s[1]), pack.version, error) ||
      !take(json::read_u64(*s[2]), pack.size, error) ||
      !take(json::read_u64(*s[3]), pack.unpacked_size, error) ||
      !take(read_part_list(*s[4]), pack.parts, error)) {
    return std::unexpected(std::move(error));
  }
  // An optional field that is present but of the wrong type fails the whole pack. An absent one
  // leaves the member at its Pack default.
  if (!json::is_absent(s[5])) {
    auto driver = json::read_string(*s[5]);
    if (!driver) return std::unexpected(std::move(driver.error()));
    pack.min_nvidia_driver = std::move(*driver);
  }
  if (!json::is_absent(s[6])) {
    auto vram = json::read_u64(*s[6]);
    if (!vram) return std::unexpected(std::move(vram.error()));
    pack.min_vram_mb = *vram;
  }
  return pack;
}

std::expected<std::vector<Pack>, std::string> read_pack_list(const json::Value& value) {
  return json::read_list<Pack>(value, "struct Pack", &read_pack);
}

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto slots = json::record_fields(*value, "struct Manifest", kManifestFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  Manifest manifest;
  std::string error;
  // The schema must fit a u32 here; its value is only checked against 1 later, in
  // validate_manifest.
  if (!take(json::read_u32(*(*slots)[0]), manifest.schema, error) ||
      !take(read_pack_list(*(*slots)[1]), manifest.packs, error)) {
    return std::unexpected(std::move(error));
  }
  return manifest;
}

std::expected<void, std::string> validate_manifest(const Manifest& manifest) {
  if (manifest.schema != 1) return std::unexpected(std::string("engine_manifest_schema"));
  if (manifest.packs.empty()) return std::unexpected(std::string("engine_manifest_empty"));
  // Rules are checked pack by pack: variant, then version and part count, then each part, then
  // sizes. The first broken rule names the error.
  for (const Pack& pack : manifest.packs) {
    // Only the variants "cpu" and "cuda" are accepted; any other string, including a case variant,
    // is refused.
    if (pack.variant != "cpu" && pack.variant != "cuda") {
      return std::unexpected(std::string("engine_manifest_variant"));
    }
    if (!is_safe_name(pack.version, kMaxVersionLength) || pack.parts.empty()) {
      return std::unexpected(std::string("engine_manifest_pack"));
    }
    for (const Part& part : pack.parts) {
      if (!is_valid_part(part)) return std::unexpected(std::string("engine_manifest_part"));
    }
    if (!sizes_add_up(pack)) return std::unexpected(std::string("engine_manifest_size"));
  }
  return {};
}

std::expected<Manifest, std::string> verify_manifest(std::string_view key,
                                                     std::string_view manifest_bytes,
                                                     std::string_view signature_text) {
  // The key is decoded before the signature is looked at: a bad key wins over a bad signature.
  const auto public_key = minisign::read_public_key_base64(key);
  if (!public_key) return std::unexpected(std::string("engine_pubkey"));
  const auto signature = minisign::read_signature_base64(signature_text);
  if (!signature) return std::unexpected(std::string("engine_signature"));
  // The signature covers the exact bytes as received and is checked before any parsing, so
  // unsigned content never reaches the JSON reader.
  if (!minisign::verify(*public_key, *signature, manifest_bytes)) {
    return std::unexpected(std::string("engine_signature_invalid"));
  }
  auto manifest = read_manifest(manifest_bytes);
  // Every parse or shape error becomes the single code engine_manifest_json, and the reader's
  // message is dropped.
  if (!manifest) return std::unexpected(std::string("engine_manifest_json"));
  // Validation codes such as engine_manifest_size pass through unchanged.
  if (auto valid = validate_manifest(*manifest); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return manifest;
}

}  // namespace velna::packs
