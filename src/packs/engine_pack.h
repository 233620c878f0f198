// The records of the signed pack manifest "engines.json" (Manifest, Pack, Part), how its
// bytes are read into them, and the rules a manifest must meet before anything uses it.
// verify_manifest checks the signature, then reads and validates; the program uses it alone
// (release_files.h fetches the files), the other functions are its steps.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strict_json.h"

namespace velna::packs {

// One part file of a pack; read one after the other, a pack's parts form one gzip stream.
struct Part {
  std::string file;    // name on the release server and in the download folder
  std::uint64_t size;  // exact length in bytes
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// One engine pack. Copies are deep.
struct Pack {
  std::string variant;  // "cpu" or "cuda"
  std::string version;
  std::uint64_t size;           // bytes to download: the sum of the parts' sizes
  std::uint64_t unpacked_size;  // bytes on disk once unpacked
  std::vector<Part> parts;
  std::optional<std::string> min_nvidia_driver;  // dotted driver version
  std::optional<std::uint64_t> min_vram_mb;
};

// The whole file. Copies are deep.
struct Manifest {
  std::uint32_t schema;
  std::vector<Pack> packs;  // in the server's order
};

// Reads the exact bytes of "engines.json". Every record may be an object (unknown keys
// skipped, a field given twice refused) or an array of its field values in declared order;
// unsigned fields take only plain digits within their width; null only for the two optional
// fields of a Pack. The first failure fails the whole read; its message is the JSON reader's.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes);

// The readers below read_manifest, for one record each.
std::expected<Pack, std::string> read_pack(const platform::strict_json::Value& value);
std::expected<std::vector<Pack>, std::string> read_pack_list(
    const platform::strict_json::Value& value);
std::expected<Part, std::string> read_part(const platform::strict_json::Value& value);
std::expected<std::vector<Part>, std::string> read_part_list(
    const platform::strict_json::Value& value);

// Checks a read manifest; gives the first broken rule's error text ("engine_manifest_schema",
// "engine_manifest_empty", "engine_manifest_variant", "engine_manifest_pack",
// "engine_manifest_part", "engine_manifest_size"), in that order of checking, pack by pack.
std::expected<void, std::string> validate_manifest(const Manifest& manifest);

// Checks the manifest bytes against the signature text with the key (both base64 forms of
// minisign files) and reads and validates them. Errors, first failing step first:
// "engine_pubkey", "engine_signature", "engine_signature_invalid", "engine_manifest_json", then
// the texts of validate_manifest.
std::expected<Manifest, std::string> verify_manifest(std::string_view key,
                                                     std::string_view manifest_bytes,
                                                     std::string_view signature_text);

}  // namespace velna::packs
